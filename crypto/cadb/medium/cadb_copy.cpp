#include "crypto/cadb/medium/cadb_copy.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "crypto/bio/media.h"
#include "crypto/cadb/cadb_codes.h"
#include "crypto/cadb/cadb_file.h"
#include "crypto/cclib/ossl_owners.h"
#include "crypto/err/err.h"
#include "platform/codepage/native_path.h"

namespace qcrypto {
namespace {

constexpr int kCopyFile = 328;  // CADB function code of CADB_copy_file

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // The result counts: a delayed write error shows up at the close.
  bool close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Where the bytes come from: a regular file of the file system, read from a
// descriptor opened without blocking (a FIFO put in its place cannot hang
// the copy), or a medium's BIO.
class Source {
 public:
  bool open(const char* path) {
    if (media_kind(path) != MediumKind::File) {
      if (media_exists(path) != 1) return false;
      bio_.reset(media_fopen(path, "rb"));
      return bio_ != nullptr;
    }
    const std::optional<std::string> native = platform::native_path(path);
    if (!native) return false;
    fd_ = ::open(native->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  }
  ~Source() {
    if (fd_ >= 0) ::close(fd_);
  }
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  // Up to `n` bytes: the count, 0 at the end, -1 on an error.
  long read(unsigned char* out, int n) {
    if (bio_) {
      const int got = BIO_read(bio_.get(), out, n);
      if (got > 0) return got;
      return BIO_eof(bio_.get()) == 1 || got == 0 ? 0 : -1;
    }
    for (;;) {
      const ssize_t got = ::read(fd_, out, static_cast<std::size_t>(n));
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }

 private:
  int fd_ = -1;
  UniquePtr<BIO> bio_;
};

bool write_all(int fd, const unsigned char* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, bytes, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Puts the finished temporary file in place: replacing what is there, or,
// with `no_overwrite`, only when nothing is (checked by the kernel, so a
// target made meanwhile is never replaced).
bool put_in_place(const std::string& temp, const std::string& target, bool no_overwrite) {
  if (!no_overwrite) return ::rename(temp.c_str(), target.c_str()) == 0;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails on an existing name.
  if (::link(temp.c_str(), target.c_str()) != 0) return false;
  ::unlink(temp.c_str());
  return true;
}

bool copy_to_file_system(Source& source, const char* target, bool no_overwrite) {
  const std::optional<std::string> native = platform::native_path(target);
  if (!native || native->empty() || native->back() == '/') return false;
  mode_t mode = 0600;
  struct stat old {};
  if (::lstat(native->c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return false;
    if (S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  }
  const std::string folder = parent_of(*native);
  std::string temp = folder + "/.cadb-XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return false;
  unsigned char block[CADB_COPY_BLOCK];
  bool ok = ::fchmod(fd.get(), mode) == 0;
  for (long got = 0; ok && (got = source.read(block, CADB_COPY_BLOCK)) != 0;)
    ok = got > 0 && write_all(fd.get(), block, static_cast<std::size_t>(got));
  OPENSSL_cleanse(block, sizeof block);
  ok = ok && ::fsync(fd.get()) == 0;
  ok = fd.close_checked() && ok;
  if (!ok || !put_in_place(temp, *native, no_overwrite)) {
    ::unlink(temp.c_str());
    return false;
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

// A token or Touch-Memory file: the medium's BIO gathers the bytes and
// writes the file whole at the flush; nothing reaches the medium before.
bool copy_to_medium(Source& source, const char* target) {
  UniquePtr<BIO> bio(media_fopen(target, "wb"));
  if (!bio) return false;
  unsigned char block[CADB_COPY_BLOCK];
  bool ok = true;
  for (long got = 0; ok && (got = source.read(block, CADB_COPY_BLOCK)) != 0;)
    ok = got > 0 && BIO_write(bio.get(), block, static_cast<int>(got)) == got;
  OPENSSL_cleanse(block, sizeof block);
  return ok && BIO_flush(bio.get()) > 0;
}

bool fits(const char* path) {
  return path != nullptr && path[0] != '\0' && strnlen(path, CADB_PATH_MAX + 1) <= CADB_PATH_MAX;
}

}  // namespace

int CADB_copy_file(const char* source, const char* target, int no_overwrite) {
  if (!fits(source) || !fits(target)) {
    QERR(ERRLIB_CADB, kCopyFile, CADB_R_BAD_ARGUMENT);
    return 0;
  }
  Source in;
  if (!in.open(source) || (no_overwrite != 0 && media_exists(target) == 1)) {
    QERR(ERRLIB_CADB, kCopyFile, CADB_R_CALLED_PART);
    return 0;
  }
  const bool ok = media_kind(target) == MediumKind::File ? copy_to_file_system(in, target, no_overwrite != 0)
                                                         : copy_to_medium(in, target);
  if (!ok) {
    QERR(ERRLIB_CADB, kCopyFile, CADB_R_CALLED_PART);
    return 0;
  }
  return 1;
}

}  // namespace qcrypto
