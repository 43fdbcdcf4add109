#include "dossar/shell/main_frame.h"

#include <QCoreApplication>
#include <QIcon>

#include "dossar/certdir/pages/directory_pages.h"
#include "dossar/shell/about_dlg.h"
#include "dossar/shell/bmp_menu.h"
#include "dossar/shell/tray_menu.h"
#include "dsutils/kit/shell_service.h"

namespace dossar {

CMainFrame::CMainFrame(ITrayIcon& icon)
    : show_about([] {
        CAboutDlg box;
        box.exec();
      }),
      quit([](int status) { QCoreApplication::exit(status); }),
      show_help([](int context) {
        dsutils::widgets::HelpService help(dsutils::widgets::shell_service());
        help.show(context);
      }),
      show_cert_directory([] { certdir::ShowCertificateDirectory(nullptr); }),
      receiver_([this](int id) { OnCommand(id); }),
      tray_(icon, [this] {
        CBmpMenu* menu = make_tray_menu(&CMainFrame::CommandWorks);
        menu->setCommandTarget(&receiver_);
        return menu;
      }) {}

CMainFrame::~CMainFrame() { tray_.RemoveIcon(); }

bool CMainFrame::Create() {
  if (!tray_.Create(QStringLiteral("Dossar"), QIcon(QStringLiteral(":/dossar/tray-131.png")), kIconId)) {
    return false;
  }
  tray_.SetMenuDefaultItem(4, true);
  return true;
}

bool CMainFrame::CommandWorks(int id) {
  return id == cmd::kAbout || id == cmd::kHelp || id == cmd::kExit || id == cmd::kCertDirectory;
}

void CMainFrame::OnCommand(int id) {
  switch (id) {
    case cmd::kAbout:
      OnAbout();
      break;
    case cmd::kHelp:
      // Help leaves the menu usable: the page opens in another program.
      if (show_help) show_help(kHelpIndexContext);
      break;
    case cmd::kCertDirectory:
      OnCertDirectory();
      break;
    case cmd::kExit:
      // The icon goes before the program does.
      tray_.RemoveIcon();
      quit(0);
      break;
    default:
      break;
  }
}

namespace {
// Restored on every way out, so the menu never stays locked.
struct MenuLock {
  CSystemTray& tray;
  explicit MenuLock(CSystemTray& t) : tray(t) { tray.setMenuEnabled(false); }
  ~MenuLock() { tray.setMenuEnabled(true); }
  MenuLock(const MenuLock&) = delete;
  MenuLock& operator=(const MenuLock&) = delete;
};
}  // namespace

void CMainFrame::OnAbout() {
  MenuLock lock(tray_);
  if (show_about) {
    show_about();
  }
}

void CMainFrame::OnCertDirectory() {
  MenuLock lock(tray_);
  if (show_cert_directory) {
    show_cert_directory();
  }
}

}  // namespace dossar
