// The sign and add-signature dialog: the naming rules as a table, the
// author check, and the window over a scratch directory.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/kit/shell_service.h"
#include "dsutils/widgets/sign_dialog.h"
#include "tests/dsutils/com/com_test_util.h"
#include "tests/dsutils/com/dialog_test_util.h"
#include "tests/support/gui_test.h"

namespace dsutils::widgets {
namespace {

// Each row gives the document text, the group and add flags, the caller's names and the
// Result/ResultPath sort settings, then the embedded (.sgn) and detached (.sga) names expected
// back. Trace: "/d/a.txt" with Result 1 and ResultPath "/r" gives "/r/a.txt.sgn" and
// "/r/a.txt.sga". With Result 0 the same ResultPath is ignored, and the names stay beside the
// document.
TEST(SignDlgNames, InitialNamesTable) {
  struct Case {
    const char* what;
    QString document;
    bool group, add;
    SignNames caller;
    std::uint32_t result;
    QString resultPath;
    SignNames expected;
  };
  // The rows pin several rules. A name ending in exactly ".sgn" (case-sensitive) is its own
  // embedded name. "/r/" and "/r" give the same joined path. Group mode always yields the wildcard
  // names. Add mode returns the caller's names unchanged, whatever the sort settings.
  const Case cases[] = {
      {"one file", "/d/a.txt", false, false, {}, 0, "", {"/d/a.txt.sgn", "/d/a.txt.sga"}},
      {"a .sgn document is its own embedded name", "/d/a.sgn", false, false, {}, 0, "", {"/d/a.sgn", "/d/a.sgn.sga"}},
      {"the extension is compared exactly", "/d/a.SGN", false, false, {}, 0, "", {"/d/a.SGN.sgn", "/d/a.SGN.sga"}},
      {"a caller's detached name stays",
       "/d/a.txt",
       false,
       false,
       {"", "/x/b.sga"},
       0,
       "",
       {"/d/a.txt.sgn", "/x/b.sga"}},
      {"group", "Групповая обработка", true, false, {}, 0, "", {"*.sgn", "*.sga"}},
      {"group with ResultPath", "Групповая обработка", true, false, {}, 1, "/r", {"*.sgn", "*.sga"}},
      {"ResultPath", "/d/a.txt", false, false, {}, 1, "/r", {"/r/a.txt.sgn", "/r/a.txt.sga"}},
      {"ResultPath, a .sgn document", "/d/a.sgn", false, false, {}, 1, "/r/", {"/r/a.sgn", "/r/a.sgn.sga"}},
      {"ResultPath without Result 1", "/d/a.txt", false, false, {}, 0, "/r", {"/d/a.txt.sgn", "/d/a.txt.sga"}},
      {"add mode keeps the caller's names",
       "/d/a.txt.sga : a.txt",
       false,
       true,
       {"", "/d/a.txt.sga"},
       0,
       "",
       {"", "/d/a.txt.sga"}},
      {"add mode with ResultPath",
       "/d/a.txt.sga : a.txt",
       false,
       true,
       {"", "/d/a.txt.sga"},
       1,
       "/r",
       {"", "/d/a.txt.sga"}},
  };
  // Fresh SortSettings per row, so only the row's Result and ResultPath affect the names. The
  // row's text is streamed into each failure to say which case broke.
  for (const Case& c : cases) {
    SortSettings s;
    s.Result = c.result;
    s.ResultPath = c.resultPath;
    const SignNames n = InitialSignNames(c.document, c.group, c.add, c.caller, s);
    EXPECT_EQ(n.embedded, c.expected.embedded) << c.what;
    EXPECT_EQ(n.detached, c.expected.detached) << c.what;
  }
}

// Each ApplyFormat call switches the output to one form. It keeps the text typed for the form
// being left and shows the text kept for the form entered, or that form's default name if nothing
// was typed for it.
TEST(SignDlgNames, TogglingKeepsTheTypedNameOfEachForm) {
  SignNames names{"/d/a.txt.sgn", "/d/a.txt.sga"};
  QString output;
  ApplyFormat(false, names, output);
  EXPECT_EQ(output, "/d/a.txt.sgn");
  output = "/d/mine.sgn";  // typed
  ApplyFormat(true, names, output);
  EXPECT_EQ(output, "/d/a.txt.sga");
  output = "/d/mine.sga";  // typed
  ApplyFormat(false, names, output);
  EXPECT_EQ(output, "/d/mine.sgn");
  ApplyFormat(true, names, output);
  EXPECT_EQ(output, "/d/mine.sga");
  EXPECT_EQ(OutputLabel(true), QStringLiteral("Имя архива c документом и подписями"));
  // The label must match character for character, so retyping it with a Cyrillic letter at that
  // position breaks this check.
  EXPECT_EQ(OutputLabel(true).at(11), QLatin1Char('c'));  // the Latin letter
  EXPECT_EQ(OutputLabel(false), QStringLiteral("Имя файла со встроенной подписью"));
}

// A shell that records what it was asked to open.
class RecordingShell : public ShellService {
 public:
  // Records the path and reports success without launching anything. The other out-parameters are
  // left untouched.
  bool open(const std::string& path, std::string*, bool*, LaunchHold*) override {
    opened.push_back(path);
    return true;
  }
  std::vector<std::string> opened;
};

// Runs over a scratch directory and registry. Each test starts with docs/a.txt and with
// Property\Log set to certificate on, time on, sgn off. The helpers below write owner entries
// before a dialog is built.
class SignDlgTest : public com_test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    std::filesystem::create_directories(dir_.toStdString() + "/docs");
    write_file("docs/a.txt", "document\n");
    log_options(1, 1, 0);
  }
  // Writes one owner record under Certificats\Owner\<name>. Profile is the text the author combo
  // shows. Path is /keys/<name>. File is <name>.key. SCZI is 1, and the name's own bytes go in as
  // SerNum.
  void entry(const std::string& name, const std::string& profile) {
    platform::reg::RegistryKey e;
    open_key(e, "\\Certificats\\Owner\\" + name);
    ASSERT_TRUE(e.SetString("Profile", profile));
    ASSERT_TRUE(e.SetString("Path", "/keys/" + name));
    ASSERT_TRUE(e.SetString("File", name + ".key"));
    ASSERT_TRUE(e.SetDword("SCZI", 1));
    ASSERT_TRUE(e.SetBinary("SerNum", name.data(), static_cast<std::uint32_t>(name.size())));
  }
  // The Owner value names the entry that the dialog preselects and that CheckAuthor returns.
  void executor(const std::string& name) {
    platform::reg::RegistryKey owner;
    open_key(owner, "\\Certificats\\Owner");
    ASSERT_TRUE(owner.SetString("Owner", name));
  }
  // The arguments map in order to IsCert, IsTime and IsSgn. The dialog's certificate and time
  // boxes start from the first two.
  void log_options(std::uint32_t cert, std::uint32_t time, std::uint32_t sgn) {
    platform::reg::RegistryKey log;
    open_key(log, "\\Property\\Log");
    ASSERT_TRUE(log.SetDword("IsCert", cert));
    ASSERT_TRUE(log.SetDword("IsTime", time));
    ASSERT_TRUE(log.SetDword("IsSgn", sgn));
  }
  // Three authors, with e1 as the executor. The combo lists them as Иванов, Петров, Сидоров, so
  // Петров (e1) is current at index 1 and index 2 is e3.
  void directory() {
    entry("e1", "Петров");
    entry("e2", "Иванов");
    entry("e3", "Сидоров");
    executor("e1");
  }
  // The request is set before the dialog is shown, so the titles, names and enabled states it
  // drives are in place at show time.
  std::unique_ptr<CSignDlg> make(const SignRequest& request) {
    auto dlg = std::make_unique<CSignDlg>(SignDialogServices{&prompts_, &files_, &help_});
    dlg->setRequest(request);
    return dlg;
  }

  // Scripted prompts: queue() supplies the answer to the next question, and seen() keeps every
  // question with its flags.
  ScriptedPromptService prompts_;
  ScriptedFileDialogService files_;
  // Declared before help_, so it is constructed first and help_ can hold it. Help requests end up
  // in shell_.opened.
  RecordingShell shell_;
  HelpService help_{shell_, DOSSAR_SOURCE_DIR "/docs/help"};
};

TEST_F(SignDlgTest, OneFileTextsNamesAndTheExecutorPreselected) {
  directory();
  // Overrides SetUp's IsTime 1, so the time box must start unchecked here.
  log_options(1, 0, 0);
  const QString doc = path("docs/a.txt");
  auto dlg = make(SignRequest{doc, false, false, QString()});
  dlg->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Подписать"));
  QStringList groups;
  // Titles are compared with their surrounding spaces.
  for (QGroupBox* g : dlg->findChildren<QGroupBox*>()) groups << g->title();
  EXPECT_EQ(groups, (QStringList{" Документ для подписи ", " Автор подписи "}));
  EXPECT_EQ(dlg->certificateBox()->text(), QStringLiteral("Включить сертификат в подпись"));
  EXPECT_EQ(dlg->timeBox()->text(), QStringLiteral("Включить метку времени в подпись"));
  EXPECT_EQ(dlg->detachedBox()->text(), QStringLiteral("Сформировать отсоединенную подпись"));
  QStringList buttons;
  for (QPushButton* b : dlg->findChildren<QPushButton*>()) buttons << b->text();
  // Sorted, so the check does not depend on the order the buttons were created in.
  buttons.sort();
  EXPECT_EQ(buttons, (QStringList{"Отменить", "Подписать", "Просмотр", "Справка"}));
  // The options from Property\Log.
  EXPECT_TRUE(dlg->certificateBox()->isChecked());
  EXPECT_FALSE(dlg->timeBox()->isChecked());
  EXPECT_FALSE(dlg->detachedBox()->isChecked());
  EXPECT_EQ(dlg->documentEdit()->text(), doc);
  EXPECT_EQ(dlg->outputLabel()->text(), QStringLiteral("Имя файла со встроенной подписью"));
  EXPECT_EQ(dlg->outputEdit()->text(), doc + ".sgn");
  EXPECT_EQ(dlg->authorCombo()->currentText(), QStringLiteral("Петров"));
  EXPECT_EQ(dlg->authorCombo()->itemText(0), QStringLiteral("Иванов"));
  gui_test::expect_no_clipped_text(dlg.get());
  gui_test::screenshot(dlg.get(), "sign_dialog_one_file");

  // Ticking and unticking keeps what was typed for each form.
  dlg->detachedBox()->click();
  EXPECT_EQ(dlg->outputEdit()->text(), doc + ".sga");
  EXPECT_EQ(dlg->outputLabel()->text(), QStringLiteral("Имя архива c документом и подписями"));
  gui_test::expect_no_clipped_text(dlg.get());
  // The typed archive name is kept for the detached form. Unticking shows the embedded default,
  // doc + ".sgn". Ticking again brings back typed.sga, not doc + ".sga".
  dlg->outputEdit()->setText(path("docs/typed.sga"));
  dlg->detachedBox()->click();
  EXPECT_EQ(dlg->outputEdit()->text(), doc + ".sgn");
  dlg->detachedBox()->click();
  EXPECT_EQ(dlg->outputEdit()->text(), path("docs/typed.sga"));

  // Another author, then Подписать: the answer.
  dlg->authorCombo()->setCurrentIndex(2);
  ASSERT_TRUE(dialog_test::click_button(dlg.get(), QStringLiteral("Подписать")));
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  const SignAnswer a = dlg->answer(true);
  EXPECT_TRUE(a.accepted);
  ASSERT_TRUE(a.author.has_value());
  EXPECT_EQ(a.author->name, "e3");
  EXPECT_EQ(a.author->profile, QStringLiteral("Сидоров"));
  EXPECT_EQ(a.author->sczi, 1u);
  EXPECT_EQ(a.outputName, path("docs/typed.sga"));
  EXPECT_TRUE(a.detached);
  EXPECT_TRUE(a.includeCertificate);
  EXPECT_FALSE(a.includeSigningTime);
  // typed.sga does not exist in the scratch directory, so no replacement question is asked.
  EXPECT_TRUE(prompts_.seen().empty());
}

TEST_F(SignDlgTest, GroupAndAddModes) {
  directory();
  {
    // In group mode the document text is a caption, not a path. The output is the wildcard name,
    // and both the edit and browse are disabled. Toggling still switches the wildcard extension.
    auto dlg = make(SignRequest{QStringLiteral("Групповая обработка"), true, false, QString()});
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    EXPECT_EQ(dlg->outputEdit()->text(), "*.sgn");
    EXPECT_FALSE(dlg->outputEdit()->isEnabled());
    EXPECT_FALSE(dlg->browseButton()->isEnabled());
    dlg->detachedBox()->click();
    EXPECT_EQ(dlg->outputEdit()->text(), "*.sga");
    gui_test::expect_no_clipped_text(dlg.get());
    gui_test::screenshot(dlg.get(), "sign_dialog_group");
  }
  // Add mode, with sorting into a result folder: the archive stays the name.
  platform::reg::RegistryKey sort;
  // Result 1 with a ResultPath would redirect a one-file sign. In add mode the names table shows
  // the caller's archive is kept, which this checks in the live window.
  open_key(sort, "\\Sorting\\SGN");
  ASSERT_TRUE(sort.SetDword("Result", 1));
  ASSERT_TRUE(sort.SetString("ResultPath", path("docs").toStdString()));
  const QString archive = path("docs/a.txt.sga");
  write_file("docs/a.txt.sga", "archive");
  // The document text is "<archive> : a.txt". Add mode is on, and the caller's detached name is
  // the archive itself.
  auto dlg = make(SignRequest{archive + " : a.txt", false, true, archive});
  dlg->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Добавить подпись"));
  EXPECT_TRUE(dlg->detachedBox()->isChecked());
  EXPECT_FALSE(dlg->detachedBox()->isEnabled());
  EXPECT_FALSE(dlg->outputEdit()->isEnabled());
  EXPECT_EQ(dlg->outputEdit()->text(), archive);
  gui_test::expect_no_clipped_text(dlg.get());
  gui_test::screenshot(dlg.get(), "sign_dialog_add");
  ASSERT_TRUE(dialog_test::click_button(dlg.get(),
                                        QStringLiteral("Подписать")));  // the archive exists: no question in add mode
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  // The streamed message is evaluated only when the expectation fails, that is, when seen() is
  // non-empty, so front() has an element.
  EXPECT_TRUE(prompts_.seen().empty()) << prompts_.seen().front().text.toStdString();
}

// There is no directory() call, so no owner exists. open() does not block, and the dialog ends
// itself rejected after one stop message. The finished signal captures the code, polled for up to
// 3000 ms.
TEST_F(SignDlgTest, AnEmptyDirectoryGivesTheMessageAndCancel) {
  auto dlg = make(SignRequest{path("docs/a.txt"), false, false, QString()});
  int result = -1;
  QObject::connect(dlg.get(), &QDialog::finished, [&](int r) { result = r; });
  dlg->open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return result != -1; }, 3000));
  EXPECT_EQ(result, QDialog::Rejected);
  ASSERT_EQ(prompts_.seen().size(), 1u);
  EXPECT_EQ(prompts_.seen()[0].text, QStringLiteral("Не определен  автор подписи в локальном справочнике!"));
  // Win32 message-box flags: a single OK button with the stop icon.
  EXPECT_EQ(prompts_.seen()[0].flags, unsigned(MB_OK | MB_ICONSTOP));
  EXPECT_FALSE(dlg->answer(false).accepted);
}

TEST_F(SignDlgTest, ReplacementQuestionOnlyForAnotherExistingFile) {
  directory();
  write_file("docs/b.sgn", "signed already");
  // The document's own name: accepted without a question.
  {
    // The output equals the document b.sgn itself, so although the file exists no question is
    // asked, and replaceAgreed stays false.
    auto dlg = make(SignRequest{path("docs/b.sgn"), false, false, QString()});
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    EXPECT_EQ(dlg->outputEdit()->text(), path("docs/b.sgn"));
    ASSERT_TRUE(dialog_test::click_button(dlg.get(), QStringLiteral("Подписать")));
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_TRUE(prompts_.seen().empty());
    EXPECT_FALSE(dlg->answer(true).replaceAgreed);
  }
  // Another existing file: No keeps the dialog, Yes accepts.
  auto dlg = make(SignRequest{path("docs/a.txt"), false, false, QString()});
  dlg->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  dlg->outputEdit()->setText(path("docs/b.sgn"));
  // The answer is queued before the click. No leaves the dialog open, and the second click,
  // answered Yes, accepts it.
  prompts_.queue(IDNO);
  ASSERT_TRUE(dialog_test::click_button(dlg.get(), QStringLiteral("Подписать")));
  EXPECT_TRUE(dlg->isVisible());
  prompts_.queue(IDYES);
  ASSERT_TRUE(dialog_test::click_button(dlg.get(), QStringLiteral("Подписать")));
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_TRUE(dlg->answer(true).replaceAgreed) << "the Yes goes with the answer: the operation does not ask again";
  ASSERT_EQ(prompts_.seen().size(), 2u);
  // The question names the existing path and is a Yes/No with the question icon.
  EXPECT_EQ(prompts_.seen()[0].text, QStringLiteral("Файл уже существует: \n %1\n\nЗаменить?").arg(path("docs/b.sgn")));
  EXPECT_EQ(prompts_.seen()[0].flags, unsigned(MB_YESNO | MB_ICONQUESTION));
}

// "..." opens the platform's save dialog, in Russian: an existing name is
// taken without Qt's own question, and the window asks its own once, when
// "Подписать" is pressed.
TEST_F(SignDlgTest, ReplaceIsAskedOnceInRussian) {
  directory();
  write_file("docs/b.sgn", "signed already");
  // No file dialog service is given, so the browse button shows a real QFileDialog, which the test
  // finds and drives.
  auto dlg = std::make_unique<CSignDlg>(SignDialogServices{&prompts_, nullptr, &help_});
  dlg->setRequest(SignRequest{path("docs/a.txt"), false, false, QString()});
  dlg->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  QTest::mouseClick(dlg->browseButton(), Qt::LeftButton);
  auto* chooser = dialog_test::wait_window<QFileDialog>();
  ASSERT_NE(chooser, nullptr);
  // Qt's own question would be modal inside accept(): the test stops here
  // rather than wait for it.
  ASSERT_TRUE(chooser->testOption(QFileDialog::DontConfirmOverwrite));
  gui_test::expect_no_english(chooser);
  gui_test::screenshot(chooser, "sign_dialog_save_as");
  // "fileNameEdit" is the object name of the name field in Qt's widget-based file dialog.
  auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  name->setText(path("docs/b.sgn"));
  // The accepted name exists, yet DontConfirmOverwrite means no QMessageBox must appear.
  static_cast<QDialog*>(chooser)->accept();
  EXPECT_EQ(dialog_test::visible_window<QMessageBox>(), nullptr);
  // Polled for up to 3000 ms until the chosen path reaches the output edit.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->outputEdit()->text() == path("docs/b.sgn"); }, 3000));
  prompts_.queue(IDYES);
  ASSERT_TRUE(dialog_test::click_button(dlg.get(), QStringLiteral("Подписать")));
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  // Exactly one question: the dialog's own, asked when Подписать is pressed.
  ASSERT_EQ(prompts_.seen().size(), 1u);
  EXPECT_EQ(prompts_.seen()[0].text, QStringLiteral("Файл уже существует: \n %1\n\nЗаменить?").arg(path("docs/b.sgn")));
  EXPECT_EQ(prompts_.unexpected(), 0);
}

TEST_F(SignDlgTest, BrowseHelpAndView) {
  directory();
  auto dlg = make(SignRequest{path("docs/a.txt"), false, false, QString()});
  dlg->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  // The first browse returns chosen.sgn, which lands in the edit. The second, made after switching
  // to detached, returns nullopt, as a cancelled chooser would.
  files_.queue(path("docs/chosen.sgn"));
  QTest::mouseClick(dlg->browseButton(), Qt::LeftButton);
  EXPECT_EQ(dlg->outputEdit()->text(), path("docs/chosen.sgn"));
  dlg->detachedBox()->click();
  files_.queue(std::nullopt);
  QTest::mouseClick(dlg->browseButton(), Qt::LeftButton);
  ASSERT_EQ(files_.seen().size(), 2u);
  // Filters use the "description|pattern||" form. The initial path is the current output name, and
  // each request is a save with overwrite confirmation left to the dialog.
  EXPECT_EQ(files_.seen()[0].filter, QStringLiteral("Встроенная подпись (*.sgn)|*.sgn||"));
  EXPECT_EQ(files_.seen()[0].initialPath, path("docs/a.txt.sgn"));
  EXPECT_EQ(files_.seen()[1].filter, QStringLiteral("Архив (*.sga)|*.sga||"));
  for (const FileDialogRequest& asked : files_.seen()) {
    EXPECT_TRUE(asked.save);
    EXPECT_FALSE(asked.confirmOverwrite);
  }

  // The help button and F1 each open the same help topic through the shell, which gives two
  // recorded paths.
  QTest::mouseClick(dlg->helpButton(), Qt::LeftButton);
  QTest::keyClick(dlg.get(), Qt::Key_F1);
  ASSERT_EQ(shell_.opened.size(), 2u);
  for (const std::string& p : shell_.opened) EXPECT_TRUE(p.ends_with("/topic-66.html")) << p;

  // LibPath points the viewer library lookup at FAKE_VIEWER_DIR for this scope. The fake viewer
  // records the bytes it was given, and how many times.
  dialog_test::LibPath lib(FAKE_VIEWER_DIR);
  QTest::mouseClick(dlg->viewButton(), Qt::LeftButton);
  std::string bytes;
  EXPECT_EQ(dialog_test::recorded(FAKE_VIEWER_DIR, bytes), 1);
  EXPECT_EQ(bytes, "e1");  // the selected author's certificate
}

// ui_ comes from ScratchTest. With an empty registry, CheckAuthor returns 10006, leaves author
// empty and shows one stop message. After directory() it returns 0 with the executor's record, and
// adds no message.
TEST_F(SignDlgTest, CheckAuthor) {
  std::optional<OwnerRecord> author;
  EXPECT_EQ(CheckAuthor(author), 10006);
  EXPECT_FALSE(author.has_value());
  ASSERT_EQ(ui_.messages().size(), 1u);
  EXPECT_EQ(ui_.messages()[0].text, QStringLiteral("Не определен  автор подписи в локальном справочнике!"));
  // Masking with MB_ICONMASK compares only the icon bits, so the button flags do not matter.
  EXPECT_EQ(ui_.messages()[0].flags & MB_ICONMASK, unsigned(MB_ICONSTOP));
  directory();
  EXPECT_EQ(CheckAuthor(author), 0);
  ASSERT_TRUE(author.has_value());
  EXPECT_EQ(author->name, "e1");
  EXPECT_EQ(author->path, "/keys/e1");
  EXPECT_EQ(ui_.messages().size(), 1u);
}

}  // namespace
}  // namespace dsutils::widgets
