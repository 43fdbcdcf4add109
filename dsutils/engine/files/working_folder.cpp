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
// holds another file or a live operation names it.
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
#include "dsutils/engine/session/session_seam.h"
#include "dsutils/engine/ui/error_text.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace dsutils {
namespace {

QByteArray fs(const QString& path) { return QFile::encodeName(path); }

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

// What CreateTmp took up, by working folder (guarded by g_locks_mutex).
struct TakenSource {
  QByteArray path;  // the source's absolute path
  // The source as the working copy was made from it (lstat): the one
  // content an erase or a move at the operation's end may touch.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool changedWhileRead = false;  // written to while the working copy was made
  bool erase = false;             // the operation takes the source away at its end
  bool stays = false;             // sorted back to its own place
  bool resultInPlace = false;     // the operation's result took the source's path
  QString moveTo;                 // sorted into a folder: where it goes at the end
  bool moveReplaces = false;      // the name there may be written over
  // A result took the source's path: `path` is then the private name the
  // source got beside it in the exchange, so its sorting still finds it.
  QByteArray asideOf;   // the source's own path, when set aside
  ino_t resultIno = 0;  // the result that took its path
  FileStamp placed;     // that result as placed (see undo_placing)
  // The record of that private name (see NameRecord), kept until it is gone.
  QByteArray recordFile;
  int recordFd = -1;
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

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// true when `path` names the file `taken` took up.
bool holds_source(const QByteArray& path, const TakenSource& taken) {
  struct stat st {};
  return ::lstat(path.constData(), &st) == 0 && st.st_dev == taken.dev && st.st_ino == taken.ino;
}

// A change time not known yet: the rename that places a result moves it.
constexpr long kChangeUnknown = -1;

FileStamp stamp_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// Whether `st` is exactly the file `placed`: the same file, not written to
// (size, modification time) and, where its change time is known, not
// changed otherwise either.
bool holds_stamp(const struct stat& st, const FileStamp& placed) {
  return placed.ino != 0 && st.st_dev == placed.dev && st.st_ino == placed.ino && st.st_size == placed.size &&
         same_time(st.st_mtim, placed.mtime) &&
         (placed.ctime.tv_nsec == kChangeUnknown || same_time(st.st_ctim, placed.ctime));
}

// The source as the working copy was made from it; `withChange` unset
// leaves its change time out.
FileStamp read_stamp(const TakenSource& t, bool withChange) {
  FileStamp read{t.dev, t.ino, t.size, t.mtime, t.ctime};
  if (!withChange) read.ctime.tv_nsec = kChangeUnknown;
  return read;
}

// true when `path` still holds what the working copy was made from: the same
// file, neither written to nor changed since (size, modification and change
// times; every write moves the modification time, every other change the
// change time).
bool holds_unchanged_source(const QByteArray& path, const TakenSource& taken) {
  struct stat st {};
  return !taken.changedWhileRead && ::lstat(path.constData(), &st) == 0 && holds_stamp(st, read_stamp(taken, true));
}

// Sources that operations on this thread left in place because they changed
// while the operation had them (see SourcesKeptChanged).
thread_local unsigned t_sources_kept_changed = 0;
// Sources that operations on this thread were to erase or move but could
// not take safely (see SourcesLeftUntaken).
thread_local unsigned t_sources_left_untaken = 0;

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

QString folder_of(const QString& path) {
  const QString folder = GetPathFromName(path);
  return folder.isEmpty() ? QStringLiteral("/") : folder;
}

// A source left in place although the operation was to take it: said in the
// event log and counted for the operation's result.
void note_kept_changed(const QString& source) {
  ++t_sources_kept_changed;
  error_text_loader().LogLine(
      QStringLiteral("Исходный файл изменен во время операции и оставлен на месте: %1").arg(source));
}

// A name the engine gives a user's file beside it is recorded before it
// exists (name_record.h): the record of the source as read.
bool write_record(NameRecord& r, char kind, const QByteArray& own, const QByteArray& name, const TakenSource& t,
                  ino_t result, const FileStamp& placed = {}) {
  return WriteNameRecord(r, {kind, own, name, t.dev, t.ino, t.size, t.mtime, result, placed});
}

// A source the person asked to be erased or moved that could not be taken
// safely stays where it is; that is said in the event log and on standard
// error (the log may be what cannot be written), and counted for the
// operation's result.
void note_left_untaken(const TakenSource& taken, const QString& why) {
  ++t_sources_left_untaken;
  const QString source = QFile::decodeName(taken.path);
  const QString text =
      (taken.moveTo.isEmpty() ? QStringLiteral("Исходный файл не удален: %1\r\n%2")
                              : QStringLiteral("Исходный файл не перемещен в каталог сортировки: %1\r\n%2"))
          .arg(source, why);
  error_text_loader().LogLine(text);
  QString line = text;
  line.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

// The source as the working copy was made from it, by what cannot change
// without a write: the same file, size and modification time. (The change
// time is compared before the name is taken: the taking itself moves it.)
bool same_as_read(const struct stat& st, const TakenSource& t) {
  return !t.changedWhileRead && holds_stamp(st, read_stamp(t, false));
}

// What was taken under `name`, looked at through a descriptor: a regular
// file is opened (for writing where it may be, `writable` says), anything
// else (a link) is looked at by lstat and gets -1. -2: nothing is there.
int open_taken(const QByteArray& name, bool wantWrite, struct stat& st, bool& writable) {
  writable = false;
  if (::lstat(name.constData(), &st) != 0) return -2;
  if (!S_ISREG(st.st_mode)) return -1;
  int fd = -1;
  if (wantWrite) {
    fd = ::open(name.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    writable = fd >= 0;
  }
  if (fd < 0) fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return -2;
  }
  return fd;
}

// The two names change places in one step: 0, or -1 with errno.
int exchange_names(const QByteArray& a, const QByteArray& b) {
#ifdef QCRYPTO_TEST_HOOKS
  if (exchange_test_unsupported()) {
    errno = EINVAL;
    return -1;
  }
#endif
  return ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE);
}

// The file taken under the private name `name` gets the path `own` back,
// never over anything: when `own` is taken meanwhile (a newer save), a free
// name beside it. Returns where it went (`name` when nowhere).
QByteArray give_back(const QByteArray& name, const QByteArray& own) {
  if (const int fault = file_layer_fault(false); fault != 0) {
    errno = fault;
    return name;
  }
  if (::renameat2(AT_FDCWD, name.constData(), AT_FDCWD, own.constData(), RENAME_NOREPLACE) == 0) {
    sync_folder(fs(folder_of(QFile::decodeName(own))).constData());
    return own;
  }
  for (int attempt = 0; attempt < 100 && errno == EEXIST; ++attempt) {
    const QString free = FreeNameBeside(QFile::decodeName(own));
    if (free.isEmpty()) break;
    const QByteArray to = fs(free);
    if (::renameat2(AT_FDCWD, name.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
      sync_folder(fs(folder_of(free)).constData());
      return to;
    }
  }
  return name;
}

// A file given back under another name than its own: the event log says where.
void log_given_back(const QByteArray& at, const QByteArray& own) {
  if (at == own) return;
  error_text_loader().LogLine(
      QStringLiteral("Исходный файл восстановлен после сбоя под другим именем: %1\r\nИмя %2 занято.")
          .arg(QFile::decodeName(at), QFile::decodeName(own)));
}

// Whether the private name `name` still holds a file (or cannot be looked
// at: its folder is not reached).
bool name_still_there(const QByteArray& name) {
  struct stat st {};
  return ::lstat(name.constData(), &st) == 0 || errno != ENOENT;
}

// The record of `name` goes once the name is gone; a name that could be
// neither sorted nor given back keeps its record for the next start.
void keep_record_while_named(NameRecord& record, const QByteArray& name) {
  if (record.fd < 0) return;
  if (!name_still_there(name)) {
    DropNameRecord(record);
    return;
  }
  ::close(record.fd);
  record.fd = -1;
  record.file.clear();
}

// The taken file goes: its private name is removed right after the check,
// and where that was its last name, its bytes are zeroed through the
// descriptor the check looked through. A kill at any moment then leaves
// either the recorded private name (the next start erases it) or no name at
// all. False when it could not go (its name stays).
bool erase_taken(int fd, bool writable, const QByteArray& name) {
  // A file this process may not write stays whole, as the toolkit's erase
  // leaves it.
  if (fd >= 0 && !writable) return false;
  if (file_layer_fault(false) != 0 || ::unlink(name.constData()) != 0) return false;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_nlink != 0) return true;  // other names keep it: never zeroed
  static const std::array<char, 4096> zeros{};
  bool ok = true;
  for (off_t left = st.st_size; ok && left > 0; left -= static_cast<off_t>(zeros.size())) {
    const size_t n = left < static_cast<off_t>(zeros.size()) ? static_cast<size_t>(left) : zeros.size();
    ok = write_all(fd, zeros.data(), n);
  }
  if (ok) ::fsync(fd);
  return true;
}

// The checked source, taken under the private name `name` (open as `fd`),
// goes where its sorting says: erased, or moved into its folder by a rename
// (the same file) or, across file systems, by a copy made whole under a
// private name there, checked against the source once more and renamed into
// place, after which the source is erased. Whatever fails gives it back.
void sort_taken(int fd, bool writable, const QByteArray& name, const TakenSource& taken, EngineHelper&) {
  const QByteArray own = taken.asideOf.isEmpty() ? taken.path : taken.asideOf;
  const QString source = QFile::decodeName(own);
  if (taken.moveTo.isEmpty()) {
    if (erase_taken(fd, writable, name)) return;
    // Set aside from under a result that took its path, it has no place to
    // go back to: it goes unerased, as a removed file does.
    if (!taken.asideOf.isEmpty() && ::unlink(name.constData()) == 0) return;
    log_given_back(give_back(name, own), own);
    return;
  }
  QString target = taken.moveTo;
  for (int attempt = 0; attempt < 100 && !target.isEmpty(); ++attempt) {
    QByteArray to = fs(target);
    if (file_layer_fault(false) != 0) break;
    const int rc = taken.moveReplaces
                       ? ::rename(name.constData(), to.constData())
                       : ::renameat2(AT_FDCWD, name.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
    if (rc == 0) {
      // The new name first: a power loss in between leaves it under both.
      sync_folder(fs(folder_of(target)).constData());
      sync_folder(fs(folder_of(source)).constData());
      debug_log(QStringLiteral("[GroupSortFileEx] файл перемещен 2: %1").arg(target));
      return;
    }
    if (errno == EEXIST && !taken.moveReplaces) {
      target = GetUnicalName(taken.moveTo);  // taken since it was chosen
      continue;
    }
    if (errno != EXDEV) break;
    NameRecord record;
    QByteArray copy;
    const int err = CopyToPrivateName(
        QFile::decodeName(name), folder_of(target), QFile::decodeName(name), true,
        [&](const QByteArray& made, ino_t ino) { return write_record(record, 'C', to, made, taken, ino); }, copy);
    if (err != 0) {
      DropNameRecord(record);
      break;
    }
    // Written to through a descriptor opened before it was taken: the copy
    // may be neither version, and the file where it was to go stays.
    struct stat now {};
    if (fd < 0 || ::fstat(fd, &now) != 0 || !same_as_read(now, taken)) {
      ::unlink(copy.constData());
      DropNameRecord(record);
      log_given_back(give_back(name, own), own);
      note_kept_changed(source);
      return;
    }
    int placed = -1;
    for (int again = 0; again < 100 && placed != 0; ++again) {
      placed = taken.moveReplaces ? ::rename(copy.constData(), to.constData())
                                  : ::renameat2(AT_FDCWD, copy.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
      if (placed != 0 && (errno != EEXIST || taken.moveReplaces)) break;
      if (placed != 0) {
        target = GetUnicalName(taken.moveTo);
        to = fs(target);
        if (target.isEmpty()) break;
      }
    }
    if (placed != 0) {
      ::unlink(copy.constData());
      DropNameRecord(record);
      break;
    }
    sync_folder(fs(folder_of(target)).constData());
    DropNameRecord(record);
    if (!erase_taken(fd, writable, name)) ::unlink(name.constData());
    debug_log(QStringLiteral("[GroupSortFileEx] файл перемещен 2: %1").arg(target));
    return;
  }
  log_given_back(give_back(name, own), own);
  error_text_loader().LogLine(
      QStringLiteral("Не удалось переместить исходный файл в каталог сортировки.\r\nИсходный файл: %1\r\nКаталог: %2")
          .arg(source, folder_of(taken.moveTo)));
}

// What the operation's end does to a source it takes: erased, or moved into
// the folder it was sorted to; only while its path holds what the working
// copy was made from. Take, then check, then act: the source's name is
// first taken away atomically (renamed to a private name beside it), what
// was taken is compared through a descriptor with the source as read, and
// only then erased or moved; anything else gets its name back and stays. A
// result in its place, or a source the person removed, needs nothing.
void dispose_source(TakenSource& taken, EngineHelper& helper) {
  const bool erase = taken.moveTo.isEmpty();
  if (!taken.asideOf.isEmpty()) {
    // Set aside under a private name when the result took its path: ours
    // alone, compared all the same.
    struct stat st {};
    bool writable = false;
    const int fd = open_taken(taken.path, erase, st, writable);
    if (fd == -2) return;
    if (!same_as_read(st, taken)) {
      log_given_back(give_back(taken.path, taken.asideOf), taken.asideOf);
      note_kept_changed(QFile::decodeName(taken.asideOf));
    } else {
      sort_taken(fd, writable, taken.path, taken, helper);
    }
    if (fd >= 0) ::close(fd);
    return;
  }
  if (taken.resultInPlace) return;
  if (!holds_unchanged_source(taken.path, taken)) {
    struct stat st {};
    if (::lstat(taken.path.constData(), &st) == 0) note_kept_changed(QFile::decodeName(taken.path));
    return;
  }
  check_act_point("take", taken.path);
  const QByteArray name = PrivateNameIn(fs(folder_of(QFile::decodeName(taken.path))));
  // Never taken without its record: a kill would then leave the person's
  // file under a hidden name that no start knows.
  NameRecord record;
  if (name.isEmpty()) {
    note_left_untaken(taken, QStringLiteral("Не удалось выбрать временное имя файла."));
    return;
  }
  if (!write_record(record, erase ? 'E' : 'M', taken.path, name, taken, 0)) {
    DropNameRecord(record);
    note_left_untaken(taken, QStringLiteral("Не удалось сохранить запись о временном имени файла."));
    return;
  }
  int fault = file_layer_fault(false);
  if (fault != 0 || ::renameat2(AT_FDCWD, taken.path.constData(), AT_FDCWD, name.constData(), RENAME_NOREPLACE) != 0) {
    if (fault == 0) fault = errno;
    DropNameRecord(record);
    // Removed by the person meanwhile: nothing is left to take.
    if (fault != ENOENT) note_left_untaken(taken, QString::fromLocal8Bit(platform::errno_text(fault).c_str()));
    return;
  }
  struct stat st {};
  bool writable = false;
  const int fd = open_taken(name, erase, st, writable);
  if (fd == -2 || !same_as_read(st, taken)) {
    if (fd >= 0) ::close(fd);
    log_given_back(give_back(name, taken.path), taken.path);
    note_kept_changed(QFile::decodeName(taken.path));
    keep_record_while_named(record, name);
    return;
  }
  check_act_point("act", taken.path);
  sort_taken(fd, writable, name, taken, helper);
  if (fd >= 0) ::close(fd);
  // Neither sorted nor given back (its folder failed meanwhile): the record
  // stays, and the next start finishes it.
  if (name_still_there(name))
    note_left_untaken(taken, QStringLiteral("Файл оставлен под временным именем %1; его обработка будет завершена при "
                                            "следующем запуске.")
                                 .arg(QFile::decodeName(name)));
  keep_record_while_named(record, name);
}

// A result's placing undone: the file taken from `own` in the exchange
// (under `name`) gets its path back from the result (inode `result`), which
// then goes; only while the path holds exactly the result as `placed`. A
// path that holds anything else (the person edited the result in place or
// saved over it) keeps what it holds, and the taken file goes under a free
// name beside it, which the event log says. True when nothing is left under
// `name`.
bool undo_placing(const QByteArray& own, const QByteArray& name, ino_t result, const FileStamp& placed) {
  struct stat at {
  }, path{};
  if (::lstat(name.constData(), &at) != 0) return errno == ENOENT;
  if (at.st_ino == result) {
    return ::unlink(name.constData()) == 0;  // it never took the path
  }
  const QByteArray folder = fs(folder_of(QFile::decodeName(own)));
  // The result as it was before the exchange: the exchange itself moves its
  // change time once more.
  FileStamp result_back = placed;
  result_back.ctime.tv_nsec = kChangeUnknown;
  if (::lstat(own.constData(), &path) == 0 && holds_stamp(path, placed) && path.st_dev == at.st_dev &&
      file_layer_fault(false) == 0) {
    if (exchange_names(name, own) == 0) {
      sync_folder(folder.constData());
      if (::lstat(name.constData(), &at) == 0 && holds_stamp(at, result_back)) return ::unlink(name.constData()) == 0;
      // Written to in the instant between the look and the exchange: the
      // person's bytes get the path back, and the taken file goes beside.
      if (exchange_names(name, own) == 0) sync_folder(folder.constData());
    } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      // No exchange here: the result is taken off the path first (only when
      // it is still the result), then the source gets the free path.
      const QByteArray off = PrivateNameIn(folder);
      struct stat taken {};
      if (!off.isEmpty() && ::renameat2(AT_FDCWD, own.constData(), AT_FDCWD, off.constData(), RENAME_NOREPLACE) == 0) {
        if (::lstat(off.constData(), &taken) == 0 && holds_stamp(taken, result_back)) {
          ::unlink(off.constData());
        } else {
          log_given_back(give_back(off, own), own);
        }
      }
    }
  }
  const QByteArray went = give_back(name, own);
  log_given_back(went, own);
  return went != name;
}

// The source set aside back at its own path, over the result that took it.
void put_aside_back(const TakenSource& taken) {
  undo_placing(taken.asideOf, taken.path, taken.resultIno, taken.placed);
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

// Changes the record of the working folder `folder`, if it is still there.
template <typename Change>
void change_taken(const QString& folder, Change change) {
  const std::lock_guard<std::mutex> guard(g_locks_mutex);
  const auto it = taken_sources().find(folder);
  if (it != taken_sources().end()) change(it->second);
}

// The result, made whole under `name` and about to be placed at `own`, as
// it is now (its change time left out: the placing moves it); `record` says
// so before the placing, so that a start after a kill undoes it only while
// the path holds exactly the result. False when that could not be recorded.
bool record_result_before_placing(NameRecord& record, const QByteArray& own, const QByteArray& name,
                                  const TakenSource& taken, ino_t resultIno, FileStamp& placed) {
  struct stat st {};
  if (::lstat(name.constData(), &st) != 0 || st.st_ino != resultIno) return false;
  placed = stamp_of(st);
  placed.ctime.tv_nsec = kChangeUnknown;
  return write_record(record, 'X', own, name, taken, resultIno, placed);
}

// The result placed at `own`: its change time is known from now on, unless
// it was written to since it was recorded (then it is no longer the result
// as made, and no undo may take it).
FileStamp result_as_placed(const QByteArray& own, const FileStamp& before) {
  struct stat st {};
  if (::lstat(own.constData(), &st) == 0 && holds_stamp(st, before)) return stamp_of(st);
  return before;
}

// The result now stands at the source's path and the source, as read, under
// `sourceNow` (its ctime moved by the rename); `record` says so for a start
// after a kill, with the result as placed.
void note_result_in_place(const QString& folder, const QByteArray& sourceNow, const timespec& ctime, ino_t resultIno,
                          const FileStamp& placed, NameRecord& record) {
  change_taken(folder, [&](TakenSource& t) {
    t.asideOf = t.path;
    t.path = sourceNow;
    t.ctime = ctime;
    t.resultIno = resultIno;
    t.placed = placed;
    t.resultInPlace = true;
    t.recordFile = record.file;
    t.recordFd = record.fd;
  });
}

// The result took a free path (the source was removed meanwhile): it is the
// operation's result, and no source is left to sort.
void note_result_at_free_path(const QString& folder) {
  change_taken(folder, [](TakenSource& t) { t.resultInPlace = true; });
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
  if (it == taken_sources().end() || it->second.path != fs(source)) return false;
  // Whatever the path holds is left there: the source, or what the person
  // saved in its place meanwhile.
  it->second.stays = true;
  it->second.moveTo.clear();
  return holds_source(it->second.path, it->second);
}

void KeepSourceAsIs(const QString& source) {
  if (const auto open = open_source(source)) {
    change_taken(open->first, [](TakenSource& t) {
      t.stays = true;
      t.moveTo.clear();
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
    t.moveTo.clear();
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

bool MoveSourceAtEnd(const QString& work, const QString& target, bool replaces) {
  if (work.isEmpty() || target.isEmpty()) return false;
  bool noted = false;
  change_taken(GetPathFromName(work), [&](TakenSource& t) {
    if (t.stays) return;
    t.moveTo = target;
    t.moveReplaces = replaces;
    noted = true;
  });
  return noted;
}

namespace {

// The path holds the person's file, said once: the operation's end leaves it.
void leave_as_it_is(const QString& folderKey) {
  change_taken(folderKey, [](TakenSource& t) {
    t.stays = true;
    t.moveTo.clear();
  });
}

// Where a file system knows no exchange of two names (network and some
// removable ones): the source's name is taken away first, what was taken is
// checked, and the result is then given the free path without replacing
// anything. A save landing in between keeps the path; the result and the
// source then go beside it under free names.
PlacedResult place_without_exchange(const QString& folderKey, const TakenSource& taken, const QByteArray& name,
                                    ino_t resultIno, const FileStamp& made, NameRecord& record, const QString& source,
                                    QString& placedAt) {
  const QByteArray own = taken.path;
  const QByteArray took = PrivateNameIn(fs(folder_of(source)));
  NameRecord takeRecord;
  const auto fail = [&] {
    ::unlink(name.constData());
    DropNameRecord(record);
    DropNameRecord(takeRecord);
    return PlacedResult::kFailed;
  };
  if (took.isEmpty() || !write_record(takeRecord, 'M', own, took, taken, 0)) return fail();
  if (::renameat2(AT_FDCWD, own.constData(), AT_FDCWD, took.constData(), RENAME_NOREPLACE) != 0) {
    if (errno != ENOENT || ::renameat2(AT_FDCWD, name.constData(), AT_FDCWD, own.constData(), RENAME_NOREPLACE) != 0)
      return fail();
    DropNameRecord(record);
    DropNameRecord(takeRecord);
    note_result_at_free_path(folderKey);
    placedAt = source;
    return PlacedResult::kInPlace;
  }
  struct stat st {};
  bool writable = false;
  const int fd = open_taken(took, false, st, writable);
  if (fd >= 0) ::close(fd);
  if (fd != -2 && same_as_read(st, taken) &&
      ::renameat2(AT_FDCWD, name.constData(), AT_FDCWD, own.constData(), RENAME_NOREPLACE) == 0) {
    sync_folder(fs(folder_of(source)).constData());
    DropNameRecord(record);
    const FileStamp placed = result_as_placed(own, made);
    write_record(takeRecord, 'X', own, took, taken, resultIno, placed);
    note_result_in_place(folderKey, took, st.st_ctim, resultIno, placed, takeRecord);
    placedAt = source;
    return PlacedResult::kInPlace;
  }
  log_given_back(give_back(took, own), own);
  const QByteArray at = give_back(name, own);
  DropNameRecord(record);
  DropNameRecord(takeRecord);
  if (at == name) return fail();
  placedAt = QFile::decodeName(at);
  error_text_loader().LogLine(
      QStringLiteral("Файл %1 изменен во время операции.\r\nРезультат помещен в файл: %2").arg(source, placedAt));
  note_kept_changed(source);
  leave_as_it_is(folderKey);
  return PlacedResult::kBeside;
}

}  // namespace

PlacedResult PlaceResultInSourcePlace(const QString& source, const QString& result, QString& placedAt) {
  const auto open = open_source(source);
  if (!open || !open->second.asideOf.isEmpty()) return PlacedResult::kFailed;
  const TakenSource& taken = open->second;
  const QByteArray own = taken.path;
  const QString folder = folder_of(QFile::decodeName(own));
  check_act_point("place", own);
  NameRecord record;
  ino_t resultIno = 0;
  QByteArray name;
  // The result made whole beside the source, with the owner, group, mode and
  // attributes the source's owner gave it, before anything touches the path:
  // a full disk or a kill meanwhile leaves the path as it was.
  int err = CopyToPrivateName(
      result, folder, QFile::decodeName(own), false,
      [&](const QByteArray& made, ino_t ino) {
        resultIno = ino;
        return write_record(record, 'X', own, made, taken, ino);
      },
      name);
  FileStamp made;
  if (err == 0 && !record_result_before_placing(record, own, name, taken, resultIno, made)) err = EIO;
  if (err == 0) {
    check_act_point("exchange", own);
    err = file_layer_fault(false);
  }
  // Take: the result and whatever the path holds now change places in one step.
  if (err == 0 && exchange_names(name, own) != 0) {
    err = errno;
    // Removed meanwhile: the result takes the free path, never another file.
    if (err == ENOENT && ::renameat2(AT_FDCWD, name.constData(), AT_FDCWD, own.constData(), RENAME_NOREPLACE) == 0) {
      sync_folder(fs(folder).constData());
      DropNameRecord(record);
      note_result_at_free_path(open->first);
      placedAt = source;
      return PlacedResult::kInPlace;
    }
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)
      return place_without_exchange(open->first, taken, name, resultIno, made, record, source, placedAt);
  }
  if (err != 0) {
    if (!name.isEmpty()) ::unlink(name.constData());
    DropNameRecord(record);
    error_text_loader().LogLine(
        QStringLiteral("Ошибка при копировании файла!\r\n%1\r\nИсходный файл: %2\r\nКонечный файл: %3")
            .arg(QString::fromLocal8Bit(platform::errno_text(err).c_str()), result, source));
    return PlacedResult::kFailed;
  }
  // Check: what was taken, through a descriptor, against the source as read.
  struct stat st {};
  bool writable = false;
  const int fd = open_taken(name, false, st, writable);
  if (fd >= 0) ::close(fd);
  if (fd != -2 && same_as_read(st, taken)) {
    sync_folder(fs(folder).constData());
    check_act_point("exchanged", own);
    // Written whole beside the record it replaces: a kill meanwhile leaves
    // the record as it was before the exchange.
    const FileStamp placed = result_as_placed(own, made);
    write_record(record, 'X', own, name, taken, resultIno, placed);
    check_act_point("placed", own);
    note_result_in_place(open->first, name, st.st_ctim, resultIno, placed, record);
    placedAt = source;
    return PlacedResult::kInPlace;
  }
  // Not the source (a save, an append, another operation's result): the
  // exchange undone, and the result goes beside it under a free name.
  struct stat back {};
  if (exchange_names(name, own) == 0 && ::lstat(name.constData(), &back) == 0 && back.st_ino == resultIno) {
    const QByteArray at = give_back(name, own);  // never over a name: beside it
    sync_folder(fs(folder).constData());
    DropNameRecord(record);
    placedAt = QFile::decodeName(at);
    error_text_loader().LogLine(
        QStringLiteral("Файл %1 изменен во время операции.\r\nРезультат помещен в файл: %2").arg(source, placedAt));
    note_kept_changed(source);
    leave_as_it_is(open->first);
    return at == name ? PlacedResult::kFailed : PlacedResult::kBeside;
  }
  // The path changed hands once more meanwhile: what is under the private
  // name now is the person's, and goes beside.
  const QByteArray at = give_back(name, own);
  DropNameRecord(record);
  note_kept_changed(QFile::decodeName(at));
  placedAt = source;
  return PlacedResult::kInPlace;
}

namespace {

// Whether the folder that held the private name `name` is there, as the
// file system the record names (`dev`, 0: any): a folder not reached now
// (a stick or a share not mounted, a folder renamed) may still hold it.
bool folder_is_there(const QByteArray& name, dev_t dev) {
  struct stat st {};
  const QByteArray folder = fs(folder_of(QFile::decodeName(name)));
  return ::lstat(folder.constData(), &st) == 0 && S_ISDIR(st.st_mode) && (dev == 0 || st.st_dev == dev);
}

// What a dead operation's record asks, done: true when nothing is left
// under its private name, so that the record may go.
bool finish_recorded_name(const RecordedName& r) {
  struct stat at {};
  if (::lstat(r.name.constData(), &at) != 0) {
    // A copy ('C') lies in its target's folder, on any file system; the
    // other names lie beside the source, on its own.
    return errno == ENOENT && folder_is_there(r.name, r.kind == 'C' ? 0 : r.dev);
  }
  if (r.kind == 'E') {
    // The person asked for it to be erased: it is, when it is still what
    // was read.
    TakenSource t;
    t.dev = r.dev;
    t.ino = r.ino;
    t.size = r.size;
    t.mtime = r.mtime;
    bool writable = false;
    const int taken = open_taken(r.name, true, at, writable);
    bool done = taken != -2 && same_as_read(at, t) && erase_taken(taken, writable, r.name);
    if (!done) {
      const QByteArray went = give_back(r.name, r.own);
      log_given_back(went, r.own);
      done = went != r.name;
    }
    if (taken >= 0) ::close(taken);
    return done;
  }
  if (r.kind == 'M') {
    const QByteArray went = give_back(r.name, r.own);
    log_given_back(went, r.own);
    return went != r.name;
  }
  if (r.kind == 'C') {
    if (S_ISREG(at.st_mode) && (r.result == 0 || at.st_ino == r.result)) return ::unlink(r.name.constData()) == 0;
    return true;  // not the copy: nothing of ours
  }
  if (r.result == 0) {
    // Never whole, never exchanged.
    return !S_ISREG(at.st_mode) || ::unlink(r.name.constData()) == 0;
  }
  return undo_placing(r.own, r.name, r.result, r.placed);
}

}  // namespace

int FinishRecordedNames() { return FinishLeftNameRecords(finish_recorded_name); }

bool SourceTakenBy(const QString& work) { return !work.isEmpty() && taken_source(GetPathFromName(work)).has_value(); }

unsigned SourcesKeptChanged() { return t_sources_kept_changed; }

unsigned SourcesLeftUntaken() { return t_sources_left_untaken; }

int SourcesLeftInPlace::resultFor(int result) const {
  if (result != kOpOk) return result;
  if (SourcesLeftUntaken() != untaken_) return kOpSourceLeft;
  return SourcesKeptChanged() != changed_ ? kOpSourceChanged : result;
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
    if (restore)
      put_aside_back(*taken);
    else
      dispose_source(*taken, *this);
    NameRecord record{taken->recordFile, taken->recordFd};
    // Still set aside once the operation succeeded: the next start is to
    // sort it, not to undo the placing.
    if (!restore && name_still_there(taken->path))
      write_record(record, taken->moveTo.isEmpty() ? 'E' : 'M', taken->asideOf, taken->path, *taken, 0);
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
