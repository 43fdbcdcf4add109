// The event-log viewer over a scratch log folder: the file the engine's own
// writer made, a missing file created, the cut after the last line feed,
// the code-page fallback, the clearing of another day's file, and paths that
// are no regular file (FIFO, folder, dangling link) shown empty at once.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "dossar/settings/pages/event_log_dlg.h"
#include "dsutils/engine/ui/error_text.h"
#include "dsutils/engine/ui/ui.h"
#include "tests/dossar/settings_pages/pages_fixture.h"
#include "tests/support/gui_test.h"

namespace dossar::settings::testing {
namespace {

// Before each test the event-log settings are pointed at a scratch "log" folder under the test's
// temporary directory, so every dialog built below reads, creates and clears files only there.
class EventLogDlg : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The folder exists from the start but holds no log file, which is the state
    // MissingFileIsCreatedEmpty depends on.
    QDir().mkpath(path("log"));
    EventLogValues v;
    v.Path = path("log");
    // The name carries the fixture's fixed day (deps_.today gives 12 December 2026), and it is the
    // same file the engine's writer fills when its clock is set to that day in the first test.
    v.FileName = QStringLiteral("ds12122026.log");
    v.AutoOpen = 0;
    ASSERT_TRUE(store_.SetEventLogSettings(v));
  }
  // This is the full path the dialog is expected to open and show in its path field.
  QString today() const { return path("log/ds12122026.log"); }
  // Truncate makes each table case start from its own bytes only. An ASSERT here returns from this
  // helper alone, not from the calling test.
  void write(const QString& file, const QByteArray& bytes) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
};

// With the writer's clock on the fixture's day, both lines land in today's file. The expected text
// shows each written line ending in a space before its line feed.
TEST_F(EventLogDlg, ShowsWhatTheEnginesWriterWrote) {
  dsutils::ErrorTextLoader loader;
  loader.setClock([] { return QDateTime(QDate(2026, 12, 12), QTime(10, 0)); });
  loader.LogLine(QStringLiteral("Файл подписан: договор.doc"));
  loader.LogLine(QStringLiteral("Проверка подписи выполнена"));
  CEventLogDlg dlg(deps_);
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Журнал событий "));
  EXPECT_EQ(dlg.pathEdit()->text(), today());
  EXPECT_EQ(dlg.view()->toPlainText(), QStringLiteral("Файл подписан: договор.doc \nПроверка подписи выполнена \n"));
  EXPECT_TRUE(dlg.view()->isReadOnly());
  // Cursor position 0 means the view opens scrolled to the top of the text, not to its end.
  EXPECT_EQ(dlg.view()->textCursor().position(), 0);
  dlg.show();
  gui_test::screenshot(&dlg, "settings_event_log");
  gui_test::expect_no_english(&dlg);
  gui_test::expect_no_clipped_text(&dlg);
  QTest::mouseClick(dlg.exitButton(), Qt::LeftButton);
  EXPECT_FALSE(dlg.isVisible());
}

// Only constructing the dialog is needed for a missing file to appear as a zero-length regular
// file.
TEST_F(EventLogDlg, MissingFileIsCreatedEmpty) {
  ASSERT_FALSE(QFile::exists(today()));
  CEventLogDlg dlg(deps_);
  EXPECT_TRUE(QFileInfo(today()).isFile());
  EXPECT_EQ(QFileInfo(today()).size(), 0);
  EXPECT_TRUE(dlg.view()->toPlainText().isEmpty());
}

// The file is read when the dialog is built, so each case writes first and then builds a fresh
// dialog. Together the cases show CR LF turned into a line feed, a trailing unterminated line
// dropped only when a line feed exists, and a NUL becoming U+FFFD with the text going on after it.
TEST_F(EventLogDlg, TextTable) {
  struct Case {
    const char* name;
    QByteArray bytes;
    QString shown;
  };
  const std::vector<Case> cases = {
      {"last line without a line feed is hidden", "один\r\nдва\r\nнеполная", QStringLiteral("один\nдва\n")},
      {"no line feed at all: shown whole", "одна строка", QStringLiteral("одна строка")},
      {"invalid UTF-8 read through the code page", QByteArray("\xcf\xf0\xee\xe2\xe5\xf0\xea\xe0\r\n"),
       QStringLiteral("Проверка\n")},
      {"NUL bytes do not cut the text", QByteArray("a\0b\r\n", 5), QStringLiteral("a\uFFFDb\n")},
  };
  for (const Case& c : cases) {
    write(today(), c.bytes);
    CEventLogDlg dlg(deps_);
    EXPECT_EQ(dlg.view()->toPlainText(), c.shown) << c.name;
  }
}

// A FIFO opened for reading would wait for a writer, so an empty view that arrives without hanging
// shows the dialog did not wait on it.
TEST_F(EventLogDlg, NotARegularFileShowsNothingAtOnce) {
  ASSERT_EQ(::mkfifo(QFile::encodeName(path("log/fifo.log")).constData(), 0600), 0);
  ASSERT_EQ(::symlink(QFile::encodeName(path("nowhere")).constData(),
                      QFile::encodeName(path("log/dangling.log")).constData()),
            0);
  QDir().mkpath(path("log/folder.log"));
  // Today's file is rewritten with text before each path, so the view starts out non-empty. An
  // empty view after Reload therefore shows the odd path was read as nothing.
  for (const char* name : {"fifo.log", "dangling.log", "folder.log"}) {
    write(today(), "текст\n");
    CEventLogDlg dlg(deps_);
    dlg.pathEdit()->setText(path("log/") + QString::fromLatin1(name));
    QTest::mouseClick(dlg.reloadButton(), Qt::LeftButton);
    EXPECT_TRUE(dlg.view()->toPlainText().isEmpty()) << name;
  }
  // The dangling link was not followed to make a file.
  EXPECT_FALSE(QFile::exists(path("nowhere")));
}

TEST_F(EventLogDlg, ClearingAnotherDaysFileLeavesTodaysAlone) {
  write(today(), "сегодня\n");
  const QString other = path("log/ds11122026.log");
  write(other, "вчера\n");
  // The chooser's answer is queued before Browse is clicked, because the scripted service returns
  // queued answers in order.
  files_.queue(other);
  CEventLogDlg dlg(deps_);
  QTest::mouseClick(dlg.browseButton(), Qt::LeftButton);
  ASSERT_EQ(files_.seen().size(), 1U);
  EXPECT_EQ(files_.seen()[0].filter, QStringLiteral("Журнал событий (*.log)|*.log||"));
  // The chooser starts at the file currently shown, and choosing loads the new file at once.
  EXPECT_EQ(files_.seen()[0].initialPath, today());
  EXPECT_EQ(dlg.view()->toPlainText(), QStringLiteral("вчера\n"));
  // No keeps everything; Yes empties the chosen file only.
  prompts_.queue(dsutils::IDNO);
  QTest::mouseClick(dlg.clearButton(), Qt::LeftButton);
  // After No, the file keeps all 11 bytes of "вчера\n": five two-byte UTF-8 letters plus the line
  // feed.
  EXPECT_EQ(QFileInfo(other).size(), 6 + 5);
  prompts_.queue(dsutils::IDYES);
  QTest::mouseClick(dlg.clearButton(), Qt::LeftButton);
  // Exactly one box per Clear click; both carry the same question text and flags.
  ASSERT_EQ(prompts_.seen().size(), 2U);
  EXPECT_EQ(prompts_.seen()[0].text, QStringLiteral("Вы действительно хотите очистить журнал событий ? "));
  EXPECT_EQ(prompts_.seen()[0].flags, dsutils::MB_YESNO | dsutils::MB_ICONQUESTION | dsutils::MB_TASKMODAL |
                                          dsutils::MB_SETFOREGROUND | 0x40000U);
  EXPECT_TRUE(QFileInfo(other).isFile());
  EXPECT_EQ(QFileInfo(other).size(), 0);
  EXPECT_TRUE(dlg.view()->toPlainText().isEmpty());
  // Today's file still holds its own line, so Clear touched only the chosen file.
  QFile t(today());
  ASSERT_TRUE(t.open(QIODevice::ReadOnly));
  EXPECT_EQ(t.readAll(), QByteArray("сегодня\n"));
}

// Lines of exactly 100 bytes are added until the file is more than 4096 bytes past
// kMaxShownLogBytes, and then a last line is appended. The part returned fits the limit, starts on
// a whole line and ends with that last line.
TEST_F(EventLogDlg, LargeLogShowsItsLastPart) {
  QByteArray big;
  const QByteArray line = QByteArray(99, 'x') + '\n';
  while (big.size() < kMaxShownLogBytes + 4096) big += line;
  big += "последняя\n";
  write(today(), big);
  QByteArray bytes;
  ASSERT_TRUE(read_log_file(today(), bytes));
  EXPECT_LE(bytes.size(), kMaxShownLogBytes);
  EXPECT_TRUE(bytes.startsWith(line));
  EXPECT_TRUE(bytes.endsWith("последняя\n"));
}

// when_shown schedules its check before ShowEventLog starts the dialog's loop. The action presses
// Exit, and the entry function still returns true.
TEST_F(EventLogDlg, EntryFunctionOpensAndCloses) {
  write(today(), "строка\n");
  when_shown<CEventLogDlg>([](CEventLogDlg* dlg) {
    EXPECT_EQ(dlg->view()->toPlainText(), QStringLiteral("строка\n"));
    QTest::mouseClick(dlg->exitButton(), Qt::LeftButton);
  });
  EXPECT_TRUE(ShowEventLog(nullptr, deps_));
}

}  // namespace
}  // namespace dossar::settings::testing
