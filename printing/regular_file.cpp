/*
 * Reads a whole file through one descriptor opened without blocking. The file is judged by fstat
 * of that same descriptor before any read, and each refusal goes through refuse(), which records
 * the reason when asked.
 */
#include "printing/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vtpagina {
namespace {

std::optional<std::string> refuse(FileRefusal reason, FileRefusal* why) {
  if (why != nullptr) *why = reason;
  return std::nullopt;
}

// Owns one descriptor and closes it on every return path of the read; a negative value is never
// closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit, FileRefusal* why) {
  if (why != nullptr) *why = FileRefusal::None;
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return refuse(FileRefusal::CannotOpen, why);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(FileRefusal::CannotOpen, why);
  if (S_ISDIR(st.st_mode)) return refuse(FileRefusal::Folder, why);
  if (!S_ISREG(st.st_mode)) return refuse(FileRefusal::NotRegular, why);
  // This check refuses before any byte is read; the read loop enforces the limit again.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return refuse(FileRefusal::TooLarge, why);
  // The file may grow while it is read: never past the limit.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is retried, not reported.
      if (errno == EINTR) continue;
      return refuse(FileRefusal::ReadFailed, why);
    }
    // bytes.size() never exceeds limit, so the subtraction cannot wrap. Example: with limit 100
    // and 90 bytes held, a 16-byte chunk is refused.
    if (static_cast<std::size_t>(n) > limit - bytes.size()) return refuse(FileRefusal::TooLarge, why);
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace vtpagina
