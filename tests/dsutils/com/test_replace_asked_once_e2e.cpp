// A taken output name is asked about once, by the window the person accepts:
// each one-file operation runs on a worker with the real WidgetUi, the test
// accepts the real sign dialog, encrypt sheet, sign-and-encrypt sheet or
// decrypt dialog over a name that is already there, and the message boxes
// (the dialogs' and the engine's alike) are answered by script and counted.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "dsutils/engine/core/operation_kit.h"
#include "dsutils/engine/operations/unpack_file.h"
#include "dsutils/engine/session/crypto_session.h"
#include "dsutils/kit/operation_sheet.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/widgets/decrypt_dialog.h"
#include "dsutils/widgets/encrypt_pages.h"
#include "dsutils/widgets/sign_dialog.h"
#include "dsutils/widgets/widget_ui.h"
#include "tests/dsutils/com/dialog_test_util.h"
#include "tests/dsutils/engine/operation_fixture.h"
#include "tests/support/gui_test.h"

namespace dsutils::testing {
namespace {

using widgets::CDecryptDlg;
using widgets::COperationSheet;
using widgets::CSignDlg;

const std::string kPlain = "the document a.txt, written once\n";
const std::string kTaken = "an earlier file that has the output's name";

enum class Window { kSign, kEncrypt, kSignEncrypt, kDecrypt };

// The visible window of the kind, or null.
QDialog* shown_window(Window kind) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible()) continue;
    QDialog* d = nullptr;
    switch (kind) {
      case Window::kSign:
        d = dynamic_cast<CSignDlg*>(w);
        break;
      case Window::kEncrypt:
      case Window::kSignEncrypt:
        d = dynamic_cast<COperationSheet*>(w);
        break;
      case Window::kDecrypt:
        d = dynamic_cast<CDecryptDlg*>(w);
        break;
    }
    if (d != nullptr) return d;
  }
  return nullptr;
}

// The output name the window proposes.
QString proposed_output(Window kind, QDialog& window) {
  switch (kind) {
    case Window::kSign:
      return static_cast<CSignDlg&>(window).outputEdit()->text();
    case Window::kEncrypt:
      return static_cast<widgets::CEncryptFilePage*>(static_cast<COperationSheet&>(window).page(0))
          ->outputEdit()
          ->text();
    case Window::kSignEncrypt:
      return static_cast<widgets::CSignPage*>(static_cast<COperationSheet&>(window).page(0))->outputEdit()->text();
    case Window::kDecrypt:
      return static_cast<CDecryptDlg&>(window).outputEdit()->text();
  }
  return {};
}

void press_accept(Window kind, QDialog& window) {
  switch (kind) {
    case Window::kSign:
      EXPECT_TRUE(widgets::dialog_test::click_button(&window, QStringLiteral("Подписать")));
      break;
    case Window::kEncrypt:
    case Window::kSignEncrypt:
      QTest::mouseClick(static_cast<COperationSheet&>(window).okButton(), Qt::LeftButton);
      break;
    case Window::kDecrypt:
      EXPECT_TRUE(widgets::dialog_test::click_button(&window, QStringLiteral("Расшифровать")));
      break;
  }
}

class ReplaceAskedOnceE2e : public OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    const OperationPki& pki = operation_pki(true);
    install_directory(pki);
    // The executor is a directory user too, so a file can be encrypted for it.
    add_executor_as_user(pki, QStringLiteral("51"));
    set_log_options(1, 1, 0);
  }

  // docs/a.txt.enc for the executor, made by the automatic run, and docs/a.txt
  // then taken by another file.
  void make_encrypted_for_executor() {
    set_encrypt_settings(1, {"51"});
    ScriptedUi scripted;
    OperationJob job;
    job.automatic = true;
    job.files << path("docs/a.txt");
    {
      const OperationUiScope scope(&scripted);
      EncryptGroup(&job);
    }
    ASSERT_EQ(job.result, kOpOk);
    ASSERT_TRUE(QFile::remove(path("docs/a.txt")));
    set_encrypt_settings(0, {"61", "62"});
  }
};

TEST_F(ReplaceAskedOnceE2e, TheTakenNameIsAskedAboutOnceInTheWindow) {
  struct Row {
    const char* what;
    Window window;
    int answer;  // to the replace question
  };
  const Row rows[] = {
      {"sign dialog, Yes", Window::kSign, IDYES},
      {"encrypt sheet, Yes", Window::kEncrypt, IDYES},
      {"sign and encrypt sheet, Yes", Window::kSignEncrypt, IDYES},
      {"decrypt dialog, Yes", Window::kDecrypt, IDYES},
      {"sign dialog, No", Window::kSign, IDNO},
      {"encrypt sheet, No", Window::kEncrypt, IDNO},
      {"sign and encrypt sheet, No", Window::kSignEncrypt, IDNO},
      {"decrypt dialog, No", Window::kDecrypt, IDNO},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QDir(docs()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(docs()));
    set_encrypt_settings(0, {"61", "62"});
    write_file("docs/a.txt", kPlain);
    QString source = path("docs/a.txt");
    QString taken;
    switch (row.window) {
      case Window::kSign:
        taken = path("docs/a.txt.sgn");
        break;
      case Window::kEncrypt:
        taken = path("docs/a.txt.enc");
        break;
      case Window::kSignEncrypt:
        taken = path("docs/a.txt.sgn.enc");
        break;
      case Window::kDecrypt:
        ASSERT_NO_FATAL_FAILURE(make_encrypted_for_executor());
        source = path("docs/a.txt.enc");
        taken = path("docs/a.txt");
        break;
    }
    write_file(QDir(dir_).relativeFilePath(taken), kTaken);
    const QStringList before = QDir(docs()).entryList(QDir::Files, QDir::Name);

    widgets::ScriptedPromptService prompts;
    prompts.queue(row.answer);  // every later box gets its safe answer
    widgets::dialog_test::PasswordAnsweringUi ui(prompts, kKeyPassword);
    OperationJob job;
    job.files << source;
    // The toolkit already started from the executor's container, as for a
    // person who has used the program before: its saved random state seeds
    // the generator, so no random-sensor window comes first.
    const bool started =
        row.window == Window::kDecrypt && global_crypto_session().OpenWithPath(random_state_container()) == 0;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      const OperationUiScope scope(&ui);
      switch (row.window) {
        case Window::kSign:
          SignGroup(&job);
          break;
        case Window::kEncrypt:
          EncryptGroup(&job);
          break;
        case Window::kSignEncrypt:
          SignEncryptGroup(&job);
          break;
        case Window::kDecrypt:
          UnpackFile(&job);
          break;
      }
      done = true;
    });
    QPointer<QDialog> window;
    const bool appeared = QTest::qWaitFor(
        [&] {
          window = shown_window(row.window);
          return !window.isNull() || done.load();
        },
        30000);
    if (appeared && !window.isNull() && QTest::qWaitForWindowExposed(window.data())) {
      EXPECT_EQ(proposed_output(row.window, *window), taken);
      press_accept(row.window, *window);
      if (row.answer == IDNO) {
        // The person said No: the window stays for another name or Cancel.
        EXPECT_FALSE(done.load());
        EXPECT_FALSE(window.isNull());
        if (!window.isNull()) {
          EXPECT_TRUE(window->isVisible());
          if (row.window == Window::kSign) gui_test::screenshot(window.data(), "replace_no_sign_dialog_stays");
          window->reject();
        }
      }
    } else {
      ADD_FAILURE() << "the operation's window did not show";
    }
    // A window nobody answers would hold the run: it is named and closed.
    while (!QTest::qWaitFor([&] { return done.load(); }, 60000)) {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (dialog == nullptr || !dialog->isVisible()) continue;
        ADD_FAILURE() << "left unanswered: " << dialog->metaObject()->className() << " "
                      << dialog->windowTitle().toStdString();
        dialog->reject();
      }
    }
    worker.join();
    if (started) global_crypto_session().Close();

    int questions = 0;
    for (const auto& seen : prompts.seen())
      questions += seen.text == QStringLiteral("Файл уже существует: \n %1\n\nЗаменить?").arg(taken) ? 1 : 0;
    EXPECT_EQ(questions, 1);
    const std::string now = read_file(taken);
    if (row.answer == IDYES) {
      EXPECT_EQ(job.result, kOpOk);
      EXPECT_EQ(QDir(docs()).entryList(QDir::Files, QDir::Name), before) << "replaced, no free name made";
      switch (row.window) {
        case Window::kSign:
          EXPECT_NE(now.find(kPlain), std::string::npos) << "the signed document inside";
          break;
        case Window::kEncrypt:
        case Window::kSignEncrypt:
          EXPECT_EQ(recipients_of(taken), 2);
          break;
        case Window::kDecrypt:
          EXPECT_EQ(now, kPlain);
          break;
      }
    } else {
      EXPECT_EQ(now, kTaken) << "nothing written over";
      EXPECT_EQ(QDir(docs()).entryList(QDir::Files, QDir::Name), before);
    }
    EXPECT_TRUE(work_root_entries().filter(QStringLiteral("~temp~")).isEmpty());
  }
}

}  // namespace
}  // namespace dsutils::testing
