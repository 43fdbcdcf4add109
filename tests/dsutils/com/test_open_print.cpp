// Opening and printing a verified document from the protocol window: the
// desktop's default program and the program chooser from a scratch data
// folder (a recording program), the refusals and the item list through a
// recording printing library, and the real printing library into a PDF read
// back with pdftotext. The document handed out lives in a private folder
// that goes once nothing needs it; a program that cannot start is reported;
// "Подробно" opens the signer's certificate in the real viewer stand-in.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <filesystem>
#include <fstream>

#include "dsutils/engine/checker/signature_checker.h"
#include "dsutils/engine/core/document_folders.h"
#include "dsutils/kit/certificate_viewer_loader.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/widgets/application_chooser.h"
#include "dsutils/widgets/document_copies.h"
#include "dsutils/widgets/verify_protocol_dialog.h"
#include "platform/dynlib.h"
#include "platform/registry/registry_key.h"
#include "printing/vtpagina.h"
#include "quillon2/ql_codes.h"
#include "tests/dsutils/com/dialog_test_util.h"
#include "tests/dsutils/engine/unpack_fixture.h"
#include "tests/support/gui_test.h"
#include "tests/support/run_program.h"

namespace dsutils::widgets {
namespace {

namespace fs = std::filesystem;
using dsutils::testing::under_ci;
using dsutils::testing::UnpackFixture;

const QString kTitle = QStringLiteral("Штамп заключения о проверке ЭЦП");

// The recording library's account of the calls.
struct PaginaRecord {
  int paginaCalls = 0, endPrintCalls = 0;
  std::string title;
  int32_t show = -1, closeOwner = -1;
  std::vector<int32_t> kinds;
  std::string fileName, signatures, templatePath;
  int32_t signatureCount = -1;
  PrintIndents indents{};
};

class FakePagina {
 public:
  FakePagina() {
    ok_ = lib_.open_path(std::string(FAKE_PAGINA_DIR) + "/libVTPagina.so");
    if (ok_) reinterpret_cast<void (*)()>(lib_.symbol("FakePaginaReset"))();
  }
  bool ok() const { return ok_; }
  PaginaRecord read() const {
    using Fn = void (*)(int*, int*, const char**, int32_t*, int32_t*, const int32_t**, int*, const char**, const char**,
                        int32_t*, const char**, PrintIndents*);
    auto fn = reinterpret_cast<Fn>(lib_.symbol("FakePaginaRecorded"));
    PaginaRecord r;
    const char *title = nullptr, *file = nullptr, *signatures = nullptr, *templatePath = nullptr;
    const int32_t* kinds = nullptr;
    int kindCount = 0;
    fn(&r.paginaCalls, &r.endPrintCalls, &title, &r.show, &r.closeOwner, &kinds, &kindCount, &file, &signatures,
       &r.signatureCount, &templatePath, &r.indents);
    r.title = title;
    r.kinds.assign(kinds, kinds + kindCount);
    r.fileName = file;
    r.signatures = signatures;
    r.templatePath = templatePath;
    return r;
  }

 private:
  // Held by the test, so the recording outlives the dialog's unloading.
  platform::DynLib lib_;
  bool ok_ = false;
};

// The signer of a record by its serial: the toolkit's order of two signers
// follows their encodings, so a test reads it from the records.
std::string signer_of(const SignatureRecord& r) { return r.serial == QStringLiteral("2A") ? "Party A" : "Party B"; }

std::string slurp(const QString& p) {
  std::ifstream in(p.toStdString(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A print spooler that takes every document (it records what it got).
class SpoolingShell : public ShellService {
 public:
  bool print(const std::string& path, std::string*) override {
    printed.push_back(path);
    contents.push_back(slurp(QString::fromStdString(path)));
    return accept;
  }
  bool accept = true;
  std::vector<std::string> printed, contents;
};

class OpenPrint : public UnpackFixture {
 protected:
  static void SetUpTestSuite() {
    UnpackFixture::SetUpTestSuite();
    // One data folder for the process: GIO reads the folders once.
    desktop_ = dialog_test::make_recording_desktop("dossar-open", FAKE_OPENER);
    ASSERT_NE(desktop_, nullptr);
    // C sources open with a program that needs a terminal.
    std::ofstream(*desktop_ + "/data/applications/dossar-terminal.desktop")
        << "[Desktop Entry]\nType=Application\nName=Terminal viewer\nExec=" << FAKE_OPENER
        << " %f\nTerminal=true\nMimeType=text/x-csrc;\n";
    std::ofstream(*desktop_ + "/config/mimeapps.list", std::ios::app) << "text/x-csrc=dossar-terminal.desktop\n";
  }
  static void TearDownTestSuite() { dialog_test::remove_recording_desktop(desktop_); }
  void SetUp() override {
    UnpackFixture::SetUp();
    if (std::string(UPDATE_DESKTOP_DATABASE).empty()) {
      if (under_ci()) FAIL() << "update-desktop-database is not installed";
      GTEST_SKIP() << "update-desktop-database is not installed";
    }
    // GIO finds a program of the user's data folder through its index.
    const test_support::ProgramResult r =
        test_support::run_program({UPDATE_DESKTOP_DATABASE, *desktop_ + "/data/applications"});
    ASSERT_EQ(r.status, 0) << r.output;
    setenv("XDG_DATA_HOME", (*desktop_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*desktop_ + "/config").c_str(), 1);
    setenv("FAKE_OPENER_OUT", path("opened.txt").toUtf8().constData(), 1);
    setenv("FAKE_OPENER_CONTENT", path("content.txt").toUtf8().constData(), 1);
    setenv("FAKE_OPENER_LOCKS", path("locks.txt").toUtf8().constData(), 1);
    ASSERT_TRUE(QDir().mkpath(path("docs")));
    ASSERT_TRUE(QDir().mkpath(path("signed")));
    // A document goes at the first check after its program ended.
    DocumentCopies::instance().setSettleTime(std::chrono::milliseconds(0));
    DocumentCopies::instance().setPollInterval(std::chrono::milliseconds(20));
  }
  void TearDown() override {
    DocumentCopies::instance().endOfProcess();
    DocumentCopies::instance().setSettleTime(std::chrono::milliseconds(10000));
    DocumentCopies::instance().setPollInterval(std::chrono::milliseconds(2000));
    for (const char* name : {"XDG_CONFIG_HOME", "FAKE_OPENER_OUT", "FAKE_OPENER_CONTENT", "FAKE_OPENER_LOCKS",
                             "FAKE_OPENER_WAIT", "DOSSAR_PRINT_PDF"})
      unsetenv(name);
    UnpackFixture::TearDown();
  }

  // The document folders of $TMPDIR (the scratch tmp/).
  QStringList document_folders() const {
    return QDir(path("tmp"))
        .entryList({QString::fromLatin1(kDocumentFolderPrefix) + QLatin1Char('*')},
                   QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
  }
  bool no_document_folder_within(int ms) {
    return QTest::qWaitFor([this] { return document_folders().isEmpty(); }, ms);
  }
  // The one path the program was started with.
  QString opened_path() { return QString::fromStdString(slurp(path("opened.txt"))).trimmed(); }

  // docs/<name> signed by both parties into signed/<name>.sgn; the request
  // the unpacking would make of it.
  VerifyProtocolRequest signed_document(const QString& name, const std::string& bytes) {
    write_file("docs/" + name, bytes);
    const QString sgn = path("signed/" + name + ".sgn");
    EXPECT_EQ(sign(path("docs/" + name), sgn, {&partyA(), &partyB()}, true), quillon2::QL_OK);
    SignatureChecker checker;
    EXPECT_TRUE(checker.CheckFile(sgn, true));
    VerifyProtocolRequest request;
    for (const auto& r : checker.records()) request.records.push_back(*r);
    QString text;
    request.allConfirmed = checker.BuildProtocol(sgn, text);
    request.fileName = sgn;
    request.documentPath = sgn;
    request.extractDocument = true;
    return request;
  }
  std::unique_ptr<CVerifyProtocolDlg> dialog(const VerifyProtocolRequest& request, bool ownChooser,
                                             PromptService* prompts = nullptr) {
    ProtocolServices services;
    services.prompts = prompts != nullptr ? prompts : &prompts_;
    services.help = [](int) {};
    if (!ownChooser) services.chooser = [this](const QString& document) { chosen_.push_back(document); };
    auto dlg = std::make_unique<CVerifyProtocolDlg>(std::move(services));
    dlg->setRequest(request);
    dlg->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    return dlg;
  }
  bool wait_opened() {
    return QTest::qWaitFor([this] { return !slurp(path("opened.txt")).empty(); }, 10000);
  }
  void set_template(const QString& file) {
    platform::reg::RegistryKey key;
    open_key(key, "\\Property\\Log");
    key.SetString("Shablon", file.toStdString());
  }

  static inline std::string* desktop_ = nullptr;
  ScriptedPromptService prompts_;
  std::vector<QString> chosen_;
};

TEST_F(OpenPrint, OpenGivesTheDocumentToTheDefaultProgramAsOneArgument) {
  const QString name = QStringLiteral("отчёт \"квартальный\" 'итог' $(id) с пробелами.txt");
  auto dlg = dialog(signed_document(name, "the quarterly report\n"), true);
  QTest::mouseClick(dlg->openButton(), Qt::LeftButton);
  ASSERT_TRUE(wait_opened());
  // One argument: the document in a private folder of its own, under its name.
  const QString opened = QString::fromStdString(slurp(path("opened.txt")));
  ASSERT_TRUE(opened.endsWith(QLatin1Char('\n')));
  EXPECT_EQ(opened.count(QLatin1Char('\n')), 1) << opened.toStdString();
  const QFileInfo document(opened.trimmed());
  EXPECT_EQ(document.fileName(), name);
  EXPECT_EQ(document.dir().dirName().left(16), QString::fromLatin1(kDocumentFolderPrefix));
  EXPECT_EQ(slurp(path("content.txt")), "the quarterly report\n");
  EXPECT_FALSE(QFileInfo::exists(path("signed/" + name))) << "no copy beside the signed file";
  EXPECT_EQ(prompts_.seen().size(), 0U);
}

// The unpacking verifies a copy in its working folder, which goes when the
// operation ends: the program gets a document that outlives it.
TEST_F(OpenPrint, ADocumentOfAWorkingFolderIsOpenedFromOutsideIt) {
  VerifyProtocolRequest request = signed_document(QStringLiteral("report.txt"), "from the working folder\n");
  const QString root = engine_helper().TmpRoot();
  ASSERT_FALSE(root.isEmpty());
  ASSERT_TRUE(QDir().mkpath(root + "/op-1"));
  const QString copy = root + "/op-1/report.txt.sgn";
  ASSERT_TRUE(QFile::copy(request.documentPath, copy));
  request.documentPath = copy;
  auto dlg = dialog(request, true);
  QTest::mouseClick(dlg->openButton(), Qt::LeftButton);
  ASSERT_TRUE(wait_opened());
  const QString opened = opened_path();
  ASSERT_FALSE(opened.isEmpty());
  EXPECT_FALSE(opened.startsWith(root)) << opened.toStdString();
  EXPECT_EQ(QFileInfo(opened).fileName(), QStringLiteral("report.txt"));
  EXPECT_FALSE(QFileInfo::exists(root + "/op-1/report.txt")) << "moved out of the working folder";
  EXPECT_EQ(slurp(path("content.txt")), "from the working folder\n");
}

TEST_F(OpenPrint, WithoutADefaultTheChooserListsTheProgramAndLaunchesTheChoice) {
  // Bytes of no type any program declares.
  const QString name = QStringLiteral("данные без типа");
  auto dlg = dialog(signed_document(name, std::string("\x00\x01\x02\xfe\xff", 5) + std::string(64, '\x07')), true);
  QTest::mouseClick(dlg->openButton(), Qt::LeftButton);
  auto* chooser = dialog_test::wait_window<CApplicationChooser>();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(chooser->windowTitle(), QStringLiteral("Открыть с помощью"));
  QListWidgetItem* recorder = nullptr;
  for (int i = 0; i < chooser->list()->count(); ++i)
    if (chooser->list()->item(i)->text() == QStringLiteral("Dossar recorder")) recorder = chooser->list()->item(i);
  ASSERT_NE(recorder, nullptr) << "the recording program is listed";
  chooser->list()->setCurrentItem(recorder);
  gui_test::expect_no_clipped_text(chooser);
  gui_test::screenshot(chooser, "application_chooser");
  QTest::mouseClick(chooser->okButton(), Qt::LeftButton);
  ASSERT_TRUE(wait_opened());
  EXPECT_EQ(QFileInfo(opened_path()).fileName(), name);
  EXPECT_EQ(slurp(path("content.txt")), std::string("\x00\x01\x02\xfe\xff", 5) + std::string(64, '\x07'));
}

TEST_F(OpenPrint, PrintRefusalsInTheirOrder) {
  const VerifyProtocolRequest request = signed_document(QStringLiteral("report.txt"), "a report\n");
  VerifyProtocolRequest unconfirmed = request;
  unconfirmed.records.front().status = kSignerFailed;
  unconfirmed.records.front().resultCode = 7;
  VerifyProtocolRequest empty = request;
  empty.records.clear();
  struct Case {
    const char* what;
    const char* libraryDir;
    QString shablon;
    const VerifyProtocolRequest* request;
    std::vector<QString> boxes;
  };
  const QString stamp = QStringLiteral(DOSSAR_TEMPLATE_DIR "/stamp.txt");
  const Case cases[] = {
      {"no library", EMPTY_DIR, stamp, &request, {QStringLiteral("Не найдена библиотека VTPagina.dll!\n")}},
      {"no template, library loaded",
       FAKE_PAGINA_DIR,
       QString(),
       &request,
       {QStringLiteral("Не задан файл шаблона для печати\n протокола проверки ЭЦП!\n")}},
      {"no signatures", FAKE_PAGINA_DIR, stamp, &empty, {}},
      {"one unconfirmed signature",
       FAKE_PAGINA_DIR,
       stamp,
       &unconfirmed,
       {QStringLiteral("Обнаружены неподтвержденные подписи!\n")}},
      {"all confirmed, No",
       FAKE_PAGINA_DIR,
       stamp,
       &request,
       {QStringLiteral("Распечатать документ с заключением о проверке ЭЦП?\n")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePagina fake;
    ASSERT_TRUE(fake.ok());
    const dialog_test::LibPath lib(c.libraryDir);
    set_template(c.shablon);
    ScriptedPromptService prompts;
    auto dlg = dialog(*c.request, false, &prompts);
    QTest::mouseClick(dlg->printButton(), Qt::LeftButton);
    std::vector<QString> boxes;
    for (const auto& seen : prompts.seen()) boxes.push_back(seen.text);
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(fake.read().paginaCalls, 0);
    EXPECT_FALSE(QFileInfo::exists(path("signed/report.txt"))) << "nothing extracted";
    EXPECT_TRUE(chosen_.empty());
  }
}

TEST_F(OpenPrint, PrintHandsTheStampToThePrintingLibrary) {
  FakePagina fake;
  ASSERT_TRUE(fake.ok());
  const dialog_test::LibPath lib(FAKE_PAGINA_DIR);
  const QString stamp = QStringLiteral(DOSSAR_TEMPLATE_DIR "/stamp.txt");
  set_template(stamp);
  // The print spooler has no server here (or is missing): the chooser comes
  // after the stamp's preview, which disables the protocol window while it
  // lives, so that the chooser is not disabled with it.
  int paginaCallsAtChooser = -1;
  prompts_.queue(IDYES);
  std::unique_ptr<CVerifyProtocolDlg> dlg;
  VerifyProtocolRequest request;
  {
    ProtocolServices services;
    services.prompts = &prompts_;
    services.help = [](int) {};
    services.chooser = [&](const QString& document) {
      chosen_.push_back(document);
      paginaCallsAtChooser = fake.read().paginaCalls;
    };
    dlg = std::make_unique<CVerifyProtocolDlg>(std::move(services));
    request = signed_document(QStringLiteral("report2.txt"), "a report\n");
    dlg->setRequest(request);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  }
  QTest::mouseClick(dlg->printButton(), Qt::LeftButton);
  ASSERT_EQ(prompts_.seen().size(), 1U);
  EXPECT_EQ(prompts_.seen()[0].text, QStringLiteral("Распечатать документ с заключением о проверке ЭЦП?\n"));
  EXPECT_EQ(prompts_.seen()[0].flags & (MB_TYPEMASK | MB_ICONMASK), unsigned{MB_YESNO | MB_ICONQUESTION});
  ASSERT_EQ(chosen_.size(), 1U);
  EXPECT_EQ(QFileInfo(chosen_[0]).fileName(), QStringLiteral("report2.txt"));
  EXPECT_EQ(slurp(chosen_[0]), "a report\n");
  EXPECT_EQ(paginaCallsAtChooser, 1);
  EXPECT_NE(slurp(path("events.log")).find("lp"), std::string::npos) << "lp's failure is in the event log";
  const PaginaRecord r = fake.read();
  EXPECT_EQ(r.paginaCalls, 1);
  EXPECT_EQ(QString::fromStdString(r.title), kTitle);
  EXPECT_EQ(r.show, 1);
  EXPECT_EQ(r.closeOwner, 0);
  EXPECT_EQ(r.kinds, std::vector<int32_t>({PRINT_ITEM_SIGNATURE_LIST, PRINT_ITEM_TEMPLATE_PATH}));
  EXPECT_EQ(r.fileName, "report2.txt.sgn");
  // Last record first.
  ASSERT_EQ(request.records.size(), 2U);
  EXPECT_EQ(r.signatures, "\r\n1.\t" + signer_of(request.records[1]) + "\r\n\t\r\n\t\r\n\r\n2.\t" +
                              signer_of(request.records[0]) + "\r\n\t\r\n\t\r\n");
  EXPECT_EQ(r.signatureCount, 2);
  EXPECT_EQ(QString::fromStdString(r.templatePath), stamp);
  EXPECT_EQ(r.indents.left, 200);
  EXPECT_EQ(r.indents.top, 200);
  EXPECT_EQ(r.indents.right, 200);
  EXPECT_EQ(r.indents.bottom, 200);
  EXPECT_TRUE(dlg->printLibraryLoaded());
  EXPECT_EQ(r.endPrintCalls, 0);
  dlg.reset();
  EXPECT_EQ(fake.read().endPrintCalls, 1) << "the preview is closed before the library goes";
}

// The visible preview of the real printing library, null when none.
QMainWindow* live_preview() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* main = qobject_cast<QMainWindow*>(w);
    if (main != nullptr && main->isVisible() && main->findChild<QToolBar*>() != nullptr) return main;
  }
  return nullptr;
}

TEST_F(OpenPrint, TheRealLibraryPrintsTheStampIntoAPdf) {
  if (std::string(PDFTOTEXT).empty()) {
    if (under_ci()) FAIL() << "pdftotext is not installed";
    GTEST_SKIP() << "pdftotext is not installed";
  }
  const dialog_test::LibPath lib(REAL_PAGINA_DIR);
  setenv("DOSSAR_PRINT_PDF", path("stamp.pdf").toUtf8().constData(), 1);
  set_template(QStringLiteral(DOSSAR_TEMPLATE_DIR "/stamp.txt"));
  const VerifyProtocolRequest request = signed_document(QStringLiteral("report.txt"), "a report\n");
  ASSERT_EQ(request.records.size(), 2U);
  auto dlg = dialog(request, false);
  prompts_.queue(IDYES);
  QTest::mouseClick(dlg->printButton(), Qt::LeftButton);
  EXPECT_EQ(chosen_.size(), 1U) << "lp cannot print here: the chooser opened";
  QMainWindow* preview = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (preview = live_preview()) != nullptr; }, 5000));
  EXPECT_EQ(preview->windowTitle(), kTitle);
  QAction* print = nullptr;
  for (QAction* a : preview->findChild<QToolBar*>()->actions())
    if (a->text() == QStringLiteral("Печать...")) print = a;
  ASSERT_NE(print, nullptr);
  QTest::mouseClick(preview->findChild<QToolBar*>()->widgetForAction(print), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(path("stamp.pdf").toStdString()); }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([] { return live_preview() == nullptr; }, 5000)) << "printing closes the preview";
  const test_support::ProgramResult text =
      test_support::run_program({PDFTOTEXT, "-layout", path("stamp.pdf").toStdString(), "-"});
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("report.txt.sgn"), std::string::npos) << text.output;
  // The layout turns the tabs into blanks.
  const QString words = QString::fromStdString(text.output).simplified();
  EXPECT_TRUE(words.contains(QString::fromStdString("1. " + signer_of(request.records[1])))) << text.output;
  EXPECT_TRUE(words.contains(QString::fromStdString("2. " + signer_of(request.records[0])))) << text.output;

  // The preview gave the window back when it went.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->isEnabled(); }, 5000));
  // A preview still up when the protocol window goes is closed with it.
  prompts_.queue(IDYES);
  QTest::mouseClick(dlg->printButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return live_preview() != nullptr; }, 5000));
  EXPECT_TRUE(dlg->printLibraryLoaded());
  dlg.reset();
  EXPECT_TRUE(QTest::qWaitFor([] { return live_preview() == nullptr; }, 5000));
}

// The document handed out goes once nothing needs it: printed by the
// spooler at once; opened, once its program (which holds the folder's lock
// from its start) has ended; left unused in the chooser, when that closes.
TEST_F(OpenPrint, DocumentCopiesGoOnceNothingNeedsThem) {
  FakePagina fake;
  ASSERT_TRUE(fake.ok());
  const dialog_test::LibPath lib(FAKE_PAGINA_DIR);
  set_template(QStringLiteral(DOSSAR_TEMPLATE_DIR "/stamp.txt"));
  enum class Way { kOpenedProgramEnds, kOpenedProgramRuns, kSpooled, kSpoolerFailsChooserCancelled, kChosenProgram };
  struct Case {
    const char* what;
    Way way;
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"opened, the program ends at once", Way::kOpenedProgramEnds, "отчёт.txt", "opened and closed\n"},
      {"opened, the program runs a while", Way::kOpenedProgramRuns, "итог.txt", "read while it runs\n"},
      {"printed by the spooler", Way::kSpooled, "к печати.txt", "spooled\n"},
      {"the spooler fails, the chooser is cancelled", Way::kSpoolerFailsChooserCancelled, "не напечатан.txt",
       "not printed\n"},
      {"opened with the program chosen", Way::kChosenProgram, "без типа",
       std::string("\x00\x01\x02\xfe\xff", 5) + std::string(64, '\x07')},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"opened.txt", "content.txt", "locks.txt", "release"}) QFile::remove(path(f));
    const QString name = QString::fromUtf8(c.name) + QString::number(++n);
    const VerifyProtocolRequest request = signed_document(name, c.bytes);
    SpoolingShell shell;
    shell.accept = c.way == Way::kSpooled;
    ProtocolServices services;
    services.prompts = &prompts_;
    services.help = [](int) {};
    services.shell = &shell;
    auto dlg = std::make_unique<CVerifyProtocolDlg>(std::move(services));
    dlg->setRequest(request);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    switch (c.way) {
      case Way::kOpenedProgramEnds: {
        QTest::mouseClick(dlg->openButton(), Qt::LeftButton);
        ASSERT_TRUE(wait_opened());
        EXPECT_EQ(slurp(path("content.txt")), c.bytes);
        // The program held the folder's lock while it ran.
        const QString folder = QFileInfo(opened_path()).absolutePath();
        EXPECT_EQ(slurp(path("locks.txt")), (folder + QStringLiteral(".lock\n")).toStdString());
        EXPECT_TRUE(no_document_folder_within(10000)) << document_folders().join(' ').toStdString();
        break;
      }
      case Way::kOpenedProgramRuns: {
        setenv("FAKE_OPENER_WAIT", path("release").toUtf8().constData(), 1);
        QTest::mouseClick(dlg->openButton(), Qt::LeftButton);
        unsetenv("FAKE_OPENER_WAIT");
        ASSERT_TRUE(wait_opened());
        // Many checks later the program still runs: its document stays.
        QTest::qWait(300);
        EXPECT_EQ(document_folders().size(), 1);
        EXPECT_EQ(slurp(opened_path()), c.bytes);
        write_file("release", "");
        EXPECT_TRUE(no_document_folder_within(10000)) << document_folders().join(' ').toStdString();
        break;
      }
      case Way::kSpooled: {
        const int stamps = fake.read().paginaCalls;
        prompts_.queue(IDYES);
        QTest::mouseClick(dlg->printButton(), Qt::LeftButton);
        ASSERT_EQ(shell.printed.size(), 1U);
        EXPECT_EQ(QFileInfo(QString::fromStdString(shell.printed[0])).fileName(), name);
        EXPECT_EQ(shell.contents[0], c.bytes);
        EXPECT_TRUE(document_folders().isEmpty()) << "gone once lp has it";
        EXPECT_EQ(fake.read().paginaCalls, stamps + 1) << "the stamp is printed too";
        break;
      }
      case Way::kSpoolerFailsChooserCancelled: {
        prompts_.queue(IDYES);
        QTest::mouseClick(dlg->printButton(), Qt::LeftButton);
        auto* chooser = dialog_test::wait_window<CApplicationChooser>();
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(document_folders().size(), 1) << "kept while the chooser may start a program";
        chooser->reject();
        EXPECT_TRUE(no_document_folder_within(5000)) << document_folders().join(' ').toStdString();
        break;
      }
      case Way::kChosenProgram: {
        QTest::mouseClick(dlg->openButton(), Qt::LeftButton);
        auto* chooser = dialog_test::wait_window<CApplicationChooser>();
        ASSERT_NE(chooser, nullptr);
        for (int i = 0; i < chooser->list()->count(); ++i)
          if (chooser->list()->item(i)->text() == QStringLiteral("Dossar recorder")) chooser->list()->setCurrentRow(i);
        QTest::mouseClick(chooser->okButton(), Qt::LeftButton);
        ASSERT_TRUE(wait_opened());
        EXPECT_EQ(slurp(path("content.txt")), c.bytes);
        EXPECT_TRUE(no_document_folder_within(10000)) << document_folders().join(' ').toStdString();
        break;
      }
    }
    EXPECT_EQ(DocumentCopies::instance().pending(), 0);
    EXPECT_FALSE(QFileInfo::exists(path("signed/" + name))) << "no copy left beside the signed file";
  }
}

// When the process ends, what a running program holds stays and the rest
// goes; the next start takes the rest once that program has ended.
TEST_F(OpenPrint, AtTheEndOfTheProcessWhatARunningProgramHoldsStays) {
  FakePagina fake;
  ASSERT_TRUE(fake.ok());
  const dialog_test::LibPath lib(FAKE_PAGINA_DIR);
  set_template(QStringLiteral(DOSSAR_TEMPLATE_DIR "/stamp.txt"));
  // Opened with a program that runs on.
  auto viewed = dialog(signed_document(QStringLiteral("viewed.txt"), "still on screen\n"), true);
  setenv("FAKE_OPENER_WAIT", path("release").toUtf8().constData(), 1);
  QTest::mouseClick(viewed->openButton(), Qt::LeftButton);
  unsetenv("FAKE_OPENER_WAIT");
  ASSERT_TRUE(wait_opened());
  const QString held = opened_path();
  // Handed to a chooser nobody hears back from: kept while the process runs.
  SpoolingShell failing;
  failing.accept = false;
  ProtocolServices services;
  services.prompts = &prompts_;
  services.help = [](int) {};
  services.shell = &failing;
  services.chooser = [this](const QString& document) { chosen_.push_back(document); };
  CVerifyProtocolDlg printed(std::move(services));
  printed.setRequest(signed_document(QStringLiteral("printed.txt"), "handed to the chooser\n"));
  printed.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&printed));
  prompts_.queue(IDYES);
  QTest::mouseClick(printed.printButton(), Qt::LeftButton);
  ASSERT_EQ(chosen_.size(), 1U);
  QTest::qWait(200);
  EXPECT_EQ(document_folders().size(), 2) << document_folders().join(' ').toStdString();

  DocumentCopies::instance().endOfProcess();
  EXPECT_FALSE(QFileInfo::exists(chosen_[0]));
  EXPECT_EQ(slurp(held), "still on screen\n");
  EXPECT_EQ(RemoveStaleDocumentFolders(), 0) << "the next start leaves what a running program holds";
  EXPECT_EQ(document_folders().size(), 1);
  write_file("release", "");
  EXPECT_TRUE(QTest::qWaitFor([] { return RemoveStaleDocumentFolders() == 1; }, 10000));
  EXPECT_TRUE(document_folders().isEmpty()) << document_folders().join(' ').toStdString();
}

// "Просмотр" with a program that cannot start (it needs a terminal, and
// none is set up): the person is told, the event log keeps the desktop's
// reason, and the document goes.
TEST_F(OpenPrint, AProgramThatCannotStartIsReported) {
  ASSERT_TRUE(QDir().mkpath(path("no-programs")));
  const QString name = QStringLiteral("программа.c");
  ScriptedPromptService prompts;
  auto dlg = dialog(signed_document(name, "int main(void) { return 0; }\n"), true, &prompts);
  // No terminal program to be found, whatever this machine has.
  const std::string pathVariable = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", path("no-programs").toUtf8().constData(), 1);
  QTest::mouseClick(dlg->openButton(), Qt::LeftButton);
  setenv("PATH", pathVariable.c_str(), 1);
  ASSERT_EQ(prompts.seen().size(), 1U);
  EXPECT_EQ(prompts.seen()[0].text,
            QStringLiteral("Не удалось открыть документ программой, назначенной для его типа.\nФайл: ") + name);
  EXPECT_EQ(prompts.seen()[0].flags & (MB_TYPEMASK | MB_ICONMASK), unsigned{MB_OK | MB_ICONSTOP});
  const std::string log = slurp(path("events.log"));
  EXPECT_NE(log.find("terminal"), std::string::npos) << log;
  EXPECT_TRUE(slurp(path("opened.txt")).empty()) << "nothing started";
  EXPECT_TRUE(document_folders().isEmpty()) << document_folders().join(' ').toStdString();
}

// A program that cannot start (it needs a terminal, and none is set up) is
// told to the person whichever way it was to get the document: chosen in the
// chooser, which stays up for another choice, or the type's own program
// opened without the protocol window. The event log keeps the desktop's
// reason.
TEST_F(OpenPrint, AProgramThatCannotStartIsToldWhereverItWasChosen) {
  ASSERT_TRUE(QDir().mkpath(path("no-programs")));
  const QString document = path("docs/программа.c");
  write_file("docs/программа.c", "int main(void) { return 0; }\n");
  enum class Way { kChosenInTheChooser, kTheTypesProgram };
  struct Case {
    const char* what;
    Way way;
    QString box;
  };
  const Case cases[] = {
      {"chosen in the chooser", Way::kChosenInTheChooser,
       QStringLiteral("Не удалось открыть документ выбранной программой.\nПрограмма: Terminal viewer\nФайл: "
                      "программа.c")},
      {"the program of the type", Way::kTheTypesProgram,
       QStringLiteral("Не удалось открыть документ программой, назначенной для его типа.\nФайл: программа.c")},
  };
  const std::string pathVariable = getenv("PATH") != nullptr ? getenv("PATH") : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QFile::remove(path("events.log"));
    ScriptedPromptService prompts;
    CApplicationChooser* chooser = nullptr;
    if (c.way == Way::kChosenInTheChooser) {
      chooser = open_application_chooser(document, shell_service());
      chooser->setPrompts(&prompts);
      ASSERT_TRUE(QTest::qWaitForWindowExposed(chooser));
      int terminal = -1;
      for (int i = 0; i < chooser->list()->count(); ++i)
        if (chooser->list()->item(i)->text() == QStringLiteral("Terminal viewer")) terminal = i;
      ASSERT_GE(terminal, 0) << "the program of the type is listed";
      chooser->list()->setCurrentRow(terminal);
    }
    // No terminal program to be found, whatever this machine has.
    setenv("PATH", path("no-programs").toUtf8().constData(), 1);
    if (chooser != nullptr) {
      QTest::mouseClick(chooser->okButton(), Qt::LeftButton);
    } else {
      open_document_with_desktop(document, shell_service(), nullptr, &prompts);
    }
    setenv("PATH", pathVariable.c_str(), 1);
    ASSERT_EQ(prompts.seen().size(), 1U);
    EXPECT_EQ(prompts.seen()[0].text, c.box);
    EXPECT_EQ(prompts.seen()[0].flags & (MB_TYPEMASK | MB_ICONMASK), unsigned{MB_OK | MB_ICONSTOP});
    const std::string log = slurp(path("events.log"));
    EXPECT_NE(log.find("terminal"), std::string::npos) << log;
    EXPECT_TRUE(slurp(path("opened.txt")).empty()) << "nothing started";
    if (chooser != nullptr) {
      EXPECT_TRUE(chooser->isVisible()) << "the chooser stays for another choice";
      EXPECT_TRUE(chooser->launched().isEmpty());
      chooser->reject();
    }
  }
}

// "Подробно" without the outside viewer would do nothing: the person is
// told that its library is missing, whether it is not there or lacks the
// viewer's export. With the viewer, no box.
TEST_F(OpenPrint, DetailsWithoutTheViewerIsToldInABox) {
  const VerifyProtocolRequest request = signed_document(QStringLiteral("соглашение.txt"), "an agreement\n");
  ASSERT_FALSE(request.records.empty());
  // A library of the viewer's name without its export.
  ASSERT_TRUE(QDir().mkpath(path("viewer-without-export")));
  ASSERT_TRUE(QFile::link(QStringLiteral(FAKE_PAGINA_DIR "/libVTPagina.so"),
                          path("viewer-without-export/libDSCertificats.so")));
  struct Case {
    const char* what;
    std::string dir;
    std::vector<QString> boxes;
  };
  const QString box = QStringLiteral("Не найдена библиотека DSCertificats.dll!\n");
  const Case cases[] = {
      {"no library", EMPTY_DIR, {box}},
      {"a library without the export", path("viewer-without-export").toStdString(), {box}},
      {"the viewer", VIEWER_DIR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const dialog_test::LibPath lib(c.dir);
    CertificateViewerLoader loader;  // outlives the window and the viewer it opens
    ScriptedPromptService prompts;
    ProtocolServices services;
    services.prompts = &prompts;
    services.help = [](int) {};
    services.viewerLoader = &loader;
    auto dlg = std::make_unique<CVerifyProtocolDlg>(std::move(services));
    dlg->setRequest(request);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    QTest::mouseClick(dlg->detailsButton(), Qt::LeftButton);
    std::vector<QString> boxes;
    for (const auto& seen : prompts.seen()) {
      boxes.push_back(seen.text);
      EXPECT_EQ(seen.flags & (MB_TYPEMASK | MB_ICONMASK), unsigned{MB_OK | MB_ICONSTOP});
    }
    EXPECT_EQ(boxes, c.boxes);
    if (c.boxes.empty()) {
      EXPECT_NE(dialog_test::wait_window<QDialog>(QStringLiteral("DSCertificatsViewer")), nullptr);
    } else {
      EXPECT_EQ(dialog_test::visible_window<QDialog>(QStringLiteral("DSCertificatsViewer")), nullptr);
    }
  }
}

// "Подробно" shows the signer's certificate in the outside viewer: the
// records hold the toolkit's PEM form, the viewer reads DER. Its window
// stays above the protocol window, which stays on top of all others.
TEST_F(OpenPrint, DetailsOpensTheSignersCertificateAboveTheWindow) {
  const dialog_test::LibPath lib(VIEWER_DIR);
  const VerifyProtocolRequest request = signed_document(QStringLiteral("договор.txt"), "a contract\n");
  ASSERT_FALSE(request.records.empty());
  ASSERT_TRUE(request.records.back().certificate.startsWith("-----BEGIN"));
  auto dlg = dialog(request, true);
  ASSERT_TRUE(dlg->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  QTest::mouseClick(dlg->detailsButton(), Qt::LeftButton);
  auto* viewer = dialog_test::wait_window<QDialog>(QStringLiteral("DSCertificatsViewer"));
  ASSERT_NE(viewer, nullptr) << "the viewer read no certificate";
  const std::string signer = signer_of(request.records.back());
  auto* subject = viewer->findChild<QLabel*>(QStringLiteral("subject"));
  ASSERT_NE(subject, nullptr);
  EXPECT_TRUE(subject->text().contains(QString::fromStdString(signer))) << subject->text().toStdString();
  EXPECT_EQ(viewer->parentWidget(), dlg.get());
  EXPECT_TRUE(viewer->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(viewer->isEnabled());
  gui_test::screenshot(viewer, "protocol_certificate_viewer");
  viewer->close();
}

}  // namespace
}  // namespace dsutils::widgets
