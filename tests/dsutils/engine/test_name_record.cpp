#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "dsutils/engine/files/fd_io.h"
#include "dsutils/engine/files/name_record.h"
#include "dsutils/engine/files/source_keeping.h"
#include "tests/dsutils/engine/engine_test_util.h"

namespace dsutils {
namespace {

class NameRecords : public testing::EngineTest {
 protected:
  void SetUp() override {
    testing::EngineTest::SetUp();
    ASSERT_TRUE(QDir().mkpath(path("docs")));  // the folder of the names recorded
  }
  QString pending() const { return path("data/dossar/Pending"); }
  QStringList records() const { return QDir(pending()).entryList(QDir::Files | QDir::Hidden | QDir::System); }
  std::vector<RecordedName> finish_left(int& given) const {
    std::vector<RecordedName> seen;
    given = FinishLeftNameRecords([&seen](const RecordedName& r) {
      seen.push_back(r);
      return true;
    });
    return seen;
  }
  // Another program's start cleaning up in a loop while records are
  // written here (ACleanUpBesideNewRecordsNeitherRemovesNorReadsThem).
  void race_clean_up_against_writes();
  // A record as a killed operation leaves it: on disk, held by nobody.
  static void die_holding(NameRecord& record) {
    ::close(record.fd);
    record.fd = -1;
  }
  RecordedName taken(char kind) const {
    RecordedName r;
    r.kind = kind;
    r.own = QFile::encodeName(path("docs/отчёт.doc"));
    r.name = QFile::encodeName(path("docs/")) + kPrivateNamePrefix + "a1b2c3";
    r.dev = 2049;
    r.ino = 1234567;
    r.size = 42;
    r.mtime = {1700000000, 123456789};
    return r;
  }
};

TEST_F(NameRecords, AKilledOperationsRecordIsGivenWholeOnceAndALiveOneIsLeftAlone) {
  NameRecord live, dead;
  ASSERT_TRUE(WriteNameRecord(live, taken('E')));
  RecordedName placed = taken('X');
  ASSERT_TRUE(WriteNameRecord(dead, placed));
  // Rewritten in place once the result's inode is known, as the exchange does.
  placed.result = 7654321;
  ASSERT_TRUE(WriteNameRecord(dead, placed));
  const QString deadFile = QFile::decodeName(dead.file);
  die_holding(dead);
  ASSERT_EQ(records().size(), 2);

  int given = 0;
  const std::vector<RecordedName> seen = finish_left(given);
  ASSERT_EQ(given, 1);
  ASSERT_EQ(seen.size(), 1u);
  const RecordedName& r = seen[0];
  EXPECT_EQ(r.kind, 'X');
  EXPECT_EQ(r.own, placed.own);
  EXPECT_EQ(r.name, placed.name);
  EXPECT_EQ(r.dev, placed.dev);
  EXPECT_EQ(r.ino, placed.ino);
  EXPECT_EQ(r.size, placed.size);
  EXPECT_EQ(r.mtime.tv_sec, placed.mtime.tv_sec);
  EXPECT_EQ(r.mtime.tv_nsec, placed.mtime.tv_nsec);
  EXPECT_EQ(r.result, placed.result);
  EXPECT_FALSE(QFile::exists(deadFile));
  EXPECT_EQ(records(), QStringList{QFile::decodeName(live.file).section(QLatin1Char('/'), -1)});

  // Finished once: a second start finds nothing of it.
  EXPECT_TRUE(finish_left(given).empty());
  DropNameRecord(live);
  EXPECT_TRUE(records().isEmpty());
  EXPECT_EQ(live.fd, -1);
}

// Whatever lies in the folder that its writer did not finish, or that no
// writer of ours made, is never acted on: a record could otherwise name any
// file of the person's to be erased.
TEST_F(NameRecords, AnythingButAFinishedRecordOfAPrivateNameIsRemovedUnread) {
  const QByteArray own = QFile::encodeName(path("docs/a.doc"));
  const QByteArray privateName = QFile::encodeName(path("docs/")) + kPrivateNamePrefix + "zzzzzz";
  const auto body = [](std::initializer_list<QByteArray> fields) {
    QByteArray b;
    for (const QByteArray& f : fields) b += f + '\0';
    b.chop(1);
    return b;
  };
  const struct {
    const char* file;
    QByteArray content;
  } cases[] = {
      {".unfinished", body({"E", own, privateName, "1", "2", "3", "4", "5", "0"})},
      {"eight-fields", body({"E", own, privateName, "1", "2", "3", "4", "5"})},
      {"not-a-private-name", body({"E", own, own, "1", "2", "3", "4", "5", "0"})},
      {"prefix-in-the-folder", body({"E", own, privateName + "/report.doc", "1", "2", "3", "4", "5", "0"})},
      {"name-in-another-folder", body({"E", own, QFile::encodeName(path("other/")) + kPrivateNamePrefix + "zzzzzz", "1",
                                       "2", "3", "4", "5", "0"})},
      {"relative-own",
       body({"E", "docs/a.doc", "docs/" + QByteArray(kPrivateNamePrefix) + "zzzzzz", "1", "2", "3", "4", "5", "0"})},
      {"unknown-kind", body({"R", own, privateName, "1", "2", "3", "4", "5", "0"})},
      {"no-own-path", body({"M", "", privateName, "1", "2", "3", "4", "5", "0"})},
      {"long-kind", body({"EE", own, privateName, "1", "2", "3", "4", "5", "0"})},
      {"too-long", body({"E", own, privateName, "1", "2", "3", "4", "5", QByteArray(70 * 1024, '0')})},
      {"empty", QByteArray()},
      {"no-folder",
       body({"E", own, privateName, "1", "2", "3", "4", "5", "0", "0", "0", "0", "0", "0", "0", "0", "2049", "0"})},
  };
  ASSERT_TRUE(QDir().mkpath(pending()));
  for (const auto& c : cases) {
    QFile f(pending() + QLatin1Char('/') + QLatin1String(c.file));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(c.content), c.content.size());
  }
  // A link in its place is not followed, and what it points at stays.
  write_file(QStringLiteral("elsewhere"), "not a record");
  ASSERT_EQ(::symlink(QFile::encodeName(path("elsewhere")).constData(),
                      QFile::encodeName(pending() + QStringLiteral("/link")).constData()),
            0);

  int given = 0;
  const std::vector<RecordedName> seen = finish_left(given);
  EXPECT_EQ(given, 0);
  for (const RecordedName& r : seen) ADD_FAILURE() << "acted on a record of " << r.name.constData();
  EXPECT_EQ(records(), QStringList{QStringLiteral("link")});
  EXPECT_EQ(read_file(path("elsewhere")), "not a record");
}

// A record rewritten (a result's inode known, the result as placed) by an
// operation killed in the middle of the write: the record on disk is the
// one before, whole, and the start acts on it.
TEST_F(NameRecords, ARecordKilledWhileRewrittenIsTheOneBeforeWhole) {
  const RecordedName before = taken('X');
  const pid_t pid = ::fork();
  if (pid == 0) {
    NameRecord record;
    if (!WriteNameRecord(record, before)) ::_exit(2);
    RecordedName after = before;
    after.result = 7654321;
    after.placed.ino = 7654321;
    fault_injection_arm(1, kFaultKill);  // the rewrite's first write
    WriteNameRecord(record, after);
    ::_exit(3);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "killed in the rewrite, status " << status;
  int given = 0;
  const std::vector<RecordedName> seen = finish_left(given);
  ASSERT_EQ(seen.size(), 1u) << "the record before is there, whole";
  EXPECT_EQ(seen[0].kind, 'X');
  EXPECT_EQ(seen[0].own, before.own);
  EXPECT_EQ(seen[0].result, 0u);
  EXPECT_TRUE(records().isEmpty()) << records().join(",").toStdString();
}

// A record whose work cannot be done now stays for the next start; a
// record of another user's is neither read nor removed.
TEST_F(NameRecords, ARecordStaysUntilItsWorkIsDone) {
  NameRecord record;
  ASSERT_TRUE(WriteNameRecord(record, taken('E')));
  die_holding(record);
  int given = 0;
  std::vector<RecordedName> seen;
  given = FinishLeftNameRecords([&seen](const RecordedName& r) {
    seen.push_back(r);
    return false;
  });
  EXPECT_EQ(given, 1);
  EXPECT_EQ(records().size(), 1) << "not done: kept";
  EXPECT_EQ(finish_left(given).size(), 1u) << "given again at the next start";
  EXPECT_TRUE(records().isEmpty());

  if (::geteuid() != 0) return;
  ASSERT_TRUE(WriteNameRecord(record, taken('E')));
  die_holding(record);
  const QString file = QFile::decodeName(record.file);
  ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 1000, 1000), 0);
  EXPECT_TRUE(finish_left(given).empty()) << "another user's record is not read";
  EXPECT_TRUE(QFile::exists(file)) << "nor removed";
}

// A record names the very folder its name is made in (its device and
// inode), kept by its rewrites; a start opens the folder only while the
// path leads there, not to a folder made under its name since nor to an
// empty mount point. A record of an earlier version names none: its path's
// folder is opened, and is known to be the one only where it is on the
// recorded file system and older than the record.
TEST_F(NameRecords, ARecordNamesTheVeryFolderOfItsName) {
  const QByteArray docs = QFile::encodeName(path("docs"));
  struct stat made {};
  ASSERT_EQ(::stat(docs.constData(), &made), 0);
  NameRecord record;
  RecordedName what = taken('X');
  ASSERT_TRUE(WriteNameRecord(record, what));
  // Rewritten after the folder was replaced: still the folder of the name.
  ASSERT_TRUE(QDir().rename(path("docs"), path("docs-old")));
  ASSERT_TRUE(QDir().mkpath(path("docs")));
  what.result = 7654321;
  ASSERT_TRUE(WriteNameRecord(record, what));
  die_holding(record);
  int given = 0;
  std::vector<RecordedName> seen;
  FinishLeftNameRecords([&seen](const RecordedName& r) {
    seen.push_back(r);
    return false;
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].folderDev, made.st_dev);
  EXPECT_EQ(seen[0].folderIno, made.st_ino);
  EXPECT_EQ(seen[0].result, 7654321u);
  EXPECT_GT(seen[0].written.tv_sec, 0);
  const RecordedName recorded = seen[0];
  finish_left(given);

  enum class Folder { kThere, kReplaced, kAway, kLinked };
  struct Row {
    const char* name;
    bool olderVersion;
    char kind;
    Folder folder;
    bool opened, sure;
    bool otherDevice = false;  // an earlier version's record of another file system
    bool madeAfter = false;    // the folder made after the record was written
  };
  const Row rows[] = {
      {"its folder", false, 'X', Folder::kThere, true, true},
      {"its folder reached through a link", false, 'E', Folder::kLinked, true, true},
      {"another folder of its name", false, 'E', Folder::kReplaced, false, false},
      {"its folder away", false, 'C', Folder::kAway, false, false},
      {"an earlier version's, its folder", true, 'E', Folder::kThere, true, true},
      {"an earlier version's, a folder made after it", true, 'M', Folder::kThere, true, false, false, true},
      {"an earlier version's, another file system", true, 'X', Folder::kThere, true, false, true},
      {"an earlier version's copy", true, 'C', Folder::kThere, true, false},
      {"an earlier version's, its folder away", true, 'E', Folder::kAway, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QDir(path("docs")).removeRecursively();
    QDir(path("docs-old")).removeRecursively();
    QFile::remove(path("docs"));
    ASSERT_TRUE(QDir().mkpath(path("docs")));
    RecordedName r = recorded;
    r.kind = row.kind;
    struct stat now {};
    ASSERT_EQ(::stat(docs.constData(), &now), 0);
    r.dev = row.otherDevice ? now.st_dev + 1 : now.st_dev;
    r.folderDev = row.olderVersion ? 0 : now.st_dev;
    r.folderIno = row.olderVersion ? 0 : now.st_ino;
    timespec nowTime{};
    ::clock_gettime(CLOCK_REALTIME, &nowTime);
    r.written = row.madeAfter ? timespec{nowTime.tv_sec - 3600, 0} : timespec{nowTime.tv_sec + 1, 0};
    if (row.folder == Folder::kReplaced || row.folder == Folder::kAway || row.folder == Folder::kLinked) {
      ASSERT_TRUE(QDir().rename(path("docs"), path("docs-old")));
      if (row.folder == Folder::kReplaced) {
        ASSERT_TRUE(QDir().mkpath(path("docs")));
      }
      if (row.folder == Folder::kLinked) {
        ASSERT_EQ(::symlink(QFile::encodeName(path("docs-old")).constData(), docs.constData()), 0);
      }
    }
    bool sure = !row.sure;
    const int fd = OpenRecordedFolder(r, sure);
    EXPECT_EQ(fd >= 0, row.opened);
    if (fd >= 0) {
      struct stat st {};
      EXPECT_EQ(::fstat(fd, &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      ::close(fd);
    }
    // An earlier version's record is known to be of its folder only where
    // the file system keeps folders' birth times.
    struct statx born {};
    const bool birth =
        ::statx(AT_FDCWD, docs.constData(), 0, STATX_BTIME, &born) == 0 && (born.stx_mask & STATX_BTIME) != 0;
    EXPECT_EQ(sure, row.sure && (birth || !row.olderVersion));
    QFile::remove(path("docs"));
  }
  QDir(path("docs-old")).removeRecursively();
}

// Another program's start cleaning up the records folder in a loop while
// an operation writes records, new ones and rewrites: every write lasts,
// and the clean-up is never given a record of the live operation. (A new
// record's file that could be seen unlocked for an instant was locked and
// removed by the clean-up, and its writer's rename then failed.) Records
// are written unnamed and named once locked and whole, or, on a file system
// without unnamed files, as dot files locked at once.
TEST_F(NameRecords, ACleanUpBesideNewRecordsNeitherRemovesNorReadsThem) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed records" : "dot files");
    set_unnamed_records_test_unsupported(!unnamed);
    race_clean_up_against_writes();
    set_unnamed_records_test_unsupported(false);
    if (HasFailure()) break;
  }
}

void NameRecords::race_clean_up_against_writes() {
  // The data folder on a memory file system where there is one (/dev/shm):
  // each write syncs its record and its folder, which on a disk leaves
  // few writes, and so few chances for the race, within the time bound.
  std::string shm = "/dev/shm/dossar-records-XXXXXX";
  const bool inMemory = ::mkdtemp(shm.data()) != nullptr;
  if (inMemory) ::setenv("XDG_DATA_HOME", shm.c_str(), 1);
  struct RemoveShm {
    bool on;
    std::string folder, data;
    ~RemoveShm() {
      if (!on) return;
      QDir(QString::fromStdString(folder)).removeRecursively();
      ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    }
  } removeShm{inMemory, shm, path("data").toStdString()};
  const QString pendingFolder = inMemory ? QString::fromStdString(shm) + QStringLiteral("/dossar/Pending") : pending();
  const auto left = [&pendingFolder] {
    return QDir(pendingFolder).entryList(QDir::Files | QDir::Hidden | QDir::System);
  };
  // The folder made first, so the clean-up has something to list.
  NameRecord first;
  ASSERT_TRUE(WriteNameRecord(first, taken('E')));
  DropNameRecord(first);
  int stop[2], report[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(stop[1]);
    ::close(report[0]);
    long given = 0, rounds = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd p{stop[0], POLLIN, 0};
    while (::poll(&p, 1, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      given += FinishLeftNameRecords([](const RecordedName&) { return true; });
      ++rounds;
    }
    const long out[2] = {given, rounds};
    ::_exit(::write(report[1], out, sizeof out) == static_cast<ssize_t>(sizeof out) ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  ::close(stop[0]);
  ::close(report[1]);
  // Bounded in count and in time: in memory 3000 writes take about two
  // seconds, and the fault showed in one or two of every hundred.
  constexpr int kWrites = 3000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int writes = 0, failed = 0, lost = 0;
  RecordedName what = taken('X');
  for (; writes < kWrites && std::chrono::steady_clock::now() < deadline; ++writes) {
    NameRecord record;
    what.result = 0;
    if (!WriteNameRecord(record, what)) {
      ++failed;
      continue;
    }
    what.result = static_cast<ino_t>(writes) + 1;
    if (!WriteNameRecord(record, what)) ++failed;
    if (!QFile::exists(QFile::decodeName(record.file))) ++lost;
    DropNameRecord(record);
  }
  ::close(stop[1]);
  long out[2] = {-1, -1};
  const ssize_t got = ::read(report[0], out, sizeof out);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof out)) << "the clean-up's report";
  EXPECT_GT(out[1], 10) << "the clean-up ran beside the writes";
  EXPECT_GT(writes, 100);
  EXPECT_EQ(failed, 0) << "of " << writes << " writes (each a new record and its rewrite)";
  EXPECT_EQ(lost, 0) << "records removed under their live operation";
  EXPECT_EQ(out[0], 0) << "records of a live operation given to the clean-up";
  EXPECT_TRUE(left().isEmpty()) << left().join(",").toStdString();
  std::printf("[ NOTE     ] %d writes beside %ld clean-ups\n", writes, out[1]);
}

}  // namespace
}  // namespace dsutils
