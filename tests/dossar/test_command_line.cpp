// The main program's command line over a fake DSUtil object, scripted
// answers, a recorded runner and the real named lock (held by a second
// process where the row needs it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dossar/app/command_line.h"
#include "dossar/app/display_check.h"
#include "dsutils/com/idsutil.h"
#include "platform/named_mutex.h"
#include "tests/dossar/fake_dsutil.h"

namespace {

using dossar::app::Argument;
using dossar::app::CommandLine;
using dossar::app::CommandLineOutcome;
using dossar::test_fakes::FakeUtil;
using dsutils::HResult;

// One message box as the host was asked to show it: the text, flags and owned flag that reached
// Ask. The defaulted equality lets a row compare the whole list of boxes in a single check.
struct Box {
  QString text;
  unsigned flags = 0;
  bool owned = false;
  bool operator==(const Box&) const = default;
};

// Googletest calls this to print a Box in a failed check. The flags are printed in hex so they can
// be read against kQuestion and kStop.
void PrintTo(const Box& b, std::ostream* os) {
  *os << "{" << b.text.toStdString() << ", 0x" << std::hex << b.flags << std::dec << (b.owned ? ", owned}" : "}");
}

// Records everything the command line asks of its host. Boxes go into boxes in the order asked,
// save, load and directory go into actions as words, and every text written to standard output or
// error is appended to out or err.
class FakeHost : public dossar::app::CommandLineHost {
 public:
  // Scripted replies to Ask, taken from the front. The tests require this to be empty at the end,
  // so every scripted answer must have been asked for.
  std::deque<int> answers;
  std::vector<Box> boxes;
  QStringList actions;
  QString out, err;

  // The box is recorded before the reply is chosen, so a box shows up even when no answers are
  // scripted. With the script used up, an MB_OK box gets IDOK and every other box gets IDCANCEL,
  // so a question nobody scripted is cancelled.
  int Ask(const QString& text, unsigned flags, bool owned) override {
    boxes.push_back({text, flags, owned});
    if (answers.empty()) return flags == dsutils::MB_OK ? dsutils::IDOK : dsutils::IDCANCEL;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  void SaveConfiguration() override { actions << QStringLiteral("save"); }
  void LoadConfiguration() override { actions << QStringLiteral("load"); }
  void OpenCertificateDirectory() override { actions << QStringLiteral("directory"); }
  // The trailing blank and newline let the rows check that the result line trims them. "Ошибка 184
  // \n" must reach err as "dossar: результат 184: Ошибка 184\n".
  QString ErrorText(int code) override { return QStringLiteral("Ошибка %1 \n").arg(code); }
  void PrintOut(const QString& text) override { out += text; }
  void PrintError(const QString& text) override { err += text; }
};

// TryTake returns answer on each call and counts the calls in asked. true stands for a free lock.
// std::nullopt stands for a lock that could not be made, and the /delete test expects
// kNoLockFolderLine for it.
class FakeLock : public dossar::app::InstanceLock {
 public:
  std::optional<bool> answer = true;
  int asked = 0;
  std::optional<bool> TryTake() override {
    ++asked;
    return answer;
  }
};

// Every run is kept as one list with the program first. Every run returns the same status, which
// the /delete test sets to 3 to make unregistering fail.
class FakeRunner : public dossar::app::ProcessRunner {
 public:
  std::vector<QStringList> runs;  // program, then its arguments
  int status = 0;
  int Run(const QString& program, const QStringList& arguments) override {
    runs.push_back(QStringList{program} + arguments);
    return status;
  }
};

// These are the exact flag words the rows expect on the save/load questions and on the "already
// running" box.
constexpr unsigned kQuestion = 0x40024;  // Yes/No, question icon, on top
constexpr unsigned kStop = 0x40015;      // Retry/Cancel, stop icon, on top
// The blank in the folder shows that the program path stays one argument. The runner must receive
// "/opt/Dossar bin/dsutils-shell" whole, and the error line must quote it as it is.
const char kFolder[] = "/opt/Dossar bin";

// Builds a QString from a UTF-8 literal, so that expected texts with Cyrillic letters compare
// equal to what the code produces.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// One run's fakes and its outcome. A fresh Trial is made for each row and each case, so no
// answers, calls or output carry over from one to the next.
struct Trial {
  FakeUtil util;
  FakeHost host;
  FakeLock lock;
  FakeRunner runner;
  CommandLineOutcome outcome;
};

// Builds a CommandLine over the trial's fakes, or over the given lock when a test passes the real
// one. The raw bytes go through DecodeArguments as real argv would, so rows with bytes that are
// not UTF-8 reach the line the way a shell would deliver them. The answers are moved into the host
// before the line runs.
void run(Trial& r, const std::vector<QByteArray>& argv, std::deque<int> answers = {},
         dossar::app::InstanceLock* lock = nullptr) {
  r.host.answers = std::move(answers);
  CommandLine line(r.util, r.host, lock != nullptr ? *lock : r.lock, r.runner, QString::fromUtf8(kFolder));
  r.outcome = line.Run(dossar::app::DecodeArguments(QList<QByteArray>(argv.begin(), argv.end())));
}

// One table row, brace-initialised in the order of its fields. The last two fields default to no
// single-file code and Ok.
struct Row {
  const char* name;
  std::vector<QByteArray> argv;
  std::deque<int> answers;
  std::int32_t result;  // CommanLineEx's answer when its parameters name an input
  QStringList calls;    // members, then the host's actions
  std::vector<Box> boxes;
  // The expected exit status. In every row, endAtOnce is true exactly where this is nonzero, so a
  // failure ends the program at once.
  int status;
  bool endAtOnce;
  // The whole expected text on standard error. It is empty when nothing may be written there.
  QString err;
  // A single-file member's code (get_FileResult) and its answer.
  std::int32_t fileResult = 0;
  // The HResult the single-file member returns. The failing-check rows pair False with fileResult
  // 10008, 184 or 0 to show how each one becomes a status.
  HResult fileAnswer = HResult::Ok;
};

// Files the bare-path rows name: they must exist, or the line ends with
// 10000 before any member runs. The rows run with this folder current.
class ScratchFolder {
 public:
  // Creates each listed file empty inside a fresh temporary folder, making its parent folders
  // first. It then makes folder.sgn a folder, so a known ending that names no file can be tried.
  // Finally it makes the temporary folder current, so relative rows such as rel/A.SGA resolve
  // inside it. The previous current folder is saved first so it can be restored.
  ScratchFolder() : previous_(QDir::currentPath()) {
    for (const char* name :
         {"Dir/Report.SGN", "My Docs/Отчёт.Enc", "rel/A.SGA", "a b.sgn", "a.txt", "bad.sgn", "bad.enc"}) {
      const QString path = folder_.filePath(QString::fromUtf8(name));
      QDir().mkpath(QFileInfo(path).path());
      QFile f(path);
      // A file that could not be made would quietly turn its row into a missing-file row. The name
      // in the message shows which file failed.
      EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << name;
    }
    QDir().mkpath(folder_.filePath(QStringLiteral("folder.sgn")));
    QDir::setCurrent(folder_.path());
  }
  // The body runs before the members are destroyed, so the old current folder is back before
  // folder_ removes the temporary one. The process is never left inside a removed folder.
  ~ScratchFolder() { QDir::setCurrent(previous_); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  // An absolute path as the raw bytes argv would carry. The name is appended byte for byte, so
  // "Отчёт" goes in its UTF-8 bytes.
  QByteArray path(const char* name) const { return (folder_.path() + QLatin1Char('/')).toUtf8() + name; }

 private:
  QTemporaryDir folder_;
  QString previous_;
};

TEST(CommandLineTable, Rows) {
  const ScratchFolder scratch;
  // The same absolute path as a QString, used to build the call text the fake is expected to
  // record.
  const auto at = [&](const char* name) { return QString::fromUtf8(scratch.path(name)); };
  // The line for an argument list nobody recognises. Code 10007 becomes exit status 247, as the
  // status table below shows.
  const QString unknown =
      U("dossar: результат 10007: Командная строка не распознана (список команд выводит dossar --help)\n");
  // The line for an input that names no file. Code 10000 becomes exit status 240.
  const QString noInput = U("dossar: результат 10000: Ошибка 10000\n");
  const QString usage = QString::fromUtf8(dossar::app::kUsageText);
  // The usage box carries no flags and is owned. The standard-output check below matches this box
  // exactly.
  const Box usageBox{usage, 0, true};
  const Box save{U("Сохранить конфигурацию в файл?"), kQuestion, true};
  const Box load{U("Загрузить файл конфигурации?"), kQuestion, true};
  // One slash followed by 100000 x's. That row expects the member to receive the value whole and
  // its 10000 answer to become status 240.
  const QByteArray longPath = "/" + QByteArray(100000, 'x');
  // Rows with keys show how the line takes keys and paths. Keys and --in/--out match in any case,
  // while values keep their own case. The text before | in a call is the key, and the rest is
  // rejoined with quotes around blanks. A value holding a quote or bytes that are not UTF-8 never
  // reaches a member. The key and the option glued into one argument are cut apart, and the cut
  // takes a dash. A separator outside the basic plane is dropped whole.
  const std::vector<Row> rows = {
      {"save in capitals, Yes", {"/SAVE"}, {6}, 0, {"save"}, {save}, 0, false, {}},
      {"save, No", {"/save"}, {7}, 0, {}, {save}, 0, false, {}},
      {"save inside quotes does nothing, which is no success", {"\"/save\""}, {}, 0, {}, {}, 247, true, unknown},
      {"load, No opens the directory", {"/LOAD"}, {7}, 0, {"directory"}, {load}, 0, false, {}},
      {"load, Yes loads", {"/load", "x"}, {6}, 0, {"load"}, {load}, 0, false, {}},
      {"help behind -s signs nothing", {"-s", "--in=a.txt", "/?"}, {}, 0, {}, {usageBox}, 0, false, {}},
      {"help in capitals", {"--HELP"}, {}, 0, {}, {usageBox}, 0, false, {}},
      {"help inside an argument", {"-e", "--in=x-?y"}, {}, 0, {}, {usageBox}, 0, false, {}},
      {"-s--in=x loses a dash to the cut",
       {"-s--in=x"},
       {},
       0,
       {"CommanLineEx(-s|-in=x)"},
       {},
       240,
       true,
       U("dossar: результат 10000: Ошибка 10000\n")},
      {"-e succeeds", {"-e", "--in=/data/A.txt"}, {}, 0, {"CommanLineEx(-e|--in=/data/A.txt)"}, {}, 0, false, {}},
      {"key in capitals, path in its case",
       {"-S", "--in=/Data/F.TXT"},
       {},
       0,
       {"CommanLineEx(-s|--in=/Data/F.TXT)"},
       {},
       0,
       false,
       {}},
      {"path keys in capitals",
       {"-u", "--IN=/Data/F.enc", "--Out=/Out Dir"},
       {},
       0,
       {"CommanLineEx(-u|--in=/Data/F.enc --out=\"/Out Dir\")"},
       {},
       0,
       false,
       {}},
      {"blanks and Cyrillic letters",
       {"-a", "--in=/tmp/Папка с файлами/Отчёт.txt", "--out=/tmp/Выход"},
       {},
       0,
       {U("CommanLineEx(-a|--in=\"/tmp/Папка с файлами/Отчёт.txt\" --out=/tmp/Выход)")},
       {},
       0,
       false,
       {}},
      {"relative path",
       {"-e", "--in=docs/Report.TXT"},
       {},
       0,
       {"CommanLineEx(-e|--in=docs/Report.TXT)"},
       {},
       0,
       false,
       {}},
      {"value holding a quote",
       {"-e", "--in=/tmp/a\"b.txt"},
       {},
       0,
       {},
       {},
       240,
       true,
       U("dossar: результат 10000: Ошибка 10000\n")},
      {"value holding a quote and a blank",
       {"-e", "--in=/tmp/a \"b.txt"},
       {},
       0,
       {},
       {},
       240,
       true,
       U("dossar: результат 10000: Ошибка 10000\n")},
      {"output value holding a quote",
       {"-e", "--in=/tmp/a", "--out=/tmp/\"o"},
       {},
       0,
       {},
       {},
       240,
       true,
       U("dossar: результат 10000: Ошибка 10000\n")},
      {"value not UTF-8",
       {"-e", "--in=/tmp/\xff.txt"},
       {},
       0,
       {},
       {},
       240,
       true,
       U("dossar: результат 10000: Ошибка 10000\n")},
      {"value with a newline", {"-e", "--in=/tmp/a\nb"}, {}, 0, {"CommanLineEx(-e|--in=/tmp/a\nb)"}, {}, 0, false, {}},
      {"operation's own code",
       {"-s", "--in=/a"},
       {},
       184,
       {"CommanLineEx(-s|--in=/a)"},
       {},
       184,
       true,
       U("dossar: результат 184: Ошибка 184\n")},
      {"finished with errors",
       {"-u", "--in=/a"},
       {},
       10008,
       {"CommanLineEx(-u|--in=/a)"},
       {},
       248,
       true,
       U("dossar: результат 10008: Ошибка 10008\n")},
      {"a code that would read as success",
       {"-e", "--in=/a"},
       {},
       512,
       {"CommanLineEx(-e|--in=/a)"},
       {},
       255,
       true,
       U("dossar: результат 512: Ошибка 512\n")},
      {"a negative code",
       {"-e", "--in=/a"},
       {},
       -3,
       {"CommanLineEx(-e|--in=/a)"},
       {},
       255,
       true,
       U("dossar: результат -3: Ошибка -3\n")},
      {"separator outside the basic plane goes whole",
       {"-s\xf0\x9f\x98\x80--in=/a"},
       {},
       0,
       {"CommanLineEx(-s|--in=/a)"},
       {},
       0,
       false,
       {}},
      {"quoted .SGN path in its own case",
       {"\"" + scratch.path("Dir/Report.SGN") + "\""},
       {},
       0,
       {"CheckSignature(" + at("Dir/Report.SGN") + ")"},
       {},
       0,
       false,
       {}},
      {".Enc path with a blank and Cyrillic letters",
       {scratch.path("My Docs/Отчёт.Enc")},
       {},
       0,
       {"UnEncriptFile(" + at("My Docs/Отчёт.Enc") + ")"},
       {},
       0,
       false,
       {}},
      {"relative .SGA path", {"rel/A.SGA"}, {}, 0, {"CheckSignature(rel/A.SGA)"}, {}, 0, false, {}},
      {"path in two arguments",
       {scratch.path("a"), "b.sgn"},
       {},
       0,
       {"CheckSignature(" + at("a b.sgn") + ")"},
       {},
       0,
       false,
       {}},
      // What dossar did not do is no success: a form it does not know, a
      // path that names no file, a check or an unpack that failed.
      {"other ending is no form", {scratch.path("a.txt")}, {}, 0, {}, {}, 247, true, unknown},
      {"unknown switch", {"-x"}, {}, 0, {}, {}, 247, true, unknown},
      {"--version", {"--version"}, {}, 0, {}, {}, 247, true, unknown},
      {"a typo of an option", {"--tpyo"}, {}, 0, {}, {}, 247, true, unknown},
      {"a word", {"garbage"}, {}, 0, {}, {}, 247, true, unknown},
      {"an empty argument", {""}, {}, 0, {}, {}, 247, true, unknown},
      {"-v is no key here: a path that names no file", {"-v", "--in=/a.sgn"}, {}, 0, {}, {}, 240, true, noInput},
      {"missing .sgn", {scratch.path("missing.sgn")}, {}, 0, {}, {}, 240, true, noInput},
      {"missing relative .enc", {"missing.enc"}, {}, 0, {}, {}, 240, true, noInput},
      {"a folder is no file", {scratch.path("folder.sgn")}, {}, 0, {}, {}, 240, true, noInput},
      {"a check that fails",
       {scratch.path("bad.sgn")},
       {},
       0,
       {"CheckSignature(" + at("bad.sgn") + ")"},
       {},
       248,
       true,
       U("dossar: результат 10008: Ошибка 10008\n"),
       10008,
       HResult::False},
      {"an unpack cancelled",
       {scratch.path("bad.enc")},
       {},
       0,
       {"UnEncriptFile(" + at("bad.enc") + ")"},
       {},
       184,
       true,
       U("dossar: результат 184: Ошибка 184\n"),
       184,
       HResult::False},
      {"False without a code of its own",
       {scratch.path("bad.sgn")},
       {},
       0,
       {"CheckSignature(" + at("bad.sgn") + ")"},
       {},
       248,
       true,
       U("dossar: результат 10008: Ошибка 10008\n"),
       0,
       HResult::False},
      {"path not UTF-8", {"/tmp/\xfe.enc"}, {}, 0, {}, {}, 240, true, U("dossar: результат 10000: Ошибка 10000\n")},
      {"100,000 characters",
       {"-e", "--in=" + longPath},
       {},
       10000,
       {"CommanLineEx(-e|--in=" + QString::fromLatin1(longPath) + ")"},
       {},
       240,
       true,
       U("dossar: результат 10000: Ошибка 10000\n")},
  };
  // Each row runs on a fresh Trial, while the scratch folder and its current-folder change last
  // for the whole table.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Trial r;
    // The member's answers are set on the fake before the run, because the line reads them during
    // Run.
    r.util.result = row.result;
    r.util.fileResult = row.fileResult;
    r.util.fileAnswer = row.fileAnswer;
    run(r, row.argv, row.answers);
    // Concatenating the two lists checks both what reached the member and what the host did, in
    // one comparison, with the member's calls first.
    EXPECT_EQ(r.util.calls + r.host.actions, row.calls);
    EXPECT_EQ(r.host.boxes, row.boxes);
    EXPECT_EQ(r.outcome.status, row.status);
    EXPECT_EQ(r.outcome.endAtOnce, row.endAtOnce);
    EXPECT_EQ(r.host.err, row.err);
    // Standard output gets the usage text exactly when the box shows it
    // (its lines ending in LF there).
    EXPECT_EQ(r.host.out, !row.boxes.empty() && row.boxes[0] == usageBox
                              ? QString(usage).replace(QLatin1String("\r\n"), QLatin1String("\n")) +
                                    QString::fromUtf8(dossar::app::kUsageMoreForms)
                              : QString());
    // A row that scripts more answers than it gets boxes fails here. So does a row whose question
    // the line never asked.
    EXPECT_TRUE(r.host.answers.empty()) << "unasked answers left";
    // No table row may touch the lock or start a program. Only /delete does that, and it is tested
    // below with its own lock.
    EXPECT_EQ(r.lock.asked, 0);
    EXPECT_TRUE(r.runner.runs.empty());
  }
}

// "dossar --help" on a terminal names every form the line takes, its lines
// ending in LF alone as every other line of the program; the box keeps its
// own text, line ends included.
TEST(CommandLineUsage, StandardOutputNamesEveryForm) {
  Trial r;
  // Nothing is scripted, so the usage box gets the host's default reply, and the line still
  // finishes with status 0.
  run(r, {"--help"});
  EXPECT_EQ(r.outcome.status, 0);
  ASSERT_EQ(r.host.boxes.size(), 1u);
  EXPECT_EQ(r.host.boxes[0].text, QString::fromUtf8(dossar::app::kUsageText));
  // Every form the line accepts must appear somewhere on standard output. This includes /delete
  // and the three file endings, which no table row shows in the usage box.
  for (const char* form :
       {"-s ", "-e ", "-a ", "-u ", "--in=", "--out=", "--help", "/save", "/load", "/delete", ".enc", ".sgn", ".sga"}) {
    EXPECT_TRUE(r.host.out.contains(QLatin1String(form))) << form;
  }
  QString boxText = QString::fromUtf8(dossar::app::kUsageText);
  // The box text must hold CRLF. Otherwise the next check would pass even if no conversion to LF
  // took place.
  EXPECT_TRUE(boxText.contains(QLatin1String("\r\n")));
  EXPECT_TRUE(r.host.out.startsWith(boxText.replace(QLatin1String("\r\n"), QLatin1String("\n"))));
  EXPECT_FALSE(r.host.out.contains(QLatin1Char('\r'))) << r.host.out.toStdString();
  // This counts the LFs in the whole output: the converted box text plus kUsageMoreForms. Changing
  // either text changes this number.
  EXPECT_EQ(r.host.out.count(QLatin1Char('\n')), 20) << r.host.out.toStdString();
}

TEST(CommandLineJoin, QuotesBlanksOnlyAndPathValuesAlone) {
  // Runs the same decode and join path the line uses, starting from raw argv bytes.
  const auto join = [](std::vector<QByteArray> argv) {
    return dossar::app::JoinArguments(dossar::app::DecodeArguments(QList<QByteArray>(argv.begin(), argv.end())));
  };
  // For --in and --out only the value is quoted, so "/a b/c" gets quotes and "/d", which has no
  // blank, does not.
  EXPECT_EQ(join({"-e", "--in=/a b/c", "--out=/d"}), QStringLiteral("-e --in=\"/a b/c\" --out=/d"));
  EXPECT_EQ(join({"a b", "c"}), QStringLiteral("\"a b\" c"));
  // An argument that only contains "--in=" after other text is no path option. It is quoted whole
  // because it holds a blank.
  EXPECT_EQ(join({"x--in=a b"}), QStringLiteral("\"x--in=a b\""));
  // Only blanks cause quoting. A tab leaves the argument bare.
  EXPECT_EQ(join({"tab\there"}), QStringLiteral("tab\there"));
  EXPECT_EQ(join({}), QString());
}

TEST(CommandLineArguments, DecodedFromArgvWithoutTheProgramName) {
  const char* argv[] = {"dossar", "--in=/tmp/\xd0\xa4.txt", "/tmp/\xff"};
  // The count form skips argv[0], so three entries give two arguments.
  const QList<Argument> a = dossar::app::DecodeArguments(3, argv);
  ASSERT_EQ(a.size(), 2);
  EXPECT_EQ(a[0].text, U("--in=/tmp/Ф.txt"));
  // exact shows whether the bytes decoded as UTF-8. The "\xd0\xa4" pair does, and the lone "\xff"
  // does not.
  EXPECT_TRUE(a[0].exact);
  EXPECT_FALSE(a[1].exact);
}

TEST(CommandLineExitStatus, EightBitsNeverReadAsSuccess) {
  // Codes 0 to 255 pass as they are, and 10000 to 10010 become 240 to 250; for example 10008
  // becomes 248. Everything else becomes 255. So 256 and 512, whose low eight bits are zero, can
  // never read as success. Negative and extreme values also give 255.
  const std::map<int, int> table = {{0, 0},       {1, 1},       {117, 117},     {255, 255},    {256, 255},
                                    {512, 255},   {9999, 255},  {10000, 240},   {10001, 241},  {10005, 245},
                                    {10007, 247}, {10008, 248}, {10009, 249},   {10010, 250},  {10011, 255},
                                    {-1, 255},    {-256, 255},  {INT_MIN, 255}, {INT_MAX, 255}};
  for (const auto& [code, status] : table) EXPECT_EQ(dossar::app::ExitStatusFor(code), status) << code;
  // The message is trimmed of blanks and line ends. When nothing is left, as with " \n", only the
  // code is shown.
  EXPECT_EQ(dossar::app::ResultLine(10000, U(" Файл не найден \n")), U("dossar: результат 10000: Файл не найден"));
  EXPECT_EQ(dossar::app::ResultLine(10007, U(" \n")), U("dossar: результат 10007"));
}

// Which display Qt would start on, over answers the test gives for each
// display asked: a variable that names a display is not enough, the display
// must answer; the platforms of QT_QPA_PLATFORM are tried in their order.
TEST(CommandLineDisplay, TheDisplayMustAnswerNotOnlyBeNamed) {
  using platform::DisplayAnswer;
  using platform::DisplayKind;
  // One environment, the kind of display expected, the reason text when the kind is kNone, and the
  // exact order in which the fake servers must be asked.
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    DisplayKind kind;
    std::string reason;              // with kNone
    std::vector<std::string> asked;  // the displays and sockets asked, in order
  };
  const std::string notSet = "не заданы ни DISPLAY, ни WAYLAND_DISPLAY";
  // ":0", "tcp/host:10" and "/run/user/1/wayland-0" answer; ":9" (a stopped
  // server), "tcp/dead:10" (a forward over a dead network) and
  // "/run/user/1/wayland-9" take the connection and never answer; nothing
  // else is there.
  const std::vector<Case> cases = {
      {"nothing set", {}, DisplayKind::kNone, notSet, {}},
      {"all empty",
       {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
       DisplayKind::kNone,
       notSet,
       {}},
      {"X answers", {{"DISPLAY", ":0"}}, DisplayKind::kScreen, "", {"x11 :0"}},
      {"X gone", {{"DISPLAY", ":75"}}, DisplayKind::kNone, "DISPLAY=:75 недоступен", {"x11 :75"}},
      {"ended ssh session",
       {{"DISPLAY", "localhost:11.0"}},
       DisplayKind::kNone,
       "DISPLAY=localhost:11.0 недоступен",
       {"x11 localhost:11.0"}},
      {"forwarded X answers", {{"DISPLAY", "tcp/host:10"}}, DisplayKind::kScreen, "", {"x11 tcp/host:10"}},
      {"Wayland answers",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
       DisplayKind::kScreen,
       "",
       {"wayland /run/user/1/wayland-0"}},
      {"Wayland by its path",
       {{"WAYLAND_DISPLAY", "/run/user/1/wayland-0"}},
       DisplayKind::kScreen,
       "",
       {"wayland /run/user/1/wayland-0"}},
      {"Wayland gone",
       {{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
       DisplayKind::kNone,
       "WAYLAND_DISPLAY=wayland-1 недоступен",
       {"wayland /run/user/1/wayland-1"}},
      {"Wayland without a runtime folder",
       {{"WAYLAND_DISPLAY", "wayland-0"}},
       DisplayKind::kNone,
       "WAYLAND_DISPLAY=wayland-0 недоступен",
       {}},
      {"X gone, Wayland answers",
       {{"DISPLAY", ":75"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
       DisplayKind::kScreen,
       "",
       {"x11 :75", "wayland /run/user/1/wayland-0"}},
      {"both gone",
       {{"DISPLAY", ":75"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
       DisplayKind::kNone,
       "DISPLAY=:75 недоступен и WAYLAND_DISPLAY=wayland-1 недоступен",
       {"x11 :75", "wayland /run/user/1/wayland-1"}},
      {"X gone, no Wayland",
       {{"DISPLAY", ":75"}, {"WAYLAND_DISPLAY", ""}},
       DisplayKind::kNone,
       "DISPLAY=:75 недоступен",
       {"x11 :75"}},
      // Taken, but no answer in time: no display either, and the line says so.
      {"X stopped", {{"DISPLAY", ":9"}}, DisplayKind::kNone, "DISPLAY=:9 не ответил за 5 с", {"x11 :9"}},
      {"forward over a dead network",
       {{"DISPLAY", "tcp/dead:10"}},
       DisplayKind::kNone,
       "DISPLAY=tcp/dead:10 не ответил за 5 с",
       {"x11 tcp/dead:10"}},
      {"X stopped, Wayland answers",
       {{"DISPLAY", ":9"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
       DisplayKind::kScreen,
       "",
       {"x11 :9", "wayland /run/user/1/wayland-0"}},
      {"X gone, Wayland stopped",
       {{"DISPLAY", ":75"}, {"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
       DisplayKind::kNone,
       "DISPLAY=:75 недоступен и WAYLAND_DISPLAY=wayland-9 не ответил за 5 с",
       {"x11 :75", "wayland /run/user/1/wayland-9"}},
      // A platform that needs no display, whatever the variables say.
      {"offscreen", {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":75"}}, DisplayKind::kHeadless, "", {}},
      {"minimal with options", {{"QT_QPA_PLATFORM", "Minimal:enable_fonts"}}, DisplayKind::kHeadless, "", {}},
      {"a screen of its own", {{"QT_QPA_PLATFORM", "eglfs"}}, DisplayKind::kScreen, "", {}},
      // X chosen: only X counts.
      {"xcb chosen, X gone",
       {{"QT_QPA_PLATFORM", "xcb"},
        {"DISPLAY", ":75"},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"XDG_RUNTIME_DIR", "/run/user/1"}},
       DisplayKind::kNone,
       "DISPLAY=:75 недоступен",
       {"x11 :75"}},
      {"xcb chosen, no DISPLAY", {{"QT_QPA_PLATFORM", "xcb"}}, DisplayKind::kNone, "переменная DISPLAY не задана", {}},
      {"wayland chosen, X ignored",
       {{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":0"}},
       DisplayKind::kNone,
       "переменная WAYLAND_DISPLAY не задана",
       {}},
      // A list: the first platform that can start.
      {"xcb, then offscreen",
       {{"QT_QPA_PLATFORM", "xcb;offscreen"}, {"DISPLAY", ":75"}},
       DisplayKind::kHeadless,
       "",
       {"x11 :75"}},
      {"offscreen first", {{"QT_QPA_PLATFORM", "offscreen;xcb"}, {"DISPLAY", ":0"}}, DisplayKind::kHeadless, "", {}},
      // A value that would break the one line is shown without its control characters.
      {"a newline in DISPLAY", {{"DISPLAY", ":7\nx"}}, DisplayKind::kNone, "DISPLAY=:7?x недоступен", {"x11 :7\nx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A name missing from the map gives std::nullopt. That keeps "not set" apart from "set to
    // empty", which the "all empty" case relies on.
    const auto env = [&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // Both fake reach functions append here, so one vector checks which servers were asked and in
    // what order.
    std::vector<std::string> asked;
    platform::DisplayReach reach;
    // The fake X reach: ":0" and "tcp/host:10" answer, ":9" and "tcp/dead:10" stay silent, and
    // every other display refuses.
    reach.x11 = [&](const std::string& display) {
      asked.push_back("x11 " + display);
      if (display == ":0" || display == "tcp/host:10") return DisplayAnswer::kAnswered;
      return display == ":9" || display == "tcp/dead:10" ? DisplayAnswer::kSilent : DisplayAnswer::kRefused;
    };
    // The fake Wayland reach works on socket paths. This is how "wayland-0" under "/run/user/1" is
    // expected to be joined into a full path before it is asked.
    reach.wayland = [&](const std::string& socket) {
      asked.push_back("wayland " + socket);
      if (socket == "/run/user/1/wayland-0") return DisplayAnswer::kAnswered;
      return socket == "/run/user/1/wayland-9" ? DisplayAnswer::kSilent : DisplayAnswer::kRefused;
    };
    const platform::DisplayFound found = dossar::app::FindDisplay(env, reach);
    EXPECT_EQ(found.kind, c.kind);
    EXPECT_EQ(found.reason, c.reason);
    EXPECT_EQ(asked, c.asked);
    asked.clear();
    const std::optional<std::string> message = dossar::app::NoDisplayMessage(env, reach);
    // A message exists exactly when no display was found. A headless platform or an answering
    // screen gives none.
    EXPECT_EQ(message.has_value(), c.kind == DisplayKind::kNone);
    if (message) {
      // The line always ends with the hint that the program runs with QT_QPA_PLATFORM=offscreen,
      // after the same reason FindDisplay gave.
      EXPECT_EQ(*message, "dossar: нет дисплея: " + c.reason + " (без дисплея работает с QT_QPA_PLATFORM=offscreen)\n");
      // Exactly one newline. This is why the newline in DISPLAY must come back as "?" in the
      // reason.
      EXPECT_EQ(std::count(message->begin(), message->end(), '\n'), 1);
    }
  }
  // A missing display has its own exit status, 2, apart from the 240 to 255 band of result codes.
  EXPECT_EQ(dossar::app::kNoDisplayStatus, 2);
}

// The real answers: a local socket somebody listens on answers, a path with
// nobody behind it does not; an X display nobody serves does not.
TEST(CommandLineDisplay, RealReachOfSocketsAndDisplays) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // QFile::encodeName gives the bytes the file system uses, so the socket path holds non-ASCII
  // folders as the system expects.
  const std::string listening = QFile::encodeName(dir.filePath(QStringLiteral("wayland-9"))).toStdString();
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed, and the path must be shorter than sun_path, so at least one NUL follows
  // the copied bytes.
  ASSERT_LT(listening.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, listening.data(), listening.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  // With a listening socket and a backlog of 4, the connect succeeds even though nobody calls
  // accept.
  EXPECT_TRUE(platform::CanConnectLocalSocket(listening));
  close(fd);
  // Its file stays, nobody listens.
  EXPECT_FALSE(platform::CanConnectLocalSocket(listening));
  EXPECT_FALSE(platform::CanConnectLocalSocket(listening + "-missing"));
  // An empty path can name no socket.
  EXPECT_FALSE(platform::CanConnectLocalSocket(""));
  // A path longer than sun_path can hold cannot be connected to, and the call must say no rather
  // than cut the path short.
  EXPECT_FALSE(platform::CanConnectLocalSocket("/" + std::string(200, 'x')));
  // Found through the variables, as the programs find it.
  const std::string folder = QFile::encodeName(dir.path()).toStdString();
  const auto env = [&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "WAYLAND_DISPLAY") return std::string("wayland-9");
    if (std::string(name) == "XDG_RUNTIME_DIR") return folder;
    return std::nullopt;
  };
  // The one-argument form uses the real reach. WAYLAND_DISPLAY and XDG_RUNTIME_DIR point at the
  // closed socket, whose file still exists, so no display is found.
  EXPECT_EQ(dossar::app::FindDisplay(env).kind, platform::DisplayKind::kNone);
  // An X display whose number nobody serves, its socket file absent.
  for (int n = 400; n < 500; ++n) {
    if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) continue;
    QFile unix(QStringLiteral("/proc/net/unix"));
    ASSERT_TRUE(unix.open(QIODevice::ReadOnly));
    if (unix.readAll().contains(QStringLiteral("/tmp/.X11-unix/X%1\n").arg(n).toLatin1())) continue;
    // One free number is enough, so the loop stops after the first one checked.
    EXPECT_FALSE(platform::CanOpenX11Display(":" + std::to_string(n))) << n;
    break;
  }
}

// A local socket for a pretend compositor; its path in `path`.
int ListenLocal(const std::string& path) {
  // SOCK_CLOEXEC keeps the socket out of any program started later in this process.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most sun_path minus one bytes are copied, so the zeroed address always ends in NUL.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1));
  // Any failed step returns -1 and closes a socket that was opened, so the caller only ever gets a
  // listening socket or -1.
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A display that takes the connection and then says nothing (a stopped
// server, a forward over a dead network) is no answer; one that answers is.
// The servers here are pretend ones on this machine: a compositor's
// socket, and an X server's TCP port on the loopback address (6000 plus
// the display's number). The limits are short: silence is what is waited
// for.
TEST(CommandLineDisplay, RealSilenceIsNoAnswer) {
  using platform::DisplayAnswer;
  // The short limit keeps the silent cases fast, since their answer only comes when the limit runs
  // out.
  constexpr int kLimitMs = 300;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string folder = QFile::encodeName(dir.path()).toStdString();

  // Wayland: what the compositor does after the connection.
  enum class Server { kSilent, kAnswers, kHangsUp };
  for (const Server server : {Server::kSilent, Server::kAnswers, Server::kHangsUp}) {
    // Each server kind gets its own socket name, so a socket file left by one round does not
    // collide with the next bind.
    const std::string path = folder + "/wayland-" + std::to_string(static_cast<int>(server));
    const int listening = ListenLocal(path);
    ASSERT_GE(listening, 0);
    std::thread compositor;
    if (server != Server::kSilent) {
      compositor = std::thread([listening, server] {
        const int client = accept(listening, nullptr, nullptr);
        if (client < 0) return;
        // In the Wayland wire form, the first word is the object and the second holds the message
        // size in bytes in its top 16 bits and the opcode in its low 16 bits. A display sync is 12
        // bytes: object 1, opcode 0, new callback 2.
        std::uint32_t request[3] = {};
        constexpr std::size_t kRequestBytes = sizeof(request);
        std::size_t got = 0;
        // A read may return fewer bytes than asked for, so the loop reads until all twelve bytes
        // are in, or until end of file or an error.
        while (got < kRequestBytes) {
          const ssize_t n = read(client, reinterpret_cast<char*>(request) + got, kRequestBytes - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        // The sync's callback (object 2) done (event 0), serial 1; the
        // request must have been the display's sync of that callback.
        if (server == Server::kAnswers && got == kRequestBytes && request[0] == 1 && request[1] == (12u << 16) &&
            request[2] == 2) {
          const std::uint32_t done[3] = {2, 12u << 16, 1};
          (void)!write(client, done, sizeof(done));
        }
        // The server closes the connection in every case it handles. For kHangsUp that close is
        // the only thing the client sees.
        close(client);
      });
    }
    const DisplayAnswer answer = platform::AskWaylandDisplay(path, kLimitMs);
    // The question has already returned here, so joining cannot wait on a server that is still
    // being asked. The listening socket is closed only after the thread is done with it.
    if (compositor.joinable()) compositor.join();
    close(listening);
    const DisplayAnswer expected = server == Server::kAnswers  ? DisplayAnswer::kAnswered
                                   : server == Server::kSilent ? DisplayAnswer::kSilent
                                                               : DisplayAnswer::kRefused;
    EXPECT_EQ(answer, expected) << static_cast<int>(server);
  }
  // A path with no socket behind it is refused, not silent.
  EXPECT_EQ(platform::AskWaylandDisplay(folder + "/wayland-none", kLimitMs), DisplayAnswer::kRefused);

  // X over TCP: a port that takes connections and never answers. The
  // handshake runs in a child process, which is gone when the answer comes.
  int port = 0;
  int listening = -1;
  // Display numbers from 100 to 999 use TCP ports 6100 to 6999. The start depends on the process
  // id, so test processes running side by side tend to try different ports. For example, process
  // 1234 starts at 100 + 34, which is port 6134.
  for (int n = 100 + static_cast<int>(getpid() % 400); n < 1000 && listening < 0; ++n) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 4) == 0) {
      listening = fd;
      port = n;
    } else {
      close(fd);
    }
  }
  ASSERT_GE(listening, 0) << "no free port for a pretend X server";
  // The display names the loopback address and the number found, so the question goes to this
  // pretend server alone.
  const std::string display = "127.0.0.1:" + std::to_string(port);
  // The port accepts the connection but never sends the X handshake reply, so the short limit runs
  // out and the answer is kSilent.
  EXPECT_EQ(platform::AskX11Display(display, kLimitMs), DisplayAnswer::kSilent);
  int status = 0;
  // waitpid with -1 and WNOHANG gives -1 and ECHILD only when this process has no children at all.
  // So the child that asked the question has already been reaped.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child of the question is left";
  EXPECT_EQ(errno, ECHILD);
  // The same port, nobody listening any more: refused, at once.
  close(listening);
  // With nobody listening, the connect is refused at once. The long limit would only show up as a
  // slow test, never as a wrong answer.
  EXPECT_EQ(platform::AskX11Display(display, 60000), DisplayAnswer::kRefused);
  EXPECT_FALSE(platform::CanOpenX11Display(display));
}

// "/delete" against the real named lock. A second process holds it while
// the person answers Retry twice and then Cancel: nothing is unregistered.
// Free, it is taken without a question, dsutils-shell runs once, and the
// lock stays held for this process.
class DeleteTest : public ::testing::Test {
 protected:
  // Installed once for the whole suite, before any test in it forks.
  static void SetUpTestSuite() { platform::NamedMutex::install_fork_handlers(); }
  // A name of this test process's own, so no tray copy and no other test meets it.
  const std::string name_ = "DOSSAR-cmdline-test-" + std::to_string(getpid());

  // Returns the child's exit code, 100 plus the signal when the child was killed, or -1 when
  // waiting fails. So the codes 10 to 12 below stay distinct from deaths by signal.
  static int wait_child(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
  }
};

TEST_F(DeleteTest, HeldElsewhereRetryTwiceThenCancelUnregistersNothing) {
  // The held pipe tells the parent that the child has the lock. The go pipe tells the child when
  // to exit. Each side closes the ends it does not use.
  int held[2], go[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(held[0]);
    close(go[1]);
    auto m = platform::NamedMutex::open(name_);
    // Each exit code names the step that failed: 10 for opening or locking, 11 for signalling, 12
    // for waiting.
    if (!m || !m->lock()) _exit(10);
    if (write(held[1], "h", 1) != 1) _exit(11);
    char c;
    // The child blocks here while holding the lock, and exits only after the parent writes. Its
    // exit lets the lock go with the process.
    if (read(go[0], &c, 1) != 1) _exit(12);
    _exit(0);
  }
  close(held[1]);
  close(go[0]);
  char c;
  // If the child dies before writing, the read returns 0, and the message shows its exit code.
  ASSERT_EQ(read(held[0], &c, 1), 1) << "child exit " << wait_child(pid);

  // The "already running" box carries the stop flags and is not owned, unlike the usage and
  // configuration boxes.
  const Box still{U("Приложение уже запущено!\n\nВыгрузите приложение и продолжите дальше."), kStop, false};
  {
    Trial r;
    auto lock = dossar::app::MakeNamedInstanceLock(name_.c_str());
    // Retry, Retry, Cancel gives three boxes and no run. Cancelling ends with status 0 and without
    // endAtOnce, so it counts as no failure.
    run(r, {"/delete"}, {dsutils::IDRETRY, dsutils::IDRETRY, dsutils::IDCANCEL}, lock.get());
    EXPECT_EQ(r.host.boxes, (std::vector<Box>{still, still, still}));
    EXPECT_TRUE(r.runner.runs.empty());
    EXPECT_TRUE(r.util.calls.isEmpty());
    EXPECT_EQ(r.outcome.status, 0);
    EXPECT_FALSE(r.outcome.endAtOnce);
  }
  // The child is released only after the first run, so the lock was held elsewhere for all three
  // questions.
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  close(held[0]);
  EXPECT_EQ(wait_child(pid), 0);

  // The holder has gone: no question, one run, and the lock is ours now.
  Trial r;
  auto lock = dossar::app::MakeNamedInstanceLock(name_.c_str());
  // Capital letters work here too. The lock is now free, so no box is shown and the unregister
  // program runs exactly once.
  run(r, {"/DELETE"}, {}, lock.get());
  EXPECT_TRUE(r.host.boxes.empty());
  ASSERT_EQ(r.runner.runs.size(), 1u);
  // The program is dsutils-shell inside kFolder with one --unregister argument. The blank in the
  // folder stays inside the first list entry.
  EXPECT_EQ(r.runner.runs[0], (QStringList{U(kFolder) + "/dsutils-shell", "--unregister"}));
  EXPECT_EQ(r.outcome.status, 0);
  EXPECT_TRUE(r.host.err.isEmpty());
  // A second process tries the lock while this process still keeps its lock object. It exits with
  // 0 only if it cannot take the lock, 11 if it could, and 10 if it could not even open it.
  const pid_t probe = fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    auto m = platform::NamedMutex::open(name_);
    _exit(!m ? 10 : m->try_lock() ? 11 : 0);
  }
  EXPECT_EQ(wait_child(probe), 0) << "the lock was let go after the run";
}

TEST_F(DeleteTest, FailedUnregisterAndUnmadeLockAreFailures) {
  {
    Trial r;
    // With the unregister program exiting 3, the line must fail with status 1 and name the full
    // command and its code on standard error.
    r.runner.status = 3;
    run(r, {"/delete"});
    EXPECT_EQ(r.runner.runs.size(), 1u);
    EXPECT_EQ(r.outcome.status, 1);
    EXPECT_EQ(r.host.err, U("dossar: /opt/Dossar bin/dsutils-shell --unregister завершилась с кодом 3\n"));
  }
  {
    Trial r;
    // A lock that could not be made at all: nothing runs and no box is shown. The line fails with
    // status 1 and one line of kNoLockFolderLine.
    r.lock.answer = std::nullopt;
    run(r, {"/delete"});
    EXPECT_TRUE(r.runner.runs.empty());
    EXPECT_TRUE(r.host.boxes.empty());
    EXPECT_EQ(r.outcome.status, 1);
    EXPECT_EQ(r.host.err, U(dossar::app::kNoLockFolderLine) + QLatin1Char('\n'));
  }
}

// The real runner: an argument list reaches the program word for word (no
// shell splits it), and its exit status comes back.
TEST(CommandLineRunner, RunsWithAnArgumentListAndWaits) {
  auto runner = dossar::app::MakeProcessRunner();
  // test exits with 0 only when "a b;c" arrives whole on both sides of "=". A shell would have
  // split it at the blank and the semicolon.
  EXPECT_EQ(runner->Run(QStringLiteral("/usr/bin/test"), {"a b;c", "=", "a b;c"}), 0);
  // Unequal strings make test exit with 1, and the runner returns that status unchanged.
  EXPECT_EQ(runner->Run(QStringLiteral("/usr/bin/test"), {"a b", "=", "a"}), 1);
  // A program that cannot be started gives -1, a value no real exit status takes.
  EXPECT_EQ(runner->Run(QStringLiteral("/nonexistent/dsutils-shell"), {"--unregister"}), -1);
}

}  // namespace
