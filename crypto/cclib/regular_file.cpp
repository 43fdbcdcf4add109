#include "crypto/cclib/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qcrypto {

int open_regular_file(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  // An input read is no use of the file a watcher should see: O_NOATIME
  // keeps the access time of the caller's own file (setting it back
  // afterwards would move the change time, which backups and sync tools
  // take for a change). On another's file the kernel refuses the flag; that
  // one is read as everybody reads it.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = ::open(path, kFlags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(path, kFlags);
  if (fd < 0) return -1;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const int flags = regular ? ::fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = regular ? errno : EINVAL;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

UniquePtr<BIO> open_regular_file_bio(const char* path) {
  const int fd = open_regular_file(path);
  if (fd < 0) return nullptr;
  FILE* fp = ::fdopen(fd, "rb");
  if (fp == nullptr) {
    ::close(fd);
    return nullptr;
  }
  UniquePtr<BIO> bio(BIO_new_fp(fp, BIO_CLOSE));
  if (!bio) std::fclose(fp);
  return bio;
}

}  // namespace qcrypto
