#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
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

}  // namespace
}  // namespace dsutils
