// Printing and opening from the protocol window of a real unpacking: the
// operation runs UnpackFile on a worker with the real WidgetUi and holds the
// operation lock while its protocol window is up; the window extracts the
// document on the GUI thread for "Печать" and "Просмотр". The print goes to
// the real printing library, whose target writes a PDF (DOSSAR_PRINT_PDF),
// and the document opens with the desktop's default program (a recording
// program of a scratch data folder). Afterwards no copy of the document is
// left anywhere. A hang here is the fault under test, so a guard thread ends
// the program with a message instead of leaving ctest waiting for good.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolBar>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "dsutils/engine/core/document_folders.h"
#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/operations/unpack_file.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/widgets/application_chooser.h"
#include "dsutils/widgets/document_copies.h"
#include "dsutils/widgets/verify_protocol_dialog.h"
#include "dsutils/widgets/widget_ui.h"
#include "platform/registry/registry_key.h"
#include "quillon2/ql_codes.h"
#include "tests/dsutils/com/dialog_test_util.h"
#include "tests/dsutils/engine/unpack_fixture.h"
#include "tests/support/gui_test.h"
#include "tests/support/run_program.h"

// Its own namespace: the unity batch holds the other protocol tests' helpers.
namespace dsutils::widgets::protocol_print {
namespace {

namespace fs = std::filesystem;
using dsutils::testing::under_ci;
using dsutils::testing::UnpackFixture;

const std::string kDocument = "the protocol window prints and opens this\n";

// Ends the process when the scope is not left in time: a deadlock would
// otherwise keep the GUI thread, and with it the whole test, waiting.
class HangGuard {
 public:
  explicit HangGuard(const char* what) : what_(what) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!done_.wait_for(lock, std::chrono::minutes(3), [this] { return left_; })) {
        std::fprintf(stderr, "HANG: %s did not end; the program is stopped\n", what_);
        std::fflush(stderr);
        std::_Exit(3);
      }
    });
  }
  ~HangGuard() {
    {
      const std::lock_guard lock(mutex_);
      left_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  const char* what_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool left_ = false;
  std::thread thread_;
};

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The visible preview of the real printing library, null when none.
QMainWindow* live_preview() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* main = qobject_cast<QMainWindow*>(w);
    if (main != nullptr && main->isVisible() && main->findChild<QToolBar*>() != nullptr) return main;
  }
  return nullptr;
}

// The person at the screen: every box is answered Yes ("Да" to the print
// question), the program chooser that a failed `lp` opens is closed, the
// preview's "Печать..." is pressed, and the protocol window is handed to
// the test.
class Person : public dialog_test::ScreenPerson {
 public:
  Person() : ScreenPerson(QMessageBox::Yes) {}
  QPointer<CVerifyProtocolDlg> protocol;
  int protocolWindows = 0, choosers = 0, previews = 0;

 protected:
  bool take(QWidget* w) override {
    if (auto* p = dynamic_cast<CVerifyProtocolDlg*>(w)) {
      ++protocolWindows;
      protocol = p;
      return true;
    }
    if (auto* chooser = dynamic_cast<CApplicationChooser*>(w)) {
      ++choosers;
      chooser->reject();
      return true;
    }
    if (auto* preview = qobject_cast<QMainWindow*>(w); preview != nullptr && preview == live_preview()) {
      ++previews;
      for (QAction* a : preview->findChild<QToolBar*>()->actions()) {
        if (a->text() == QStringLiteral("Печать...")) {
          QTest::mouseClick(preview->findChild<QToolBar*>()->widgetForAction(a), Qt::LeftButton);
          return true;
        }
      }
    }
    return false;
  }
};

class ProtocolPrintE2e : public UnpackFixture {
 protected:
  static void SetUpTestSuite() {
    UnpackFixture::SetUpTestSuite();
    // One data folder for the process: GIO reads the folders once.
    desktop_ = dialog_test::make_recording_desktop("dossar-print", FAKE_OPENER);
    ASSERT_NE(desktop_, nullptr);
  }
  static void TearDownTestSuite() { dialog_test::remove_recording_desktop(desktop_); }
  void SetUp() override {
    UnpackFixture::SetUp();
#if defined(__SANITIZE_THREAD__)
    // The print and the open start outside programs from a process with
    // threads, and ThreadSanitizer kills a child that starts threads before
    // it runs its program. The lock's loan itself is checked under it by
    // test_engine_start's OperationLock tests.
    GTEST_SKIP() << "ThreadSanitizer cannot follow the print's and the desktop's child programs";
#endif
    for (const char* tool : {PDFTOTEXT, PDFINFO, UPDATE_DESKTOP_DATABASE}) {
      if (std::string(tool).empty()) {
        if (under_ci()) FAIL() << "pdftotext, pdfinfo or update-desktop-database is not installed";
        GTEST_SKIP() << "pdftotext, pdfinfo or update-desktop-database is not installed";
      }
    }
    const test_support::ProgramResult r =
        test_support::run_program({UPDATE_DESKTOP_DATABASE, *desktop_ + "/data/applications"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(use_scratch_tmp());
    setenv("XDG_DATA_HOME", (*desktop_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*desktop_ + "/config").c_str(), 1);
    setenv("FAKE_OPENER_OUT", path("opened.txt").toUtf8().constData(), 1);
    setenv("FAKE_OPENER_CONTENT", path("content.txt").toUtf8().constData(), 1);
    setenv("DOSSAR_PRINT_PDF", path("stamp.pdf").toUtf8().constData(), 1);
    // A document goes at the first check after its program ended.
    DocumentCopies::instance().setSettleTime(std::chrono::milliseconds(0));
    DocumentCopies::instance().setPollInterval(std::chrono::milliseconds(20));
    ASSERT_TRUE(QDir().mkpath(path("docs")));
    platform::reg::RegistryKey log;
    open_key(log, "\\Property\\Log");
    ASSERT_TRUE(log.SetString("Shablon", DOSSAR_TEMPLATE_DIR "/stamp.txt"));
    write_file("docs/doc.txt", kDocument);
    ASSERT_EQ(sign(path("docs/doc.txt"), path("docs/doc.txt.sgn"), {&partyA()}, true), quillon2::QL_OK);
    ASSERT_TRUE(QFile::remove(path("docs/doc.txt")));
    signed_ = read_file(path("docs/doc.txt.sgn"));
    restart_toolkit(false);
  }
  void TearDown() override {
    DocumentCopies::instance().endOfProcess();
    DocumentCopies::instance().setSettleTime(std::chrono::milliseconds(10000));
    DocumentCopies::instance().setPollInterval(std::chrono::milliseconds(2000));
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("FAKE_OPENER_OUT");
    unsetenv("FAKE_OPENER_CONTENT");
    unsetenv("DOSSAR_PRINT_PDF");
    UnpackFixture::TearDown();
  }

  void set_unpack_document(bool on) {
    platform::reg::RegistryKey log;
    open_key(log, "\\Property\\Log");
    ASSERT_TRUE(log.SetDword("UnPackDoc", on ? 1 : 0));
  }

  // UnpackFile of docs/doc.txt.sgn on a worker, as the DSUtil object runs
  // it; the test's own steps run in `window` once the protocol window is up
  // (on the GUI thread, with the operation waiting for it). The job's result.
  int unpack_with(const std::function<void(CVerifyProtocolDlg&)>& window) {
    OperationJob job;
    job.files = QStringList{path("docs/doc.txt.sgn")};
    std::atomic<bool> done{false};
    std::thread worker([&] {
      const OperationUiScope scope(&ui_);
      UnpackFile(&job);
      done.store(true);
    });
    bool ended = false;
    {
      const HangGuard guard("the unpacking with its protocol window");
      if (QTest::qWaitFor([&] { return person_.protocol != nullptr; }, 60000)) window(*person_.protocol);
      ended = QTest::qWaitFor([&] { return done.load(); }, 60000);
    }
    worker.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(person_.protocolWindows, 1);
    return job.result;
  }

  // Print, "Да", the preview's print into the PDF, then "Просмотр": both end,
  // with the PDF written and the document opened.
  void print_and_open(CVerifyProtocolDlg& dlg) {
    EXPECT_EQ(dlg.rows().rowCount(), 1);
    EXPECT_EQ(dlg.rows().text(0, 5), QStringLiteral("Подпись подтверждена"));
    QTest::mouseClick(dlg.printButton(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(path("stamp.pdf").toStdString()); }, 30000))
        << "no PDF from the print";
    EXPECT_TRUE(QTest::qWaitFor([] { return live_preview() == nullptr; }, 10000)) << "printing closes the preview";
    QTest::mouseClick(dlg.openButton(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !slurp(path("opened.txt").toStdString()).empty(); }, 30000))
        << "nothing was opened";
    gui_test::screenshot(&dlg, "protocol_window_after_print_and_open");
  }

  void expect_pdf() {
    const test_support::ProgramResult info = test_support::run_program({PDFINFO, path("stamp.pdf").toStdString()});
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("Pages:"), std::string::npos) << info.output;
    const test_support::ProgramResult text =
        test_support::run_program({PDFTOTEXT, "-layout", path("stamp.pdf").toStdString(), "-"});
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("doc.txt.sgn"), std::string::npos) << text.output;
    EXPECT_TRUE(QString::fromStdString(text.output).simplified().contains(QStringLiteral("1. Party A"))) << text.output;
  }

  // The opened document: one path, outside every working folder, that held
  // the signed document's bytes when the program read it.
  void expect_opened() {
    QString opened = QString::fromStdString(slurp(path("opened.txt").toStdString())).trimmed();
    EXPECT_FALSE(opened.contains(QLatin1Char('\n'))) << opened.toStdString();
    EXPECT_FALSE(opened.startsWith(engine_helper().TmpRoot() + QLatin1Char('/'))) << opened.toStdString();
    EXPECT_EQ(slurp(path("content.txt").toStdString()), kDocument) << opened.toStdString();
  }

  // No copy of the document handed out is left: its program has ended, the
  // print (lp failed here) went to a chooser that was cancelled.
  void expect_no_document_copy() {
    const auto left = [this] {
      return QDir(path("tmp"))
          .entryList({QString::fromLatin1(kDocumentFolderPrefix) + QLatin1Char('*')},
                     QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return left().isEmpty(); }, 10000)) << left().join(' ').toStdString();
  }

  // No working folder of the operation is left below the root.
  void expect_no_working_folder() {
    const QString root = engine_helper().TmpRoot();
    const QStringList left = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
  }

  static inline std::string* desktop_ = nullptr;
  // The real printing library, loaded by the window by its name.
  const dialog_test::LibPath lib_{REAL_PAGINA_DIR};
  BoxPromptService prompts_;
  WidgetUi ui_{prompts_};
  Person person_;
  std::string signed_;
};

// The window is closed without extracting: the signed file is back where it
// was, byte for byte, and nothing of the run stays in the working folders.
TEST_F(ProtocolPrintE2e, PrintAndOpenEndAndTheCheckedFileIsBackAfterClose) {
  set_unpack_document(false);
  const int result = unpack_with([this](CVerifyProtocolDlg& dlg) {
    print_and_open(dlg);
    EXPECT_TRUE(dialog_test::click_button(&dlg, QStringLiteral("Закрыть")));
  });
  EXPECT_EQ(result, kOpOk);
  EXPECT_GE(person_.previews, 1);
  expect_pdf();
  expect_opened();
  EXPECT_EQ(read_file(path("docs/doc.txt.sgn")), signed_);
  EXPECT_FALSE(QFile::exists(path("docs/doc.txt"))) << "nothing was extracted beside it";
  expect_no_working_folder();
  expect_no_document_copy();
}

// With the extract box ticked the operation goes on after the window: the
// document comes out beside the signed file, which is back in its place.
TEST_F(ProtocolPrintE2e, PrintAndOpenEndAndTheOperationExtractsAfterwards) {
  set_unpack_document(true);
  const int result = unpack_with([this](CVerifyProtocolDlg& dlg) {
    EXPECT_TRUE(dlg.extractBox()->isChecked());
    print_and_open(dlg);
    EXPECT_TRUE(dialog_test::click_button(&dlg, QStringLiteral("Продолжить")));
  });
  EXPECT_EQ(result, kOpOk);
  expect_pdf();
  EXPECT_EQ(read_file(path("docs/doc.txt")), kDocument);
  EXPECT_EQ(read_file(path("docs/doc.txt.sgn")), signed_);
  expect_no_working_folder();
  expect_no_document_copy();
  ASSERT_FALSE(person_.boxes.isEmpty());
  EXPECT_TRUE(person_.boxes.last().startsWith(QStringLiteral("Подпись проверена, документ извлечен!")))
      << person_.boxes.last().toStdString();
}

}  // namespace
}  // namespace dsutils::widgets::protocol_print
