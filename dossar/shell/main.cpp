// dossar: the main program. With no arguments it lives as an icon in the
// desktop's notification area and offers its work through the icon's menu;
// with arguments it runs one job of its command line and ends.
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dossar/app/command_line.h"
#include "dossar/app/display_check.h"
#include "dossar/certdir/pages/page_models.h"
#include "dossar/shell/dsutil_module.h"
#include "dossar/shell/main_frame.h"
#include "dossar/shell/program.h"
#include "dossar/shell/program_commands.h"
#include "dossar/shell/tray_icon.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/kit/qt_translation.h"
#include "dsutils/kit/test_script.h"
#include "dsutils/kit/ui_bridge.h"
#include "dsutils/kit/unseen_windows.h"
#include "platform/environment.h"
#include "platform/message_box.h"
#include "platform/named_mutex.h"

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

void print_line(std::FILE* stream, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  std::fprintf(stream, "%s%s", bytes.constData(), bytes.endsWith('\n') ? "" : "\n");
  std::fflush(stream);
}

// The person's windows, or in a test build a test's script of answers
// (DOSSAR_TEST_UI_SCRIPT), every box then told on standard error; where
// nobody sees a window (`unseen`), no window: texts on standard error and
// questions cancelled (`lines` counts those).
struct Windows {
  std::unique_ptr<dsutils::widgets::PromptService> prompts;
  std::unique_ptr<dsutils::widgets::FileDialogService> files;
  std::unique_ptr<dsutils::widgets::UnseenLines> lines;
};

Windows make_windows(bool unseen) {
  if (const std::optional<QString> path = dsutils::widgets::TestScriptPath()) {
    auto prompts = std::make_unique<dsutils::widgets::ScriptedPromptService>();
    auto files = std::make_unique<dsutils::widgets::ScriptedFileDialogService>();
    if (const auto script = dsutils::widgets::ReadTestScript(*path)) {
      dsutils::widgets::QueueTestScript(*script, *prompts, *files);
    } else {
      std::fprintf(stderr, "dossar: cannot read %s\n", QFile::encodeName(*path).constData());
    }
    prompts->setEcho([](const dsutils::widgets::ScriptedPromptService::Seen& box, int answer) {
      print_line(stderr, QStringLiteral("dossar: box 0x%1 answered %2: %3")
                             .arg(QString::number(box.flags, 16), QString::number(answer), box.text));
    });
    return {std::move(prompts), std::move(files), nullptr};
  }
  if (unseen) {
    auto lines = std::make_unique<dsutils::widgets::UnseenLines>();
    return {std::make_unique<dsutils::widgets::UnseenPromptService>(*lines),
            std::make_unique<dsutils::widgets::UnseenFileDialogService>(*lines), std::move(lines)};
  }
  return {std::make_unique<dsutils::widgets::BoxPromptService>(),
          std::make_unique<dsutils::widgets::QtFileDialogService>(), nullptr};
}

// The usage box; returns once it is closed.
void show_usage_box(dsutils::widgets::PromptService& prompts) {
  dsutils::widgets::UiBridge::runUntilDone([&prompts](std::function<void()> done) {
    prompts.open(QString::fromUtf8(dossar::app::kUsageText), dsutils::MB_OK,
                 [done = std::move(done)](int /*answer*/) { done(); });
  });
}

}  // namespace

int main(int argc, char** argv) {
  const QList<dossar::app::Argument> arguments = dossar::app::DecodeArguments(argc, argv);
  // The usage needs neither the DSUtil object nor the settings, and asking
  // for it changes nothing: it is answered before the program starts, on
  // standard output wherever the program runs and before the display is
  // asked (which may take its time to answer, or never answer), and in its
  // box only where a person sees one (not without a display, not under the
  // offscreen platform, where the box would wait for nobody).
  const bool usage = dossar::app::AsksForUsage(arguments);
  if (usage) print_line(stdout, dossar::app::UsageOutput());
  const platform::DisplayFound display = dossar::app::FindDisplay([](const char* name) { return platform::env(name); });
  if (usage) {
    if (display.kind != platform::DisplayKind::kScreen) return 0;
  } else if (display.kind == platform::DisplayKind::kNone) {
    const std::string line = dossar::app::NoDisplayLine(display);
    std::fputs(line.c_str(), stderr);  // one line: it ends with its newline
    return dossar::app::kNoDisplayStatus;
  }
  // The lock's descriptor must not leak into the programs the object starts.
  platform::NamedMutex::install_fork_handlers();

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Dossar"));
  // The About box closing must not end a program that has no other window.
  QApplication::setQuitOnLastWindowClosed(false);
  // Qt's own words (standard buttons, file dialogs) in Russian.
  dsutils::widgets::InstallQtTranslation();

  // On the offscreen or minimal platform a box would wait for ever for a
  // click nobody gives: the program's own boxes and the library's objects
  // show none.
  const bool unseen = display.kind == platform::DisplayKind::kHeadless;
  Windows windows = make_windows(unseen);
  if (usage) {
    show_usage_box(*windows.prompts);
    return 0;
  }
  // The certificate directory's private copies a killed copy of the program
  // left (those no live process holds) go before anything makes new ones.
  dossar::certdir::RemoveStaleCertificateCopies();
  dossar::QtTrayIcon icon;
  dossar::DSUtilLibrary dsutil;
  dsutil.SetWindowsUnseen(unseen);
  const std::unique_ptr<dossar::app::ProcessRunner> runner = dossar::app::MakeProcessRunner();
  dossar::ProgramServices services;
  services.prompts = windows.prompts.get();
  services.files = windows.files.get();
  services.dsutil = &dsutil;
  services.icon = &icon;
  services.makeLock = [] { return dossar::app::MakeNamedInstanceLock(); };
  services.runner = runner.get();
  services.programFolder = QCoreApplication::applicationDirPath();
  services.printOut = [](const QString& text) { print_line(stdout, text); };
  services.printError = [](const QString& text) { print_line(stderr, text); };
  services.quit = [](int status) { QCoreApplication::exit(status); };
  services.bindCommands = [&windows](dossar::CMainFrame& frame, const dsutils::widgets::ErrorTextLoader& errors) {
    dossar::BindProgramCommands(frame, {windows.prompts.get(), windows.files.get(), &errors});
  };
  dossar::Program program(std::move(services));

  if (const std::optional<int> status = program.Start(arguments)) {
    // A question of the program's own that nobody could answer is no
    // choice of the person's: the run did not do what it was started for.
    if (*status == 0 && windows.lines && windows.lines->unanswered() > 0) return 1;
    return *status;
  }

  const int wait_ms = tray_wait_ms();
  int waited_ms = 0;
  constexpr int kPollMs = 100;
  QTimer poll;
  poll.setInterval(kPollMs);
  const auto show = [&] {
    if (!program.ShowIcon()) {
      print_line(stderr, QStringLiteral("dossar: область уведомлений не приняла значок программы"));
      QApplication::exit(1);
    }
  };
  QObject::connect(&poll, &QTimer::timeout, &app, [&] {
    if (icon.available()) {
      poll.stop();
      show();
      return;
    }
    waited_ms += kPollMs;
    if (waited_ms >= wait_ms) {
      poll.stop();
      print_line(
          stderr,
          QStringLiteral("dossar: нет области уведомлений (системного лотка): она не появилась за %1 мс").arg(wait_ms));
      QApplication::exit(1);
    }
  });
  QTimer::singleShot(0, &app, [&] {
    if (icon.available()) {
      show();
    } else {
      poll.start();
    }
  });
  const int status = QApplication::exec();
  program.Stop();
  return status;
}
