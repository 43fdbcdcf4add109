// Helpers that look at or change the file system.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "crypto/cclib/regular_file.h"
#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/files/fd_io.h"
#include "dsutils/engine/ui/error_text.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace dsutils {
namespace {

QByteArray encoded_path(const QString& path) { return QFile::encodeName(path); }

#ifdef QCRYPTO_TEST_HOOKS
std::mutex g_sync_test_mutex;
std::vector<std::string> g_synced_folders;
bool g_fail_folder_sync = false;

std::atomic<long> g_fault_at{0};
std::atomic<int> g_fault_kind{0};
std::atomic<long> g_fault_steps{0};
#endif

// A fresh placing-copy name beside the target: ".dossar-copy-" and six
// random letters or digits.
QByteArray placing_copy_name(const QString& folder) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
  QByteArray name = encoded_path(folder + QStringLiteral("/.dossar-copy-"));
  for (const unsigned char r : random) name.append(kLetters[r % (sizeof kLetters - 1)]);
  return name;
}

// The placing copy's temporary file, made only after its name is in the
// operation's journal, so a kill at any later moment leaves nothing the
// clean-up does not know of. A descriptor, or -1 with errno set.
int open_placing_copy(const QString& folder, QByteArray& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = placing_copy_name(folder);
    if (name.isEmpty()) return -1;
    if (const int err = journal_placing_copy(name); err != 0) {
      errno = err;
      return -1;
    }
    if (const int fault = file_layer_fault(); fault != 0) {
      errno = fault;
      return -1;
    }
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Existence as the product means it: the name itself, a dangling link included.
int lstat_path(const QString& path, struct stat& st) { return ::lstat(encoded_path(path).constData(), &st); }

QString system_error_text(int err) { return QString::fromLocal8Bit(platform::errno_text(err).c_str()); }

// Copies into a fresh temporary name beside the target and renames it into
// place, so the target is either the old file or the whole new one. Returns
// 0 or an errno value.
int copy_through_temporary(const QString& source, const QString& target, bool failIfExists) {
  if (const int fault = file_layer_fault(); fault != 0) return fault;
  // A FIFO or device given as the source is refused without waiting on it.
  const int in = qcrypto::open_regular_file(encoded_path(source).constData());
  if (in < 0) return errno;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return err;
  }

  QString folder = GetPathFromName(target);
  if (folder.isEmpty()) folder = QStringLiteral(".");
  QByteArray tmpl;
  const int out = open_placing_copy(folder, tmpl);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = errno;
      break;
    }
    if (r == 0) break;
    if (!write_all(out, buf.data(), static_cast<size_t>(r))) {
      err = errno ? errno : EIO;
      break;
    }
  }
  ::close(in);
  if (!err && ::fchmod(out, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0) err = errno;
  if (!err) err = file_layer_fault();
  if (!err && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  if (!err) err = file_layer_fault(false);
  if (!err) {
    const QByteArray dst = encoded_path(target);
    const int rc = failIfExists ? ::renameat2(AT_FDCWD, tmpl.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE)
                                : ::rename(tmpl.constData(), dst.constData());
    if (rc != 0) {
      err = errno;
    } else if (const int synced = sync_folder(encoded_path(folder).constData()); synced != 0) {
      // The copy is in place but may not outlast a power loss: a caller
      // about to erase the source must not. A name that was free before
      // is freed again, so the failure leaves the folder as it found it
      // (the caller's failure handling places what it must itself).
      if (failIfExists) ::unlink(dst.constData());
      return synced;
    }
  }
  if (err) ::unlink(tmpl.constData());
  return err;
}

}  // namespace

int sync_folder(const char* folder) {
#ifdef QCRYPTO_TEST_HOOKS
  {
    const std::lock_guard<std::mutex> guard(g_sync_test_mutex);
    g_synced_folders.emplace_back(folder);
    if (g_fail_folder_sync) return EIO;
  }
  if (const int fault = file_layer_fault(); fault != 0) return fault;
#endif
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

#ifdef QCRYPTO_TEST_HOOKS
std::vector<std::string> sync_folder_test_calls() {
  const std::lock_guard<std::mutex> guard(g_sync_test_mutex);
  return std::exchange(g_synced_folders, {});
}

void sync_folder_test_fail(bool fail) {
  const std::lock_guard<std::mutex> guard(g_sync_test_mutex);
  g_fail_folder_sync = fail;
}

void fault_injection_arm(long n, int fault) {
  g_fault_steps.store(0);
  g_fault_kind.store(fault);
  g_fault_at.store(n);
}

void fault_injection_disarm() { g_fault_at.store(0); }

long fault_injection_steps() { return g_fault_steps.load(); }

int file_layer_fault(bool needsSpace) {
  const long step = g_fault_steps.fetch_add(1) + 1;
  const long at = g_fault_at.load();
  const int fault = g_fault_kind.load();
  // A full disk stays full: every step from the armed one fails.
  if (at <= 0 || step < at || (step > at && fault != ENOSPC)) return 0;
  if (fault == ENOSPC && !needsSpace) return 0;
  if (fault != kFaultKill) return fault;
  // As a kill -9: no destructor, no clean-up, no buffered output.
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}
#endif

bool EngineHelper::FileExists(const QString& path) {
  struct stat st {};
  return !path.isEmpty() && lstat_path(path, st) == 0;
}

bool EngineHelper::CreatePath(const QString& path) {
  // Only absolute paths: a relative one would depend on whatever the
  // current folder happens to be.
  return path.startsWith(QLatin1Char('/')) && platform::CreateDirectoryPath(encoded_path(path).toStdString());
}

bool EngineHelper::ListFiles(const QString& path, QStringList* list) {
  if (!list) return false;
  list->clear();
  struct stat st {};
  if (path.isEmpty() || ::stat(encoded_path(path).constData(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    list->append(path);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return false;  // a device, FIFO or socket is no input file
  DIR* dir = ::opendir(encoded_path(path).constData());
  if (!dir) return false;
  const int dfd = ::dirfd(dir);
  std::vector<std::string> names;
  // readdir_r is the deprecated form; readdir is safe on a stream that no other thread uses.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this DIR is local to the call
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Looked at without opening: a FIFO is skipped, never read.
    struct stat est {};
    if (::fstatat(dfd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(est.st_mode) && ::fstatat(dfd, e->d_name, &est, 0) != 0) continue;  // dangling link
    if (S_ISREG(est.st_mode)) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    QString full = path + QLatin1Char('/') + QFile::decodeName(QByteArray::fromStdString(n));
    NetStr(full);
    list->append(full);
  }
  return true;
}

bool EngineHelper::ResolveShellPath(const QString& path, QString& out) {
  out.clear();
  if (path.isEmpty()) return false;
  char* real = ::realpath(encoded_path(path).constData(), nullptr);
  if (!real) return false;
  out = QFile::decodeName(real);
  std::free(real);
  return true;
}

QString GetUnicalName(const QString& wanted) {
  struct stat st {};
  if (lstat_path(wanted, st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return {};  // cannot tell: no name is safe
    debug_log("[GetUnicalName] файл не существует %1%2", wanted, QString());
    return wanted;
  }
  if (S_ISDIR(st.st_mode) && ::rmdir(encoded_path(wanted).constData()) == 0)
    return wanted;  // an empty folder gives way

  EngineHelper& helper = engine_helper();
  QString stem = helper.StripExtensions(wanted);
  const bool hasExt = stem != wanted;
  // Removes a counter group "[...]" at the end of the file name; a "]"
  // with no "[" after the name's first character ends the trimming.
  const qsizetype nameStart = stem.lastIndexOf(QLatin1Char('/')) + 1;
  while (stem.endsWith(QLatin1Char(']'))) {
    const qsizetype open = stem.lastIndexOf(QLatin1Char('['));
    if (open < nameStart + 1) break;
    stem.truncate(open);
  }
  const QString ext = hasExt ? QLatin1Char('.') + GetRExtFromName(wanted) : QString();
  // The counter is bounded so a folder that somehow answers "exists" for
  // every name cannot hold the operation forever.
  for (int n = 1; n < 1000000; ++n) {
    const QString candidate = stem + QStringLiteral("[%1]").arg(n) + ext;
    if (!helper.FileExists(candidate)) {
      debug_log("[GetUnicalName] файл уже существует %1, новое имя: %2", wanted, candidate);
      return candidate;
    }
  }
  return {};
}

bool DS_CopyFile(const QString& sourceIn, const QString& targetIn, bool failIfExists) {
  QString source = sourceIn, target = targetIn;
  NetStr(source);
  NetStr(target);
  if (source == target) return true;
  if (!engine_helper().FileExists(source)) {
    error_text_loader().LogLine(
        QStringLiteral("Ошибка при копировании файла!\r\nИсходный файл: %1\r\nне существует!").arg(source));
    return false;
  }
  const LooseCopyJournal journal;
  if (const int err = copy_through_temporary(source, target, failIfExists); err != 0) {
    error_text_loader().LogLine(
        QStringLiteral("Ошибка при копировании файла!\r\n%1\r\nИсходный файл: %2\r\nКонечный файл: %3")
            .arg(system_error_text(err), source, target));
    return false;
  }
  debug_log("[DS_CopyFile] исходный файл: %1, конечный файл: %2", source, target);
  return true;
}

}  // namespace dsutils
