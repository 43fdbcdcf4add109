// The real programs where nobody sees their windows: the offscreen
// platform, no test script, no display. Every run ends by itself with its
// status; each box's text is on standard error; a question is cancelled with
// the line that there is no screen to ask on, and nothing is lost. A read-only
// source is the ordinary user's (root could erase it), so every run is made
// as that user on a tree handed over to it.
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <map>

#include "dsutils/engine/core/operation_kit.h"
#include "tests/dsutils/engine/operation_fixture.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/run_program.h"

namespace dsutils::testing {
namespace {

// A guard against a run that waits for a click: far above what any run
// takes, so a slow machine never fails it; a run that waits is killed.
constexpr int kGuardMs = 60000;

constexpr const char* kNoScreen = "Dossar: нет экрана, чтобы спросить (";

class UnseenWindows : public OperationTest {
 protected:
  static void SetUpTestSuite() {
    OperationTest::SetUpTestSuite();
    ASSERT_FALSE(operation_pki(false).executor.der.isEmpty());
  }

  void SetUp() override {
    OperationTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(write_encrypting_directory(dir_));
    unseen_.separate_errors = true;
    unseen_.timeout_ms = kGuardMs;
    unseen_.environment = {"QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0",
                           "XDG_RUNTIME_DIR=" + path("").toStdString()};
    unseen_.unset = {"DOSSAR_TEST_UI_SCRIPT", "DISPLAY", "WAYLAND_DISPLAY"};
  }

  // The executor's key file without a password (the test PKI's own key,
  // its PKCS#8 taken out of the encrypted one): a run asks nothing but what
  // the row is about.
  void use_key_without_password() {
    const std::string& sealed = operation_pki(false).executor.keyPkcs8;
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    X509_SIG* sig = d2i_X509_SIG(nullptr, &in, static_cast<long>(sealed.size()));
    ASSERT_NE(sig, nullptr);
    PKCS8_PRIV_KEY_INFO* p8 = PKCS8_decrypt(sig, kKeyPassword, -1);
    X509_SIG_free(sig);
    ASSERT_NE(p8, nullptr);
    unsigned char* der = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    ASSERT_GT(n, 0);
    write_file("keys/exec.p8", std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
    OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  }
  void use_key_with_password() { write_file("keys/exec.p8", operation_pki(false).executor.keyPkcs8); }

  // The programs with a script of answers (key password), as root: the
  // inputs of the runs.
  test_support::ProgramResult scripted(std::vector<std::string> argv) {
    write_file("answers", std::string("password ") + kKeyPassword + "\n");
    test_support::ProgramOptions options = unseen_;
    options.unset.clear();
    options.environment.push_back("DOSSAR_TEST_UI_SCRIPT=" + path("answers").toStdString());
    return test_support::run_program(argv, options);
  }

  // The detached signature archive of `rel` (`rel`.sga), made here.
  void make_archive(const QString& rel) {
    ScriptedUi ui;
    ui.queueSign(sign_answer(true, path(rel + QStringLiteral(".sga"))));
    ui.queuePassword(std::string(kKeyPassword));
    OperationJob job;
    job.files = {path(rel)};
    {
      const OperationUiScope scope(&ui);
      ASSERT_EQ(SignGroup(&job), 1);
    }
    ASSERT_EQ(job.result, kOpOk);
    ASSERT_TRUE(QFile::exists(path(rel + QStringLiteral(".sga"))));
  }

  void set_source(std::uint32_t source) {
    SortRow row;
    row.Source = source;
    for (const char* code : {"SGN", "ENC", "UNENC", "CHEK", "DOC"}) set_sorting(QString::fromLatin1(code), row);
  }

  test_support::ProgramResult as_user(const std::vector<std::string>& argv) {
    return test_support::run_program(test_support::as_ordinary_user(argv, user_), unseen_);
  }

  void hand_over() {
    std::string why;
    ASSERT_TRUE(hand_scratch_to(dir_, user_, &why)) << why;
  }

  test_support::ProgramOptions unseen_;
  const test_support::OrdinaryUser user_ = test_support::ordinary_user();
};

std::vector<std::string> lines_starting(const std::string& errors, const std::string& start) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < errors.size()) {
    std::size_t end = errors.find('\n', at);
    if (end == std::string::npos) end = errors.size();
    const std::string line = errors.substr(at, end - at);
    if (line.rfind(start, 0) == 0) found.push_back(line);
    at = end + 1;
  }
  return found;
}

// dossar's -s, -e, -u and dsutils-shell's commands x a writable and a
// read-only source x Source 0 (erase it) and 1 (leave it): each run ends by
// itself; 0, or 250 where the read-only source was kept under Source 0, with
// the warning box's text on standard error; the source whole where it stays.
// The shell's sign, unpack and verify ask (the sign dialog, the decrypt
// dialog, whether to import the signer's certificate): cancelled with the
// no-screen line, status 1, nothing made, the source whole.
TEST_F(UnseenWindows, EveryRunEndsWithItsStatusAndTellsItsBoxesOnStandardError) {
  const std::string dossar = DOSSAR_PROGRAM;
  const std::string shell = DSUTILS_SHELL_PROGRAM;
  const std::string dsengine = DOSSAR_DSENGINE;
  struct Command {
    const char* name;
    std::vector<std::string> argv;  // the source is appended (after "--in=" for dossar)
    const char* input;              // what the source is made from: "plain", "enc", "sgn", "sga"
    const char* output;             // what the run makes beside it; null: nothing checked
    bool asks;                      // it asks a sheet nobody can answer
  };
  const Command commands[] = {
      {"dossar -s", {dossar, "-s"}, "plain", ".sgn", false},
      {"dossar -e", {dossar, "-e"}, "plain", ".enc", false},
      {"dossar -u", {dossar, "-u"}, "enc", nullptr, false},
      {"dsutils-shell encrypt", {shell, "encrypt"}, "plain", ".enc", false},
      // The signer's certificate travels in the archive: whether to import
      // it into the directory is asked.
      {"dsutils-shell verify", {shell, "verify"}, "sga", nullptr, true},
      {"dsutils-shell extract", {shell, "extract"}, "sgn", nullptr, false},
      {"dsutils-shell extract-all", {shell, "extract-all"}, "sga", nullptr, false},
      {"dsengine extract-all", {dsengine, "extract-all"}, "sga", nullptr, false},
      {"dsutils-shell sign", {shell, "sign"}, "plain", ".sgn", true},
      {"dsutils-shell unpack", {shell, "unpack"}, "enc", nullptr, true},
  };

  // One of each input, made as root with the scripted programs, then copied
  // for every row.
  ASSERT_TRUE(QDir().mkpath(path("made")));
  write_file("made/doc.txt", "the document of the unseen runs\n");
  test_support::ProgramResult made = scripted({dossar, "-e", "--in=" + path("made/doc.txt").toStdString()});
  ASSERT_EQ(made.status, 0) << made.errors;
  made = scripted({dossar, "-s", "--in=" + path("made/doc.txt").toStdString()});
  ASSERT_EQ(made.status, 0) << made.errors;
  ASSERT_NO_FATAL_FAILURE(make_archive(QStringLiteral("made/doc.txt")));
  const std::map<std::string, QString> inputs = {{"plain", path("made/doc.txt")},
                                                 {"enc", path("made/doc.txt.enc")},
                                                 {"sgn", path("made/doc.txt.sgn")},
                                                 {"sga", path("made/doc.txt.sga")}};
  const std::map<std::string, QString> extensions = {
      {"plain", ".txt"}, {"enc", ".txt.enc"}, {"sgn", ".txt.sgn"}, {"sga", ".txt.sga"}};
  ASSERT_NO_FATAL_FAILURE(use_key_without_password());

  for (const std::uint32_t source : {0u, 1u}) {
    ASSERT_NO_FATAL_FAILURE(set_source(source));
    struct Run {
      const Command* command;
      bool readOnly;
      QString file;
      std::string bytes;
    };
    std::vector<Run> runs;
    for (const Command& c : commands) {
      for (const bool readOnly : {false, true}) {
        const QString folder = QStringLiteral("s%1/%2").arg(source).arg(runs.size());
        const QString file = path(folder + QStringLiteral("/doc") + extensions.at(c.input));
        ASSERT_TRUE(QDir().mkpath(path(folder)));
        ASSERT_TRUE(QFile::copy(inputs.at(c.input), file));
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), readOnly ? 0400 : 0600), 0);
        runs.push_back({&c, readOnly, file, read_file(file)});
      }
    }
    ASSERT_NO_FATAL_FAILURE(hand_over());
    for (const Run& run : runs) {
      const Command& c = *run.command;
      SCOPED_TRACE(std::string(c.name) + (run.readOnly ? ", read-only" : ", writable") + ", Source " +
                   std::to_string(source));
      std::vector<std::string> argv = c.argv;
      argv.push_back(argv.front() == dossar ? "--in=" + run.file.toStdString() : run.file.toStdString());
      const test_support::ProgramResult r = as_user(argv);
      ASSERT_FALSE(r.timed_out) << "waited on a window nobody sees\n" << r.errors;
      const bool kept = run.readOnly && source == 0 && !c.asks;
      const int status = c.asks ? 1 : kept ? 250 : 0;
      EXPECT_EQ(r.status, status) << r.errors;
      const std::vector<std::string> noScreen = lines_starting(r.errors, kNoScreen);
      EXPECT_EQ(noScreen.size(), c.asks ? 1u : 0u) << r.errors;
      if (c.output != nullptr) {
        EXPECT_EQ(QFile::exists(run.file + QString::fromLatin1(c.output)), !c.asks) << r.errors;
      }
      const bool stays = c.asks || kept || source == 1;
      if (stays) {
        EXPECT_TRUE(read_file(run.file) == run.bytes) << "the source stays whole\n" << r.errors;
      } else {
        EXPECT_FALSE(QFile::exists(run.file)) << "Source 0 erased it\n" << r.errors;
      }
      // The warning box names the kept source on standard error, as its box
      // would (dsengine has no boxes of its own: it tells through the same
      // console).
      const std::vector<std::string> warning =
          lines_starting(r.errors, "Dossar: Исходный файл не удален: " + run.file.toStdString() + ": ");
      EXPECT_EQ(warning.size(), kept ? 1u : 0u) << r.errors;
    }
  }
}

// A question asked where nobody sees it: replacing an existing result (the
// shell's encrypt, the document an archive's extraction would overwrite),
// the shell's menu of what to do with a selection, the key password of a
// run that has none to give, and the main program's own question before it
// saves its configuration. Each is cancelled with the no-screen line, the
// run ends with a failure, and nothing is lost: the source and the existing
// result keep every byte.
TEST_F(UnseenWindows, AQuestionNobodyCanAnswerIsCancelledAndLosesNothing) {
  const std::string dossar = DOSSAR_PROGRAM;
  const std::string shell = DSUTILS_SHELL_PROGRAM;
  write_file("docs/r.txt", "a document whose result is there already\n");
  write_file("docs/r.txt.enc", "an older result\n");
  write_file("docs/p.txt", "a document signed with a key under a password\n");
  write_file("docs/a.txt", "the document of an archive\n");
  ASSERT_NO_FATAL_FAILURE(make_archive(QStringLiteral("docs/a.txt")));
  write_file("docs/a.txt", "an edited document the extraction would replace\n");
  ASSERT_NO_FATAL_FAILURE(use_key_without_password());
  // The sources stay, so every byte of them can be checked: a refused
  // replace may still place the result under a free name.
  ASSERT_NO_FATAL_FAILURE(set_source(1));
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    bool password;                // the key wants its password
    std::vector<QString> whole;   // files that keep every byte
    std::vector<QString> absent;  // files that must not appear
  };
  const Row rows[] = {
      {"replace the encrypted result",
       {shell, "encrypt", path("docs/r.txt").toStdString()},
       false,
       {path("docs/r.txt"), path("docs/r.txt.enc")},
       {}},
      {"replace the extracted document",
       {shell, "extract-all", path("docs/a.txt.sga").toStdString()},
       false,
       {path("docs/a.txt.sga"), path("docs/a.txt")},
       {}},
      {"the key password",
       {dossar, "-s", "--in=" + path("docs/p.txt").toStdString()},
       true,
       {path("docs/p.txt")},
       {path("docs/p.txt.sgn")}},
      // The file manager's pop-up menu of the selection, which asks what to do.
      {"the selection's menu",
       {shell, "--menu", path("docs/r.txt").toStdString()},
       false,
       {path("docs/r.txt"), path("docs/r.txt.enc")},
       {}},
      // A bare path is checked with the library's questions: whether to
      // import the signer's certificate that travels in the archive.
      {"importing the signer's certificate",
       {dossar, path("docs/a.txt.sga").toStdString()},
       false,
       {path("docs/a.txt.sga")},
       {}},
      // The main program's own question, not the library's.
      {"saving the configuration", {dossar, "/SAVE"}, false, {}, {}},
  };
  std::map<QString, std::string> bytes;
  for (const Row& row : rows)
    for (const QString& f : row.whole) bytes[f] = read_file(f);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.password) {
      ASSERT_NO_FATAL_FAILURE(use_key_with_password());
    } else {
      ASSERT_NO_FATAL_FAILURE(use_key_without_password());
    }
    ASSERT_NO_FATAL_FAILURE(hand_over());
    const test_support::ProgramResult r = as_user(row.argv);
    ASSERT_FALSE(r.timed_out) << "waited on a window nobody sees\n" << r.errors;
    EXPECT_NE(r.status, 0) << r.errors;
    EXPECT_FALSE(lines_starting(r.errors, kNoScreen).empty()) << r.errors;
    for (const QString& f : row.whole) EXPECT_TRUE(read_file(f) == bytes[f]) << f.toStdString() << "\n" << r.errors;
    for (const QString& f : row.absent) EXPECT_FALSE(QFile::exists(f)) << f.toStdString() << "\n" << r.errors;
  }
}

}  // namespace
}  // namespace dsutils::testing
