// Take, then check, then act: what the operation's end does to the source
// it took up (erased, or moved into the folder it was sorted to), and the
// comparisons of a file with the source as the working copy was made from it.
// The working folder (working_folder.cpp) decides when; this says how.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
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
#include "platform/message_box.h"
#include "platform/paths.h"

namespace dsutils {
using namespace working;  // NOLINT(google-build-using-namespace): this module's own parts

namespace {

// Sources that operations on this thread left in place because they changed
// while the operation had them (see SourcesKeptChanged).
thread_local unsigned t_sources_kept_changed = 0;
// Sources that operations on this thread were to erase or move but could
// not take safely (see SourcesLeftUntaken).
thread_local unsigned t_sources_left_untaken = 0;
// Each of those sources as it was said, kept while a run on this thread
// (SourcesLeftInPlace) lives to tell the person; emptied when the last one
// ends, so a thread that runs operations for long keeps nothing of runs gone.
thread_local std::vector<KeptSource> t_kept_sources;
thread_local unsigned t_open_runs = 0;

void keep_said(const QString& source, const QString& text, bool changed) {
  if (t_open_runs > 0) t_kept_sources.push_back({source, text, changed});
}

}  // namespace

namespace working {

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// true when `path` names the file `taken` took up.
bool holds_source(const QByteArray& path, const TakenSource& taken) {
  struct stat st {};
  return ::lstat(path.constData(), &st) == 0 && st.st_dev == taken.dev && st.st_ino == taken.ino;
}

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
// A source left in place although the operation was to take it: said in the
// event log and counted for the operation's result.
void note_kept_changed(const QString& source) {
  ++t_sources_kept_changed;
  const QString text = QStringLiteral("Исходный файл изменен во время операции и оставлен на месте: %1").arg(source);
  error_text_loader().LogLine(text);
  keep_said(source, text, true);
}

// A name the engine gives a user's file beside it is recorded before it
// exists (name_record.h): the record of the source as read.
bool write_record(NameRecord& r, char kind, const QByteArray& own, const QByteArray& name, const TakenSource& t,
                  ino_t result, const FileStamp& placed) {
  return WriteNameRecord(r, {kind, own, name, t.dev, t.ino, t.size, t.mtime, result, placed});
}

// A source the person asked to be erased or moved that could not be taken
// safely stays where it is; that is said in the event log and on standard
// error (the log may be what cannot be written), and counted for the
// operation's result.
void note_left_untaken(const TakenSource& taken, const QString& why) {
  ++t_sources_left_untaken;
  const QString source = QFile::decodeName(taken.asideOf.isEmpty() ? taken.path : taken.asideOf);
  // The reason follows the path, as a path never ends in ": ".
  const QString text =
      (taken.moveTo.isEmpty() ? QStringLiteral("Исходный файл не удален: %1: %2")
                              : QStringLiteral("Исходный файл не перемещен в каталог сортировки: %1: %2"))
          .arg(source, why);
  error_text_loader().LogLine(text);
  QString line = text;
  line.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
  keep_said(source, text, false);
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

// The same through the folder open as `dirFd`, which holds `name` (a full
// path; only its last part is used there): its own name back in that very
// folder; where that is taken meanwhile, a free name beside it by path.
QByteArray give_back_through(int dirFd, const QByteArray& name, const QByteArray& own) {
  if (const int fault = file_layer_fault(false); fault != 0) {
    errno = fault;
    return name;
  }
  const QByteArray from = name.mid(name.lastIndexOf('/') + 1);
  const QByteArray to = own.mid(own.lastIndexOf('/') + 1);
  if (::renameat2(dirFd, from.constData(), dirFd, to.constData(), RENAME_NOREPLACE) == 0) {
    sync_folder(fd_path(dirFd).constData());
    return own;
  }
  return give_back(name, own);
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
// all. False, with errno, when it could not go (its name stays).
bool erase_taken(int fd, bool writable, const QByteArray& name) {
  // A file this process may not write stays whole, as the toolkit's erase
  // leaves it (and as shred without -f does).
  if (fd >= 0 && !writable) {
    errno = EACCES;
    return false;
  }
  if (const int fault = file_layer_fault(false); fault != 0) {
    errno = fault;
    return false;
  }
  if (::unlink(name.constData()) != 0) return false;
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

// The move of sort_taken: the checked source, taken under the private name
// `name` (open as `fd`), into the sort folder as it was checked when it was
// chosen.
bool move_taken(int fd, const QByteArray& name, const TakenSource& taken, QString& why) {
  const QByteArray own = taken.asideOf.isEmpty() ? taken.path : taken.asideOf;
  const QString source = QFile::decodeName(own);
  const auto errno_why = [](int err) { return QString::fromLocal8Bit(platform::errno_text(err).c_str()); };
  // The move goes into the sort folder as it was checked when it was chosen
  // (its descriptor), from the folder the private name is in, opened now and
  // found to hold the taken file under that name: a path renamed to now
  // could lead anywhere (the sort folder renamed away and a link to the
  // source's own folder, or to the result's, put in its place).
  const int sortFd = taken.moveFolderFd;
  const QByteArray priv = name.mid(name.lastIndexOf('/') + 1);
  const QByteArray sortPath = fs(folder_of(taken.moveTo));
  int srcFd = -1;
  int failed = 0;
  // Why a move that could be made is not: it would land on the source
  // itself or on the run's own result.
  QString refused;
  struct stat sortSt {};
  struct stat srcSt {};
  if (sortFd < 0 || ::fstat(sortFd, &sortSt) != 0) {
    failed = sortFd < 0 && taken.moveFolderError != 0 ? taken.moveFolderError : EBADF;
  } else {
    srcFd = ::open(fs(folder_of(QFile::decodeName(name))).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat at {};
    if (srcFd < 0 || ::fstat(srcFd, &srcSt) != 0) {
      failed = errno;
    } else if (::fstatat(srcFd, priv.constData(), &at, AT_SYMLINK_NOFOLLOW) != 0 || at.st_dev != taken.dev ||
               at.st_ino != taken.ino) {
      // Its folder's path leads elsewhere now: given back by its path.
      failed = ENOENT;
      ::close(srcFd);
      srcFd = -1;
    } else if (sortSt.st_dev == srcSt.st_dev && sortSt.st_ino == srcSt.st_ino) {
      refused = QStringLiteral("Каталог сортировки - каталог самого файла.");
    }
  }
  // What a name in the sort folder holds that no move may replace: the
  // source itself under another name (a rename onto it does nothing and
  // would leave the source under its private name), or the run's result.
  const auto holds_source = [](const QByteArray& in) {
    return QStringLiteral("В каталоге сортировки под именем %1 - сам исходный файл.").arg(QFile::decodeName(in));
  };
  const auto forbidden = [&](const QByteArray& in) -> QString {
    struct stat at {};
    if (::fstatat(sortFd, in.constData(), &at, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (at.st_dev == taken.dev && at.st_ino == taken.ino) return holds_source(in);
    if (taken.sortedResultIno != 0 && at.st_dev == taken.sortedResultDev && at.st_ino == taken.sortedResultIno)
      return QStringLiteral("В каталоге сортировки под именем %1 - результат операции.").arg(QFile::decodeName(in));
    return {};
  };
  // A free name in the sort folder as it was opened.
  const auto free_name = [&]() -> QByteArray {
    const QString free = GetUnicalName(QFile::decodeName(fd_path(sortFd) + '/' + taken.moveName));
    return free.isEmpty() ? QByteArray() : fs(GetFileFromName(free));
  };
  QByteArray wanted = taken.moveName;
  for (int attempt = 0; attempt < 100 && failed == 0 && refused.isEmpty(); ++attempt) {
    if (wanted.isEmpty()) break;
    refused = forbidden(wanted);
    if (!refused.isEmpty()) break;
    if (const int fault = file_layer_fault(false); fault != 0) {
      failed = fault;
      break;
    }
    const int rc = taken.moveReplaces
                       ? ::renameat(srcFd, priv.constData(), sortFd, wanted.constData())
                       : ::renameat2(srcFd, priv.constData(), sortFd, wanted.constData(), RENAME_NOREPLACE);
    if (rc == 0) {
      // Renamed onto another name of the same file, nothing happened: the
      // private name is still there.
      struct stat still {};
      if (::fstatat(srcFd, priv.constData(), &still, AT_SYMLINK_NOFOLLOW) == 0) {
        refused = holds_source(wanted);
        break;
      }
      // The new name first: a power loss in between leaves it under both.
      sync_folder(fd_path(sortFd).constData());
      sync_folder(fd_path(srcFd).constData());
      ::close(srcFd);
      debug_log(
          QStringLiteral("[GroupSortFileEx] файл перемещен 2: %1").arg(QFile::decodeName(sortPath + '/' + wanted)));
      return true;
    }
    if (errno == EEXIST && !taken.moveReplaces) {
      wanted = free_name();  // taken since it was chosen
      continue;
    }
    failed = errno;
    if (errno != EXDEV) break;
    NameRecord copyRecord;
    QByteArray copy;
    const QByteArray viaSort = fd_path(sortFd);
    const QString from = QFile::decodeName(fd_path(srcFd) + '/' + priv);
    // Made through the folder's descriptor, recorded by its path and the
    // folder as opened, which is where a start looks for it.
    const int err = CopyToPrivateName(
        from, QFile::decodeName(viaSort), from, true,
        [&](const QByteArray& made, ino_t ino) {
          RecordedName r{'C',
                         sortPath + '/' + wanted,
                         sortPath + made.mid(viaSort.size()),
                         taken.dev,
                         taken.ino,
                         taken.size,
                         taken.mtime,
                         ino,
                         {}};
          r.folderDev = sortSt.st_dev;
          r.folderIno = sortSt.st_ino;
          return WriteNameRecord(copyRecord, r);
        },
        copy);
    if (err != 0) {
      failed = err;
      DropNameRecord(copyRecord);
      break;
    }
    const QByteArray copyName = copy.mid(copy.lastIndexOf('/') + 1);
    // Written to through a descriptor opened before it was taken: the copy
    // may be neither version, and the file where it was to go stays.
    struct stat now {};
    if (fd < 0 || ::fstat(fd, &now) != 0 || !same_as_read(now, taken)) {
      ::unlinkat(sortFd, copyName.constData(), 0);
      DropNameRecord(copyRecord);
      log_given_back(give_back_through(srcFd, name, own), own);
      ::close(srcFd);
      note_kept_changed(source);
      return true;
    }
    int placed = -1;
    for (int again = 0; again < 100 && placed != 0 && !wanted.isEmpty(); ++again) {
      refused = forbidden(wanted);
      if (!refused.isEmpty()) break;
      placed = taken.moveReplaces
                   ? ::renameat(sortFd, copyName.constData(), sortFd, wanted.constData())
                   : ::renameat2(sortFd, copyName.constData(), sortFd, wanted.constData(), RENAME_NOREPLACE);
      if (placed != 0 && (errno != EEXIST || taken.moveReplaces)) break;
      if (placed != 0) wanted = free_name();
    }
    if (placed != 0) {
      if (refused.isEmpty()) failed = errno;
      ::unlinkat(sortFd, copyName.constData(), 0);
      DropNameRecord(copyRecord);
      break;
    }
    // The source's name goes right after its copy got its own, with no step
    // between that may fail: a kill never leaves it in both places. (Opened
    // for a move, never for writing, it is not overwritten.)
    ::unlinkat(srcFd, priv.constData(), 0);
    sync_folder(fd_path(sortFd).constData());
    sync_folder(fd_path(srcFd).constData());
    ::close(srcFd);
    DropNameRecord(copyRecord);
    debug_log(QStringLiteral("[GroupSortFileEx] файл перемещен 2: %1").arg(QFile::decodeName(sortPath + '/' + wanted)));
    return true;
  }
  log_given_back(srcFd >= 0 ? give_back_through(srcFd, name, own) : give_back(name, own), own);
  if (srcFd >= 0) ::close(srcFd);
  if (!refused.isEmpty()) {
    why = refused;
    return false;
  }
  error_text_loader().LogLine(
      QStringLiteral("Не удалось переместить исходный файл в каталог сортировки.\r\nИсходный файл: %1\r\nКаталог: %2")
          .arg(source, folder_of(taken.moveTo)));
  why = failed != 0 ? errno_why(failed) : QStringLiteral("Не удалось выбрать имя файла в каталоге сортировки.");
  return false;
}

// The checked source, taken under the private name `name` (open as `fd`),
// goes where its sorting says: erased, or moved into its folder by a rename
// (the same file) or, across file systems, by a copy made whole under a
// private name there, checked against the source once more and renamed into
// place, after which the source's name goes. Whatever fails gives it back;
// false then, with `why` (the run says it: see note_left_untaken). A source
// found changed is said here, and answers true.
bool sort_taken(int fd, bool writable, const QByteArray& name, const TakenSource& taken, QString& why) {
  const QByteArray own = taken.asideOf.isEmpty() ? taken.path : taken.asideOf;
  const QString source = QFile::decodeName(own);
  const auto errno_why = [](int err) { return QString::fromLocal8Bit(platform::errno_text(err).c_str()); };
  if (taken.moveTo.isEmpty()) {
    if (erase_taken(fd, writable, name)) return true;
    why = errno_why(errno);
    // Set aside from under a result that took its path, it has no place to
    // go back to: it goes unerased, as a removed file does.
    if (!taken.asideOf.isEmpty() && ::unlink(name.constData()) == 0) return true;
    log_given_back(give_back(name, own), own);
    return false;
  }
  return move_taken(fd, name, taken, why);
}

// The sort of the taken source (under `name`), said when it is not done:
// given back, it stays whole where it was; neither sorted nor given back
// (its folder failed meanwhile), its record stays and the next start
// finishes it. Either way the run ends 10010.
void sort_act(int fd, bool writable, const QByteArray& name, const TakenSource& taken) {
  QString why;
  const bool done = sort_taken(fd, writable, name, taken, why);
  if (name_still_there(name)) {
    note_left_untaken(taken, QStringLiteral("Файл оставлен под временным именем %1; его обработка будет завершена при "
                                            "следующем запуске.")
                                 .arg(QFile::decodeName(name)));
  } else if (!done) {
    note_left_untaken(taken, why);
  }
}

// What the operation's end does to a source it takes: erased, or moved into
// the folder it was sorted to; only while its path holds what the working
// copy was made from. Take, then check, then act: the source's name is
// first taken away atomically (renamed to a private name beside it), what
// was taken is compared through a descriptor with the source as read, and
// only then erased or moved; anything else gets its name back and stays. A
// result in its place, or a source the person removed, needs nothing.
void dispose_source(TakenSource& taken, EngineHelper& /*helper*/) {
  const bool erase = taken.moveTo.isEmpty();
  if (!taken.asideOf.isEmpty()) {
    // Set aside under a private name when the result took its path: ours
    // alone, compared all the same.
    struct stat st {};
    bool writable = false;
    const int fd = open_taken(taken.path, erase, st, writable);
    if (fd == -2) return;
    NameRecord record{taken.recordFile, taken.recordFd};
    if (!same_as_read(st, taken)) {
      log_given_back(give_back(taken.path, taken.asideOf), taken.asideOf);
      note_kept_changed(QFile::decodeName(taken.asideOf));
    } else if (!write_record(record, erase ? 'E' : 'M', taken.asideOf, taken.path, taken, 0)) {
      // The record still says the placing may be undone: no sort starts
      // under it. The placing stays, and the source goes beside its result.
      log_given_back(give_back(taken.path, taken.asideOf), taken.asideOf);
      note_left_untaken(taken, QStringLiteral("Не удалось сохранить запись о временном имени файла."));
    } else {
      // From here a start sorts it, and never takes the placing back.
      check_act_point("act", taken.asideOf);
      sort_act(fd, writable, taken.path, taken);
    }
    if (fd >= 0) ::close(fd);
    // A rewritten record is held through a new descriptor.
    taken.recordFile = record.file;
    taken.recordFd = record.fd;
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
  sort_act(fd, writable, name, taken);
  if (fd >= 0) ::close(fd);
  keep_record_while_named(record, name);
}

// A result's placing undone: the file taken from `own` in the exchange
// (under `name`) gets its path back from the result (inode `result`), which
// then goes; only while the path holds exactly the result as `placed`. A
// path that holds anything else (the person edited the result in place or

}  // namespace working

unsigned SourcesKeptChanged() { return t_sources_kept_changed; }

unsigned SourcesLeftUntaken() { return t_sources_left_untaken; }

SourcesLeftInPlace::SourcesLeftInPlace()
    : changed_(SourcesKeptChanged()), untaken_(SourcesLeftUntaken()), first_(t_kept_sources.size()) {
  ++t_open_runs;
}

SourcesLeftInPlace::~SourcesLeftInPlace() {
  if (--t_open_runs == 0) t_kept_sources.clear();
}

std::vector<KeptSource> SourcesLeftInPlace::kept() const {
  const std::size_t from = std::min(first_, t_kept_sources.size());
  return {t_kept_sources.begin() + static_cast<std::ptrdiff_t>(from), t_kept_sources.end()};
}

QString SourcesLeftInPlace::text() const {
  QStringList lines;
  for (const KeptSource& k : kept()) lines << k.text;
  return lines.join(QStringLiteral("\r\n\r\n"));
}

void SourcesLeftInPlace::tell(EngineHelper& helper) {
  const QString said = text();
  // Told once: what a later call finds is only what came since.
  first_ = t_kept_sources.size();
  if (!said.isEmpty()) helper.ShowMessage(said, MB_OK | MB_ICONEXCLAMATION);
}

int SourcesLeftInPlace::resultFor(int result) const {
  if (result != kOpOk) return result;
  if (SourcesLeftUntaken() != untaken_) return kOpSourceLeft;
  return SourcesKeptChanged() != changed_ ? kOpSourceChanged : result;
}

}  // namespace dsutils
