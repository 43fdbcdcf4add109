// dossar: the main program. With no arguments it lives as an icon in the
// desktop's notification area and offers its work through the icon's menu.
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "dossar/shell/main_frame.h"
#include "dossar/shell/tray_icon.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/qt_translation.h"

namespace {

// How long to wait for a notification area: a desktop's panel often starts
// after the programs of its session.
int tray_wait_ms() {
  int wait = 10000;
#ifdef QCRYPTO_TEST_HOOKS
  // Builds with the test hooks only (never a shipped one): the tests of a desktop without one need not wait.
  bool ok = false;
  const int asked = qEnvironmentVariableIntValue("DOSSAR_TRAY_WAIT_MS", &ok);
  if (ok && asked >= 0) {
    wait = asked;
  }
#endif
  return wait;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Dossar"));
  // The About box closing must not end a program that has no other window.
  QApplication::setQuitOnLastWindowClosed(false);
  // Qt's own words (standard buttons, file dialogs) in Russian.
  dsutils::widgets::InstallQtTranslation();

  dossar::QtTrayIcon icon;
  dsutils::widgets::QtFileDialogService files;
  dossar::CMainFrame frame(icon, files);

  const int wait_ms = tray_wait_ms();
  int waited_ms = 0;
  constexpr int kPollMs = 100;
  QTimer poll;
  poll.setInterval(kPollMs);
  QObject::connect(&poll, &QTimer::timeout, &app, [&] {
    if (icon.available()) {
      poll.stop();
      if (!frame.Create()) {
        std::fprintf(stderr, "dossar: the notification area did not take the icon\n");
        QApplication::exit(1);
      }
      return;
    }
    waited_ms += kPollMs;
    if (waited_ms >= wait_ms) {
      poll.stop();
      std::fprintf(stderr, "dossar: no notification area (system tray) appeared within %d ms\n", wait_ms);
      QApplication::exit(1);
    }
  });
  QTimer::singleShot(0, &app, [&] {
    if (icon.available()) {
      if (!frame.Create()) {
        std::fprintf(stderr, "dossar: the notification area did not take the icon\n");
        QApplication::exit(1);
      }
    } else {
      poll.start();
    }
  });
  return QApplication::exec();
}
