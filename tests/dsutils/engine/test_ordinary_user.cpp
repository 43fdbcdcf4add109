// The operations as a person runs them, not as root: root may write any
// file, so a read-only source behaves under the tests (which run as root in
// CI) as it never does for the person. Each run goes in a child that has
// become an ordinary user, in a scratch tree handed to that user (registry,
// key file, key container, TMPDIR, data folder, event log). A source of mode
// 0400 under each sorting of the source: afterwards, and after a later
// start of the same user, the working folders hold nothing, the source is
// where its sorting puts it (or kept whole and said where it may not be
// erased) and the run's results are there.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dsutils/engine/operations/extract.h"
#include "dsutils/engine/operations/unpack_file.h"
#include "tests/dsutils/engine/operation_fixture.h"
#include "tests/support/ordinary_user.h"

namespace dsutils::testing {
namespace {

constexpr const char* kSortCodes[] = {"SGN", "ENC", "CHEK", "DOC", "UNENC"};

// A small document: its copies and erases take a step or two each.
const std::string kText = [] {
  std::string b = "a document of the person's\n";
  b.resize(4 * 1024, 'r');
  return b;
}();

class OrdinaryUserRuns : public OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(install_table_directory());
    for (const char* d : {"docs", "sorted/source", "sorted/result", "sorted/error"})
      ASSERT_TRUE(QDir().mkpath(path(d)));
    user_ = test_support::ordinary_user();
  }

  // The key container (kept outside the scratch tree, for every test)
  // copied into it, so that the user the runs become may read it.
  void own_container() {
    const std::filesystem::path from = random_state_container().toStdString();
    const std::filesystem::path folder = from.parent_path();
    const std::filesystem::path to = path("container").toStdString();
    std::error_code ec;
    std::filesystem::copy(folder, to, std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    platform::reg::RegistryKey e;
    open_key(e, "\\Certificats\\Owner\\exec");
    ASSERT_TRUE(e.SetString("Path", (to / from.filename()).string()));
  }

  // A signed file and a signature archive of the executor's, made as the
  // operations make them (as root, before the tree is handed over).
  std::string made_by(int (*fn)(OperationJob*), const QString& name, const QString& out, bool detached) {
    write_file("docs/" + name, kText);
    ScriptedUi ui;
    if (detached) ui.queueSign(sign_answer(true, path("docs/" + out)));
    ui.queuePassword(kKeyPassword);
    OperationJob job;
    job.automatic = !detached;
    job.files << path("docs/" + name);
    {
      const OperationUiScope scope(&ui);
      EXPECT_EQ(fn(&job), 1);
    }
    const std::string bytes = read_file(path("docs/" + out));
    QFile::remove(path("docs/" + name));
    QFile::remove(path("docs/" + out));
    return bytes;
  }

  // `what` in a child that has become the ordinary user: its answer, or
  // a text saying why it did not run.
  struct ChildAnswer {
    bool ran = false;
    int value = 0;
    std::string why;
  };
  ChildAnswer as_user(const std::function<int()>& what) {
    std::string why;
    if (!test_support::hand_tree_to(dir_.toStdString(), user_, &why)) return {false, 0, why};
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {false, 0, "pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      std::string failed;
      int report[2] = {0, 0};
      if (test_support::become_ordinary_user(user_, &failed)) {
        report[0] = 1;
        report[1] = what();
      }
      const ssize_t w = ::write(pipefd[1], report, sizeof report);
      ::_exit(w == static_cast<ssize_t>(sizeof report) ? 0 : 1);
    }
    ::close(pipefd[1]);
    int report[2] = {0, 0};
    const ssize_t got = pid > 0 ? ::read(pipefd[0], report, sizeof report) : -1;
    ::close(pipefd[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof report) || report[0] != 1)
      return {false, 0, "the child did not become the user or died"};
    return {true, report[1], {}};
  }

  // Everything below the user's working root, folders included.
  QStringList working_root_entries() const {
    const QString root = path("tmp") + QStringLiteral("/DOSSAR-") + QString::number(user_.uid);
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next().mid(root.size() + 1);
    return out;
  }
  // Names of the engine's own left in the user's folders, and records.
  QStringList hidden_names() const {
    QStringList out;
    for (const char* d : {"docs", "sorted/source", "sorted/result"})
      for (const QString& e : QDir(path(d)).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (e.startsWith(QLatin1Char('.'))) out << QString::fromLatin1(d) + QLatin1Char('/') + e;
    for (const QString& e :
         QDir(path("data/dossar/Pending")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
      out << QStringLiteral("record ") + e;
    return out;
  }

  test_support::OrdinaryUser user_;
};

// A read-only source (mode 0400) of each operation under Source 0, 1 and 2.
TEST_F(OrdinaryUserRuns, AReadOnlySourceLeavesNothingInTheWorkingFolders) {
  ASSERT_TRUE(log_to_scratch());
  const std::string sgn = made_by(SignGroup, "s.txt", "s.txt.sgn", false);
  // The archive of another user's, for the executor to add to.
  set_executor(operation_pki().user1, QStringLiteral("probe"));
  const std::string sga = made_by(SignGroup, "d.txt", "d.txt.sga", true);
  install_directory(operation_pki());
  ASSERT_FALSE(sgn.empty());
  ASSERT_FALSE(sga.empty());
  own_container();
  ASSERT_FALSE(HasFatalFailure());

  struct Op {
    const char* name;
    QString source;       // below docs/
    std::string bytes;    // the source's
    QStringList results;  // below docs/, each a new file
    bool replacesSource;  // the result takes the source's path
    int (*fn)(OperationJob*);
    bool automatic;
    std::function<void(ScriptedUi&)> script;
  };
  const auto password = [](ScriptedUi& ui) { ui.queuePassword(kKeyPassword); };
  const std::vector<Op> ops = {
      {"sign", "a.txt", kText, {"a.txt.sgn"}, false, SignGroup, true, password},
      {"encrypt", "a.txt", kText, {"a.txt.enc"}, false, EncryptGroup, true, password},
      {"sign and encrypt", "a.txt", kText, {"a.txt.sgn.enc"}, false, SignEncryptGroup, true, password},
      {"add signature",
       "d.txt.sga",
       sga,
       {},
       true,
       AddSignature,
       false,
       [](ScriptedUi& ui) {
         ui.queueSign(sign_answer(false, QString()));
         ui.queuePassword(kKeyPassword);
       }},
      {"unpack",
       "s.txt.sgn",
       sgn,
       {"s.txt"},
       false,
       UnpackFile,
       false,
       [](ScriptedUi& ui) {
         ui.queueVerifyProtocol({true});
         ui.queueMessage(IDNO);
       }},
      {"extract", "s.txt.sgn", sgn, {"s.txt"}, false, ExtractGroup, false, [](ScriptedUi&) {}},
  };
  for (const std::uint32_t sorting : {0u, 1u, 2u}) {
    SortRow row;
    row.Source = sorting;
    for (const char* code : kSortCodes) set_sorting(QString::fromLatin1(code), row);
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(op.name) + ", Source " + std::to_string(sorting));
      for (const char* d : {"docs", "sorted/source"}) {
        QDir(path(d)).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(path(d)));
      }
      const QString source = path("docs/" + op.source);
      write_file("docs/" + op.source, op.bytes);
      ASSERT_EQ(::chmod(QFile::encodeName(source).constData(), 0400), 0);
      const std::string logBefore = read_file(path("events.log"));

      const ChildAnswer run = as_user([&] {
        ScriptedUi ui;
        op.script(ui);
        OperationJob job;
        job.automatic = op.automatic;
        job.files << source;
        const OperationUiScope scope(&ui);
        return op.fn(&job) == 1 ? job.result : -1;
      });
      ASSERT_TRUE(run.ran) << run.why;
      const std::string log = read_file(path("events.log")).substr(logBefore.size());
      EXPECT_TRUE(working_root_entries().isEmpty())
          << "after the run: " << working_root_entries().join(",").toStdString();

      // The source where its sorting says; one that may not be erased (its
      // owner left it read-only) stays whole, and the run says so.
      const QString left = QStringLiteral("Исходный файл не удален: ") + source;
      if (op.replacesSource) {
        EXPECT_EQ(run.value, kOpOk);
        EXPECT_TRUE(read_file(source) != op.bytes) << "the archive with its new signature in place";
        EXPECT_GT(read_file(source).size(), op.bytes.size());
        const QString moved = path("sorted/source/" + op.source);
        EXPECT_EQ(QFileInfo::exists(moved), sorting == 2u);
        if (sorting == 2u) {
          EXPECT_TRUE(read_file(moved) == op.bytes) << "the old archive moved, whole";
        }
      } else if (op.fn == UnpackFile) {
        // Unpacking one file with these answers does not sort its source:
        // it stays in place, whole, and nothing is said.
        EXPECT_EQ(run.value, kOpOk);
        EXPECT_TRUE(read_file(source) == op.bytes) << "in place, whole";
        EXPECT_EQ(log.find(left.toStdString()), std::string::npos) << log;
      } else if (sorting == 0u) {
        EXPECT_EQ(run.value, kOpSourceLeft);
        EXPECT_TRUE(read_file(source) == op.bytes) << "kept whole";
        EXPECT_NE(log.find(left.toStdString()), std::string::npos) << log;
      } else if (sorting == 1u) {
        EXPECT_EQ(run.value, kOpOk);
        EXPECT_TRUE(read_file(source) == op.bytes) << "in place, whole";
      } else {
        EXPECT_EQ(run.value, kOpOk);
        EXPECT_FALSE(QFileInfo::exists(source));
        EXPECT_TRUE(read_file(path("sorted/source/" + op.source)) == op.bytes) << "moved, whole";
      }
      for (const QString& r : op.results) {
        EXPECT_GT(QFileInfo(path("docs/" + r)).size(), 0) << "the result " << r.toStdString();
      }
      const ChildAnswer start = as_user([] { return engine_helper().ClearTmpRoot(); });
      ASSERT_TRUE(start.ran) << start.why;
      EXPECT_TRUE(working_root_entries().isEmpty())
          << "after a later start: " << working_root_entries().join(",").toStdString();
      EXPECT_TRUE(hidden_names().isEmpty()) << hidden_names().join(",").toStdString();
      if (HasFailure()) return;
    }
  }
}

// What a dead operation of an earlier version left with the modes it took
// over (a read-only working copy, a folder an archive unpacked closed, a
// file its owner may not even read) goes at the next start of the same user.
TEST_F(OrdinaryUserRuns, AStartRemovesADeadRunsReadOnlyWorkingFiles) {
  const QString root = path("tmp") + QStringLiteral("/DOSSAR-") + QString::number(user_.uid);
  const ChildAnswer left = as_user([&root] {
    const QByteArray folder = QFile::encodeName(root + QStringLiteral("/~temp~[2]"));
    const QByteArray source = QFile::encodeName(QStringLiteral("/nowhere/a.txt"));
    if ((::mkdir(QFile::encodeName(root).constData(), 0700) != 0 && errno != EEXIST) ||
        ::mkdir(folder.constData(), 0700) != 0 || ::mkdir((folder + "/unpacked").constData(), 0700) != 0)
      return 1;
    const auto put = [](const QByteArray& file, const QByteArray& bytes, mode_t mode) {
      QFile f(QFile::decodeName(file));
      return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && (f.close(), true) &&
             ::chmod(file.constData(), mode) == 0;
    };
    const bool made = put(folder + ".lock", source, 0600) && put(folder + "/a.txt", "the plaintext", 0400) &&
                      put(folder + "/unpacked/member", "a member", 0400) &&
                      put(folder + "/unpacked/closed", "closed to its owner", 0) &&
                      ::chmod((folder + "/unpacked").constData(), 0500) == 0;
    return made ? 0 : 2;
  });
  ASSERT_TRUE(left.ran) << left.why;
  ASSERT_EQ(left.value, 0) << "the dead run's folder could not be made";
  ASSERT_EQ(working_root_entries().size(), 6) << working_root_entries().join(",").toStdString();

  const ChildAnswer start = as_user([] { return engine_helper().ClearTmpRoot(); });
  ASSERT_TRUE(start.ran) << start.why;
  EXPECT_TRUE(working_root_entries().isEmpty()) << "after a start: " << working_root_entries().join(",").toStdString();
}

}  // namespace
}  // namespace dsutils::testing
