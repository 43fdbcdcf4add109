// The real program over a signed file, as a person uses it: `dossar
// <file>.sgn` on an X screen of its own (Xvfb) managed by a real window
// manager (openbox), with a settings tree of the test PKI; clicks and typing
// by xdotool on "Печать", "Да", the preview's "Печать...", "Просмотр",
// "Подробно" and "Закрыть". The stamp goes to the printing library's PDF
// target (DOSSAR_PRINT_PDF, or the file typed into its save dialog), the
// document opens with the desktop's default program (a recording program of
// the scratch data folder), and the program ends with the signed file back
// in its place and no copy of the document left. The protocol window stays
// on top of all others: every window opened from it must come above it, the
// help program's too ("Справка", F1). The stamp's preview is used by
// keyboard as well (Escape, Tab, Return), and a program chooser over it
// keeps the keyboard when the preview is clicked.
// One screen and window manager serve the whole suite; every process is
// started here and stopped by its own handle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QStandardPaths>
#include <QTest>
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry_key.h"
#include "platform/temp_lock.h"
#include "quillon2/ql_codes.h"
#include "tests/dossar/real_screen_fixture.h"
#include "tests/support/gui_test.h"
#include "tests/support/screen_user.h"
#include "tests/support/x_screen.h"

namespace dsutils {
namespace {

using dsutils::testing::RealScreenFixture;

const std::string kDocument = "printed and opened from the real program\n";
const QString kProtocolTitle = QStringLiteral("Протокол проверки ЭЦП");
const QString kPreviewTitle = QStringLiteral("Штамп заключения о проверке ЭЦП");
const QString kChooserTitle = QStringLiteral("Открыть с помощью");
const char kDocumentPrefix[] = "dossar-document-";

// A shown window of the program: its X id and where it is.
using Win = test_support::ScreenWindow;

class RealDossarProtocolPrint : public RealScreenFixture {
 protected:
  void SetUp() override {
    RealScreenFixture::SetUp();
    RequireScreen({QStringLiteral("pdfinfo"), QStringLiteral("pdftotext"), QStringLiteral("update-desktop-database")});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(ScratchWithPartyA());
    // The signer is Party A; no extraction after the window. No template is
    // set, as after an installation: "Печать" fills the stamp template
    // shipped with the programs (the build tree keeps it where an
    // installation puts it).
    platform::reg::RegistryKey log;
    open_key(log, "\\Property\\Log");
    ASSERT_TRUE(log.SetDword("UnPackDoc", 0));
    // The desktop's default program for text: the recording program.
    ASSERT_NO_FATAL_FAILURE(
        DefaultProgram("text/plain", "dossar-recorder.desktop",
                       "Name=Dossar recorder\nExec=" + std::string(FAKE_OPENER) + " %f\nMimeType=text/plain;\n"));
    write_file("docs/doc.txt", kDocument);
    ASSERT_EQ(sign(path("docs/doc.txt"), path("docs/doc.txt.sgn"), {&partyA()}, true), quillon2::QL_OK);
    ASSERT_TRUE(QFile::remove(path("docs/doc.txt")));
    signed_ = read_file(path("docs/doc.txt.sgn"));
  }

  // The program's environment. No print spooler is reached from here
  // (CUPS_SERVER names no server): lp fails and the printing library finds
  // no printer. `pdf` empty: the PDF target asks for its file.
  QProcessEnvironment Env(const QString& pdf) const {
    QProcessEnvironment env = ProgramEnv();
    env.insert(QStringLiteral("CUPS_SERVER"), path("run/no-cups.sock"));
    if (pdf.isEmpty()) {
      env.remove(QStringLiteral("DOSSAR_PRINT_PDF"));
    } else {
      env.insert(QStringLiteral("DOSSAR_PRINT_PDF"), pdf);
    }
    env.insert(QStringLiteral("FAKE_OPENER_OUT"), path("opened.txt"));
    env.insert(QStringLiteral("FAKE_OPENER_CONTENT"), path("content.txt"));
    return env;
  }

  QProcess* StartDossar(const QProcessEnvironment& env) {
    QProcess* p = Start(QStringLiteral(DOSSAR_PROGRAM), {path("docs/doc.txt.sgn")}, env);
    if (p != nullptr) started_[p].pid = p->processId();
    return p;
  }

  // For a failure's message: what each started program printed so far and
  // whether it still runs.
  std::string Said() {
    std::string out;
    for (const auto& p : programs_.all()) {
      Started& started = started_[p.get()];
      started.output += p->readAll().toStdString();
      out += "\n" + QFileInfo(p->program()).fileName().toStdString() + " (pid " + std::to_string(started.pid) + ") " +
             (p->state() == QProcess::NotRunning ? "has ended, status " + std::to_string(p->exitCode())
                                                 : std::string("still runs")) +
             "; it printed:\n" + started.output;
    }
    return out;
  }

  int Run(const char* tool, const QStringList& args, QString* out) {
    return screen_->run(QString::fromLatin1(tool), args, out);
  }

  // The person at the screen (tests/support/screen_user.h).
  std::optional<Win> Window(const QString& title) { return person_.window(title); }
  std::optional<Win> WaitWindow(const QString& title, int ms = 60000) { return person_.waitWindow(title, ms); }
  bool WaitGone(const QString& title, int ms = 30000) { return person_.waitGone(title, ms); }
  void Click(QPoint at) { person_.click(at); }
  void Key(const QString& key) { person_.key(key); }
  ::testing::AssertionResult ComesAbove(const Win& upper, const Win& lower) { return person_.comesAbove(upper, lower); }
  bool Killed(const Win& w, const QString& title) { return person_.killed(w, title); }
  ::testing::AssertionResult StackedAbove(const Win& upper, const Win& lower) {
    return person_.stackedAbove(upper, lower);
  }
  // The window lies inside the screen (its title bar above it, too).
  static ::testing::AssertionResult Fits(const Win& w, const char* what) {
    if (QRect(QPoint(0, 0), kScreen).contains(w.rect) && w.rect.top() >= 10) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << " at " << w.rect.x() << "," << w.rect.y() << " " << w.rect.width()
                                         << "x" << w.rect.height() << " leaves the " << kScreen.width() << "x"
                                         << kScreen.height() << " screen";
  }
  // A desktop entry of the scratch data folder for text, indexed anew.
  void TextEntry(const std::string& id, const std::string& body) { DesktopEntry(id, "MimeType=text/plain;\n" + body); }

  // The window has the focus, as a window the person is to use next.
  bool Focused(const Win& w, int ms = 5000) { return person_.focused(w, ms); }
  // The window has the focus and keeps it for `steady` ms.
  bool KeepsFocus(const Win& w, int steady, int ms = 20000) {
    QDeadlineTimer deadline(ms);
    QElapsedTimer held;
    while (!deadline.hasExpired()) {
      if (screen().focused() != w.id) {
        held.invalidate();
      } else if (!held.isValid()) {
        held.start();
      } else if (held.elapsed() >= steady) {
        return true;
      }
      QTest::qWait(30);
    }
    return false;
  }
  // The window manager has handled what came before (a click): it answers
  // a request sent after it, the number of desktops set one up and back.
  bool WindowManagerCaughtUp() {
    const auto desktops = [this] {
      QString out;
      return Run("xdotool", {QStringLiteral("get_num_desktops")}, &out) == 0 ? out.trimmed().toInt() : -1;
    };
    const int n = desktops();
    if (n < 1) return false;
    QString ignored;
    for (int want : {n + 1, n}) {
      if (Run("xdotool", {QStringLiteral("set_num_desktops"), QString::number(want)}, &ignored) != 0) return false;
      if (!QTest::qWaitFor([&] { return desktops() == want; }, 10000)) return false;
    }
    return true;
  }
  // A print spooler that takes every document: no chooser follows a print.
  QProcessEnvironment WithSpooler(QProcessEnvironment env) {
    const QString lp = path("spooler/lp");
    EXPECT_TRUE(QDir().mkpath(path("spooler")));
    std::ofstream(lp.toStdString()) << "#!/bin/sh\nexit 0\n";
    EXPECT_TRUE(QFile::setPermissions(lp, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    env.insert(QStringLiteral("PATH"), path("spooler") + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    return env;
  }

  // The document folders of the scratch $TMPDIR.
  QStringList DocumentFolders() const {
    return QDir(path("tmp"))
        .entryList({QString::fromLatin1(kDocumentPrefix) + QLatin1Char('*')},
                   QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
  }

  void ExpectPdf(const QString& pdf) {
    QString info, text;
    ASSERT_EQ(Run("pdfinfo", {pdf}, &info), 0);
    EXPECT_TRUE(info.contains(QStringLiteral("Pages:"))) << info.toStdString();
    ASSERT_EQ(Run("pdftotext", {QStringLiteral("-layout"), pdf, QStringLiteral("-")}, &text), 0);
    EXPECT_TRUE(text.contains(QStringLiteral("doc.txt.sgn"))) << text.toStdString();
    EXPECT_TRUE(text.simplified().contains(QStringLiteral("1. Party A"))) << text.toStdString();
  }

  // The button row of the protocol window (880 x 560): "Подробно",
  // "Просмотр" and "Печать" at its left, "Закрыть" at its right.
  static QPoint Button(const Win& protocol, int x) {
    return QPoint(protocol.rect.left() + x, protocol.rect.bottom() - 22);
  }
  static constexpr int kDetails = 50, kOpen = 136, kPrint = 222, kClose = 742, kHelp = 828;

  // "Печать", then "Да" in the question box, which comes above the window.
  void PrintYes(const Win& protocol) {
    Click(Button(protocol, kPrint));
    const std::optional<Win> box = WaitWindow(QStringLiteral("Dossar"), 20000);
    ASSERT_TRUE(box);
    EXPECT_TRUE(StackedAbove(*box, protocol));
    Click(QPoint(box->rect.right() - 137, box->rect.bottom() - 23));  // "Да"
  }
  // lp reaches no spooler here: the program chooser opens for the document
  // after the stamp's preview, above it and above the protocol window, and
  // is cancelled ("Отменить" at its bottom right); the keyboard goes back to
  // the preview, not to the protocol window it covers.
  void CancelChooser(const Win& protocol, const Win& preview) {
    const std::optional<Win> chooser = WaitWindow(kChooserTitle, 20000);
    ASSERT_TRUE(chooser) << "the failed print opens no chooser" << Said();
    EXPECT_TRUE(StackedAbove(*chooser, protocol));
    EXPECT_TRUE(StackedAbove(*chooser, preview));
    Click(QPoint(chooser->rect.right() - 59, chooser->rect.bottom() - 22));
    ASSERT_TRUE(WaitGone(kChooserTitle));
    EXPECT_TRUE(Focused(preview, 20000)) << "the focus went to " << screen().focused() << ", not to the preview "
                                         << preview.id << " (the protocol window is " << protocol.id << ")";
  }

  struct Started {
    qint64 pid = 0;
    std::string output;
  };
  std::map<const QProcess*, Started> started_;
  std::string signed_;
};

// Print with the PDF target set, open, close: the PDF is written, the
// document opened, the signed file back, and no copy of the document left.
// The start removes the document copies killed programs left and keeps the
// ones a running process holds.
TEST_F(RealDossarProtocolPrint, PrintYesAndOpenEndWithAPdfAnOpenedDocumentAndTheFileBack) {
  // Left by a killed program: its lock held by nobody; and of an older
  // version, without a lock.
  for (const char* left : {"dossar-document-killed", "dossar-document-older"}) {
    ASSERT_TRUE(QDir().mkpath(path("tmp/") + left));
    write_file(QStringLiteral("tmp/%1/doc.txt").arg(QLatin1String(left)), kDocument);
  }
  write_file("tmp/dossar-document-killed.lock", "");
  // Held by a process that runs: this one.
  platform::TempLock live;
  const std::string held = platform::MakeLockedTempFolder(path("tmp").toStdString(), kDocumentPrefix, live);
  ASSERT_FALSE(held.empty());

  QProcess* dossar = StartDossar(Env(path("stamp.pdf")));
  ASSERT_NE(dossar, nullptr);
  const std::optional<Win> protocol = WaitWindow(kProtocolTitle);
  ASSERT_TRUE(protocol) << Said();
  QTest::qWait(500);  // painted
  Picture("real_dossar_protocol_window");
  // The file is checked in the working folder; it stays at its path meanwhile.
  EXPECT_TRUE(QFile::exists(path("docs/doc.txt.sgn")));
  EXPECT_EQ(DocumentFolders(), QStringList{QFileInfo(QString::fromStdString(held)).fileName()})
      << "the start removed what killed programs left, and only that";

  PrintYes(*protocol);
  const std::optional<Win> preview = WaitWindow(kPreviewTitle, 30000);
  ASSERT_TRUE(preview) << "the extraction did not end: no stamp preview" << Said();
  EXPECT_TRUE(StackedAbove(*preview, *protocol));
  ASSERT_TRUE(WaitWindow(kChooserTitle, 20000));
  QTest::qWait(300);
  Picture("real_dossar_preview_and_chooser_over_protocol");
  CancelChooser(*protocol, *preview);
  Click(preview->rect.topLeft() + QPoint(40, 14));  // "Печать..."
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(path("stamp.pdf")); }, 30000));
  ASSERT_TRUE(WaitGone(kPreviewTitle)) << "printing closes the preview";

  Click(Button(*protocol, kOpen));  // "Просмотр"
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile(path("opened.txt")).size() > 0; }, 30000)) << "nothing was opened";
  Picture("real_dossar_after_print_and_open");

  Click(Button(*protocol, kClose));
  ASSERT_TRUE(dossar->waitForFinished(60000)) << "the program did not end";
  EXPECT_EQ(dossar->exitCode(), 0) << Said();

  ExpectPdf(path("stamp.pdf"));
  EXPECT_EQ(read_file(path("content.txt")), kDocument);
  EXPECT_EQ(read_file(path("docs/doc.txt.sgn")), signed_) << "the checked file is back in its place";
  const QStringList left =
      QDir(path("tmp/DOSSAR-%1").arg(::getuid())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
  EXPECT_EQ(DocumentFolders(), QStringList{QFileInfo(QString::fromStdString(held)).fileName()})
      << "no copy of the document is left";
  live.release();
  EXPECT_TRUE(platform::RemoveTempEntryIfFree(held));
}

// Without a printer the stamp goes to a PDF file the person names in the
// save dialog ("Сохранить как"), which comes above the protocol window and
// takes the typing; "Подробно" shows the signer's certificate above it too.
TEST_F(RealDossarProtocolPrint, WithoutAPrinterTheSaveDialogComesAboveAndTakesTheTypedName) {
  QProcess* dossar = StartDossar(Env(QString()));
  ASSERT_NE(dossar, nullptr);
  const std::optional<Win> protocol = WaitWindow(kProtocolTitle);
  ASSERT_TRUE(protocol) << Said();
  QTest::qWait(300);

  PrintYes(*protocol);
  const std::optional<Win> preview = WaitWindow(kPreviewTitle, 30000);
  ASSERT_TRUE(preview) << "no stamp preview" << Said();
  EXPECT_TRUE(StackedAbove(*preview, *protocol));
  CancelChooser(*protocol, *preview);
  Click(preview->rect.topLeft() + QPoint(40, 14));  // "Печать..."
  const std::optional<Win> save = WaitWindow(QStringLiteral("Сохранить как"), 30000);
  ASSERT_TRUE(save) << "no save dialog";
  EXPECT_TRUE(StackedAbove(*save, *protocol));
  EXPECT_TRUE(Focused(*save)) << "the save dialog has not the focus";
  QTest::qWait(300);
  Picture("real_dossar_save_dialog_over_protocol");
  const QString pdf = path("docs/stamp-typed.pdf");
  Key(QStringLiteral("ctrl+a"));
  QString ignored;
  Run("xdotool", {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), pdf}, &ignored);
  Key(QStringLiteral("Return"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(pdf); }, 30000)) << "no PDF under the typed name";
  ASSERT_TRUE(WaitGone(kPreviewTitle)) << "printing closes the preview";
  ExpectPdf(pdf);
  EXPECT_TRUE(DocumentFolders().isEmpty()) << "the unprinted document is gone with the chooser";

  Click(Button(*protocol, kDetails));  // "Подробно"
  const std::optional<Win> viewer = WaitWindow(QStringLiteral("Сертификат"), 20000);
  ASSERT_TRUE(viewer) << "the signer's certificate did not open\n" << Said();
  EXPECT_TRUE(StackedAbove(*viewer, *protocol));
  EXPECT_TRUE(Focused(*viewer)) << "the viewer has not the focus";
  QTest::qWait(300);
  Picture("real_dossar_certificate_over_protocol");
  Key(QStringLiteral("Escape"));
  ASSERT_TRUE(WaitGone(QStringLiteral("Сертификат")));

  Click(Button(*protocol, kClose));
  ASSERT_TRUE(dossar->waitForFinished(60000)) << "the program did not end";
  EXPECT_EQ(dossar->exitCode(), 0) << Said();
  EXPECT_EQ(read_file(path("docs/doc.txt.sgn")), signed_);
  EXPECT_TRUE(DocumentFolders().isEmpty()) << DocumentFolders().join(QLatin1Char(' ')).toStdString();
}

// A program killed while its documents are out: the next start removes the
// copy nobody holds (the document of a print whose chooser was up) and
// keeps the one a program it started still shows; that one goes once the
// program has ended.
TEST_F(RealDossarProtocolPrint, TheNextStartRemovesWhatAKilledProgramLeftButNotWhatAViewerShows) {
  QProcessEnvironment env = Env(path("stamp.pdf"));
  env.insert(QStringLiteral("FAKE_OPENER_WAIT"), path("viewer-closed"));
  QProcess* first = StartDossar(env);
  ASSERT_NE(first, nullptr);
  std::optional<Win> protocol = WaitWindow(kProtocolTitle);
  ASSERT_TRUE(protocol) << Said();
  QTest::qWait(300);
  Click(Button(*protocol, kOpen));  // "Просмотр": the viewer stays open
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile(path("opened.txt")).size() > 0; }, 30000)) << "nothing was opened";
  const QString viewed = QFileInfo(QString::fromStdString(read_file(path("opened.txt"))).trimmed()).absolutePath();
  PrintYes(*protocol);
  ASSERT_TRUE(WaitWindow(kChooserTitle, 30000)) << "no chooser for the unprinted document" << Said();
  EXPECT_EQ(DocumentFolders().size(), 2) << DocumentFolders().join(QLatin1Char(' ')).toStdString();
  first->kill();
  ASSERT_TRUE(first->waitForFinished(10000));
  ASSERT_TRUE(WaitGone(kProtocolTitle));
  EXPECT_EQ(DocumentFolders().size(), 2) << "a killed program removes nothing";

  QProcess* second = StartDossar(Env(path("stamp.pdf")));
  ASSERT_NE(second, nullptr);
  protocol = WaitWindow(kProtocolTitle);
  ASSERT_TRUE(protocol) << Said();
  EXPECT_EQ(DocumentFolders(), QStringList{QFileInfo(viewed).fileName()})
      << "the start removed the unheld copy, and kept the viewer's";
  QTest::qWait(300);
  Picture("real_dossar_after_a_killed_run");
  Click(Button(*protocol, kClose));
  ASSERT_TRUE(second->waitForFinished(60000)) << "the program did not end";
  EXPECT_EQ(second->exitCode(), 0) << Said();
  EXPECT_EQ(read_file(path("docs/doc.txt.sgn")), signed_) << "the checked file is back in its place";

  // The viewer is closed; what the next start does then removes its copy.
  write_file("viewer-closed", "");
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return platform::RemoveUnheldTempEntries(path("tmp").toStdString(), kDocumentPrefix) == 1; }, 10000));
  EXPECT_TRUE(DocumentFolders().isEmpty()) << DocumentFolders().join(QLatin1Char(' ')).toStdString();
}

// The program chooser after a failed print takes the keys at once: End
// picks the program that needs a terminal (none is set up here) and Return
// starts it; that it cannot start is told in a box above the chooser, which
// stays for another choice; Escape closes it and the keyboard goes back to
// the stamp's preview, the window the person sees. Every window fits the
// small screen.
TEST_F(RealDossarProtocolPrint, TheChooserTakesTheKeysAtOnceTellsAProgramThatCannotStartAndGivesTheFocusBack) {
  TextEntry("dossar-terminal.desktop",
            "Name=Terminal viewer\nTerminal=true\nExec=" + std::string(FAKE_OPENER) + " %f\n");
  // No print spooler and no terminal program on the program's PATH.
  ASSERT_TRUE(QDir().mkpath(path("no-programs")));
  QProcessEnvironment env = Env(path("stamp.pdf"));
  env.insert(QStringLiteral("PATH"), path("no-programs"));
  QProcess* dossar = StartDossar(env);
  ASSERT_NE(dossar, nullptr);
  const std::optional<Win> protocol = WaitWindow(kProtocolTitle);
  ASSERT_TRUE(protocol) << Said();
  EXPECT_TRUE(Fits(*protocol, "the protocol window"));
  QTest::qWait(300);

  PrintYes(*protocol);
  const std::optional<Win> preview = WaitWindow(kPreviewTitle, 30000);
  ASSERT_TRUE(preview) << "no stamp preview" << Said();
  EXPECT_TRUE(Fits(*preview, "the stamp's preview"));
  const std::optional<Win> chooser = WaitWindow(kChooserTitle, 20000);
  ASSERT_TRUE(chooser) << "the failed print opens no chooser" << Said();
  EXPECT_TRUE(Fits(*chooser, "the chooser"));
  EXPECT_TRUE(StackedAbove(*chooser, *preview));
  ASSERT_TRUE(Focused(*chooser, 20000)) << "the chooser has not the focus" << Said();
  Key(QStringLiteral("End"));
  Key(QStringLiteral("Return"));
  const std::optional<Win> box = WaitWindow(QStringLiteral("Dossar"), 20000);
  ASSERT_TRUE(box) << "no box: the chooser took no keys, or the program's failure is not told" << Said();
  EXPECT_TRUE(StackedAbove(*box, *chooser));
  EXPECT_TRUE(Fits(*box, "the box"));
  QTest::qWait(300);
  Picture("real_dossar_chosen_program_cannot_start");
  ASSERT_TRUE(Focused(*box, 20000)) << "the box has not the focus";
  Key(QStringLiteral("Return"));
  ASSERT_TRUE(WaitGone(QStringLiteral("Dossar")));
  EXPECT_TRUE(Window(kChooserTitle).has_value()) << "the chooser stays for another choice";
  EXPECT_TRUE(QFile(path("opened.txt")).size() == 0) << "nothing was started";
  ASSERT_TRUE(Focused(*chooser, 20000)) << "the chooser has not the focus back";
  Key(QStringLiteral("Escape"));
  ASSERT_TRUE(WaitGone(kChooserTitle)) << "Escape did not close the chooser";
  EXPECT_TRUE(Focused(*preview, 20000)) << "the focus went to " << screen().focused() << ", not to the preview "
                                        << preview->id << " (the protocol window is " << protocol->id << ")";
  QTest::qWait(300);
  Picture("real_dossar_preview_after_the_chooser");

  Click(preview->rect.topLeft() + QPoint(40, 14));  // "Печать..."
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(path("stamp.pdf")); }, 30000)) << Said();
  ASSERT_TRUE(WaitGone(kPreviewTitle)) << "printing closes the preview";
  Click(Button(*protocol, kClose));
  ASSERT_TRUE(dossar->waitForFinished(60000)) << "the program did not end" << Said();
  EXPECT_EQ(dossar->exitCode(), 0) << Said();
  EXPECT_TRUE(DocumentFolders().isEmpty()) << DocumentFolders().join(QLatin1Char(' ')).toStdString();
}

// "Просмотр" with a program that shows the document in a window of its own
// (xmessage): the protocol window hands the document out and stays on top
// no longer, so the program's window comes above it.
TEST_F(RealDossarProtocolPrint, TheWindowOfTheProgramGivenTheDocumentComesAboveTheProtocolWindow) {
  RequireScreen({QStringLiteral("xmessage"), QStringLiteral("xkill")});
  if (IsSkipped() || HasFatalFailure()) return;
  const QString title = QStringLiteral("dossar-test-document-viewer");
  TextEntry("dossar-window.desktop", "Name=Window viewer\nExec=xmessage -title " + title.toStdString() +
                                         " -geometry +420+300 -timeout 300 -file %f\n");
  std::ofstream(path("config/mimeapps.list").toStdString())
      << "[Default Applications]\ntext/plain=dossar-window.desktop\n";
  QProcess* dossar = StartDossar(Env(path("stamp.pdf")));
  ASSERT_NE(dossar, nullptr);
  const std::optional<Win> protocol = WaitWindow(kProtocolTitle);
  ASSERT_TRUE(protocol) << Said();
  QTest::qWait(300);

  Click(Button(*protocol, kOpen));  // "Просмотр"
  const std::optional<Win> document = WaitWindow(title, 30000);
  ASSERT_TRUE(document) << "the program of the type shows no window" << Said();
  EXPECT_TRUE(ComesAbove(*document, *protocol));
  QTest::qWait(300);
  Picture("real_dossar_document_window_over_protocol");
  ASSERT_TRUE(Killed(*document, title)) << "the program's window stays";

  Click(Button(*protocol, kClose));
  ASSERT_TRUE(dossar->waitForFinished(60000)) << "the program did not end" << Said();
  EXPECT_EQ(dossar->exitCode(), 0) << Said();
  EXPECT_EQ(read_file(path("docs/doc.txt.sgn")), signed_);
}

// "Справка" and F1 in the protocol window, which stays on top of all others:
// the help program's window comes above it and has the keyboard (beneath
// it, it took the keys unseen).
TEST_F(RealDossarProtocolPrint, TheHelpComesAboveTheProtocolWindowAndHasTheKeyboard) {
  RequireScreen({QStringLiteral("xmessage"), QStringLiteral("xkill")});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(HelpProgram());
  for (bool byKey : {false, true}) {
    SCOPED_TRACE(byKey ? "F1" : "\"Справка\"");
    QProcess* dossar = StartDossar(Env(path("stamp.pdf")));
    ASSERT_NE(dossar, nullptr);
    const std::optional<Win> protocol = WaitWindow(kProtocolTitle);
    ASSERT_TRUE(protocol) << Said();
    ASSERT_TRUE(Focused(*protocol, 20000)) << "the protocol window has not the keyboard";
    if (byKey) {
      Key(QStringLiteral("F1"));
    } else {
      Click(Button(*protocol, kHelp));
    }
    const std::optional<Win> help = WaitWindow(kHelpTitle, 30000);
    ASSERT_TRUE(help) << "the help program shows no window" << Said();
    EXPECT_TRUE(ComesAbove(*help, *protocol));
    EXPECT_TRUE(Focused(*help, 10000)) << "the focus is on " << screen().focused() << ", not on the help " << help->id
                                       << " (the protocol window is " << protocol->id << ")";
    if (!byKey) {
      QTest::qWait(300);
      Picture("real_dossar_help_over_protocol");
    }
    ASSERT_TRUE(Killed(*help, kHelpTitle)) << "the help's window stays";
    Click(Button(*protocol, kClose));
    ASSERT_TRUE(dossar->waitForFinished(60000)) << "the program did not end" << Said();
    EXPECT_EQ(dossar->exitCode(), 0) << Said();
  }
}

// The stamp's preview without a mouse: Escape closes it and prints nothing;
// Tab reaches its toolbar buttons and Return presses the focused one
// ("Закрыть" third, after "Печать..." and "Увеличить", the buttons a one-page
// stamp has enabled; "Печать..." first). lp takes every document here, so no
// chooser follows the preview.
TEST_F(RealDossarProtocolPrint, TheStampPreviewIsClosedAndUsedByKeyboard) {
  const QString pdf = path("stamp.pdf");
  QProcess* dossar = StartDossar(WithSpooler(Env(pdf)));
  ASSERT_NE(dossar, nullptr);
  const std::optional<Win> protocol = WaitWindow(kProtocolTitle);
  ASSERT_TRUE(protocol) << Said();
  QTest::qWait(300);
  const auto preview = [&]() -> std::optional<Win> {
    PrintYes(*protocol);
    std::optional<Win> shown = WaitWindow(kPreviewTitle, 30000);
    if (!shown) return std::nullopt;
    EXPECT_TRUE(Focused(*shown, 20000)) << "the preview has not the keyboard";
    EXPECT_FALSE(Window(kChooserTitle).has_value()) << "the print was taken: no chooser";
    return shown;
  };

  ASSERT_TRUE(preview()) << "no stamp preview" << Said();
  Key(QStringLiteral("Escape"));
  ASSERT_TRUE(WaitGone(kPreviewTitle, 10000)) << "Escape did not close the preview";
  EXPECT_FALSE(QFile::exists(pdf)) << "Escape printed the stamp";
  EXPECT_TRUE(Focused(*protocol, 20000)) << "the keyboard is not back with the protocol window";

  ASSERT_TRUE(preview()) << "no second stamp preview" << Said();
  for (int i = 0; i < 3; ++i) Key(QStringLiteral("Tab"));
  QTest::qWait(300);
  Picture("real_dossar_preview_close_focused");
  Key(QStringLiteral("Return"));
  ASSERT_TRUE(WaitGone(kPreviewTitle, 10000)) << "Return on the third button (\"Закрыть\") did not close the preview";
  EXPECT_FALSE(QFile::exists(pdf)) << "the third button printed the stamp";

  ASSERT_TRUE(preview()) << "no third stamp preview" << Said();
  Key(QStringLiteral("Tab"));
  QTest::qWait(300);
  Picture("real_dossar_preview_print_focused");
  Key(QStringLiteral("Return"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(pdf); }, 30000)) << "Return on \"Печать...\" printed nothing";
  ASSERT_TRUE(WaitGone(kPreviewTitle)) << "printing closes the preview";
  ExpectPdf(pdf);

  Click(Button(*protocol, kClose));
  ASSERT_TRUE(dossar->waitForFinished(60000)) << "the program did not end" << Said();
  EXPECT_EQ(dossar->exitCode(), 0) << Said();
  EXPECT_EQ(read_file(path("docs/doc.txt.sgn")), signed_);
}

// While the program chooser is up over the stamp's preview (a print lp did
// not take), a click on the preview leaves the keyboard with the chooser:
// Escape closes the chooser, not the preview, and the keyboard then goes to
// the preview.
TEST_F(RealDossarProtocolPrint, AClickOnThePreviewLeavesTheKeyboardWithTheChooser) {
  QProcess* dossar = StartDossar(Env(path("stamp.pdf")));
  ASSERT_NE(dossar, nullptr);
  const std::optional<Win> protocol = WaitWindow(kProtocolTitle);
  ASSERT_TRUE(protocol) << Said();
  QTest::qWait(300);
  PrintYes(*protocol);
  const std::optional<Win> preview = WaitWindow(kPreviewTitle, 30000);
  ASSERT_TRUE(preview) << "no stamp preview" << Said();
  const std::optional<Win> chooser = WaitWindow(kChooserTitle, 20000);
  ASSERT_TRUE(chooser) << "the failed print opens no chooser" << Said();
  ASSERT_TRUE(Focused(*chooser, 20000)) << "the chooser has not the focus";

  // A point of the preview the chooser does not cover.
  std::optional<QPoint> at;
  for (const QPoint p : {preview->rect.topLeft() + QPoint(40, 200), preview->rect.bottomLeft() + QPoint(40, -60),
                         preview->rect.bottomRight() + QPoint(-40, -60)})
    if (!at && !chooser->rect.adjusted(-10, -40, 10, 10).contains(p)) at = p;
  ASSERT_TRUE(at) << "the chooser covers the preview";
  Click(*at);
  ASSERT_TRUE(WindowManagerCaughtUp()) << "the window manager does not answer";
  EXPECT_TRUE(KeepsFocus(*chooser, 1000)) << "the click took the keyboard from the chooser " << chooser->id << " to "
                                          << screen().focused() << " (the preview is " << preview->id << ")";
  QTest::qWait(200);
  Picture("real_dossar_chooser_keeps_the_keyboard");
  Key(QStringLiteral("Escape"));
  ASSERT_TRUE(WaitGone(kChooserTitle, 10000)) << "Escape did not reach the chooser" << Said();
  EXPECT_TRUE(Window(kPreviewTitle).has_value()) << "the preview went instead of the chooser";
  EXPECT_TRUE(Focused(*preview, 20000)) << "the focus went to " << screen().focused() << ", not to the preview";
  Key(QStringLiteral("Escape"));
  ASSERT_TRUE(WaitGone(kPreviewTitle, 10000)) << "Escape did not close the preview";
  Click(Button(*protocol, kClose));
  ASSERT_TRUE(dossar->waitForFinished(60000)) << "the program did not end" << Said();
  EXPECT_EQ(dossar->exitCode(), 0) << Said();
  EXPECT_TRUE(DocumentFolders().isEmpty()) << DocumentFolders().join(QLatin1Char(' ')).toStdString();
}

}  // namespace
}  // namespace dsutils
