// A look at what a file is (GetFileType, the file information, dsengine
// file-state) and the working copy's read move no time of the user's file:
// neither its access time nor its change time, which a watcher (a backup, a
// sync tool) reads as a change. Each runs over a file whose access time the
// mount's rules (relatime) would move on a read, and over one they leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cclib/regular_file.h"
#include "dsutils/engine/operations/file_state.h"
#include "dsutils/engine/session/crypto_session.h"
#include "quillon2/ql_codes.h"
#include "tests/dsutils/engine/unpack_fixture.h"
#include "tests/support/run_program.h"

namespace dsutils::testing {
namespace {

namespace ql = quillon2;

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

struct Times {
  timespec atime{};
  timespec mtime{};
  timespec ctime{};
};

bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

Times times_of(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return {st.st_atim, st.st_mtim, st.st_ctim};
}

// The file's access and modification times set `atimeAgo` and `mtimeAgo`
// seconds back; then a wait for the kernel's clock of change times to move
// on, so a time set during the look could not end up equal to this one.
void set_times(const QString& path, long atimeAgo, long mtimeAgo) {
  const time_t now = ::time(nullptr);
  const timespec times[2] = {{now - atimeAgo, 0}, {now - mtimeAgo, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// How the file's times stand before a look: the access time already moved
// past the modification and the change (relatime leaves it), past the
// modification a day and more ago, or behind it (relatime moves both).
struct TimesRow {
  const char* what;
  long atimeAgo;
  long mtimeAgo;
  bool readMovesAtime;  // what an ordinary read does to it here (relatime)
};
const std::vector<TimesRow> kTimesRows = {
    {"access time after every other time", -kHour, 3 * kDay, false},
    {"access time moved, two days ago", 2 * kDay, 3 * kDay, true},
    {"access time behind the modification", 3 * kDay, 2 * kDay, true},
};

class LookTest : public UnpackFixture {
 protected:
  void SetUp() override {
    UnpackFixture::SetUp();
    write_file("doc.txt", "the document that is looked at\n");
    ASSERT_EQ(sign(path("doc.txt"), path("doc.txt.sgn"), {&partyA()}, true), ql::QL_OK);
    write_file("control.sgn", read_file(path("doc.txt.sgn")));
  }

  // Runs `look` over doc.txt.sgn in each row of kTimesRows: neither its
  // access time nor its change time moves. An ordinary read of a copy with
  // the same times shows, row by row, that this mount would have moved the
  // access time (else the row could not show the fault).
  void expect_untouched(const std::function<void(const QString&)>& look) {
    for (const TimesRow& row : kTimesRows) {
      SCOPED_TRACE(row.what);
      set_times(path("control.sgn"), row.atimeAgo, row.mtimeAgo);
      const Times control = times_of(path("control.sgn"));
      {
        std::ifstream in(QFile::encodeName(path("control.sgn")).toStdString(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_FALSE(bytes.empty());
      }
      if (row.readMovesAtime && same(times_of(path("control.sgn")).atime, control.atime)) {
        GTEST_SKIP() << "this mount never moves an access time on a read (noatime)";
      }
      set_times(path("doc.txt.sgn"), row.atimeAgo, row.mtimeAgo);
      const Times before = times_of(path("doc.txt.sgn"));
      look(path("doc.txt.sgn"));
      const Times after = times_of(path("doc.txt.sgn"));
      EXPECT_TRUE(same(after.atime, before.atime)) << "the access time moved";
      EXPECT_TRUE(same(after.ctime, before.ctime)) << "the change time moved";
      EXPECT_TRUE(same(after.mtime, before.mtime));
    }
  }
};

TEST_F(LookTest, GetFileTypeMovesNoTime) {
  expect_untouched([](const QString& file) {
    CryptoSession& session = global_crypto_session();
    EXPECT_EQ(session.GetFileType(file), ql::QL_KIND_SIGNED);
    EXPECT_EQ(session.LastResult(), 0);
  });
}

TEST_F(LookTest, FileInformationMovesNoTime) {
  expect_untouched([](const QString& file) { EXPECT_EQ(ShowFileState(file), 0); });
}

#ifdef DOSSAR_DSENGINE
TEST_F(LookTest, DsengineFileStateMovesNoTime) {
  expect_untouched([](const QString& file) {
    test_support::ProgramOptions options;
    options.separate_errors = true;
    const test_support::ProgramResult r =
        test_support::run_program({DOSSAR_DSENGINE, "file-state", file.toStdString()}, options);
    EXPECT_EQ(r.status, 0) << r.output << r.errors;
    EXPECT_EQ(r.output, "result=0\n");
  });
}
#endif

// The working copy of an operation is read from its source the same way,
// and nothing sets a time of the source afterwards: a backup or a sync does
// not take the operation's read for a change, nor the operation itself a
// look at the file meanwhile.
TEST_F(LookTest, WorkingCopyMovesNoTime) {
  ASSERT_TRUE(use_scratch_tmp());
  const std::string bytes = read_file(path("doc.txt.sgn"));
  for (const TimesRow& row : kTimesRows) {
    SCOPED_TRACE(row.what);
    set_times(path("doc.txt.sgn"), row.atimeAgo, row.mtimeAgo);
    const Times before = times_of(path("doc.txt.sgn"));
    const QString copy = engine_helper().CreateTmp(path("doc.txt.sgn"), false);
    const Times after = times_of(path("doc.txt.sgn"));
    ASSERT_FALSE(copy.isEmpty());
    EXPECT_EQ(read_file(copy), bytes);
    EXPECT_TRUE(same(after.atime, before.atime)) << "the access time moved";
    EXPECT_TRUE(same(after.ctime, before.ctime)) << "the change time moved";
    EXPECT_TRUE(same(after.mtime, before.mtime));
    EXPECT_EQ(engine_helper().RemoveTmp(path("doc.txt.sgn"), copy, true), 1);
  }
}

// O_NOATIME is the owner's: on another's file the kernel refuses it, and
// the toolkit's input open reads as everybody reads (the access time as the
// mount's rules have it, the change time left). Run as an unprivileged user
// in a child process over a file of ours; skipped where this process cannot
// make one.
TEST(LookAsAnotherUser, ReadsWithoutTheOwnersFlag) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  char folder[] = "/tmp/dossar-look-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  ASSERT_EQ(::chmod(folder, 0755), 0);
  const std::string file = std::string(folder) + "/theirs.txt";
  const std::string text = "not the reader's own file\n";
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const time_t now = ::time(nullptr);
  const timespec times[2] = {{now - 3 * kDay, 0}, {now - 2 * kDay, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 10: cannot become nobody; 11: O_NOATIME was not refused (the case
    // would not be shown); 12: the open failed; 13: wrong content.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int owners = ::open(file.c_str(), O_RDONLY | O_NOATIME);
    if (owners >= 0 || errno != EPERM) ::_exit(11);
    const int fd = qcrypto::open_regular_file(file.c_str());
    if (fd < 0) ::_exit(12);
    char buffer[64] = {};
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    ::close(fd);
    ::_exit(n == static_cast<ssize_t>(text.size()) && text == std::string(buffer, static_cast<size_t>(n)) ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_TRUE(same(after.st_ctim, before.st_ctim)) << "the change time moved";
  ::unlink(file.c_str());
  ::rmdir(folder);
}

}  // namespace
}  // namespace dsutils::testing
