// Working folders: where an operation keeps its copies of one file.
//
// Layout below the per-user root <temp>/DOSSAR-<uid> (mode 0700):
//   ~temp~[n]/              the working folder ("~temp~" for the first): the
//                           working copy <name> and whatever the operation
//                           unpacks beside it; no name of the engine's own
//   ~temp~[n].kept/<name>   the kept copy of the source
//   ~temp~[n].lock          the source's original path, flock'ed while in use
//   ~temp~[n].copies        the journal of placing copies: the temporary
//                           names the operation's copies were made under
// The engine's own entries lie beside the folder, not in it, so no member of
// an unpacked archive and no file name of the user can take their place. The
// lock is taken before the rest exists and dropped after it is gone, so an
// unlocked lock file always means its operation has ended. A version before
// this one kept the copy in ~temp~[n]/Src/<name>: the clean-up still reads it.
//
// One rule for giving up: the kept copy is the only source of a restore, and
// it goes only after the source is back at its path byte for byte, or after
// the operation placed its result. When neither can be done, the folder stays
// (unlocked) and the next start's clean-up puts the source back.
//
// A source the operation takes away is renamed into the kept-copy folder
// where the root shares its file system: the kept copy is then the source
// itself (inode, owner, mode, times, other names, attributes) and goes back
// by a rename. On another file system the source stays at its path while the
// operation runs, the kept copy is a copy with its metadata, and the source
// is erased only when the operation ends without putting it back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/files/fd_io.h"
#include "dsutils/engine/files/source_keeping.h"
#include "dsutils/engine/session/session_seam.h"
#include "dsutils/engine/ui/error_text.h"
#include "platform/paths.h"

namespace dsutils {
namespace {

QByteArray fs(const QString& path) { return QFile::encodeName(path); }

const QString kWorkStem = QStringLiteral("~temp~");
const QString kLockSuffix = QStringLiteral(".lock");
const QString kKeptSuffix = QStringLiteral(".kept");
const QString kJournalSuffix = QStringLiteral(".copies");
// The kept copy's folder of the older layout, inside the working folder.
const QString kOldKeptFolder = QStringLiteral("/Src/");
constexpr int kMaxWorkFolders = 10000;
constexpr qint64 kMaxRecordBytes = 64 * 1024;
// The mail client has read a protocol file long before this.
constexpr qint64 kMailProtocolAgeSecs = 24 * 60 * 60;

// The locks of the working folders this process holds, by folder path.
std::mutex g_locks_mutex;
std::map<QString, int>& held_locks() {
  static auto* locks = new std::map<QString, int>();  // used until the process ends
  return *locks;
}

// What CreateTmp took up, by working folder (guarded by g_locks_mutex).
struct TakenSource {
  QByteArray path;  // the source's absolute path
  dev_t dev = 0;    // the source's own file (lstat)
  ino_t ino = 0;
  bool moved = false;  // renamed into the kept-copy folder
  bool erase = false;  // the operation takes the source away
  bool stays = false;  // sorted back to its own place
};
std::map<QString, TakenSource>& taken_sources() {
  static auto* taken = new std::map<QString, TakenSource>();  // used until the process ends
  return *taken;
}

std::optional<TakenSource> taken_source(const QString& folder) {
  const std::lock_guard<std::mutex> guard(g_locks_mutex);
  const auto it = taken_sources().find(folder);
  if (it == taken_sources().end()) return std::nullopt;
  return it->second;
}

// true when `path` names the file `taken` took up.
bool holds_source(const QByteArray& path, const TakenSource& taken) {
  struct stat st {};
  return ::lstat(path.constData(), &st) == 0 && st.st_dev == taken.dev && st.st_ino == taken.ino;
}

// The working folders this thread made and still works in, the newest last:
// its placing copies go into the newest one's journal.
thread_local std::vector<QString> t_open_folders;

void open_folder(const QString& folder) { t_open_folders.push_back(folder); }
void close_folder(const QString& folder) {
  for (auto it = t_open_folders.begin(); it != t_open_folders.end(); ++it) {
    if (*it == folder) {
      t_open_folders.erase(it);
      return;
    }
  }
}

// Removes every placing copy the journal of `folder` names that is still
// there; the journal itself goes too when `dropJournal`.
void clear_journal(const QString& folder, bool dropJournal) {
  const QByteArray journal = fs(folder + kJournalSuffix);
  const int fd = ::open(journal.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  QByteArray all;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    all.append(buf.data(), r);
    if (all.size() > 64 * kMaxRecordBytes) break;
  }
  ::close(fd);
  for (const QByteArray& name : all.split('\0')) {
    // Only what a placing copy is ever called, and only a plain file.
    const qsizetype slash = name.lastIndexOf('/');
    if (slash < 0 || !name.mid(slash + 1).startsWith(".dossar-copy-")) continue;
    struct stat st {};
    if (::lstat(name.constData(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(name.constData());
  }
  if (dropJournal) ::unlink(journal.constData());
}

bool is_work_folder_name(const QString& name) {
  if (name == kWorkStem) return true;
  if (!name.startsWith(kWorkStem + QLatin1Char('[')) || !name.endsWith(QLatin1Char(']'))) return false;
  const QString digits = name.mid(kWorkStem.size() + 1, name.size() - kWorkStem.size() - 2);
  if (digits.isEmpty() || digits.size() > 5) return false;
  for (const QChar c : digits)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  return true;
}

QString work_folder_name(int n) { return n == 0 ? kWorkStem : kWorkStem + QStringLiteral("[%1]").arg(n); }

// Same inode under the path as behind the descriptor: a lock file that was
// removed while we waited for it is no lock any more.
bool lock_still_linked(int fd, const QByteArray& path) {
  struct stat byFd {
  }, byPath{};
  if (::fstat(fd, &byFd) != 0 || byFd.st_nlink == 0) return false;
  if (::lstat(path.constData(), &byPath) != 0) return false;
  return byFd.st_dev == byPath.st_dev && byFd.st_ino == byPath.st_ino;
}

QByteArray read_record(int fd) {
  QByteArray out;
  std::array<char, 4096> buf{};
  if (::lseek(fd, 0, SEEK_SET) != 0) return out;
  for (;;) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf.data(), r);
    if (out.size() > kMaxRecordBytes) return {};
  }
  return out;
}

// true when both are regular files with the same bytes.
bool same_content(const QString& a, const QString& b) {
  QFile fa(a), fb(b);
  if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size()) return false;
  while (!fa.atEnd()) {
    const QByteArray x = fa.read(1 << 16);
    if (x.isEmpty() || x != fb.read(x.size())) return false;
  }
  return true;
}

// The source back at its path from the kept copy, over whatever is there:
// true when the path then holds the kept bytes. A source that never left its
// path, or is back, is there already. The kept copy itself is renamed into
// place where it can be (it goes next anyway), so a full disk does not stop
// the restore and a source that was renamed away is the same file again;
// across file systems it is copied with its metadata.
bool put_back(const QString& kept, const QString& source, const TakenSource* taken) {
  if (taken != nullptr && holds_source(fs(source), *taken)) return true;
  struct stat st {};
  if (::lstat(fs(kept).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const bool keptIsSource = taken != nullptr && st.st_dev == taken->dev && st.st_ino == taken->ino;
  if (!keptIsSource && same_content(kept, source)) return true;
  QString folder = GetPathFromName(source);
  if (folder.isEmpty()) folder = QStringLiteral("/");
  if (file_layer_fault(false) == 0 && ::rename(fs(kept).constData(), fs(source).constData()) == 0) {
    // Renamed is in place; a folder that cannot be synced is no reason to
    // copy the bytes again.
    sync_folder(fs(folder).constData());
    return true;
  }
  return CopyFileKeepingMetadata(kept, source, false) && same_content(kept, source);
}

enum class Taking { kMoved, kLeft, kFailed };

// The source renamed into the kept-copy folder and both folders synced:
// kMoved. kLeft when it cannot be renamed there (another file system, a
// folder that does not let it go): it stays at its path. kFailed when it is
// gone, or is back at its path after a sync that failed; with `lost` set
// when it could not even be renamed back and only the kept path holds it.
Taking move_source(const QByteArray& source, const QByteArray& kept, const QByteArray& keptFolder, bool& lost) {
  lost = false;
  QByteArray folder = fs(GetPathFromName(QFile::decodeName(source)));
  if (folder.isEmpty()) folder = "/";
  if (file_layer_fault(false) != 0) return Taking::kLeft;
  if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, kept.constData(), RENAME_NOREPLACE) != 0)
    return errno == ENOENT ? Taking::kFailed : Taking::kLeft;
  // The new name first: a power loss in between leaves the file under both
  // names rather than under none.
  if (sync_folder(keptFolder.constData()) == 0 && sync_folder(folder.constData()) == 0) return Taking::kMoved;
  if (::renameat2(AT_FDCWD, kept.constData(), AT_FDCWD, source.constData(), RENAME_NOREPLACE) == 0) {
    sync_folder(folder.constData());
  } else {
    lost = true;
  }
  return Taking::kFailed;
}

// The access time the source had before the working folder's copies read
// it; nothing else of it is touched (the change time moves in any case).
void keep_access_time(const QByteArray& path, const struct stat& before) {
  struct stat now {};
  if (::lstat(path.constData(), &now) != 0 ||
      (now.st_atim.tv_sec == before.st_atim.tv_sec && now.st_atim.tv_nsec == before.st_atim.tv_nsec))
    return;
  const struct timespec times[2] = {before.st_atim, {0, UTIME_OMIT}};
  (void)::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW);
}

// The working folder's own entries beside it: the kept copy's folder, then
// the journal's leftovers and the journal. true when all of it is gone.
bool remove_own_entries(const QString& folder, EngineHelper& helper) {
  const QString kept = folder + kKeptSuffix;
  helper.RemoveTmpPath(kept);
  if (::rmdir(fs(kept).constData()) != 0 && errno != ENOENT) return false;
  clear_journal(folder, true);
  return true;
}

// Removes a working folder's contents and the folder; true when it is gone.
bool remove_folder(const QString& folder, EngineHelper& helper) {
  helper.RemoveTmpPath(folder);
  if (const int fault = file_layer_fault(false); fault != 0) return false;
  return ::rmdir(fs(folder).constData()) == 0 || errno == ENOENT;
}

// The source is in place or the result is: the record goes, so that a
// clean-up finding what then stays of the folder only removes it and never
// puts the kept copy back beside the result.
void forget_source(const QString& folder) {
  int fd = -1;
  {
    const std::lock_guard<std::mutex> guard(g_locks_mutex);
    const auto it = held_locks().find(folder);
    if (it == held_locks().end()) return;
    fd = it->second;
  }
  if (file_layer_fault(false) == 0 && ::ftruncate(fd, 0) == 0) ::fdatasync(fd);
}

void release_lock(const QString& folder, bool unlinkFile) {
  int fd = -1;
  {
    const std::lock_guard<std::mutex> guard(g_locks_mutex);
    taken_sources().erase(folder);
    auto it = held_locks().find(folder);
    if (it == held_locks().end()) return;
    fd = it->second;
    held_locks().erase(it);
  }
  // Unlinked while still locked, so no one can take the name in between.
  if (unlinkFile) ::unlink(fs(folder + kLockSuffix).constData());
  ::close(fd);
}

}  // namespace

int journal_placing_copy(const QByteArray& path) {
  if (t_open_folders.empty()) return 0;
  const QByteArray journal = fs(t_open_folders.back() + kJournalSuffix);
  const int fd = ::open(journal.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  QByteArray line = path;
  line.append('\0');
  int err = write_all(fd, line.constData(), static_cast<size_t>(line.size())) ? 0 : (errno ? errno : EIO);
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  ::close(fd);
  return err;
}

LooseCopyJournal::LooseCopyJournal() {
  if (!t_open_folders.empty()) return;
  // The root as TmpRoot makes it, without its log line: a copy that finds
  // no usable root is made unjournaled, and reported by nobody.
  const QString root = QFile::decodeName(platform::private_temp_root().c_str());
  if (root.isEmpty()) return;
  for (int n = 0; n < kMaxWorkFolders; ++n) {
    const QString folder = root + QLatin1Char('/') + work_folder_name(n);
    const QByteArray lockPath = fs(folder + kLockSuffix);
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return;
      continue;
    }
    // A clean-up that opened the new file first removes it: the copy then
    // goes unjournaled rather than wait.
    if (::flock(fd, LOCK_EX) != 0 || !lock_still_linked(fd, lockPath)) {
      ::close(fd);
      return;
    }
    folder_ = fs(folder);
    fd_ = fd;
    open_folder(folder);
    return;
  }
}

LooseCopyJournal::~LooseCopyJournal() {
  if (fd_ < 0) return;
  const QString folder = QFile::decodeName(folder_);
  close_folder(folder);
  clear_journal(folder, true);
  ::unlink(fs(folder + kLockSuffix).constData());
  ::close(fd_);
}

bool EngineHelper::EraseWorkFile(const QString& path) {
  struct stat st {};
  const QByteArray p = fs(path);
  if (path.isEmpty()) return false;
  if (::lstat(p.constData(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) return false;
  if (file_layer_fault(false) != 0) return false;
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
    crypto_session().EraseFile(path);
    return ::lstat(p.constData(), &st) != 0 && errno == ENOENT;
  }
  // A link, a file with other names, a FIFO, a device: the name goes, what
  // it leads to is never opened.
  return ::unlink(p.constData()) == 0 || errno == ENOENT;
}

bool KeepSourceInPlace(const QString& work, const QString& sourceIn) {
  if (work.isEmpty() || sourceIn.isEmpty()) return false;
  QString source = QFileInfo(sourceIn).absoluteFilePath();
  NetStr(source);
  const QString folder = GetPathFromName(work);
  const std::lock_guard<std::mutex> guard(g_locks_mutex);
  const auto it = taken_sources().find(folder);
  if (it == taken_sources().end() || it->second.path != fs(source) || !holds_source(it->second.path, it->second))
    return false;
  it->second.stays = true;
  return true;
}

bool ReturnSourceAsResult(const QString& sourceIn, const QString& result) {
  if (sourceIn.isEmpty() || result.isEmpty()) return false;
  QString source = QFileInfo(sourceIn).absoluteFilePath();
  NetStr(source);
  const QByteArray wanted = fs(source);
  for (auto folder = t_open_folders.rbegin(); folder != t_open_folders.rend(); ++folder) {
    std::optional<TakenSource> taken = taken_source(*folder);
    if (!taken || taken->path != wanted) continue;
    if (holds_source(wanted, *taken)) {
      // Never left (another file system): it stays, when it is the result.
      if (!same_content(source, result)) return false;
      const std::lock_guard<std::mutex> guard(g_locks_mutex);
      const auto it = taken_sources().find(*folder);
      if (it != taken_sources().end()) it->second.stays = true;
      return true;
    }
    QString kept = *folder + kKeptSuffix + QLatin1Char('/') + GetFileFromName(source);
    NetStr(kept);
    struct stat st {};
    if (::lstat(fs(kept).constData(), &st) != 0 || st.st_dev != taken->dev || st.st_ino != taken->ino ||
        !same_content(kept, result))
      return false;
    return PlaceKeptCopy(kept, source, true);
  }
  return false;
}

QString KeptCopyOfOpenSource(const QString& sourceIn) {
  if (sourceIn.isEmpty()) return {};
  QString source = QFileInfo(sourceIn).absoluteFilePath();
  NetStr(source);
  const QByteArray wanted = fs(source);
  for (auto folder = t_open_folders.rbegin(); folder != t_open_folders.rend(); ++folder) {
    const std::optional<TakenSource> taken = taken_source(*folder);
    if (!taken || taken->path != wanted) continue;
    QString kept = *folder + kKeptSuffix + QLatin1Char('/') + GetFileFromName(source);
    NetStr(kept);
    struct stat st {};
    return ::lstat(fs(kept).constData(), &st) == 0 && S_ISREG(st.st_mode) ? kept : QString();
  }
  return {};
}

QString EngineHelper::TmpRoot() {
  const std::string root = platform::private_temp_root();
  if (root.empty()) {
    QString wanted = user_temp_folder() + QStringLiteral("/DOSSAR-%1").arg(::geteuid());
    NetStr(wanted);
    error_text_loader().LogLine(QStringLiteral("Ошибка при работе с временным каталогом.\r\nФайл: %1").arg(wanted));
    return {};
  }
  return QFile::decodeName(root.c_str());
}

QString EngineHelper::CreateTmp(const QString& sourceIn, bool eraseSource) {
  debug_log(QStringLiteral("[CreateTmp] исходный файл: %1").arg(sourceIn));
  // The record must name the source wherever the clean-up runs from.
  QString source = sourceIn.isEmpty() ? QString() : QFileInfo(sourceIn).absoluteFilePath();
  NetStr(source);
  const QString name = GetFileFromName(source);
  const QString root = TmpRoot();
  if (source.isEmpty() || name.isEmpty() || root.isEmpty()) {
    debug_log(QStringLiteral("[CreateTmp] новое имя: NULL"));
    return {};
  }

  QString work;
  int lockFd = -1;
  for (int n = 0; n < kMaxWorkFolders && lockFd < 0;) {
    const QString candidate = root + QLatin1Char('/') + work_folder_name(n);
    const QByteArray lockPath = fs(candidate + kLockSuffix);
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) break;
      ++n;
      continue;
    }
    // A clean-up may have opened the new file before this lock: wait for it
    // and start again on the same number when it removed the file.
    if (::flock(fd, LOCK_EX) != 0 || !lock_still_linked(fd, lockPath)) {
      ::close(fd);
      continue;
    }
    const int fault = file_layer_fault();
    if (fault != 0 || ::mkdir(fs(candidate).constData(), 0700) != 0) {
      const int err = fault != 0 ? fault : errno;
      ::unlink(lockPath.constData());
      ::close(fd);
      if (err != EEXIST) break;
      ++n;  // a folder without a lock is left as it is: it may hold someone's file
      continue;
    }
    // The same for a kept-copy folder or journal without a lock.
    struct stat own {};
    if (::lstat(fs(candidate + kKeptSuffix).constData(), &own) == 0 ||
        ::lstat(fs(candidate + kJournalSuffix).constData(), &own) == 0) {
      ::rmdir(fs(candidate).constData());
      ::unlink(lockPath.constData());
      ::close(fd);
      ++n;
      continue;
    }
    work = candidate;
    lockFd = fd;
  }
  if (lockFd < 0) {
    debug_log(QStringLiteral("[CreateTmp] новое имя: NULL"));
    return {};
  }
  {
    const std::lock_guard<std::mutex> guard(g_locks_mutex);
    held_locks()[work] = lockFd;
  }

  open_folder(work);

  const QByteArray record = fs(source);
  const QString keptFolder = work + kKeptSuffix;
  const QString kept = keptFolder + QLatin1Char('/') + name;
  QString copy = work + QLatin1Char('/') + name;
  NetStr(copy);
  TakenSource taken;
  taken.path = record;
  taken.erase = eraseSource;
  struct stat before {};
  // The record and the folders' names in the root must outlast a power loss
  // before the source leaves its path; each copy syncs its own folder.
  bool made = write_all(lockFd, record.constData(), static_cast<size_t>(record.size())) && ::fsync(lockFd) == 0 &&
              file_layer_fault() == 0 && ::mkdir(fs(keptFolder).constData(), 0700) == 0 &&
              sync_folder(fs(root).constData()) == 0 && ::lstat(record.constData(), &before) == 0;
  bool lost = false;
  if (made) {
    taken.dev = before.st_dev;
    taken.ino = before.st_ino;
    // A link stays where it is: renamed, a relative one would point elsewhere.
    const Taking how =
        eraseSource && S_ISREG(before.st_mode) ? move_source(record, fs(kept), fs(keptFolder), lost) : Taking::kLeft;
    taken.moved = how == Taking::kMoved;
    made = how != Taking::kFailed;
  }
  made = made && (taken.moved || CopyFileKeepingMetadata(source, kept, true)) &&
         DS_CopyFile(taken.moved ? kept : source, copy, true);
  if (!made) {
    // The source back at its path, if it left it: then the half-made folder
    // can go. One only the kept path holds keeps the folder for the clean-up.
    const bool back = !lost && (!taken.moved || put_back(kept, source, &taken));
    const bool gone = back && remove_folder(work, *this) && remove_own_entries(work, *this);
    close_folder(work);
    release_lock(work, gone);
    debug_log(QStringLiteral("[CreateTmp] новое имя: NULL"));
    return {};
  }
  keep_access_time(taken.moved ? fs(kept) : record, before);
  {
    const std::lock_guard<std::mutex> guard(g_locks_mutex);
    taken_sources()[work] = taken;
  }
  debug_log(QStringLiteral("[CreateTmp] новое имя: %1").arg(copy));
  return copy;
}

QString EngineHelper::KeptCopy(const QString& work) {
  if (work.isEmpty()) return {};
  const QString folder = GetPathFromName(work);
  QString kept = folder + kKeptSuffix + QLatin1Char('/') + GetFileFromName(work);
  NetStr(kept);
  return kept;
}

int EngineHelper::RemoveTmp(const QString& source, const QString& work, bool restore) {
  debug_log(QStringLiteral("[RemoveTmp] старое имя: %1, временное: %2").arg(source, work));
  if (source.isEmpty() || work.isEmpty()) return 0;
  const QString folder = GetPathFromName(work);
  // Only a working folder of ours is ever removed, whatever path comes in.
  const QString root = TmpRoot();
  if (root.isEmpty() || GetPathFromName(folder) != root || !is_work_folder_name(GetFileFromName(folder))) return 0;
  close_folder(folder);
  const std::optional<TakenSource> taken = taken_source(folder);
  // The kept copy is what the source was; the working copy may have been
  // written over by the operation.
  // The source is in place or the result is: the kept copy goes first, so a
  // folder that then stays holds nothing the clean-up would put back over
  // the result.
  const bool settled = !restore || put_back(KeptCopy(work), source, taken ? &*taken : nullptr);
  if (settled) forget_source(folder);
  // A source the operation took away but left at its path (another file
  // system) goes now, unless it was sorted back to its place or its place
  // holds another file by now (a result that took it).
  if (settled && !restore && taken && taken->erase && !taken->moved && !taken->stays &&
      holds_source(taken->path, *taken))
    EraseWorkFile(QFile::decodeName(taken->path));
  if (!settled || !remove_own_entries(folder, *this) || !remove_folder(folder, *this)) {
    debug_log(QStringLiteral("[RemoveTmp] не удален каталог: %1").arg(folder));
    release_lock(folder, false);  // the record stays for the clean-up
    return 0;
  }
  release_lock(folder, true);
  return 1;
}

int EngineHelper::RemoveTmpPath(const QString& folder) {
  if (folder.isEmpty()) return 0;
  struct stat st {};
  if (::lstat(fs(folder).constData(), &st) != 0 && errno == ENOENT) return 1;
  // The walk of DeleteDirectoryTree; working copies are erased, not only
  // unlinked.
  platform::FolderEmptying how;
  how.removeEntry = [this](int, const std::string&, const std::string& path) {
    return EraseWorkFile(QFile::decodeName(path.c_str()));
  };
  how.folderRemoved = [](const std::string& path, bool removed) {
    const QString full = QFile::decodeName(path.c_str());
    debug_log(removed ? QStringLiteral("[RemoveTmpPath - RemoveDirectory] удален каталог: %1").arg(full)
                      : QStringLiteral("[RemoveTmpPath - RemoveDirectory] не удален каталог: %1").arg(full));
  };
  return platform::EmptyFolder(fs(folder).toStdString(), how) ? 1 : 0;
}

int EngineHelper::RemoveOldMailProtocols(const QDateTime& now) {
  const QString root = TmpRoot();
  if (root.isEmpty()) return 0;
  const int dfd = ::open(fs(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return 0;
  }
  const qint64 deadline = now.toSecsSinceEpoch() - kMailProtocolAgeSecs;
  int removed = 0;
  std::vector<std::string> old;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this DIR is local to the call
  while (const dirent* e = ::readdir(dir)) {
    const QString name = QFile::decodeName(e->d_name);
    if (!name.startsWith(QLatin1String("DSM_Protocol")) || !name.endsWith(QLatin1String(".txt"))) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_mtime >= deadline)
      continue;
    old.emplace_back(e->d_name);
  }
  for (const std::string& name : old) {
    if (::unlinkat(dfd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

int EngineHelper::ClearTmpRoot() {
  const QString root = TmpRoot();
  if (root.isEmpty()) return 0;
  RemoveOldMailProtocols(QDateTime::currentDateTime());
  int restored = 0;
  const QStringList locks = QDir(root).entryList({QStringLiteral("*") + kLockSuffix}, QDir::Files | QDir::Hidden);
  for (const QString& lockName : locks) {
    const QString folderName = lockName.left(lockName.size() - kLockSuffix.size());
    if (!is_work_folder_name(folderName)) continue;
    const QString folder = root + QLatin1Char('/') + folderName;
    const QByteArray lockPath = fs(root + QLatin1Char('/') + lockName);
    const int fd = ::open(lockPath.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Held by a running operation (of this process or another): not ours.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !lock_still_linked(fd, lockPath)) {
      ::close(fd);
      continue;
    }
    const QString source = QFile::decodeName(read_record(fd));
    // A dead operation's placing copies go first: none of them is complete.
    clear_journal(folder, false);
    struct stat st {};
    bool keep = false;
    const bool hasFolder = ::lstat(fs(folder).constData(), &st) == 0;
    if (hasFolder && !S_ISDIR(st.st_mode)) {
      keep = true;  // not what this code makes: left alone
    } else {
      if (!source.isEmpty()) {
        // The kept copy beside the folder, or inside it as an older version kept it.
        QString kept = folder + kKeptSuffix + QLatin1Char('/') + GetFileFromName(source);
        struct stat kst {};
        if (::lstat(fs(kept).constData(), &kst) != 0) kept = folder + kOldKeptFolder + GetFileFromName(source);
        if (::lstat(fs(kept).constData(), &kst) == 0 && S_ISREG(kst.st_mode)) {
          QString target;
          if (!FileExists(source))
            target = source;
          else if (!same_content(kept, source))
            target = GetUnicalName(source);  // a newer file took the name: both are kept
          if (!target.isEmpty()) {
            // The kept copy renamed back where it can be (it is the source
            // itself when the source was renamed away); a placing copy is
            // journaled like an operation's.
            open_folder(folder);
            const bool copied = PlaceKeptCopy(kept, target, false);
            close_folder(folder);
            if (copied) {
              ++restored;
              error_text_loader().LogLine(QStringLiteral("Исходный файл восстановлен после сбоя: %1").arg(target));
            } else {
              keep = true;  // the kept copy may be the only one: the folder stays
            }
          }
        }
      }
      if (!keep) keep = !(remove_folder(folder, *this) && remove_own_entries(folder, *this));
    }
    if (!keep) ::unlink(lockPath.constData());
    ::close(fd);
  }
  return restored;
}

}  // namespace dsutils
