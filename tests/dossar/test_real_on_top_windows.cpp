// The real program's windows that stay on top of all others, as a person
// uses them on an X screen of their own (Xvfb) under a real window manager
// (openbox): the decrypt window (`dossar <file>.enc`) and the sign dialog
// (the tray icon's menu, "Подписать", in a real notification area,
// wmsystemtray). Whatever they open must come above them with the
// keyboard: the help program's window ("Справка", F1) and the save dialog
// ("..."), which Escape closes, giving the keyboard back to the window.
// And the tray's encryption to its end: the boxes a person reads last.
// One screen and window manager serve the whole suite; every process is
// started here and stopped by its own handle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/rand/rand.h"
#include "platform/registry/registry_key.h"
#include "quillon2/ql_codes.h"
#include "tests/dossar/real_screen_fixture.h"
#include "tests/dsutils/engine/operation_fixture.h"
#include "tests/support/gui_test.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/screen_user.h"
#include "tests/support/x_screen.h"

namespace dsutils {
namespace {

using dsutils::testing::bytes;
using dsutils::testing::hand_scratch_to;
using dsutils::testing::kept_source_told;
using dsutils::testing::KeptSourceTold;
using dsutils::testing::kKeyPassword;
using dsutils::testing::RealScreenFixture;
using dsutils::testing::write_encrypting_directory;
using test_support::ScreenWindow;

const QString kDecryptTitle = QStringLiteral("Расшифровать");
const QString kSignTitle = QStringLiteral("Подписать");
const QString kSaveTitle = QStringLiteral("Сохранить как");
const QString kOpenTitle = QStringLiteral("Открыть");

class RealOnTopWindows : public RealScreenFixture {
 protected:
  // The executor's key container is made before any test points TMPDIR
  // into its own scratch folder, which goes with the test; the toolkit that
  // makes it puts back the crypto library's own generator when it stops.
  static void SetUpTestSuite() {
    RealScreenFixture::SetUpTestSuite();
    ASSERT_FALSE(dsutils::testing::random_state_container().isEmpty());
    qcrypto::RAND_set_rand_method(&test_support::kSystemRand);
  }

  void SetUp() override {
    RealScreenFixture::SetUp();
    RequireScreen({QStringLiteral("xmessage"), QStringLiteral("xkill"), QStringLiteral("wmsystemtray"),
                   QStringLiteral("update-desktop-database")});
    if (IsSkipped() || HasFatalFailure()) return;
    // The settings tree: the executor Party A.
    ASSERT_NO_FATAL_FAILURE(ScratchWithPartyA());
    set_owner(bytes(partyA().der));
    ASSERT_NO_FATAL_FAILURE(HelpProgram());
    write_file("docs/b.dat", "decrypted in the real program\n");
    ASSERT_EQ(encrypt(path("docs/b.dat"), path("docs/b.dat.enc"), partyA()), quillon2::QL_OK);
    ASSERT_TRUE(QFile::remove(path("docs/b.dat")));
    write_file("docs/a.txt", "signed in the real program\n");
  }

  QProcess* Start(const QString& program, const QStringList& args) {
    return RealScreenFixture::Start(program, args, ProgramEnv());
  }

  // For a failure's message: what each started program printed so far and
  // whether it still runs.
  std::string Said() {
    std::string out;
    for (const auto& p : programs_.all())
      out += "\n" + test_support::DescribeProcess(p.get(), p->program().toStdString());
    return out;
  }

  // `shown` (`what`) came above `dialog` with the keyboard; then the
  // picture of the screen, when named.
  void CameAboveWithTheKeyboard(const ScreenWindow& shown, const ScreenWindow& dialog, const std::string& what,
                                const std::string& picture) {
    EXPECT_TRUE(person().comesAbove(shown, dialog)) << what << " opened beneath the window";
    EXPECT_TRUE(person().focused(shown, 10000))
        << "the focus is on " << screen_->focused() << ", not on " << what << " " << shown.id;
    if (!picture.empty()) {
      QTest::qWait(300);
      Picture(picture);
    }
  }

  // "..." opens the save dialog above `dialog` with the keyboard; Escape
  // closes it and the keyboard goes back to `dialog`.
  void SaveDialogComesAboveAndGivesTheKeyboardBack(const ScreenWindow& dialog, QPoint browse,
                                                   const std::string& picture) {
    person().click(browse);
    const std::optional<ScreenWindow> save = person().waitWindow(kSaveTitle, 30000);
    ASSERT_TRUE(save) << "no save dialog" << Said();
    CameAboveWithTheKeyboard(*save, dialog, "the save dialog", picture);
    // The modal dialog blocks the window: a click on a part of it the
    // dialog leaves free neither raises it nor takes the keyboard.
    std::optional<QPoint> uncovered;
    for (const QPoint p : {dialog.rect.topLeft() + QPoint(12, dialog.rect.height() / 2),
                           dialog.rect.topRight() + QPoint(-12, dialog.rect.height() / 2),
                           dialog.rect.bottomLeft() + QPoint(dialog.rect.width() / 2, -8)})
      if (!uncovered && !save->rect.adjusted(-10, -40, 10, 10).contains(p)) uncovered = p;
    if (uncovered) {
      person().click(*uncovered);
      QTest::qWait(1000);
      EXPECT_TRUE(person().stackedAbove(*save, dialog)) << "a click on the window raised it over the save dialog";
      EXPECT_TRUE(person().focused(*save)) << "a click on the window took the keyboard from the save dialog";
    }
    person().key(QStringLiteral("Escape"));
    ASSERT_TRUE(person().waitGone(kSaveTitle, 10000)) << "Escape did not close the save dialog";
    EXPECT_TRUE(person().focused(dialog, 10000)) << "the keyboard is not back with the window: it is on "
                                                 << screen_->focused() << ", the window is " << dialog.id;
  }

  // F1 or a click at `help` ("Справка"): the help program's window comes
  // above `dialog` with the keyboard; it is then ended.
  void HelpComesAboveWithTheKeyboard(const ScreenWindow& dialog, bool byKey, QPoint help, const std::string& picture) {
    ASSERT_TRUE(person().focused(dialog, 20000)) << "the window has not the keyboard";
    if (byKey) {
      person().key(QStringLiteral("F1"));
    } else {
      person().click(help);
    }
    const std::optional<ScreenWindow> shown = person().waitWindow(kHelpTitle, 30000);
    ASSERT_TRUE(shown) << "the help program shows no window" << Said();
    CameAboveWithTheKeyboard(*shown, dialog, "the help", picture);
    ASSERT_TRUE(person().killed(*shown, kHelpTitle)) << "the help's window stays";
  }

  // The save dialog from "..." at `browse`, then the help (F1 when `byKey`,
  // a click at `help` otherwise); pictures of the run by click, named after
  // `window` (`over`).
  void SaveDialogAndHelpComeAbove(const ScreenWindow& window, bool byKey, QPoint browse, QPoint help,
                                  const std::string& over) {
    SaveDialogComesAboveAndGivesTheKeyboardBack(window, browse, byKey ? "" : "real_dossar_save_dialog_over_" + over);
    HelpComesAboveWithTheKeyboard(window, byKey, help, byKey ? "" : "real_dossar_help_over_" + over);
  }

  // The program's windows in the window tree under `under` (the root when
  // empty): their ids, the rest of their lines and where they are.
  struct TreeWindow {
    QString id;
    QString line;
    QRect rect;  // absolute
  };
  std::vector<TreeWindow> Tree(const QStringList& args) const {
    QString tree;
    std::vector<TreeWindow> out;
    if (screen_->run(QStringLiteral("xwininfo"), args, &tree) != 0) return out;
    static const QRegularExpression line(
        QStringLiteral(R"(^\s+(0x[0-9a-f]+) (.*)  (\d+)x(\d+)\+(-?\d+)\+(-?\d+)  \+(-?\d+)\+(-?\d+)$)"));
    for (const QString& text : tree.split(QLatin1Char('\n'))) {
      const QRegularExpressionMatch m = line.match(text);
      if (m.hasMatch())
        out.push_back(
            {m.captured(1), m.captured(2),
             QRect(m.captured(7).toInt(), m.captured(8).toInt(), m.captured(3).toInt(), m.captured(4).toInt())});
    }
    return out;
  }
  // The middle of the program's icon in the notification area.
  std::optional<QPoint> TrayIcon() const {
    for (const TreeWindow& tray : Tree({QStringLiteral("-root"), QStringLiteral("-tree")})) {
      if (!tray.line.contains(QStringLiteral("(\"wmsystemtray0\""))) continue;
      for (const TreeWindow& w : Tree({QStringLiteral("-id"), tray.id, QStringLiteral("-tree")}))
        if (w.line.contains(QStringLiteral("(\"dossar\" \"Dossar\")")) && w.rect.width() > 4 && w.rect.width() < 100)
          return w.rect.center();
    }
    return std::nullopt;
  }
  // The tray icon's menu is up (a popup of the program, straight on the root).
  bool MenuShown() const {
    for (const TreeWindow& w : Tree({QStringLiteral("-root"), QStringLiteral("-children")}))
      if (w.line.startsWith(QLatin1String("\"Dossar\"")) &&
          w.line.contains(QStringLiteral("(\"dossar\" \"Dossar\")")) && w.rect.width() > 100)
        return true;
    return false;
  }

  // Where a person clicks in the two windows, from their lower right corner
  // (the screen's fonts are the test machine's own: the offsets were read
  // from pictures of the windows).
  static QPoint At(const ScreenWindow& w, QPoint fromBottomRight) { return w.rect.bottomRight() - fromBottomRight; }
  static QPoint DecryptBrowse(const ScreenWindow& w) { return At(w, kDecryptBrowse); }
  static QPoint DecryptHelp(const ScreenWindow& w) { return At(w, kDecryptHelp); }
  static QPoint DecryptCancel(const ScreenWindow& w) { return At(w, kDecryptCancel); }
  static QPoint SignBrowse(const ScreenWindow& w) { return At(w, kSignBrowse); }
  static QPoint SignHelp(const ScreenWindow& w) { return At(w, kSignHelp); }
  static QPoint SignCancel(const ScreenWindow& w) { return At(w, kSignCancel); }
  static constexpr QPoint kDecryptBrowse{25, 52}, kDecryptHelp{51, 23}, kDecryptCancel{144, 23};
  static constexpr QPoint kSignBrowse{25, 52}, kSignHelp{51, 23}, kSignCancel{143, 23};
};

// "dossar <file>.enc": the decrypt window. "..." first, then the help, by
// "Справка" in one run and by F1 in the next; "Отменить" ends the program.
TEST_F(RealOnTopWindows, TheDecryptWindowsHelpAndSaveDialogComeAboveItWithTheKeyboard) {
  for (const bool byKey : {false, true}) {
    SCOPED_TRACE(byKey ? "F1" : "\"Справка\"");
    QProcess* dossar = Start(QStringLiteral(DOSSAR_PROGRAM), {path("docs/b.dat.enc")});
    ASSERT_NE(dossar, nullptr);
    const std::optional<ScreenWindow> decrypt = person().waitWindow(kDecryptTitle);
    ASSERT_TRUE(decrypt) << "no decrypt window" << Said();
    ASSERT_TRUE(person().focused(*decrypt, 20000)) << "the decrypt window has not the keyboard";
    SaveDialogAndHelpComeAbove(*decrypt, byKey, DecryptBrowse(*decrypt), DecryptHelp(*decrypt), "decrypt");
    person().click(DecryptCancel(*decrypt));
    ASSERT_TRUE(dossar->waitForFinished(60000)) << "the program did not end" << Said();
    EXPECT_FALSE(QFile::exists(path("docs/b.dat"))) << "a cancelled decryption wrote its output";
  }
}

// The sign dialog as the tray program shows it: the icon's menu,
// "Подписать", the file typed into the open dialog. "..." first, then the
// help, by "Справка" the first time and by F1 the second; "Отменить" each
// time.
TEST_F(RealOnTopWindows, TheSignDialogsHelpAndSaveDialogComeAboveItWithTheKeyboard) {
  QProcess* tray =
      Start(QStandardPaths::findExecutable(QStringLiteral("wmsystemtray")), {QStringLiteral("--non-wmaker")});
  ASSERT_NE(tray, nullptr);
  QProcess* dossar = Start(QStringLiteral(DOSSAR_PROGRAM), {});
  ASSERT_NE(dossar, nullptr);
  std::optional<QPoint> icon;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (icon = TrayIcon()).has_value(); }, 30000))
      << "the icon is not in the notification area" << Said();
  for (const bool byKey : {false, true}) {
    SCOPED_TRACE(byKey ? "F1" : "\"Справка\"");
    person().click(*icon);
    ASSERT_TRUE(QTest::qWaitFor([&] { return MenuShown(); }, 10000)) << "no menu after a click on the icon" << Said();
    // "О программе", "Справка", then "Подписать".
    for (int i = 0; i < 3; ++i) person().key(QStringLiteral("Down"));
    person().key(QStringLiteral("Return"));
    const std::optional<ScreenWindow> open = person().waitWindow(kOpenTitle, 20000);
    ASSERT_TRUE(open) << "no open dialog for the file to sign" << Said();
    ASSERT_TRUE(person().focused(*open, 10000));
    person().key(QStringLiteral("ctrl+a"));
    person().type(path("docs/a.txt"));
    person().key(QStringLiteral("Return"));
    const std::optional<ScreenWindow> sign = person().waitWindow(kSignTitle, 30000);
    ASSERT_TRUE(sign) << "no sign dialog" << Said();
    ASSERT_TRUE(person().focused(*sign, 20000)) << "the sign dialog has not the keyboard";
    SaveDialogAndHelpComeAbove(*sign, byKey, SignBrowse(*sign), SignHelp(*sign), "sign");
    person().click(SignCancel(*sign));
    ASSERT_TRUE(person().waitGone(kSignTitle)) << "\"Отменить\" did not close the sign dialog";
  }
  EXPECT_FALSE(QFile::exists(path("docs/a.txt.sgn"))) << "a cancelled signing wrote its output";
  EXPECT_EQ(dossar->state(), QProcess::Running) << "the tray program ended" << Said();
}

// "Зашифровать" from the real tray menu on a read-only file that the
// sorting asks to erase (Source 0), the tray run as the person the program
// serves (as root the scratch tree is handed to an ordinary user, who may
// not overwrite a file of mode 0400): the file is encrypted for the saved
// recipient and stays whole, and one warning box naming it and why comes
// after "Файл зашифрован!". The test build's script answers the file dialog,
// the key password and each box, and tells each box on standard error.
TEST_F(RealOnTopWindows, AKeptSourceIsToldInAWarningBoxFromTheTray) {
  ASSERT_NO_FATAL_FAILURE(write_encrypting_directory(dir_));
  {
    platform::reg::RegistryKey sort;
    open_key(sort, "\\Sorting\\ENC");
    for (const char* word : {"Result", "ResultExist", "Source", "SourceExist", "Error", "ErrorExist"})
      ASSERT_TRUE(sort.SetDword(word, 0));
  }
  const QString file = path("docs/ro.txt");
  const std::string text = "kept by its owner\n";
  write_file("docs/ro.txt", text);
  ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0400), 0);
  const QString answers = path("answers");
  {
    QFile f(answers);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray script =
        "file " + QFile::encodeName(file) + "\npassword " + kKeyPassword + "\nmessage 1\nmessage 1\n";
    ASSERT_EQ(f.write(script), script.size());
  }
  const test_support::OrdinaryUser user = test_support::ordinary_user();
  std::string why;
  ASSERT_TRUE(hand_scratch_to(dir_, user, &why)) << why;

  QProcess* tray =
      Start(QStandardPaths::findExecutable(QStringLiteral("wmsystemtray")), {QStringLiteral("--non-wmaker")});
  ASSERT_NE(tray, nullptr);
  QProcessEnvironment env = ProgramEnv();
  env.insert(QStringLiteral("DOSSAR_TEST_UI_SCRIPT"), answers);
  // The program and the libraries it loads, from where that user can reach them.
  env.insert(QStringLiteral("DOSSAR_LIB_PATH"),
             QString::fromStdString(test_support::reachable_by_ordinary_user(DOSSAR_LIB_DIR) + ":" +
                                    test_support::reachable_by_ordinary_user(DOSSAR_STANDIN_LIB_DIR)));
  const std::vector<std::string> argv = test_support::as_ordinary_user({DOSSAR_PROGRAM}, user);
  QStringList args;
  for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
  const QString program = argv.size() > 1 ? QStandardPaths::findExecutable(QString::fromStdString(argv[0]))
                                          : QString::fromStdString(argv[0]);
  ASSERT_FALSE(program.isEmpty()) << argv[0] << " not found";
  QProcess* dossar = RealScreenFixture::Start(program, args, env);
  ASSERT_NE(dossar, nullptr);
  std::optional<QPoint> icon;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (icon = TrayIcon()).has_value(); }, 30000))
      << "the icon is not in the notification area" << Said();
  person().click(*icon);
  ASSERT_TRUE(QTest::qWaitFor([&] { return MenuShown(); }, 10000)) << "no menu after a click on the icon" << Said();
  // "О программе", "Справка", "Подписать", then "Зашифровать".
  for (int i = 0; i < 4; ++i) person().key(QStringLiteral("Down"));
  person().key(QStringLiteral("Return"));
  // What the program prints as it comes: the success box once the file is
  // encrypted, then the warning box as the run's last word.
  std::string said;
  const auto printed = [&](const std::string& line, int ms) {
    return QTest::qWaitFor(
        [&] {
          said += dossar->readAll().toStdString();
          const std::size_t at = said.find(line);
          return at != std::string::npos && said.find('\n', at) != std::string::npos;
        },
        ms);
  };
  ASSERT_TRUE(printed("dsutils-service: box 0x40 answered 1: Файл зашифрован!", 180000))
      << "the encryption did not end with its success box\n"
      << said << Said();
  const std::string warning =
      "dsutils-service: box 0x30 answered 1: Исходный файл не удален: " + file.toStdString() + ": ";
  // The same run's next box: a minute is plenty on a busy machine.
  ASSERT_TRUE(printed(warning, 60000)) << "no warning box for the kept source\n" << said << Said();
  const KeptSourceTold boxes = kept_source_told(said, file);
  EXPECT_FALSE(boxes.reason.empty()) << "the engine's line gives no reason\n" << said;
  ASSERT_EQ(boxes.boxes.size(), 2u) << said;
  EXPECT_EQ(boxes.boxes[0].rfind("dsutils-service: box 0x40 answered 1: Файл зашифрован!", 0), 0u)
      << "not the success box first\n"
      << said;
  EXPECT_EQ(boxes.boxes[1], warning + boxes.reason) << said;
  EXPECT_EQ(boxes.naming(), 1) << said;
  EXPECT_EQ(said.find("unscripted"), std::string::npos) << said;
  EXPECT_EQ(read_file(file), text) << "the source stays whole";
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_TRUE(QFile::exists(file + QStringLiteral(".enc"))) << said;
  EXPECT_GT(QFileInfo(file + QStringLiteral(".enc")).size(), 0) << said;
  EXPECT_EQ(dossar->state(), QProcess::Running) << "the tray program ended" << Said();
}

}  // namespace
}  // namespace dsutils
