// The key-medium dialog: the acceptance rules over a fake probe with
// scripted boxes, and the window as a person uses it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <deque>
#include <filesystem>
#include <set>

#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/folder_browser.h"
#include "dsutils/kit/key_file_dialog.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/widgets/key_medium_dialog.h"
#include "dsutils/widgets/widget_ui.h"
#include "tests/dsutils/com/dialog_test_util.h"
#include "tests/support/gui_test.h"

namespace dsutils::widgets {
namespace {

using dialog_test::visible_window;
using dialog_test::wait_window;

// The box text for an absent removable medium or token; the table below expects it with
// Retry/Cancel buttons and the exclamation icon, and every other box with OK and the stop icon.
const QString kInsert = QStringLiteral("Установите ключевой носитель!");
const QString kNotFound = QStringLiteral("Ключевой носитель не найден!");

// Answers the dialog's medium questions from fields the test fills in beforehand, and counts each
// call so a case can check how often the toolkit was opened and closed.
class FakeProbe : public MediumProbe {
 public:
  std::set<QString> present;
  std::deque<bool> token;      // the answers of successive token tests (then false)
  std::deque<bool> removable;  // the same for the removable medium
  // Open and close counts are compared per case: a token path expects exactly one of each, however
  // many Retry rounds it takes, and every other path expects none.
  int opens = 0, closes = 0, tokenTests = 0, removableTests = 0, mediumTests = 0;

  // Exact set lookup, so only a path spelled as it was put into present is found.
  bool mediumPresent(const QString& path) override {
    ++mediumTests;
    return present.count(path) != 0;
  }
  void openToolkit() override { ++opens; }
  bool tokenPresent(const QString&) override {
    ++tokenTests;
    return next(token);
  }
  void closeToolkit() override { ++closes; }
  bool removablePresent() override {
    ++removableTests;
    return next(removable);
  }

 private:
  // An exhausted or empty queue answers false, so a case lists only the answers up to the one that
  // matters; for example, {false, true} gives false, then true, then false for ever.
  static bool next(std::deque<bool>& q) {
    if (q.empty()) return false;
    const bool v = q.front();
    q.pop_front();
    return v;
  }
};

// Each row gives the typed path, what the probe will answer, the box answers, and the expected
// outcome, box texts and open/close counts.
TEST(KeyMediumDlg, ClassificationTable) {
  struct Case {
    const char* what;
    QString path;
    std::set<QString> present;
    std::deque<bool> token, removable;
    std::vector<int> answers;  // the boxes' answers, in order
    bool accepted;
    QStringList boxes;  // the texts shown
    int opens, closes;
  };
  // 261 characters, one past the 260 limit, so the row fails even though the probe reports this
  // path present.
  const QString tooLong = QStringLiteral("a") + QString(260, QLatin1Char('k'));
  const Case cases[] = {
      {"token answering", "vexil:\\", {}, {true}, {}, {}, true, {}, 1, 1},
      {"token after Retry", "vexil:\\", {}, {false, true}, {}, {IDRETRY}, true, {kInsert}, 1, 1},
      {"token, Cancel keeps the dialog", "vexil:\\", {}, {false}, {}, {IDCANCEL}, false, {kInsert}, 1, 1},
      {"Vexil is a path: present", "Vexil:\\", {"Vexil:\\"}, {true}, {}, {}, true, {}, 0, 0},
      {"Vexil is a path: missing", "Vexil:\\", {}, {true}, {}, {IDOK}, false, {kNotFound}, 0, 0},
      {"ibutton without a device", "ibutton:\\", {}, {}, {}, {}, true, {}, 0, 0},
      {"present path", "/keys/exec", {"/keys/exec"}, {}, {}, {}, true, {}, 0, 0},
      {"missing path", "/keys/gone", {}, {}, {true}, {IDOK}, false, {kNotFound}, 0, 0},
      {"a:\\keys, no medium: Retry, Cancel",
       "a:\\keys",
       {},
       {},
       {false, false},
       {IDRETRY, IDCANCEL},
       false,
       {kInsert, kInsert},
       0,
       0},
      {"A:\\keys, a medium", "A:\\keys", {}, {}, {true}, {}, true, {}, 0, 0},
      {"a medium after Retry", "a:\\keys", {}, {}, {false, true}, {IDRETRY}, true, {kInsert}, 0, 0},
      {"control character", "/keys/a\x01", {}, {}, {true}, {IDOK}, false, {kNotFound}, 0, 0},
      {"more than 260 characters", tooLong, {tooLong}, {}, {true}, {IDOK}, false, {kNotFound}, 0, 0},
  };
  // A fresh probe and prompt script per row keeps queued answers and counters from leaking between
  // rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProbe probe;
    probe.present = c.present;
    probe.token = c.token;
    probe.removable = c.removable;
    ScriptedPromptService prompts;
    for (int a : c.answers) prompts.queue(a);
    int calls = 0;
    bool accepted = false;
    // The callback is the only way the outcome comes out; counting its calls proves it runs once
    // whether the medium is accepted or refused.
    AcceptMedium(c.path, probe, prompts, [&](bool a) {
      ++calls;
      accepted = a;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(accepted, c.accepted);
    QStringList shown;
    // Both the texts and each box's button and icon flags are checked; for "token after Retry" the
    // token queue {false, true} gives one insert box, the queued IDRETRY asks again, and the
    // second answer is true.
    for (const auto& seen : prompts.seen()) {
      shown << seen.text;
      const unsigned type = seen.flags & MB_TYPEMASK;
      EXPECT_EQ(type, seen.text == kInsert ? unsigned(MB_RETRYCANCEL) : unsigned(MB_OK));
      EXPECT_EQ(seen.flags & MB_ICONMASK, seen.text == kInsert ? unsigned(MB_ICONEXCLAMATION) : unsigned(MB_ICONSTOP));
    }
    EXPECT_EQ(shown, c.boxes);
    EXPECT_EQ(prompts.unexpected(), 0);
    EXPECT_EQ(probe.opens, c.opens);
    EXPECT_EQ(probe.closes, c.closes);
  }
  // Only the lowercase "vexil:\\" is a token; a capitalised "Vexil:\\" or "iButton:\\" falls back
  // to an ordinary path, which is why the "Vexil is a path" rows test presence rather than the
  // token.
  EXPECT_EQ(ClassifyMedium(QStringLiteral("vexil:\\")), MediumClass::Token);
  EXPECT_EQ(ClassifyMedium(QStringLiteral("Vexil:\\")), MediumClass::Path);
  EXPECT_EQ(ClassifyMedium(QStringLiteral("iButton:\\")), MediumClass::Path);
}

// Each TEST_F gets its own probe and prompt script, so counters start at zero.
class KeyMediumWindow : public ::testing::Test {
 protected:
  FakeProbe probe_;
  ScriptedPromptService prompts_;

  // Defaults: the SCZI flag off and a non-empty two-byte certificate; the owner and the key file
  // "exec.key" are the same in every request.
  static KeyMediumRequest request(const QString& path, bool sczi = false, QByteArray cert = QByteArray("\x30\x00", 2)) {
    return KeyMediumRequest{QStringLiteral("Исполнитель"), path, QStringLiteral("exec.key"), sczi, std::move(cert)};
  }
};

// The prefilled medium is there: no window, path, file and format kept.
TEST_F(KeyMediumWindow, APresentMediumShowsNoDialog) {
  // Making the prefilled path present lets askKeyMedium accept it without the dialog ever showing.
  probe_.present = {QStringLiteral("/keys/exec")};
  WidgetUiOptions options;
  options.mediumProbe = &probe_;
  WidgetUi ui(prompts_, options);
  bool seen = false;
  QTimer spy;
  // Polls every 5 ms while askKeyMedium runs, latching true if the dialog becomes visible even
  // briefly.
  QObject::connect(&spy, &QTimer::timeout, [&] { seen = seen || visible_window<CKeyMediumDlg>() != nullptr; });
  spy.start(5);
  // The request's SCZI flag is true here, which is why keyFormat31 comes back true without any
  // click.
  const KeyMediumAnswer a = ui.askKeyMedium(request(QStringLiteral("/keys/exec"), true));
  EXPECT_FALSE(seen);
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.mediumPath, "/keys/exec");
  EXPECT_EQ(a.keyFile, "exec.key");
  EXPECT_TRUE(a.keyFormat31);
}

// The texts of the window, exactly, and the browse button per entry.
TEST_F(KeyMediumWindow, TextsAndBrowseOnlyForTheFolderEntries) {
  // Built directly, not through WidgetUi, so no acceptance check runs and the window stays up for
  // inspection.
  CKeyMediumDlg dlg(probe_, prompts_);
  dlg.setRequest(request(QString()));
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Установите ключевой носитель"));
  QStringList groups;
  for (QGroupBox* g : dlg.findChildren<QGroupBox*>()) groups << g->title();
  EXPECT_EQ(groups, (QStringList{" Владелец ключа ", " Каталог ключевого носителя "}));
  EXPECT_EQ(dlg.scziBox()->text(), QStringLiteral("Ключи в формате СКЗИ"));
  EXPECT_EQ(dlg.viewButton()->text(), QStringLiteral("Просмотр"));
  EXPECT_EQ(dlg.keyFileButton()->text(), QStringLiteral("Секретный ключ"));
  QStringList buttons;
  for (QPushButton* b : dlg.findChildren<QPushButton*>())
    if (b != dlg.viewButton() && b != dlg.keyFileButton()) buttons << b->text();
  EXPECT_EQ(buttons, (QStringList{"OK", "Отмена"}));
  QComboBox* combo = dlg.mediumCombo();
  // Two folder entries, then the token and the ibutton entries, in this fixed order.
  ASSERT_EQ(combo->count(), 4);
  EXPECT_EQ(combo->itemText(0), "A:\\");
  EXPECT_EQ(combo->itemText(1), "C:\\");
  EXPECT_EQ(combo->itemText(2), "vexil:\\");
  EXPECT_EQ(combo->itemText(3), "ibutton:\\");
  // An empty medium path selects the first entry.
  EXPECT_EQ(combo->currentText(), "A:\\");
  EXPECT_EQ(dlg.ownerEdit()->text(), QStringLiteral("Исполнитель"));
  EXPECT_TRUE(dlg.ownerEdit()->isReadOnly());
  // Fails if any label or button text does not fit its widget.
  gui_test::expect_no_clipped_text(&dlg);
  gui_test::screenshot(&dlg, "key_medium_dialog");

  // Each entry chosen from the keyboard, as CBN_SELCHANGE comes.
  combo->setFocus();
  struct Step {
    Qt::Key key;
    int index;
    bool browse;
  };
  // Down through all four entries and back up: the browse button shows only for the two folder
  // entries (indices 0 and 1) and hides for vexil and ibutton.
  const Step steps[] = {{Qt::Key_Down, 1, true}, {Qt::Key_Down, 2, false}, {Qt::Key_Down, 3, false},
                        {Qt::Key_Up, 2, false},  {Qt::Key_Up, 1, true},    {Qt::Key_Up, 0, true}};
  for (const Step& s : steps) {
    QTest::keyClick(combo, s.key);
    EXPECT_EQ(combo->currentIndex(), s.index);
    EXPECT_EQ(dlg.browseButton()->isVisible(), s.browse) << combo->currentText().toStdString();
  }
}

// "Ключи в формате СКЗИ" without an owner certificate hides "Секретный
// ключ"; with one it stays.
TEST_F(KeyMediumWindow, ScziWithoutCertificateHidesTheKeyFileButton) {
  // The same clicks with and without a certificate; only the certificate decides whether ticking
  // SCZI hides the key-file button.
  for (const bool withCertificate : {false, true}) {
    SCOPED_TRACE(withCertificate ? "certificate" : "none");
    CKeyMediumDlg dlg(probe_, prompts_);
    dlg.setRequest(
        request(QStringLiteral("/keys/x"), false, withCertificate ? QByteArray("\x30\x00", 2) : QByteArray()));
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    EXPECT_TRUE(dlg.keyFileButton()->isVisible());
    // Unticking again always brings the button back, whichever way the certificate went.
    dlg.scziBox()->click();
    EXPECT_TRUE(dlg.scziBox()->isChecked());
    EXPECT_EQ(dlg.keyFileButton()->isVisible(), withCertificate);
    dlg.scziBox()->click();
    EXPECT_TRUE(dlg.keyFileButton()->isVisible());
  }
  // Opened with the flag set and no certificate: hidden from the start.
  CKeyMediumDlg dlg(probe_, prompts_);
  // The SCZI flag already set in the request applies before any click.
  dlg.setRequest(request(QStringLiteral("/keys/x"), true, QByteArray()));
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  EXPECT_FALSE(dlg.keyFileButton()->isVisible());
}

// Retry, then Cancel in the box keeps the dialog open with the input; only
// the dialog's own Cancel ends it.
TEST_F(KeyMediumWindow, CancelInTheBoxKeepsTheDialogWithTheInput) {
  WidgetUiOptions options;
  options.mediumProbe = &probe_;
  WidgetUi ui(prompts_, options);
  // The typed "a:\\keys" finds no medium twice (the removable queue is empty, so false): Retry
  // asks again and Cancel then leaves the dialog open.
  prompts_.queue(IDRETRY);
  prompts_.queue(IDCANCEL);
  bool kept = false;
  QString textAfter;
  // Runs once the event loop of askKeyMedium starts; the dialog is driven from inside it and then
  // rejected, which ends askKeyMedium.
  QTimer::singleShot(0, [&] {
    CKeyMediumDlg* dlg = wait_window<CKeyMediumDlg>();
    ASSERT_NE(dlg, nullptr);
    QLineEdit* edit = dlg->mediumCombo()->lineEdit();
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("a:\\keys"));
    ASSERT_TRUE(dialog_test::click_button(dlg, QStringLiteral("OK")));
    // Read before reject, while the box's Cancel has already returned: the dialog must still be
    // visible with the typed text intact.
    kept = dlg->isVisible();
    textAfter = dlg->mediumCombo()->currentText();
    dlg->reject();
  });
  const KeyMediumAnswer a = ui.askKeyMedium(request(QStringLiteral("/keys/gone")));
  EXPECT_TRUE(kept);
  EXPECT_EQ(textAfter, "a:\\keys");
  EXPECT_FALSE(a.accepted);
  ASSERT_EQ(prompts_.seen().size(), 2u);
  EXPECT_EQ(prompts_.seen()[0].text, kInsert);
  // One medium test per OK attempt plus one per Retry, here two in all.
  EXPECT_EQ(probe_.removableTests, 2);
}

// A medium that turns up: the answer carries the typed path, the key file
// and the ticked format flag.
TEST_F(KeyMediumWindow, AnAcceptedMediumComesBackWithFileAndFormat) {
  WidgetUiOptions options;
  options.mediumProbe = &probe_;
  WidgetUi ui(prompts_, options);
  // The typed path is present, so OK is accepted at once and no box appears.
  probe_.present = {QStringLiteral("/keys/moved")};
  QTimer::singleShot(0, [&] {
    CKeyMediumDlg* dlg = wait_window<CKeyMediumDlg>();
    ASSERT_NE(dlg, nullptr);
    QLineEdit* edit = dlg->mediumCombo()->lineEdit();
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("/keys/moved"));
    // The request starts with SCZI off, so this tick is what makes keyFormat31 true in the answer.
    dlg->scziBox()->click();
    ASSERT_TRUE(dialog_test::click_button(dlg, QStringLiteral("OK")));
  });
  const KeyMediumAnswer a = ui.askKeyMedium(request(QStringLiteral("/keys/gone")));
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.mediumPath, "/keys/moved");
  EXPECT_EQ(a.keyFile, "exec.key");
  EXPECT_TRUE(a.keyFormat31);
  EXPECT_TRUE(prompts_.seen().empty());
}

// "..." opens the folder chooser at the medium's folder; the folder chosen
// becomes the medium path.
TEST_F(KeyMediumWindow, BrowseChoosesTheMediumFolder) {
  // mkdtemp rewrites the trailing XXXXXX in place, hence the writable copy in tmpl.
  const std::string root = (std::filesystem::temp_directory_path() / "dossar-kmd-XXXXXX").string();
  std::string tmpl = root;
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::filesystem::create_directories(tmpl + "/keys");
  const QString keys = QString::fromStdString(tmpl + "/keys");
  CKeyMediumDlg dlg(probe_, prompts_);
  dlg.setRequest(request(keys));
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  // The browse button is visible because a folder path is the medium.
  QTest::mouseClick(dlg.browseButton(), Qt::LeftButton);
  InitialFolderBrowser* browser = dlg.folderBrowser();
  ASSERT_NE(browser, nullptr);
  QDialog* chooser = browser->dialog();
  ASSERT_NE(chooser, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(chooser));
  auto* title = chooser->findChild<QLabel*>(QStringLiteral("title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), QStringLiteral("Укажите путь к ключевому носителю"));
  EXPECT_EQ(chooser->findChild<QLabel*>(QStringLiteral("status"))->text(), keys);
  // The chooser returns only file-system folders and shows a status line, which holds the starting
  // folder checked above.
  EXPECT_EQ(browser->flags(), unsigned(BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT));
  gui_test::screenshot(chooser, "key_medium_folder_chooser");
  chooser->accept();
  // The browser drops its dialog asynchronously after accept, so the wait allows up to two
  // seconds.
  EXPECT_TRUE(QTest::qWaitFor([&] { return browser->dialog() == nullptr; }, 2000));
  EXPECT_EQ(dlg.mediumCombo()->currentText(), keys);
  // The accepted folder is stored in the member as well as the combo text.
  EXPECT_EQ(dlg.m_mediumPath, keys);
  std::filesystem::remove_all(tmpl);
}

// "Секретный ключ" opens the key-file dialog with the medium and the file;
// its file comes back as the key-file name.
TEST_F(KeyMediumWindow, TheKeyFileButtonTakesTheChosenFile) {
  QString seenFolder, seenFile;
  // Replaces the key-file dialog with a stub that records its inputs and at once reports
  // "other.key" as chosen.
  setKeyFileOpener(
      [&](QWidget*, const QString& folder, const QString& file, std::function<void(std::optional<QString>)> done) {
        seenFolder = folder;
        seenFile = file;
        done(QStringLiteral("other.key"));
      });
  CKeyMediumDlg dlg(probe_, prompts_);
  dlg.setRequest(request(QStringLiteral("/keys/x")));
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  QTest::mouseClick(dlg.keyFileButton(), Qt::LeftButton);
  // Cleared right after the click so later dialogs in this process, such as the next test's, open
  // the real key-file dialog.
  setKeyFileOpener(nullptr);
  EXPECT_EQ(seenFolder, "/keys/x");
  EXPECT_EQ(seenFile, "exec.key");
  EXPECT_EQ(dlg.answer(true).keyFile, "other.key");
}

// As shipped, the button opens the key-file dialog with the medium folder
// and the key file; the file confirmed there becomes the key-file name.
TEST_F(KeyMediumWindow, TheKeyFileButtonOpensTheKeyFileDialog) {
  CKeyMediumDlg dlg(probe_, prompts_);
  dlg.setRequest(request(QStringLiteral("/keys/x")));
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  QTest::mouseClick(dlg.keyFileButton(), Qt::LeftButton);
  // No stub is set, so the real key-file dialog opens, prefilled with the medium folder and file
  // name.
  CKeyFileDlg* keyFile = wait_window<CKeyFileDlg>();
  ASSERT_NE(keyFile, nullptr);
  EXPECT_EQ(keyFile->mediumFolder(), "/keys/x");
  EXPECT_EQ(keyFile->keyFile(), "exec.key");
  keyFile->keyFileEdit()->clear();
  QTest::keyClicks(keyFile->keyFileEdit(), QStringLiteral("typed.key"));
  QTest::mouseClick(keyFile->okButton(), Qt::LeftButton);
  // The typed name reaches the answer only after the key-file dialog closes, so it is polled for
  // up to two seconds.
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.answer(true).keyFile == QLatin1String("typed.key"); }, 2000));
}

// "Просмотр" hands the owner's certificate to the viewer; without a viewer
// it does nothing.
TEST_F(KeyMediumWindow, ViewHandsTheCertificateToTheViewer) {
  // Five arbitrary bytes, compared byte for byte with what the viewer records.
  const QByteArray cert("\x30\x03\x02\x01\x07", 5);
  {
    // For this scope the library search path points at the fake viewer, which records each call
    // and the bytes it was given.
    dialog_test::LibPath lib(FAKE_VIEWER_DIR);
    CKeyMediumDlg dlg(probe_, prompts_);
    dlg.setRequest(request(QStringLiteral("/keys/x"), false, cert));
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    QTest::mouseClick(dlg.viewButton(), Qt::LeftButton);
    std::string bytes;
    // Exactly one hand-over for one click.
    EXPECT_EQ(dialog_test::recorded(FAKE_VIEWER_DIR, bytes), 1);
    EXPECT_EQ(bytes, cert.toStdString());
  }
  // With an empty search path no viewer loads; the click must leave the dialog open and working.
  dialog_test::LibPath none(EMPTY_DIR);
  CKeyMediumDlg dlg(probe_, prompts_);
  dlg.setRequest(request(QStringLiteral("/keys/x"), false, cert));
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  QTest::mouseClick(dlg.viewButton(), Qt::LeftButton);  // nothing, no crash
  EXPECT_TRUE(dlg.isVisible());
}

}  // namespace
}  // namespace dsutils::widgets
