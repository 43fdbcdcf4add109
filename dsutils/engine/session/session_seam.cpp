// The one owner of the engine's session seam: the session the file steps
// erase through, and the file-system eraser that serves until the toolkit
// session is installed (and that the toolkit session itself falls back on).
// Both the working folders and the toolkit session call in here, neither
// into the other.
#include "dsutils/engine/session/session_seam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <array>
#include <atomic>
#include <cerrno>

#include "dsutils/engine/files/fd_io.h"

namespace dsutils {
namespace {

class FileSystemSession : public ICryptoSession {
 public:
  void EraseFile(const QString& path) override { erase_file_system_file(path); }
};

FileSystemSession g_file_system_session;
std::atomic<ICryptoSession*> g_session{nullptr};

}  // namespace

ICryptoSession& crypto_session() {
  ICryptoSession* s = g_session.load();
  return s ? *s : g_file_system_session;
}

void set_crypto_session(ICryptoSession* session) { g_session.store(session); }

bool erase_file_system_file(const QString& path) {
  if (file_layer_fault(false) != 0) return false;
  const QByteArray p = QFile::encodeName(path);
  // O_NONBLOCK: a FIFO put in place of the file must not hang the open.
  const int fd = ::open(p.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ::unlink(p.constData()) == 0 || errno == ENOENT;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    // The name goes first: a folder that does not let the file go (read-only)
    // must not cost its content. The open descriptor keeps the data for the
    // overwrite, and it is overwritten only when the name was its last one.
    if (::unlink(p.constData()) != 0) {
      ::close(fd);
      return false;
    }
    ok = ::fstat(fd, &st) == 0 && st.st_nlink == 0;
    static const std::array<char, 4096> zeros{};
    for (off_t left = st.st_size; ok && left > 0; left -= static_cast<off_t>(zeros.size())) {
      const size_t n = left < static_cast<off_t>(zeros.size()) ? static_cast<size_t>(left) : zeros.size();
      ok = write_all(fd, zeros.data(), n);
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
  }
  ::close(fd);
  return ::unlink(p.constData()) == 0 && ok;
}

}  // namespace dsutils
