#include "dossar/shell/main_frame.h"

#include <QCoreApplication>
#include <QIcon>
#include <new>
#include <optional>

#include "dossar/shell/about_dlg.h"
#include "dossar/shell/bmp_menu.h"
#include "dossar/shell/tray_menu.h"
#include "dsutils/com/idsutil.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/shell_service.h"
#include "dsutils/kit/ui_bridge.h"

namespace dossar {

namespace {

// Clears the tray's menu-enabled flag for its life: while a command's
// window is up, a click on the icon raises that window instead of opening
// the menu. Restored on every way out.
class MenuLock {
 public:
  explicit MenuLock(CSystemTray& tray) : tray_(tray) { tray_.setMenuEnabled(false); }
  ~MenuLock() { tray_.setMenuEnabled(true); }
  MenuLock(const MenuLock&) = delete;
  MenuLock& operator=(const MenuLock&) = delete;

 private:
  CSystemTray& tray_;
};

}  // namespace

const FileOperationDialog* file_operation_dialog(int id) {
  static const std::map<int, FileOperationDialog> dialogs = {
      {cmd::kSign, {"Файлы для подписи (*.*)|*.*|", ""}},
      {cmd::kEncrypt, {"Файлы для шифрования (*.*)|*.*|", ""}},
      {cmd::kSignEncrypt, {"Файлы для подписи и шифрования (*.*)|*.*|", ""}},
      {cmd::kUnpack, {"Зашифрованные файлы (.*)|*.*|", ".*"}},
      {cmd::kVerify, {"Подписанные файлы (.sgn;.sga)|*.sgn;*.sga|", "*.sgn;*.sga"}},
  };
  const auto it = dialogs.find(id);
  return it == dialogs.end() ? nullptr : &it->second;
}

QString DialogSuffix(const char* defaultExtension) {
  QString first = QString::fromUtf8(defaultExtension).section(QLatin1Char(';'), 0, 0).trimmed();
  if (first.startsWith(QLatin1Char('*'))) first.remove(0, 1);
  if (first.startsWith(QLatin1Char('.'))) first.remove(0, 1);
  // A wildcard left (".*": any extension) completes nothing.
  if (first.contains(QLatin1Char('*')) || first.contains(QLatin1Char('?'))) return {};
  return first;
}

CMainFrame::CMainFrame(ITrayIcon& icon, dsutils::widgets::FileDialogService& files)
    : show_about([] {
        CAboutDlg box;
        box.exec();
      }),
      quit([](int status) { QCoreApplication::exit(status); }),
      show_help([](int context) {
        dsutils::widgets::HelpService help(dsutils::widgets::shell_service());
        help.show(context);
      }),
      files_(files),
      receiver_([this](int id) { OnCommand(id); }),
      tray_(icon, [this] {
        CBmpMenu* menu = make_tray_menu([this](int id) { return CommandWorks(id); });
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

void CMainFrame::bindCommand(int id, std::function<void()> handler, bool keepsMenu) {
  bound_[id] = Bound{std::move(handler), keepsMenu};
}

bool CMainFrame::CommandWorks(int id) const {
  return id == cmd::kAbout || id == cmd::kHelp || id == cmd::kExit || file_operation_dialog(id) != nullptr ||
         bound_.count(id) != 0;
}

void CMainFrame::OnCommand(int id) {
  switch (id) {
    case cmd::kAbout:
      OnAbout();
      return;
    case cmd::kHelp:
      // Help leaves the menu usable: the page opens in another program.
      if (show_help) show_help(kHelpIndexContext);
      return;
    case cmd::kExit:
      // The icon goes before the program does.
      tray_.RemoveIcon();
      quit(0);
      return;
    default:
      break;
  }
  if (file_operation_dialog(id) != nullptr) {
    RunFileOperation(id);
    return;
  }
  const auto it = bound_.find(id);
  if (it == bound_.end() || !it->second.handler) return;
  // A copy: the handler may bind commands anew while it runs.
  const Bound bound = it->second;
  std::optional<MenuLock> lock;
  if (!bound.keepsMenu) lock.emplace(tray_);
  try {
    bound.handler();
  } catch (const std::bad_alloc&) {
    // A window that could not be made: the command ends without it, and the
    // menu is given back as on every other way out.
  }
}

void CMainFrame::RunFileOperation(int id) {
  MenuLock lock(tray_);
  if (util_ == nullptr) return;
  const FileOperationDialog* dialog = file_operation_dialog(id);
  dsutils::widgets::FileDialogRequest request;
  request.save = false;
  request.filter = QString::fromUtf8(dialog->filter);
  request.defaultSuffix = DialogSuffix(dialog->defaultSuffix);
  std::optional<QString> chosen;
  dsutils::widgets::UiBridge::runUntilDone([&](std::function<void()> done) {
    files_.open(request, [&chosen, done = std::move(done)](std::optional<QString> path) {
      chosen = std::move(path);
      done();
    });
  });
  if (!chosen || chosen->isEmpty()) return;
  // The object reports its own failures in its windows; the answer says
  // nothing more.
  switch (id) {
    case cmd::kSign:
      util_->SignatureFile(*chosen);
      break;
    case cmd::kEncrypt:
      util_->EncriptFile(*chosen);
      break;
    case cmd::kSignEncrypt:
      util_->SignatureAndEncript(*chosen);
      break;
    case cmd::kUnpack:
      util_->UnEncriptFile(*chosen);
      break;
    case cmd::kVerify:
      util_->CheckSignature(*chosen);
      break;
    default:
      break;
  }
}

void CMainFrame::OnAbout() {
  MenuLock lock(tray_);
  if (show_about) {
    show_about();
  }
}

}  // namespace dossar
