// Working folders: where an operation keeps its copies of one file.
//
// Layout below the per-user root <temp>/DOSSAR-<uid> (mode 0700):
//   ~temp~[n]/              the working folder ("~temp~" for the first): the
//                           working copy <name> and whatever the operation
//                           unpacks beside it; no name of the engine's own
//   ~temp~[n].lock          the source's original path, flock'ed while in use
//   ~temp~[n].copies        the journal of placing copies: the temporary
//                           names the operation's copies were made under
// The engine's own entries lie beside the folder, not in it, so no member of
// an unpacked archive and no file name of the user can take their place. The
// lock is taken before the rest exists and dropped after it is gone, so an
// unlocked lock file always means its operation has ended.
//
// The source never leaves its path while the operation runs: the toolkit
// reads and writes the working copy, and what the sorting settings ask of the
// source (erase it, leave it, move it into a folder) is done once the
// operation has ended, and only to the content the working copy was made
// from. So a kill, a crash, a cancel or a reboot at any moment (the working
// root is in a folder the system empties at boot) leaves the source where it
// was, and a file the user saves at its path meanwhile is never replaced.
//
// Versions before this one took the source away into ~temp~[n].kept/<name>
// (earlier still ~temp~[n]/Src/<name>) for the whole operation: the start-up
// clean-up still puts such a kept copy back, under a free name when its path
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/core/records.h"
#include "dsutils/engine/files/fd_io.h"
#include "dsutils/engine/files/name_record.h"
#include "dsutils/engine/files/source_keeping.h"
#include "dsutils/engine/files/working_folder_parts.h"
#include "dsutils/engine/session/session_seam.h"
#include "dsutils/engine/ui/error_text.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace dsutils {
using namespace working;  // NOLINT(google-build-using-namespace): this module's own parts

namespace {

const QString kWorkStem = QStringLiteral("~temp~");
const QString kLockSuffix = QStringLiteral(".lock");
const QString kKeptSuffix = QStringLiteral(".kept");
const QString kJournalSuffix = QStringLiteral(".copies");
// The second name a source gets beside itself before a result replaces it.
constexpr const char* kAsidePrefix = ".dossar-aside-";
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

std::map<QString, TakenSource>& taken_sources() {
  static auto* taken = new std::map<QString, TakenSource>();  // used until the process ends
  return *taken;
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
    // Only what a placing copy or a source set aside is ever called, and
    // only a plain file.
    const qsizetype slash = name.lastIndexOf('/');
    const QByteArray base = name.mid(slash + 1);
    if (slash < 0 || !(base.startsWith(".dossar-copy-") || base.startsWith(kAsidePrefix))) continue;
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

// The working folder's own entries beside it: an older version's kept-copy
// folder, then the journal's leftovers and the journal. true when all of it
// is gone.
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

// The operation has ended: its record goes, so that a clean-up finding what
// then stays of the folder only removes it.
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
    if (const auto taken = taken_sources().find(folder); taken != taken_sources().end()) {
      drop_move(taken->second);
      taken_sources().erase(taken);
    }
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

namespace working {

std::optional<TakenSource> taken_source(const QString& folder) {
  const std::lock_guard<std::mutex> guard(g_locks_mutex);
  const auto it = taken_sources().find(folder);
  if (it == taken_sources().end()) return std::nullopt;
  return it->second;
}

QString folder_of(const QString& path) {
  const QString folder = GetPathFromName(path);
  return folder.isEmpty() ? QStringLiteral("/") : folder;
}

// The taken source of the newest working folder this thread has open for
// `source`, by folder; nullopt when there is none.
std::optional<std::pair<QString, TakenSource>> open_source(const QString& sourceIn) {
  if (sourceIn.isEmpty()) return std::nullopt;
  QString source = QFileInfo(sourceIn).absoluteFilePath();
  NetStr(source);
  const QByteArray wanted = fs(source);
  for (auto folder = t_open_folders.rbegin(); folder != t_open_folders.rend(); ++folder) {
    std::optional<TakenSource> taken = taken_source(*folder);
    if (taken && (taken->asideOf.isEmpty() ? taken->path : taken->asideOf) == wanted)
      return std::make_pair(*folder, *taken);
  }
  return std::nullopt;
}

void drop_move(TakenSource& taken) {
  if (taken.moveFolderFd >= 0) ::close(taken.moveFolderFd);
  taken.moveFolderFd = -1;
  taken.moveFolderError = 0;
  taken.moveTo.clear();
  taken.moveName.clear();
}

// Where the kernel shows this process's descriptors, each as a link to what it has open.
constexpr char kSelfFd[] = "/proc/self/fd/";

QByteArray fd_path(int fd) { return kSelfFd + QByteArray::number(fd); }

void change_taken(const QString& folder, const std::function<void(TakenSource&)>& change) {
  const std::lock_guard<std::mutex> guard(g_locks_mutex);
  const auto it = taken_sources().find(folder);
  if (it != taken_sources().end()) change(it->second);
}

}  // namespace working

int journal_placing_copy(const QByteArray& path) {
  if (t_open_folders.empty()) return 0;
  const QByteArray journal = fs(t_open_folders.back() + kJournalSuffix);
  const int fd = ::open(journal.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  QByteArray line = path_beyond_descriptor(path);
  line.append('\0');
  int err = write_all(fd, line.constData(), static_cast<size_t>(line.size())) ? 0 : (errno ? errno : EIO);
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  ::close(fd);
  return err;
}

QByteArray path_beyond_descriptor(const QByteArray& path) {
  if (!path.startsWith(working::kSelfFd)) return path;
  const qsizetype slash = path.indexOf('/', sizeof working::kSelfFd - 1);
  if (slash < 0) return path;
  std::array<char, PATH_MAX> folder{};
  const ssize_t n = ::readlink(path.left(slash).constData(), folder.data(), folder.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= folder.size() || folder[0] != '/') return path;
  return QByteArray(folder.data(), n) + path.mid(slash);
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
    if (::flock(fd, LOCK_EX) != 0 || !still_linked(fd, lockPath)) {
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

namespace {

// Gives a file or folder of the engine's own (`seen` under `name`) its
// owner's `bits` back, through a descriptor of that very entry: never
// through a link, never another user's, never one that changed since it was
// looked at. One closed even to its owner's reading is reached through a
// handle that opens nothing.
void give_owner_bits(int folderFd, const QByteArray& name, const struct stat& seen, mode_t bits, bool folder) {
  if ((seen.st_mode & bits) == bits || seen.st_uid != ::geteuid()) return;
  const int kind = O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : O_NONBLOCK | O_NOCTTY);
  bool handleOnly = false;
  int fd = ::openat(folderFd, name.constData(), O_RDONLY | kind);
  if (fd < 0 && errno == EACCES) {
    fd = ::openat(folderFd, name.constData(), O_PATH | kind);
    handleOnly = true;
  }
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino && st.st_uid == ::geteuid() &&
      (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
    const mode_t mode = (st.st_mode & 0777) | bits;
    if (handleOnly) {
      // A handle takes no fchmod; its /proc name is that very entry.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      (void)::chmod(self.c_str(), mode);
    } else {
      (void)::fchmod(fd, mode);
    }
  }
  ::close(fd);
}

// Whether `path` lies in this user's working root, where every entry is
// the engine's own.
bool in_working_root(const QString& path) {
  const std::string root = platform::private_temp_root();
  return !root.empty() && fs(path).startsWith(QByteArray::fromStdString(root) + '/');
}

OwnFilePlace place_of(const QString& path) {
  return in_working_root(path) ? OwnFilePlace::kWorkingRoot : OwnFilePlace::kPersonsFolder;
}

}  // namespace

void let_owner_into_folder(int parentFd, const QByteArray& name) {
  struct stat st {};
  if (::fstatat(parentFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  give_owner_bits(parentFd, name, st, S_IRWXU, true);
}

bool erase_own_file(int folderFd, const QByteArray& name, const QString& path, OwnFilePlace place) {
  struct stat st {};
  if (name.isEmpty() || path.isEmpty()) return false;
  if (::fstatat(folderFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) return false;
  if (file_layer_fault(false) != 0) return false;
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
    // A working copy keeps its source's mode (a read-only source gives a
    // read-only copy), which the overwrite must not stop at.
    if (place == OwnFilePlace::kWorkingRoot) give_owner_bits(folderFd, name, st, S_IRUSR | S_IWUSR, false);
    crypto_session().EraseFile(path);
    return ::fstatat(folderFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  }
  // A link, a file with other names, a FIFO, a device: the name goes, what
  // it leads to is never opened.
  return ::unlinkat(folderFd, name.constData(), 0) == 0 || errno == ENOENT;
}

bool EngineHelper::EraseWorkFile(const QString& path) {
  return erase_own_file(AT_FDCWD, fs(path), path, place_of(path));
}

bool KeepSourceInPlace(const QString& work, const QString& sourceIn) {
  if (work.isEmpty() || sourceIn.isEmpty()) return false;
  QString source = QFileInfo(sourceIn).absoluteFilePath();
  NetStr(source);
  const QString folder = GetPathFromName(work);
  const std::lock_guard<std::mutex> guard(g_locks_mutex);
  const auto it = taken_sources().find(folder);
  if (it == taken_sources().end() || it->second.path != fs(source)) return false;
  // Whatever the path holds is left there: the source, or what the person
  // saved in its place meanwhile.
  it->second.stays = true;
  drop_move(it->second);
  return holds_source(it->second.path, it->second);
}

void KeepSourceAsIs(const QString& source) {
  if (const auto open = open_source(source)) {
    change_taken(open->first, [](TakenSource& t) {
      t.stays = true;
      drop_move(t);
    });
  }
}

bool ReturnSourceAsResult(const QString& source, const QString& result) {
  if (result.isEmpty()) return false;
  const auto open = open_source(source);
  if (!open || !holds_source(open->second.path, open->second) ||
      !same_content(QFile::decodeName(open->second.path), result))
    return false;
  change_taken(open->first, [](TakenSource& t) {
    t.stays = true;
    drop_move(t);
  });
  return true;
}

SourcePlace SourceAtItsPath(const QString& source) {
  const auto open = open_source(source);
  if (!open) return SourcePlace::kNotTaken;
  if (holds_unchanged_source(open->second.asideOf.isEmpty() ? open->second.path : open->second.asideOf, open->second))
    return SourcePlace::kUnchanged;
  const QByteArray own = open->second.asideOf.isEmpty() ? open->second.path : open->second.asideOf;
  struct stat st {};
  return ::lstat(own.constData(), &st) == 0 ? SourcePlace::kOther : SourcePlace::kMissing;
}

void NoteResultInPlace(const QString& source) {
  const auto open = open_source(source);
  if (!open) return;
  change_taken(open->first, [](TakenSource& t) {
    t.resultInPlace = true;
    // The source set aside lost its own name to the result, which moves its
    // change time; nothing else of it changed when its size and
    // modification time are the same.
    struct stat st {};
    if (!t.asideOf.isEmpty() && ::lstat(t.path.constData(), &st) == 0 && st.st_size == t.size &&
        same_time(st.st_mtim, t.mtime))
      t.ctime = st.st_ctim;
  });
}

bool MoveSourceAtEnd(const QString& work, int folderFd, const QString& target, bool replaces, const QString& result) {
  const int openError = folderFd < 0 ? errno : 0;
  bool noted = false;
  if (!work.isEmpty() && !target.isEmpty()) {
    struct stat made {};
    const bool hasResult = !result.isEmpty() && ::lstat(fs(result).constData(), &made) == 0;
    change_taken(GetPathFromName(work), [&](TakenSource& t) {
      if (t.stays) return;
      drop_move(t);
      t.moveTo = target;
      t.moveName = fs(GetFileFromName(target));
      t.moveFolderFd = folderFd;
      t.moveFolderError = openError != 0 ? openError : (folderFd < 0 ? EBADF : 0);
      t.moveReplaces = replaces;
      t.sortedResultDev = hasResult ? made.st_dev : 0;
      t.sortedResultIno = hasResult ? made.st_ino : 0;
      noted = true;
    });
  }
  if (!noted && folderFd >= 0) ::close(folderFd);
  return noted;
}

bool SourceTakenBy(const QString& work) { return !work.isEmpty() && taken_source(GetPathFromName(work)).has_value(); }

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
    if (::flock(fd, LOCK_EX) != 0 || !still_linked(fd, lockPath)) {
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
  QString copy = work + QLatin1Char('/') + name;
  NetStr(copy);
  TakenSource taken;
  taken.path = record;
  taken.erase = eraseSource;
  struct stat before {};
  // The record tells a clean-up which path a live operation works on; the
  // source itself stays there, so nothing of this folder needs to outlast a
  // power loss.
  bool made = write_all(lockFd, record.constData(), static_cast<size_t>(record.size())) &&
              ::lstat(record.constData(), &before) == 0 && DS_CopyFile(source, copy, true);
  if (!made) {
    const bool gone = remove_folder(work, *this) && remove_own_entries(work, *this);
    close_folder(work);
    release_lock(work, gone);
    debug_log(QStringLiteral("[CreateTmp] новое имя: NULL"));
    return {};
  }
  // The copy read the source through the toolkit's input open, which leaves
  // the access time of the person's own file as it was (O_NOATIME); no time
  // is set back, which would move the change time.
  // What an erase or a move at the end may touch: the source as it was
  // read. One written to while the copy read it is never taken.
  struct stat after {};
  if (::lstat(record.constData(), &after) != 0) after = before;
  taken.dev = before.st_dev;
  taken.ino = before.st_ino;
  taken.size = after.st_size;
  taken.mtime = after.st_mtim;
  taken.ctime = after.st_ctim;
  taken.changedWhileRead = after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
                           after.st_size != before.st_size || !same_time(after.st_mtim, before.st_mtim);
  {
    const std::lock_guard<std::mutex> guard(g_locks_mutex);
    taken_sources()[work] = taken;
  }
  debug_log(QStringLiteral("[CreateTmp] новое имя: %1").arg(copy));
  return copy;
}

int EngineHelper::RemoveTmp(const QString& source, const QString& work, bool restore) {
  debug_log(QStringLiteral("[RemoveTmp] старое имя: %1, временное: %2").arg(source, work));
  if (source.isEmpty() || work.isEmpty()) return 0;
  const QString folder = GetPathFromName(work);
  // Only a working folder of ours is ever removed, whatever path comes in.
  const QString root = TmpRoot();
  if (root.isEmpty() || GetPathFromName(folder) != root || !is_work_folder_name(GetFileFromName(folder))) return 0;
  close_folder(folder);
  // The source never left its path: with `restore` it simply stays there.
  // Otherwise the operation has placed its result, and the source is taken
  // as the sorting said, unless it was sorted back to its own place.
  std::optional<TakenSource> taken = taken_source(folder);
  if (taken && !taken->asideOf.isEmpty()) {
    // A result took the source's place: the source set aside goes where
    // its sorting says, or back over the result when the operation failed.
    // (Its record says "sort" before the sort starts: see dispose_source.)
    if (restore)
      put_aside_back(*taken);
    else
      dispose_source(*taken, *this);
    NameRecord record{taken->recordFile, taken->recordFd};
    keep_record_while_named(record, taken->path);
  } else if (!restore && taken && taken->erase && !taken->stays) {
    dispose_source(*taken, *this);
  }
  forget_source(folder);
  if (!remove_own_entries(folder, *this) || !remove_folder(folder, *this)) {
    debug_log(QStringLiteral("[RemoveTmp] не удален каталог: %1").arg(folder));
    release_lock(folder, false);  // the folder stays for the clean-up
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
  // unlinked. In the working root every entry is the engine's own: a folder
  // an operation unpacked closed (read-only) is opened up again first.
  const OwnFilePlace place = place_of(folder);
  platform::FolderEmptying how;
  how.removeEntry = [place](int folderFd, const std::string& name, const std::string& path) {
    return erase_own_file(folderFd, QByteArray::fromStdString(name), QFile::decodeName(path.c_str()), place);
  };
  how.folderRemoved = [](const std::string& path, bool removed) {
    const QString full = QFile::decodeName(path.c_str());
    debug_log(removed ? QStringLiteral("[RemoveTmpPath - RemoveDirectory] удален каталог: %1").arg(full)
                      : QStringLiteral("[RemoveTmpPath - RemoveDirectory] не удален каталог: %1").arg(full));
  };
  if (place == OwnFilePlace::kWorkingRoot) {
    how.beforeEntering = [](int folderFd, const std::string& name) {
      let_owner_into_folder(folderFd, QByteArray::fromStdString(name));
    };
    let_owner_into_folder(AT_FDCWD, fs(folder));
  }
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
  // What dead operations left in users' folders first: it is recorded
  // outside the working root, which a boot may have emptied.
  FinishRecordedNames();
  const QString root = TmpRoot();
  if (root.isEmpty()) return 0;
  RemoveOldMailProtocols(QDateTime::currentDateTime());
  int restored = 0;
  const QStringList locks = QDir(root).entryList({QStringLiteral("*") + kLockSuffix}, QDir::Files | QDir::Hidden);
  // The paths live operations (of any process) work on: nothing is restored
  // into one of them, even while it is empty.
  std::set<QString> livePaths;
  for (const QString& lockName : locks) {
    const int fd = ::open(fs(root + QLatin1Char('/') + lockName).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      const QString path = QFile::decodeName(read_small_file(fd, kMaxRecordBytes));
      if (!path.isEmpty()) livePaths.insert(path);
    } else {
      ::flock(fd, LOCK_UN);
    }
    ::close(fd);
  }
  for (const QString& lockName : locks) {
    const QString folderName = lockName.left(lockName.size() - kLockSuffix.size());
    if (!is_work_folder_name(folderName)) continue;
    const QString folder = root + QLatin1Char('/') + folderName;
    const QByteArray lockPath = fs(root + QLatin1Char('/') + lockName);
    const int fd = ::open(lockPath.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Held by a running operation (of this process or another): not ours.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_linked(fd, lockPath)) {
      ::close(fd);
      continue;
    }
    const QString source = QFile::decodeName(read_small_file(fd, kMaxRecordBytes));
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
          if (livePaths.count(source) != 0 || (FileExists(source) && !same_content(kept, source)))
            target = FreeNameBeside(source);  // a newer file has the name, or will have it: both are kept
          else if (!FileExists(source))
            target = source;
          if (!target.isEmpty()) {
            // The kept copy renamed back where it can be (it is the source
            // itself when the source was renamed away); a placing copy is
            // journaled like an operation's.
            open_folder(folder);
            const bool copied = PlaceKeptCopy(kept, target, false);
            close_folder(folder);
            if (copied) {
              ++restored;
              error_text_loader().LogLine(
                  target == source
                      ? QStringLiteral("Исходный файл восстановлен после сбоя: %1").arg(target)
                      : QStringLiteral("Исходный файл восстановлен после сбоя под другим именем: %1\r\nИмя %2 занято.")
                            .arg(target, source));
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
