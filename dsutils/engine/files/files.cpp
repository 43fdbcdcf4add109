// Helpers that look at or change the file system.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <array>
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
#include "dsutils/engine/files/source_keeping.h"
#include "dsutils/engine/files/working_folder_parts.h"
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
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kResultFileMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Whether this system can give an unnamed file a name (O_TMPFILE, then a
// link through /proc): checked once.
bool can_name_unnamed_files() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// An unnamed file in `folder` for a placing copy: nothing of it is left
// anywhere when the process dies before it is named, whatever becomes of
// the working root. -1 with errno when the folder's file system has none.
int open_unnamed_copy(const QString& folder) {
  if (!can_name_unnamed_files()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (const int fault = file_layer_fault(); fault != 0) {
    errno = fault;
    return -2;  // the step failed: no fallback either
  }
  return ::open(encoded_path(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kResultFileMode);
}

// Names the unnamed file `fd` as `target`: a new name only, or over a taken
// one (through a journaled temporary name renamed over it). 0 or an errno
// value.
int name_unnamed_copy(int fd, const QString& folder, const QByteArray& target, bool failIfExists) {
  const QByteArray self = working::fd_path(fd);
  if (failIfExists) {
    return ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, target.constData(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const QByteArray name = placing_copy_name(folder);
    if (name.isEmpty()) return EIO;
    if (const int err = journal_placing_copy(name); err != 0) return err;
    if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    if (::rename(name.constData(), target.constData()) == 0) return 0;
    const int err = errno;
    ::unlink(name.constData());
    return err;
  }
  return EEXIST;
}

// Existence as the product means it: the name itself, a dangling link included.
int lstat_path(const QString& path, struct stat& st) { return ::lstat(encoded_path(path).constData(), &st); }

QString system_error_text(int err) { return QString::fromLocal8Bit(platform::errno_text(err).c_str()); }

// The extended attributes of `from` (ACLs among them) onto `to`; one the
// target refuses (its file system, a security module) is left out. The
// kernel bounds both a name list and a value at 64 KiB.
void copy_extended_attributes(int from, int to) {
  constexpr std::size_t kXattrMax = 64 * 1024;
  std::vector<char> names(kXattrMax);
  const ssize_t listed = ::flistxattr(from, names.data(), names.size());
  if (listed <= 0) return;
  std::vector<char> value(kXattrMax);
  for (ssize_t at = 0; at < listed;) {
    const char* name = names.data() + at;
    at += static_cast<ssize_t>(::strnlen(name, static_cast<std::size_t>(listed - at))) + 1;
    const ssize_t size = ::fgetxattr(from, name, value.data(), value.size());
    if (size >= 0) (void)::fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0);
  }
}

// What a copy takes over from the file it stands for, besides the bytes.
enum class CopyMetadata {
  kModeOnly,     // the mode without set-user and set-group bits (a new file)
  kAll,          // owner, group, mode, extended attributes and times
  kAllButTimes,  // the same for other bytes: the times are the new bytes'
};

// The owner and group first (a change of owner clears the set-user and
// set-group bits), then the mode, the attributes (an ACL sets the group
// bits it masks) and the times last, as every other step changes them.
// Set-user and set-group bits only come with the owner and group they
// belong to.
int apply_metadata(int from, const struct stat& st, int to, CopyMetadata what) {
  mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (what != CopyMetadata::kModeOnly) {
    struct stat now {};
    // Another owner takes the privilege to give; the group alone may still be one of ours.
    const bool given = ::fchown(to, st.st_uid, st.st_gid) == 0 || ::fchown(to, static_cast<uid_t>(-1), st.st_gid) == 0;
    static_cast<void>(given);  // what was given is read back below
    if (::fstat(to, &now) == 0 && now.st_uid == st.st_uid && now.st_gid == st.st_gid) mode = st.st_mode & 07777;
  }
  if (::fchmod(to, mode) != 0) return errno;
  if (what == CopyMetadata::kModeOnly) return 0;
  copy_extended_attributes(from, to);
  if (what == CopyMetadata::kAll) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(to, times);
  }
  return 0;
}

// The bytes of `in` from where it stands onto `out`: 0 or an errno value.
int copy_bytes(int in, int out) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return 0;
    if (!write_all(out, buf.data(), static_cast<size_t>(r))) return errno ? errno : EIO;
  }
}

// A finished copy made to last before it gets its name: 0 or an errno value.
int sync_copy(int out) {
  if (const int fault = file_layer_fault(); fault != 0) return fault;
  if (::fsync(out) != 0) return errno;
  return file_layer_fault(false);
}

// A new file of the engine's own at `target`, written whole before it gets
// that name: an unnamed file of the target's folder (or, on a file system
// without those, a journaled temporary name beside it), mode
// kResultFileMode from its creation, so nobody else can open it while its
// bytes go in; `fill` writes them (and may set what it carries over from
// another file) and gives 0 or an errno value. `durable`: the bytes and the
// new name synced. Returns 0 or an errno value.
int write_through_temporary(const QString& target, bool failIfExists, bool durable,
                            const std::function<int(int out)>& fill) {
  QString folder = GetPathFromName(target);
  if (folder.isEmpty()) folder = QStringLiteral(".");
  QByteArray tmpl;
  int out = open_unnamed_copy(folder);
  const bool unnamed = out >= 0;
  if (out == -1 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  if (out == -2) return errno;
  // A file system without unnamed files: a named one, journaled.
  if (!unnamed) out = open_placing_copy(folder, tmpl);
  if (out < 0) return errno;
  int err = fill(out);
  if (!err && durable) err = sync_copy(out);
  const QByteArray dst = encoded_path(target);
  if (unnamed) {
    if (!err) err = name_unnamed_copy(out, folder, dst, failIfExists);
    if (::close(out) != 0 && !err) err = errno;
  } else {
    if (::close(out) != 0 && !err) err = errno;
    if (!err) {
      const int rc = failIfExists ? ::renameat2(AT_FDCWD, tmpl.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE)
                                  : ::rename(tmpl.constData(), dst.constData());
      if (rc != 0) err = errno;
    }
  }
  if (!err && durable) {
    if (const int synced = sync_folder(encoded_path(folder).constData()); synced != 0) {
      // The copy is in place but may not outlast a power loss: a caller
      // about to erase the source must not. A name that was free before
      // is freed again, so the failure leaves the folder as it found it
      // (the caller's failure handling places what it must itself).
      if (failIfExists) ::unlink(dst.constData());
      return synced;
    }
  }
  if (err && !tmpl.isEmpty()) ::unlink(tmpl.constData());
  return err;
}

// Copies into a fresh temporary name beside the target and renames it into
// place, so the target is either the old file or the whole new one. The
// copy's metadata comes from `metadataFrom` (another file than the source:
// all but the times) as `what` says. Returns 0 or an errno value.
int copy_through_temporary(const QString& source, const QString& target, bool failIfExists,
                           CopyMetadata what = CopyMetadata::kModeOnly, const QString& metadataFrom = QString()) {
  if (const int fault = file_layer_fault(); fault != 0) return fault;
  // A FIFO or device given as the source is refused without waiting on it.
  const int in = qcrypto::open_regular_file(encoded_path(source).constData());
  if (in < 0) return errno;
  // Taken before the bytes are read, so the copy gets the access time the
  // file had before this copy read it.
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  int like = in;
  struct stat likeSt = st;
  if (!metadataFrom.isEmpty()) {
    like = qcrypto::open_regular_file(encoded_path(metadataFrom).constData());
    if (like < 0 || ::fstat(like, &likeSt) != 0) {
      const int err = errno;
      if (like >= 0) ::close(like);
      ::close(in);
      return err;
    }
    if (what == CopyMetadata::kAll) what = CopyMetadata::kAllButTimes;
  }
  bool inputsOpen = true;
  const auto close_inputs = [&] {
    if (!inputsOpen) return;
    inputsOpen = false;
    if (like != in) ::close(like);
    ::close(in);
  };
  const int err = write_through_temporary(target, failIfExists, true, [&](int out) {
    int copied = copy_bytes(in, out);
    if (!copied) copied = apply_metadata(like, likeSt, out, what);
    close_inputs();
    return copied;
  });
  close_inputs();
  return err;
}

}  // namespace

bool still_linked(int fd, const QByteArray& path, int dirFd) {
  struct stat byFd {
  }, byPath{};
  if (::fstat(fd, &byFd) != 0 || byFd.st_nlink == 0) return false;
  if (::fstatat(dirFd, path.constData(), &byPath, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return byFd.st_dev == byPath.st_dev && byFd.st_ino == byPath.st_ino;
}

QByteArray read_small_file(int fd, qint64 maxBytes) {
  QByteArray out;
  std::array<char, 4096> buf{};
  if (::lseek(fd, 0, SEEK_SET) != 0) return out;
  for (;;) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf.data(), r);
    if (out.size() > maxBytes) return {};
  }
  return out;
}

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

namespace {
std::mutex g_hook_mutex;
CheckActHook& check_act_hook() {
  static auto* hook = new CheckActHook();  // used until the process ends
  return *hook;
}
}  // namespace

void set_check_act_hook(CheckActHook hook) {
  const std::lock_guard<std::mutex> guard(g_hook_mutex);
  check_act_hook() = std::move(hook);
}

namespace {
std::atomic<bool> g_no_exchange{false};
}  // namespace

void set_exchange_test_unsupported(bool unsupported) { g_no_exchange.store(unsupported); }
bool exchange_test_unsupported() { return g_no_exchange.load(); }

void check_act_point(const char* step, const QByteArray& path) {
  CheckActHook hook;
  {
    const std::lock_guard<std::mutex> guard(g_hook_mutex);
    hook = check_act_hook();
  }
  if (hook) hook(step, path);
}

long fault_injection_steps() { return g_fault_steps.load(); }

int file_layer_fault(bool needsSpace) {
  const long step = g_fault_steps.fetch_add(1) + 1;
  const long at = g_fault_at.load();
  const int fault = g_fault_kind.load();
  // A full disk stays full, a file system remounted read-only stays so:
  // every step from the armed one fails.
  if (at <= 0 || step < at || (step > at && fault != ENOSPC && fault != EROFS)) return 0;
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
  return FreeNameBeside(wanted);
}

QString FreeNameBeside(const QString& wanted) {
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
    if (candidate != wanted && !helper.FileExists(candidate)) {
      debug_log("[GetUnicalName] файл уже существует %1, новое имя: %2", wanted, candidate);
      return candidate;
    }
  }
  return {};
}

void log_copy_failure(int err, const QString& source, const QString& target) {
  error_text_loader().LogLine(
      QStringLiteral("Ошибка при копировании файла!\r\n%1\r\nИсходный файл: %2\r\nКонечный файл: %3")
          .arg(system_error_text(err), source, target));
}

namespace {

// `shown`: the target's path as the person knows it, for the log, where
// `target` is reached through a folder's descriptor.
bool copy_file(const QString& sourceIn, const QString& targetIn, bool failIfExists, CopyMetadata what,
               const QString& metadataFrom = QString(), const QString& shownIn = QString()) {
  QString source = sourceIn, target = targetIn;
  NetStr(source);
  NetStr(target);
  if (source == target) return true;
  const QString shown = shownIn.isEmpty() ? target : shownIn;
  if (!engine_helper().FileExists(source)) {
    error_text_loader().LogLine(
        QStringLiteral("Ошибка при копировании файла!\r\nИсходный файл: %1\r\nне существует!").arg(source));
    return false;
  }
  const LooseCopyJournal journal;
  if (const int err = copy_through_temporary(source, target, failIfExists, what, metadataFrom); err != 0) {
    log_copy_failure(err, source, shown);
    return false;
  }
  // A copy placed over the source of this thread's operation (a mail
  // attachment's processed file) is its result in the source's place.
  NoteResultInPlace(shown);
  debug_log("[DS_CopyFile] исходный файл: %1, конечный файл: %2", source, shown);
  return true;
}

}  // namespace

bool DS_CopyFile(const QString& source, const QString& target, bool failIfExists) {
  return copy_file(source, target, failIfExists, CopyMetadata::kModeOnly);
}

bool DS_CopyFileInto(const QString& source, int folderFd, const QString& target, bool failIfExists) {
  if (folderFd < 0 || GetFileFromName(target).isEmpty()) return false;
  const QString through = QFile::decodeName(working::fd_path(folderFd)) + QLatin1Char('/') + GetFileFromName(target);
  return copy_file(source, through, failIfExists, CopyMetadata::kModeOnly, QString(), target);
}

bool CopyFileKeepingMetadata(const QString& source, const QString& target, bool failIfExists) {
  return copy_file(source, target, failIfExists, CopyMetadata::kAll);
}

int WriteResultFile(const QString& targetIn, bool failIfExists, bool durable, const std::function<int(int fd)>& fill) {
  QString target = targetIn;
  NetStr(target);
  if (target.isEmpty()) return EINVAL;
  if (const int fault = file_layer_fault(); fault != 0) return fault;
  const LooseCopyJournal journal;
  return write_through_temporary(target, failIfExists, durable, [&](int out) {
    // Whatever the umask left of the mode asked at creation, the owner
    // reads and writes it, and nobody else ever could.
    if (::fchmod(out, kResultFileMode) != 0) return errno;
    return fill(out);
  });
}

bool PlaceKeptCopy(const QString& keptIn, const QString& targetIn, bool replace) {
  QString kept = keptIn, target = targetIn;
  NetStr(kept);
  NetStr(target);
  if (kept == target) return true;
  const QByteArray from = encoded_path(kept), to = encoded_path(target);
  struct stat st {};
  if (::lstat(from.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (file_layer_fault(false) == 0) {
    const int rc = replace ? ::rename(from.constData(), to.constData())
                           : ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
    if (rc == 0) {
      // Renamed is in place; a folder that cannot be synced is no reason to
      // copy the bytes again.
      QString folder = GetPathFromName(target);
      if (folder.isEmpty()) folder = QStringLiteral("/");
      sync_folder(encoded_path(folder).constData());
      debug_log("[DS_CopyFile] исходный файл: %1, конечный файл: %2", kept, target);
      return true;
    }
    if (errno == EEXIST) return false;
  }
  // Another file system (or a rename that failed): the same file by its
  // bytes and metadata, under a new inode.
  return CopyFileKeepingMetadata(kept, target, !replace);
}

QByteArray RandomNameTail() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
  QByteArray tail;
  for (const unsigned char r : random) tail.append(kLetters[r % (sizeof kLetters - 1)]);
  return tail;
}

QByteArray PrivateNameIn(const QByteArray& folder) {
  const QByteArray tail = RandomNameTail();
  if (tail.isEmpty()) return {};
  return folder + (folder.endsWith('/') ? "" : "/") + kPrivateNamePrefix + tail;
}

int CopyToPrivateName(const QString& from, const QString& folder, const QString& metadataFrom, bool keepTimes,
                      const std::function<bool(const QByteArray&, ino_t)>& record, QByteArray& name) {
  name.clear();
  if (const int fault = file_layer_fault(); fault != 0) return fault;
  const int in = qcrypto::open_regular_file(encoded_path(from).constData());
  if (in < 0) return errno;
  const int like = qcrypto::open_regular_file(encoded_path(metadataFrom).constData());
  struct stat likeSt {};
  if (like < 0 || ::fstat(like, &likeSt) != 0) {
    const int err = errno;
    if (like >= 0) ::close(like);
    ::close(in);
    return err;
  }
  const QByteArray dir = encoded_path(folder);
  bool named = false;  // `name` is this copy's
  // Unnamed while it is written: a kill leaves nothing of it anywhere.
  int out = open_unnamed_copy(folder);
  const bool unnamed = out >= 0;
  int err = 0;
  if (out == -2 || (out == -1 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
    err = errno;
  } else if (!unnamed) {
    // A file system without unnamed files: named from the start, and
    // recorded before that name exists.
    for (int attempt = 0; attempt < 100 && out < 0 && err == 0; ++attempt) {
      name = PrivateNameIn(dir);
      if (name.isEmpty() || !record(name, 0)) {
        err = EIO;
        break;
      }
      out = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (out < 0 && errno != EEXIST) err = errno;
      named = out >= 0;
    }
    if (out < 0 && err == 0) err = EEXIST;
  }
  if (err == 0) err = copy_bytes(in, out);
  if (err == 0) err = apply_metadata(like, likeSt, out, keepTimes ? CopyMetadata::kAll : CopyMetadata::kAllButTimes);
  ::close(like);
  ::close(in);
  if (err == 0) err = sync_copy(out);
  struct stat made {};
  if (err == 0 && ::fstat(out, &made) != 0) err = errno;
  if (err == 0 && unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(out);
    err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
      name = PrivateNameIn(dir);
      if (name.isEmpty() || !record(name, made.st_ino)) {
        err = EIO;
        break;
      }
      err = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    named = err == 0;
  } else if (err == 0 && !record(name, made.st_ino)) {
    err = EIO;
  }
  if (out >= 0 && ::close(out) != 0 && err == 0) err = errno;
  if (err == 0) err = sync_folder(dir.constData());
  if (err != 0 && named) ::unlink(name.constData());
  if (err != 0) name.clear();
  return err;
}

}  // namespace dsutils
