// The windows that stay on top of all others and what they open. The help
// program's window would open beneath them and take the keys unseen: each
// stays on top no longer while its help starts ("Справка" and F1) and is on
// top again when the help did not start. A file dialog opened from one is
// made with it as its owner: kept above it, on top while it is, blocking it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QWindow>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "dsutils/kit/key_file_dialog.h"
#include "dsutils/kit/operation_sheet.h"
#include "dsutils/kit/password_dialogs.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/kit/shell_service.h"
#include "dsutils/widgets/application_chooser.h"
#include "dsutils/widgets/decrypt_dialog.h"
#include "dsutils/widgets/key_medium_dialog.h"
#include "dsutils/widgets/sign_dialog.h"
#include "dsutils/widgets/verify_protocol_dialog.h"
#include "tests/dsutils/com/com_test_util.h"
#include "tests/dsutils/com/dialog_test_util.h"
#include "tests/support/gui_test.h"

namespace dsutils::widgets {
namespace {

bool on_top(const QWidget* w) { return w->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

// The desktop as the sign dialog's help service reaches it: every page it
// opens runs `opened`.
class CallingShell : public ShellService {
 public:
  bool open(const std::string&, std::string*, bool*, LaunchHold*) override {
    if (opened) opened();
    return true;
  }
  std::function<void()> opened;
};

// A desktop with one program for every file, whose start answers
// `starts` and notes whether the chooser was on top at that moment.
class LaunchingShell : public ShellService {
 public:
  std::vector<DesktopApplication> applicationsFor(const std::string&) override {
    return {{"viewer.desktop", "Viewer"}};
  }
  bool launch(const std::string&, const std::string&, std::string*, LaunchHold*) override {
    onTopAtLaunch.push_back(chooser != nullptr && on_top(chooser));
    return starts;
  }
  bool starts = true;
  const QWidget* chooser = nullptr;
  std::vector<bool> onTopAtLaunch;
};

// A medium probe that finds nothing: the key-medium dialog stays open.
class NoMedium : public MediumProbe {
 public:
  bool mediumPresent(const QString&) override { return false; }
  void openToolkit() override {}
  bool tokenPresent(const QString&) override { return false; }
  void closeToolkit() override {}
  bool removablePresent() override { return false; }
};

class OnTopWindows : public com_test::ScratchTest {
 protected:
  // One window of the table: made with a help function (null: the
  // desktop's help pages), its help context.
  struct Kind {
    const char* name;
    int context;
    std::function<std::unique_ptr<QWidget>(std::function<void(int)>)> make;
  };

  void SetUp() override {
    ScratchTest::SetUp();
    // An executor, so the sign dialog has its author and stays open.
    platform::reg::RegistryKey entry, owner;
    open_key(entry, "\\Certificats\\Owner\\e1");
    ASSERT_TRUE(entry.SetString("Profile", "Петров"));
    ASSERT_TRUE(entry.SetString("Path", "/keys/e1"));
    ASSERT_TRUE(entry.SetString("File", "e1.key"));
    ASSERT_TRUE(entry.SetDword("SCZI", 1));
    ASSERT_TRUE(entry.SetBinary("SerNum", "e1", 2));
    open_key(owner, "\\Certificats\\Owner");
    ASSERT_TRUE(owner.SetString("Owner", "e1"));
    std::filesystem::create_directories(path("no-help").toStdString());
    std::filesystem::create_directories(path("docs").toStdString());
  }
  void TearDown() override {
    ::unsetenv("DOSSAR_HELP_DIR");
    ScratchTest::TearDown();
  }

  std::vector<Kind> kinds() {
    return {
        {"protocol window", kVerifyProtocolHelpContext,
         [this](std::function<void(int)> help) -> std::unique_ptr<QWidget> {
           ProtocolServices services;
           services.prompts = &prompts_;
           services.help = std::move(help);
           auto dlg = std::make_unique<CVerifyProtocolDlg>(std::move(services));
           dlg->setRequest(VerifyProtocolRequest{});
           return dlg;
         }},
        {"decrypt window", kDecryptHelpContext,
         [this](std::function<void(int)> help) -> std::unique_ptr<QWidget> {
           DecryptDialogServices services;
           services.prompts = &prompts_;
           services.files = &files_;
           services.help = std::move(help);
           return std::make_unique<CDecryptDlg>(std::move(services));
         }},
        {"sign dialog", kSignHelpContext,
         [this](std::function<void(int)> help) -> std::unique_ptr<QWidget> {
           HelpService* service = nullptr;
           if (help) {
             signShell_.opened = [help] { help(kSignHelpContext); };
             signHelp_ = std::make_unique<HelpService>(signShell_, DOSSAR_SOURCE_DIR "/docs/help");
             service = signHelp_.get();
           }
           auto dlg = std::make_unique<CSignDlg>(SignDialogServices{&prompts_, &files_, service});
           dlg->setRequest(SignRequest{path("docs/a.txt"), false, false, QString()});
           return dlg;
         }},
        {"operation sheet", 68,
         [](std::function<void(int)> help) -> std::unique_ptr<QWidget> {
           auto sheet = std::make_unique<COperationSheet>(nullptr, std::move(help));
           sheet->setHelpContext(68);
           return sheet;
         }},
        {"key password prompt", CKeyPasswordDlg::kHelpContext,
         [](std::function<void(int)> help) -> std::unique_ptr<QWidget> {
           return std::make_unique<CKeyPasswordDlg>(std::move(help));
         }},
    };
  }

  ScriptedPromptService prompts_;
  ScriptedFileDialogService files_;
  CallingShell signShell_;
  std::unique_ptr<HelpService> signHelp_;
};

TEST_F(OnTopWindows, EachStaysOnTopNoLongerWhileItsHelpStartsAndTakesItBackWhenItFails) {
  for (const Kind& kind : kinds()) {
    for (const bool byKey : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (byKey ? ", F1" : ", \"Справка\""));
      const QWidget* shown = nullptr;
      std::vector<int> contexts;
      std::vector<bool> onTopAtStart;
      std::unique_ptr<QWidget> window = kind.make([&](int context) {
        contexts.push_back(context);
        onTopAtStart.push_back(on_top(shown));
      });
      shown = window.get();
      window->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
      ASSERT_TRUE(on_top(window.get())) << "the window is to stay on top";
      if (byKey) {
        QTest::keyClick(window.get(), Qt::Key_F1);
      } else {
        ASSERT_TRUE(dialog_test::click_button(window.get(), QStringLiteral("Справка")));
      }
      EXPECT_EQ(contexts, std::vector<int>{kind.context});
      EXPECT_EQ(onTopAtStart, std::vector<bool>{false}) << "the help started beneath the window";
      EXPECT_FALSE(on_top(window.get())) << "the help's window is to stay above it";
      EXPECT_TRUE(window->isVisible());
    }

    // No help page: a box says so, and the window is on top again.
    SCOPED_TRACE(std::string(kind.name) + ", no help page");
    ASSERT_EQ(::setenv("DOSSAR_HELP_DIR", path("no-help").toUtf8().constData(), 1), 0);
    std::unique_ptr<QWidget> window = kind.make({});
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QTest::keyClick(window.get(), Qt::Key_F1);
    ::unsetenv("DOSSAR_HELP_DIR");
    QMessageBox* box = dialog_test::wait_window<QMessageBox>();
    ASSERT_NE(box, nullptr) << "no box tells of the missing page";
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("Страница справки не найдена:"))) << box->text().toStdString();
    EXPECT_TRUE(on_top(window.get())) << "a help that did not start left the window beneath others";
    box->close();
    QTest::qWait(20);
  }
}

// The program chooser stays on top too: the program chosen in it starts
// with the chooser on top no longer, and one that does not start leaves it
// on top for another choice.
TEST_F(OnTopWindows, TheChoosersProgramStartsWithTheChooserNoLongerOnTop) {
  for (const bool starts : {true, false}) {
    SCOPED_TRACE(starts ? "the program starts" : "the program does not start");
    LaunchingShell shell;
    shell.starts = starts;
    auto chooser = std::make_unique<CApplicationChooser>(shell, path("docs/a.txt"));
    chooser->setPrompts(&prompts_);
    shell.chooser = chooser.get();
    chooser->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(chooser.get()));
    ASSERT_TRUE(on_top(chooser.get()));
    chooser->accept();
    EXPECT_EQ(shell.onTopAtLaunch, std::vector<bool>{false}) << "the program started beneath the chooser";
    EXPECT_EQ(chooser->isVisible(), !starts);
    if (!starts) {
      EXPECT_TRUE(on_top(chooser.get())) << "the chooser left for another choice is not on top";
    }
  }
}

// "..." of each on-top window, and of the key-file dialog the key-medium
// dialog opens: Qt's file dialog comes up application-modal, kept above the
// window it was opened from (transient for it) and on top with it; Escape
// closes it and leaves the window as it was.
TEST_F(OnTopWindows, EachFileDialogIsMadeWithTheWindowItIsOpenedFromAsItsOwner) {
  struct Case {
    const char* name;
    // Shows the window and clicks its "..."; the window the dialog is
    // opened from.
    std::function<QWidget*()> open;
  };
  std::unique_ptr<QWidget> window;
  NoMedium probe;
  // Makes `dlg` the window, shows it and clicks its `button`.
  const auto showAndClick = [&window](std::unique_ptr<QWidget> dlg, QAbstractButton* button) -> QWidget* {
    window = std::move(dlg);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) return nullptr;
    QTest::mouseClick(button, Qt::LeftButton);
    return window.get();
  };
  const std::vector<Case> cases = {
      {"decrypt window",
       [&]() -> QWidget* {
         DecryptDialogServices services;
         services.prompts = &prompts_;
         auto dlg = std::make_unique<CDecryptDlg>(std::move(services));
         QToolButton* browse = dlg->browseButton();
         return showAndClick(std::move(dlg), browse);
       }},
      {"sign dialog",
       [&]() -> QWidget* {
         auto dlg = std::make_unique<CSignDlg>(SignDialogServices{&prompts_, nullptr, nullptr});
         dlg->setRequest(SignRequest{path("docs/a.txt"), false, false, QString()});
         QToolButton* browse = dlg->browseButton();
         return showAndClick(std::move(dlg), browse);
       }},
      {"key-medium dialog's key file",
       [&]() -> QWidget* {
         auto dlg = std::make_unique<CKeyMediumDlg>(probe, prompts_);
         QPushButton* keyFile = dlg->keyFileButton();
         if (showAndClick(std::move(dlg), keyFile) == nullptr) return nullptr;
         auto* keys = dialog_test::wait_window<CKeyFileDlg>();
         if (keys == nullptr || !QTest::qWaitForWindowExposed(keys)) return nullptr;
         // The key file dialog is the medium dialog's own.
         EXPECT_EQ(keys->parentWidget(), window.get());
         QTest::mouseClick(keys->browseButton(), Qt::LeftButton);
         return keys;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* from = c.open();
    ASSERT_NE(from, nullptr) << "the window did not come up";
    const bool wasOnTop = on_top(window.get());
    auto* files = dialog_test::wait_window<QFileDialog>();
    ASSERT_NE(files, nullptr) << "no file dialog";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(files));
    ASSERT_NE(files->windowHandle(), nullptr);
    EXPECT_EQ(files->windowHandle()->transientParent(), from->windowHandle())
        << "the file dialog is not kept above the window it was opened from";
    EXPECT_EQ(on_top(files), on_top(from->window())) << "on top with its owner";
    EXPECT_EQ(files->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(QApplication::activeModalWidget(), files) << "the file dialog blocks the window";
    QTest::keyClick(files, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog_test::visible_window<QFileDialog>() == nullptr; }))
        << "Escape did not close the file dialog";
    EXPECT_TRUE(from->isVisible()) << "Escape closed the window beneath too";
    EXPECT_EQ(on_top(window.get()), wasOnTop);
    if (from != window.get()) from->close();
    window.reset();
    QTest::qWait(20);
  }
}

}  // namespace
}  // namespace dsutils::widgets
