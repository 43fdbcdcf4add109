// Locked temporary entries: the start-up clean-up removes what no live
// process holds (a killed program's entries, entries of an older layout
// without a lock) and leaves what a running process holds, what is not this
// code's own and what is not an entry of the asked kind. The holders are
// real processes, killed for good with SIGKILL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/temp_lock.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A process that holds `lock` shared until it is killed; between fork and
// its end only system calls run.
pid_t start_holder(const std::string& lock) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW);
    const char ok = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 'n';
  const bool told = pid > 0 && ::read(ready[0], &ok, 1) == 1;
  ::close(ready[0]);
  if (!told || ok != 'y') {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return -1;
  }
  return pid;
}

void kill_holder(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class TempLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "tl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (pid_t pid : holders_) kill_holder(pid);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  pid_t hold(const std::string& lock) {
    const pid_t pid = start_holder(lock);
    if (pid > 0) holders_.push_back(pid);
    return pid;
  }
  std::string dir_;
  std::vector<pid_t> holders_;
};

TEST_F(TempLockTest, MadeEntriesArePrivateAndHeldUntilReleased) {
  TempLock folderLock;
  const std::string folder = MakeLockedTempFolder(dir_, "doc-", folderLock);
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(fs::path(folder).parent_path(), fs::path(dir_));
  EXPECT_EQ(fs::path(folder).filename().string().rfind("doc-", 0), 0u);
  EXPECT_EQ(folderLock.path(), folder + ".lock");
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(folderLock.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TempLock fileLock;
  const std::string file = MakeLockedTempFile(dir_, "vt_", fileLock);
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Held by this process: no clean-up takes them.
  EXPECT_FALSE(RemoveTempEntryIfFree(folder));
  EXPECT_EQ(RemoveUnheldTempEntries(dir_, "doc-"), 0);
  EXPECT_EQ(RemoveUnheldTempEntries(dir_, "vt_"), 0);
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(file));

  // The owner removes its file itself, then the lock goes with the hold.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  fileLock.releaseAndRemove();
  EXPECT_FALSE(fs::exists(file + ".lock"));
  folderLock.release();
  EXPECT_TRUE(RemoveTempEntryIfFree(folder));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(folder + ".lock"));
  EXPECT_TRUE(RemoveTempEntryIfFree(folder)) << "gone stays gone";
}

// What a start finds: each entry, who holds it, and whether the clean-up
// takes it.
TEST_F(TempLockTest, TheStartRemovesWhatNoLiveProcessHolds) {
  enum class Holder { kNone, kLiveProcess, kKilledProcess, kThisProcess };
  struct Case {
    const char* name;
    bool folder;
    bool withLock;
    Holder holder;
    bool removed;
  };
  const Case cases[] = {
      {"doc-killed", true, true, Holder::kKilledProcess, true},
      {"doc-running", true, true, Holder::kLiveProcess, false},
      {"doc-ours", true, true, Holder::kThisProcess, false},
      {"doc-unheld", true, true, Holder::kNone, true},
      {"doc-older-layout", true, false, Holder::kNone, true},
      {"doc-file-killed", false, true, Holder::kKilledProcess, true},
      {"doc-file-running", false, true, Holder::kLiveProcess, false},
  };
  std::vector<int> ownHolds;
  for (const Case& c : cases) {
    const std::string entry = dir_ + "/" + c.name;
    if (c.folder) {
      ASSERT_EQ(::mkdir(entry.c_str(), 0700), 0);
      write_file(entry + "/document.txt", "the plaintext");
    } else {
      write_file(entry, "a copy");
    }
    if (!c.withLock) continue;
    const std::string lock = entry + ".lock";
    write_file(lock, "");
    switch (c.holder) {
      case Holder::kLiveProcess:
        ASSERT_GT(hold(lock), 0) << c.name;
        break;
      case Holder::kKilledProcess: {
        const pid_t pid = start_holder(lock);
        ASSERT_GT(pid, 0) << c.name;
        kill_holder(pid);
        break;
      }
      case Holder::kThisProcess: {
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_SH), 0);
        ownHolds.push_back(fd);
        break;
      }
      case Holder::kNone:
        break;
    }
  }
  // Not ours to touch: another name, a link (its target stays), a lock left
  // by its entry (it goes).
  write_file(dir_ + "/other-entry", "keep");
  write_file(dir_ + "/target", "the link's target");
  ASSERT_EQ(::symlink((dir_ + "/target").c_str(), (dir_ + "/doc-link").c_str()), 0);
  write_file(dir_ + "/doc-gone.lock", "");
  // What the removal does to the bytes: read through a descriptor opened before.
  const int witness = ::open((dir_ + "/doc-killed/document.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(witness, 0);

  int expected = 0;
  for (const Case& c : cases) expected += c.removed ? 1 : 0;
  EXPECT_EQ(RemoveUnheldTempEntries(dir_, "doc-"), expected);
  for (const Case& c : cases) {
    const std::string entry = dir_ + "/" + c.name;
    EXPECT_EQ(fs::exists(entry), !c.removed) << c.name;
    EXPECT_EQ(fs::exists(entry + ".lock"), !c.removed) << c.name;
    if (!c.removed && c.folder) {
      EXPECT_TRUE(fs::exists(entry + "/document.txt")) << c.name;
    }
  }
  EXPECT_TRUE(fs::exists(dir_ + "/other-entry"));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/doc-link"));
  EXPECT_TRUE(fs::exists(dir_ + "/target"));
  EXPECT_FALSE(fs::exists(dir_ + "/doc-gone.lock"));
  char bytes[13] = {};
  ASSERT_EQ(::pread(witness, bytes, sizeof bytes, 0), static_cast<ssize_t>(sizeof bytes));
  EXPECT_EQ(std::string(bytes, sizeof bytes), std::string(sizeof bytes, '\0')) << "erased before it was unlinked";
  ::close(witness);

  // Once the running holder has ended, the next start takes its entries too.
  for (pid_t pid : holders_) kill_holder(pid);
  holders_.clear();
  EXPECT_EQ(RemoveUnheldTempEntries(dir_, "doc-"), 2);
  EXPECT_TRUE(fs::exists(dir_ + "/doc-ours"));
  for (int fd : ownHolds) ::close(fd);
  EXPECT_EQ(RemoveUnheldTempEntries(dir_, "doc-"), 1);
  EXPECT_FALSE(fs::exists(dir_ + "/doc-ours"));
}

// A process that started with the lock keeps the entry after its starter
// let go, as a viewer keeps its document; the entry goes when it ends.
TEST_F(TempLockTest, AStartedProgramHoldsTheEntryAfterItsStarterLetGo) {
  TempLock lock;
  const std::string folder = MakeLockedTempFolder(dir_, "doc-", lock);
  ASSERT_FALSE(folder.empty());
  const pid_t viewer = hold(lock.path());
  ASSERT_GT(viewer, 0);
  EXPECT_TRUE(ProcessAlive(viewer));
  lock.release();
  EXPECT_FALSE(RemoveTempEntryIfFree(folder));
  EXPECT_TRUE(fs::exists(folder));
  kill_holder(viewer);
  holders_.clear();
  EXPECT_FALSE(ProcessAlive(viewer));
  EXPECT_TRUE(RemoveTempEntryIfFree(folder));
  EXPECT_FALSE(fs::exists(folder));
}

TEST(ProcessAlive, ZombiesAndMissingProcessesAreNotAlive) {
  EXPECT_TRUE(ProcessAlive(::getpid()));
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Not waited for yet: a zombie until waitpid.
  for (int i = 0; i < 200 && ProcessAlive(child); ++i) ::usleep(10000);
  EXPECT_FALSE(ProcessAlive(child));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(ProcessAlive(child));
}

}  // namespace
}  // namespace platform
