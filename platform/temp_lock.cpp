#include "platform/temp_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"

namespace platform {
namespace {

// Whether `fd` is still the file at `path`: a clean-up that removed the
// lock meanwhile leaves the holder with a file nobody else can find.
bool still_linked(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The lock of a new entry, created here (a clean-up that got to the entry
// first has created it and removes both) and held shared.
int take_new_lock(const std::string& entry, const std::string& lockPath) {
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);  // a clean-up holds it and removes both
    return -1;
  }
  if (!still_linked(fd, lockPath) || !present(entry)) {
    if (still_linked(fd, lockPath)) ::unlink(lockPath.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

// Overwrites a regular file that has no other name, then removes the name;
// anything else only loses its name. Never through a link.
bool erase_at(int folderFd, const std::string& name) {
  const int fd = ::openat(folderFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      static const std::vector<char> zeros(64 * 1024, 0);
      off_t done = 0;
      while (done < st.st_size) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<off_t>(st.st_size - done, static_cast<off_t>(zeros.size())));
        const ssize_t n = ::pwrite(fd, zeros.data(), chunk, done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
      }
      ::fdatasync(fd);
    }
    ::close(fd);
  }
  return ::unlinkat(folderFd, name.c_str(), 0) == 0 || errno == ENOENT;
}

// The entry itself, whatever it holds; true when it is gone.
bool remove_entry(const std::string& entry) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return errno == ENOENT;
  if (st.st_uid != ::geteuid()) return false;
  if (S_ISDIR(st.st_mode)) {
    FolderEmptying how;
    how.removeEntry = [](int folderFd, const std::string& name, const std::string&) {
      return erase_at(folderFd, name);
    };
    if (!EmptyFolder(entry, how)) return false;
    return ::rmdir(entry.c_str()) == 0 || errno == ENOENT;
  }
  const std::size_t slash = entry.rfind('/');
  const std::string folder = slash == 0 ? std::string("/") : entry.substr(0, slash);
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  const bool gone = erase_at(dfd, entry.substr(slash + 1));
  ::close(dfd);
  return gone;
}

bool ends_with_lock(const std::string& name) {
  const std::string suffix = kTempLockSuffix;
  return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

TempLock::TempLock(TempLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

TempLock& TempLock::operator=(TempLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void TempLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TempLock::releaseAndRemove() {
  if (fd_ >= 0 && still_linked(fd_, path_)) ::unlink(path_.c_str());
  release();
}

namespace {

struct LockedTemp {
  std::string entry, lockPath;
  int fd = -1;
};

// A fresh entry made by `make` (it turns the template's XXXXXX into a free
// name), locked as new; `unmake` takes back one a clean-up may have taken.
template <typename Make, typename Unmake>
LockedTemp make_locked_temp(const std::string& parent, const std::string& prefix, Make make, Unmake unmake) {
  if (parent.empty() || parent[0] != '/' || prefix.find('/') != std::string::npos) return {};
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string entry = parent + "/" + prefix + "XXXXXX";
    if (!make(entry)) return {};
    std::string lockPath = entry + kTempLockSuffix;
    const int fd = take_new_lock(entry, lockPath);
    if (fd >= 0) return {std::move(entry), std::move(lockPath), fd};
    unmake(entry);
  }
  return {};
}

}  // namespace

std::string MakeLockedTempFolder(const std::string& parent, const std::string& prefix, TempLock& lock) {
  lock.release();
  LockedTemp made = make_locked_temp(
      parent, prefix, [](std::string& entry) { return ::mkdtemp(entry.data()) != nullptr; },
      [](const std::string& entry) { ::rmdir(entry.c_str()); });  // still empty
  lock.fd_ = made.fd;
  lock.path_ = std::move(made.lockPath);
  return made.entry;
}

std::string MakeLockedTempFile(const std::string& parent, const std::string& prefix, TempLock& lock) {
  lock.release();
  LockedTemp made = make_locked_temp(
      parent, prefix,
      [](std::string& entry) {
        const int fd = ::mkstemp(entry.data());
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      [](const std::string& entry) { ::unlink(entry.c_str()); });
  lock.fd_ = made.fd;
  lock.path_ = std::move(made.lockPath);
  return made.entry;
}

bool RemoveTempEntryIfFree(const std::string& entry) {
  if (entry.empty() || entry[0] != '/') return false;
  const std::string lockPath = entry + kTempLockSuffix;
  // An entry without its lock gets one first: a new entry's owner, which
  // makes its lock after the entry, then finds it taken and leaves.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EEXIST) return false;
    fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT && !present(entry);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      return false;  // not a lock of ours: what it guards is left alone
    }
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;  // in use
  }
  if (!still_linked(fd, lockPath)) {
    // Another clean-up removed both meanwhile.
    ::close(fd);
    return !present(entry) && !present(lockPath);
  }
  const bool gone = remove_entry(entry);
  if (gone) ::unlink(lockPath.c_str());
  ::close(fd);
  return gone;
}

int RemoveUnheldTempEntries(const std::string& parent, const std::string& prefix) {
  if (parent.empty() || parent[0] != '/' || prefix.empty() || prefix.find('/') != std::string::npos) return 0;
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return 0;
  const int dfd = ::dirfd(dir);
  std::set<std::string> entries;
  std::set<std::string> locks;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this DIR is local to the call
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) continue;
    if (ends_with_lock(name)) {
      if (S_ISREG(st.st_mode)) locks.insert(name.substr(0, name.size() - std::string(kTempLockSuffix).size()));
    } else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      entries.insert(name);
    }
  }
  ::closedir(dir);
  int removed = 0;
  for (const std::string& name : entries) {
    if (RemoveTempEntryIfFree(parent + "/" + name)) ++removed;
  }
  // A lock whose entry is gone (its owner died between the two removals).
  for (const std::string& name : locks) {
    if (entries.count(name) == 0 && !present(parent + "/" + name)) RemoveTempEntryIfFree(parent + "/" + name);
  }
  return removed;
}

bool ProcessAlive(long pid) {
  if (pid <= 0) return false;
  const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* f = std::fopen(statPath.c_str(), "re");
  if (f == nullptr) return errno != ENOENT && ::kill(static_cast<pid_t>(pid), 0) == 0;
  char line[512] = {};
  const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  const std::string text(line, n);
  // "pid (name) S ...": the name may hold anything, the state follows its last ")".
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace platform
