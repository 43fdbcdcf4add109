// The main program's toolkit callbacks with their windows under Qt
// offscreen: each is called from a worker thread (the toolkit's caller) and
// carried to the GUI thread, where the test answers the window. The key
// password comes without a terminator, the token PIN with one; the key-file
// retry box answers 1 for Yes and 0 otherwise.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "crypto/rand/rand.h"
#include "dossar/certdir/crypto_session.h"
#include "dossar/certdir/prompts.h"
#include "dsutils/engine/ui/touch_memory_messages.h"
#include "dsutils/engine/ui/ui.h"
#include "dsutils/widgets/file_dialog_service.h"
#include "dsutils/widgets/key_file_dialog.h"
#include "dsutils/widgets/password_dialogs.h"
#include "dsutils/widgets/prompt_service.h"
#include "dsutils/widgets/random_seed_prompt.h"
#include "platform/codepage/codepage.h"
#include "quillon2/ql_frame.h"
#include "tests/dsutils/com/type_text.h"
#include "tests/support/gost_pki.h"
#include "tests/support/gui_test.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/ql_fixture.h"

namespace dossar::certdir {
namespace {

namespace w = dsutils::widgets;
using dsutils::widgets::testing::type_text;

template <class T>
T* open_window() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* t = dynamic_cast<T*>(widget); t != nullptr && t->isVisible()) return t;
  return nullptr;
}

// `call` on a worker thread, as the toolkit calls from an operation; the
// test answers the window on the GUI thread in `answer`.
template <class Window>
void on_worker(const std::function<void()>& call, const std::function<void(Window*)>& answer) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    call();
    done = true;
  });
  Window* window = nullptr;
  const bool shown = QTest::qWaitFor([&] { return (window = open_window<Window>()) != nullptr; }, 5000);
  EXPECT_TRUE(shown);
  if (shown) answer(window);
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
  worker.join();
}

// `call` on a worker; every key password dialog it opens meanwhile is
// answered with `typed` and OK. The number of dialogs answered.
int answer_key_passwords(const std::function<void()>& call, const QString& typed) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    call();
    done = true;
  });
  int answered = 0;
  while (!done.load()) {
    QPointer<w::CKeyPasswordDlg> dlg;
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return done.load() || (dlg = open_window<w::CKeyPasswordDlg>()) != nullptr; }, 5000));
    if (dlg == nullptr) continue;
    type_text(dlg->passwordEdit(), typed);
    dlg->okButton()->click();
    ++answered;
    // Gone before the next one is looked for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.isNull(); }, 5000));
  }
  worker.join();
  return answered;
}

struct CodePageScope {
  platform::CodePage saved = platform::local_codepage();
  explicit CodePageScope(platform::CodePage cp) { platform::set_local_codepage(cp); }
  ~CodePageScope() { platform::set_local_codepage(saved); }
};

class MainPrompts : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_.setWindowTitle(QStringLiteral("Dossar"));
    owner_.setGeometry(200, 150, 500, 400);
    owner_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner_));
    SetPromptSetup({&prompts_, &files_, [this] { return &owner_; }, {}});
  }
  void TearDown() override { SetPromptSetup({}); }

  QWidget owner_;
  w::ScriptedPromptService prompts_;
  w::ScriptedFileDialogService files_;
};

// The main program's form of the key password dialog shows the key being
// opened and hands over the password's bytes in the local code page without
// a terminator; Cancel, and a password longer than the buffer, give -1 and
// write nothing.
TEST_F(MainPrompts, KeyPasswordWithoutTerminator) {
  const CodePageScope cp(platform::CodePage::Windows1251);
  const std::string password1251 =
      "\xCF\xE0\xF0\xEE\xEB\xFC \xB9"
      "5";  // "Пароль №5"
  struct Case {
    bool ok;
    int size;
    int expected;
  };
  for (const Case c : {Case{true, 1024, 9}, Case{false, 1024, -1}, Case{true, 8, -1}, Case{true, 9, 9}}) {
    SCOPED_TRACE("ok " + std::to_string(c.ok) + " size " + std::to_string(c.size));
    char buffer[1024];
    std::memset(buffer, 'z', sizeof buffer);
    int result = -2;
    on_worker<w::CKeyPasswordDlg>(
        [&] {
          quillon2::mputil_set_key_file_name("A:\\\xEA\xEB\xFE\xF7\xE8\\00000001.key");  // "ключи"
          result = OnKeyPassword(buffer, c.size, 0, nullptr);
        },
        [&](w::CKeyPasswordDlg* dlg) {
          EXPECT_EQ(dlg->form(), w::KeyPasswordForm::MainProgram);
          EXPECT_EQ(dlg->keyName(), QStringLiteral("A:\\ключи\\00000001.key"));
          EXPECT_EQ(dlg->cancelButton()->text(), QStringLiteral("Отменить"));
          EXPECT_EQ(dlg->okButton()->text(), QStringLiteral("OK"));
          EXPECT_EQ(dlg->helpButton()->text(), QStringLiteral("Справка"));
          EXPECT_FALSE(dlg->windowFlags() & Qt::WindowStaysOnTopHint);
          ASSERT_NE(dlg->clientFrame(), nullptr);
          EXPECT_EQ(dlg->clientFrame()->frameShadow(), QFrame::Sunken);
          // Placed at the owner's corner, not centred over it.
          EXPECT_EQ(dlg->parentWidget(), &owner_);
          EXPECT_EQ(dlg->pos(), owner_.frameGeometry().topLeft() +
                                    QPoint(w::CKeyPasswordDlg::kPlaceOffset, w::CKeyPasswordDlg::kPlaceOffset));
          EXPECT_FALSE(dlg->okButton()->isEnabled());
          type_text(dlg->passwordEdit(), QStringLiteral("Пароль №5"));
          EXPECT_TRUE(dlg->okButton()->isEnabled());
          if (c.ok && c.size == 1024) {
            gui_test::screenshot(dlg, "main_key_password_dialog");
            gui_test::expect_no_clipped_text(dlg);
          }
          (c.ok ? dlg->okButton() : dlg->cancelButton())->click();
        });
    EXPECT_EQ(result, c.expected);
    const int written = c.expected > 0 ? c.expected : 0;
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(written)), password1251.substr(0, written));
    // Nothing after the password: no terminator, the rest as it was.
    EXPECT_EQ(std::string(buffer + written, sizeof buffer - written), std::string(sizeof buffer - written, 'z'));
  }
}

// The main program's session over its own toolkit copy: a container made on
// a folder medium, a key file under a Cyrillic password; the password typed
// into the main form (handed over without a terminator) opens the key in the
// look-up (asked once for the size, once for the name) and in the check of
// a key file against certificate bytes. A wrong password finds nothing.
TEST_F(MainPrompts, RealToolkitOpensKeysWithTheTypedPassword) {
  const CodePageScope cp(platform::CodePage::Windows1251);
  CryptoSession session;
  ASSERT_EQ(session.Open(), quillon2::QL_OK);
  qcrypto::RAND_set_rand_method(&test_support::kSystemRand);
  const test_support::Scratch scratch("dossar-certdir");
  ASSERT_FALSE(scratch.path.empty());
  const QString medium = QString::fromStdString(scratch.file("medium"));
  EXPECT_EQ(session.CheckMediumPse(medium, 0), 0);
  ASSERT_EQ(session.CheckMediumPse(medium, 1), 1);
  qcrypto::UniquePtr<EVP_PKEY> key(test_support::gost_new_key(test_support::GostKeyType::kEcr3410));
  ASSERT_TRUE(key);
  test_support::PkiCertSpec spec;
  spec.common_name = "Owner";
  qcrypto::UniquePtr<X509> cert(test_support::pki_make_cert(key.get(), spec, nullptr, key.get()));
  ASSERT_TRUE(cert);
  const std::vector<unsigned char> der = test_support::to_der(cert.get());
  const QByteArray certificate(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size()));
  const std::vector<unsigned char> file = test_support::encrypted_pkcs8(key.get(),
                                                                        "\xCF\xE0\xF0\xEE\xEB\xFC \xB9"
                                                                        "5");  // "Пароль №5"
  ASSERT_FALSE(file.empty());
  const std::string keyPath = scratch.file("medium/keys/00000001.key");
  {
    std::FILE* f = std::fopen(keyPath.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
  }

  QString found;
  EXPECT_EQ(
      answer_key_passwords([&] { found = session.FindKeyForCert(medium, certificate); }, QStringLiteral("Пароль №5")),
      2);
  EXPECT_TRUE(found.endsWith(QStringLiteral("00000001.key"))) << found.toStdString();
  found = QStringLiteral("x");
  EXPECT_EQ(
      answer_key_passwords([&] { found = session.FindKeyForCert(medium, certificate); }, QStringLiteral("Пароль №6")),
      1);
  EXPECT_TRUE(found.isEmpty());

  int match = -1;
  const QString keyFile = QString::fromStdString(keyPath);
  EXPECT_EQ(answer_key_passwords([&] { match = session.CheckKeyFileForCert(keyFile, QString(), certificate); },
                                 QStringLiteral("Пароль №5")),
            1);
  EXPECT_EQ(match, 1);
  // A password given is used as it is: no prompt.
  EXPECT_EQ(session.CheckKeyFileForCert(keyFile, QStringLiteral("Пароль №5"), certificate), 1);
  EXPECT_EQ(session.CheckKeyFileForCert(keyFile, QStringLiteral("Пароль №6"), certificate), 0);
  EXPECT_EQ(session.Close(), quillon2::QL_OK);
}

// The token PIN comes with its terminator; OK waits for text in the main
// program's dialog (and Enter with an empty field does nothing), while the
// library's form keeps OK enabled. Cancel gives 0 and leaves the buffer.
TEST_F(MainPrompts, TokenPasswordWithTerminatorAndOkWaitsForText) {
  {
    w::CPasswordDlg library;
    EXPECT_TRUE(library.okButton()->isEnabled());
  }
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    char buffer[256];
    std::memset(buffer, 'z', sizeof buffer);
    int result = -2;
    on_worker<w::CPasswordDlg>([&] { result = OnTokenPassword(buffer, sizeof buffer, 0, nullptr); },
                               [&](w::CPasswordDlg* dlg) {
                                 EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Пароль для доступа к Vexil"));
                                 EXPECT_EQ(dlg->parentWidget(), &owner_);
                                 EXPECT_FALSE(dlg->okButton()->isEnabled());
                                 type_text(dlg->passwordEdit(), QStringLiteral("12"));
                                 EXPECT_TRUE(dlg->okButton()->isEnabled());
                                 dlg->passwordEdit()->clear();
                                 EXPECT_FALSE(dlg->okButton()->isEnabled());
                                 QTest::keyClick(dlg->passwordEdit(), Qt::Key_Return);
                                 EXPECT_TRUE(dlg->isVisible());
                                 type_text(dlg->passwordEdit(), QStringLiteral("1234"));
                                 EXPECT_TRUE(dlg->okButton()->isEnabled());
                                 if (ok) {
                                   gui_test::screenshot(dlg, "main_token_password_dialog");
                                   gui_test::expect_no_clipped_text(dlg);
                                 }
                                 (ok ? dlg->okButton() : dlg->cancelButton())->click();
                               });
    if (ok) {
      EXPECT_EQ(result, 4);
      EXPECT_EQ(std::string(buffer, 5), std::string("1234", 5));  // the terminator included
      EXPECT_EQ(std::string(buffer + 5, sizeof buffer - 5), std::string(sizeof buffer - 5, 'z'));
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'z'));
    }
  }
}

// The 29 Touch-Memory texts through the prompt service: Retry boxes give 1
// only for Retry, OK boxes 0; a code outside the table shows nothing.
TEST_F(MainPrompts, TouchMemoryMessages) {
  const auto table = dsutils::touch_memory_messages();
  ASSERT_EQ(table.size(), 29u);
  const unsigned attention = dsutils::MB_TASKMODAL | dsutils::MB_SETFOREGROUND;
  std::size_t seen = 0;
  for (const dsutils::TouchMemoryMessage& m : table) {
    for (const int answer : {dsutils::IDRETRY, dsutils::IDCANCEL, dsutils::IDOK}) {
      SCOPED_TRACE(std::to_string(m.code) + " answered " + std::to_string(answer));
      prompts_.queue(answer);
      EXPECT_EQ(OnTouchMemoryMessage(0, 0, m.code), m.retry && answer == dsutils::IDRETRY ? 1 : 0);
      ASSERT_EQ(prompts_.seen().size(), ++seen);
      EXPECT_EQ(prompts_.seen().back().text, QString::fromUtf8(m.text));
      EXPECT_EQ(prompts_.seen().back().flags,
                (m.retry ? dsutils::MB_RETRYCANCEL | dsutils::MB_ICONQUESTION : dsutils::MB_OK | dsutils::MB_ICONSTOP) |
                    attention);
    }
  }
  EXPECT_EQ(QString::fromUtf8(dsutils::find_touch_memory_message(-17)->text),
            QString::fromUtf8(dsutils::find_touch_memory_message(-1)->text));
  for (const int code : {-28, 0, 1, -199, -202}) {
    EXPECT_EQ(OnTouchMemoryMessage(0, 0, code), 0);
  }
  EXPECT_EQ(prompts_.seen().size(), seen);
  EXPECT_EQ(prompts_.unexpected(), 0);
}

// The random-sensor prompt: the landed seed dialog with its texts, kept open
// between characters and closed after the last one typed right or Cancel.
TEST_F(MainPrompts, RandomSensorPrompt) {
  int result = 0;
  on_worker<w::SeedPromptDialog>([&] { result = OnRandomSensor('q', 15, 16, nullptr); },
                                 [&](w::SeedPromptDialog* dlg) {
                                   EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Датчик случайных чисел"));
                                   EXPECT_EQ(dlg->headingLabel()->text(),
                                             QStringLiteral("Инициализация датчика случайных чисел"));
                                   EXPECT_EQ(dlg->promptLabel()->text(), QStringLiteral("Введите символ ' q ':"));
                                   EXPECT_EQ(dlg->cancelButton()->text(), QStringLiteral("Отменить"));
                                   gui_test::screenshot(dlg, "main_seed_prompt");
                                   type_text(dlg->keyEdit(), QStringLiteral("q"));
                                 });
  EXPECT_EQ(result, 'q');
  // Not the last character: the dialog stays for the next question.
  ASSERT_NE(w::RandomSeedPrompt::dialog(), nullptr);
  on_worker<w::SeedPromptDialog>(
      [&] { result = OnRandomSensor('Z', 16, 16, nullptr); },
      [&](w::SeedPromptDialog* dlg) {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return dlg->promptLabel()->text() == QStringLiteral("Введите символ ' Z ':"); }, 5000));
        type_text(dlg->keyEdit(), QStringLiteral("Z"));
      });
  EXPECT_EQ(result, 'Z');
  EXPECT_TRUE(QTest::qWaitFor([] { return w::RandomSeedPrompt::dialog() == nullptr; }, 5000));
  on_worker<w::SeedPromptDialog>([&] { result = OnRandomSensor('a', 1, 16, nullptr); },
                                 [&](w::SeedPromptDialog* dlg) { dlg->cancelButton()->click(); });
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(QTest::qWaitFor([] { return w::RandomSeedPrompt::dialog() == nullptr; }, 5000));
}

// The key-file dialog as the library has it: the medium folder read-only,
// the key file typed or chosen, handed back on OK only.
TEST_F(MainPrompts, KeyFileDialog) {
  for (const bool ok : {true, false}) {
    QString keyFile = QStringLiteral("/media/ключ/keys/00000001.key");
    bool answered = !ok;
    on_worker<w::CKeyFileDlg>([&] { answered = AskKeyFile(QStringLiteral("/media/ключ"), keyFile); },
                              [&](w::CKeyFileDlg* dlg) {
                                EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Файл секретного ключа"));
                                EXPECT_TRUE(dlg->mediumEdit()->isReadOnly());
                                EXPECT_EQ(dlg->mediumFolder(), QStringLiteral("/media/ключ"));
                                EXPECT_EQ(dlg->keyFile(), QStringLiteral("/media/ключ/keys/00000001.key"));
                                EXPECT_EQ(w::CKeyFileDlg::filter(), QStringLiteral("Секретный ключ (*.*)|*.*||"));
                                if (ok) {
                                  gui_test::screenshot(dlg, "main_key_file_dialog");
                                  gui_test::expect_no_clipped_text(dlg);
                                }
                                dlg->keyFileEdit()->clear();
                                type_text(dlg->keyFileEdit(), QStringLiteral("/media/ключ/keys/00000002.key"));
                                (ok ? dlg->okButton() : dlg->cancelButton())->click();
                              });
    EXPECT_EQ(answered, ok);
    EXPECT_EQ(keyFile,
              ok ? QStringLiteral("/media/ключ/keys/00000002.key") : QStringLiteral("/media/ключ/keys/00000001.key"));
  }
}

const QString kRetryText = QStringLiteral(
    "Файл ключа: A:\\ключи\\00000001.key\nЛибо не являеться ключем, либо  не верно введен пароль !\n"
    "Повторить чтение ?");

class KeyFileRetry : public MainPrompts {};

// The text exactly as the program has it, the key file name put in; Yes
// gives 1, anything else 0; a Yes/No box with the question icon, task-modal
// and brought to the foreground. From a worker and from the GUI thread.
TEST_F(KeyFileRetry, TextAndAnswers) {
  const CodePageScope cp(platform::CodePage::Windows1251);
  const char* name = "A:\\\xEA\xEB\xFE\xF7\xE8\\00000001.key";
  const unsigned flags =
      dsutils::MB_YESNO | dsutils::MB_ICONQUESTION | dsutils::MB_TASKMODAL | dsutils::MB_SETFOREGROUND;
  const std::pair<int, int> answers[] = {{dsutils::IDYES, 1}, {dsutils::IDNO, 0}, {dsutils::IDCANCEL, 0}};
  std::size_t seen = 0;
  for (const bool worker : {true, false}) {
    for (const auto& [answer, expected] : answers) {
      SCOPED_TRACE(std::to_string(answer) + (worker ? " worker" : " GUI thread"));
      prompts_.queue(answer);
      int result = -1;
      if (worker) {
        // The box is carried to this thread, which must go on serving events.
        std::atomic<bool> done{false};
        std::thread t([&] {
          result = OnKeyFileRetry(107, name);
          done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
        t.join();
      } else {
        result = OnKeyFileRetry(107, name);
      }
      EXPECT_EQ(result, expected);
      ASSERT_EQ(prompts_.seen().size(), ++seen);
      EXPECT_EQ(prompts_.seen().back().text, kRetryText);
      EXPECT_EQ(prompts_.seen().back().flags, flags);
    }
  }
  EXPECT_EQ(prompts_.unexpected(), 0);
}

// The real box: caption "Dossar", question icon, Да and Нет, on top.
TEST_F(KeyFileRetry, RealBox) {
  const CodePageScope cp(platform::CodePage::Windows1251);
  SetPromptSetup({});
  for (const bool yes : {true, false}) {
    int result = -1;
    on_worker<QMessageBox>([&] { result = OnKeyFileRetry(107, "A:\\\xEA\xEB\xFE\xF7\xE8\\00000001.key"); },
                           [&](QMessageBox* box) {
                             EXPECT_EQ(box->windowTitle(), QStringLiteral("Dossar"));
                             EXPECT_EQ(box->text(), kRetryText);
                             EXPECT_EQ(box->icon(), QMessageBox::Question);
                             EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
                             EXPECT_EQ(box->parentWidget(), nullptr);
                             ASSERT_NE(box->button(QMessageBox::Yes), nullptr);
                             ASSERT_NE(box->button(QMessageBox::No), nullptr);
                             EXPECT_EQ(box->button(QMessageBox::Yes)->text(), QStringLiteral("Да"));
                             EXPECT_EQ(box->button(QMessageBox::No)->text(), QStringLiteral("Нет"));
                             if (yes) gui_test::screenshot(box, "main_key_file_retry_box");
                             box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
                           });
    EXPECT_EQ(result, yes ? 1 : 0);
  }
}

}  // namespace
}  // namespace dossar::certdir
