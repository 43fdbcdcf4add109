// The placing of a result at its source's path, and its undo: the result
// made whole under a private name beside the source takes the path in one
// exchange, the source staying under that private name until its sorting
// (source_taking.cpp); a start after a kill undoes a placing its record
// still names.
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
#include <functional>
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

// The path holds the person's file, said once: the operation's end leaves it.
void leave_as_it_is(const QString& folderKey) {
  change_taken(folderKey, [](TakenSource& t) {
    t.stays = true;
    drop_move(t);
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

namespace working {

// A result's placing undone: the file taken from `own` in the exchange
// (under `name`) gets its path back from the result (inode `result`), which
// then goes; only while the path holds exactly the result as `placed`. A
// path that holds anything else (the person edited the result in place or
// saved over it) keeps what it holds, and the taken file goes under a free
// name beside it, which the event log says. True when nothing is left under
// `name`. Both names are acted on as given (a start gives them through the
// descriptor of the folder it checked); `shown` gives the person's path of
// one, for the event log and for the record of a name made meanwhile.
bool undo_placing(const QByteArray& own, const QByteArray& name, ino_t result, const FileStamp& placed,
                  const std::function<QByteArray(const QByteArray&)>& shownBy) {
  const auto shown = [&shownBy](const QByteArray& p) { return shownBy ? shownBy(p) : p; };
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
      // The name it is taken under is recorded first, as the result made
      // beside the path, in the very folder it is made in: a start after a
      // kill removes it while it is the result, and gives anything else the
      // path back.
      const QByteArray off = PrivateNameIn(folder);
      NameRecord offRecord;
      struct stat taken {
      }, in{};
      RecordedName what{'X', shown(own), shown(off), placed.dev, placed.ino, placed.size, placed.mtime, result, placed};
      if (::stat(folder.constData(), &in) == 0) {
        what.folderDev = in.st_dev;
        what.folderIno = in.st_ino;
      }
      if (!off.isEmpty() && in.st_ino != 0 && WriteNameRecord(offRecord, what)) {
        if (::renameat2(AT_FDCWD, own.constData(), AT_FDCWD, off.constData(), RENAME_NOREPLACE) == 0) {
          check_act_point("taken off", shown(own));
          if (::lstat(off.constData(), &taken) == 0 && holds_stamp(taken, result_back)) {
            ::unlink(off.constData());
          } else {
            log_given_back(shown(give_back(off, own)), shown(own));
          }
        }
        keep_record_while_named(offRecord, off);
      }
    }
  }
  const QByteArray went = give_back(name, own);
  log_given_back(shown(went), shown(own));
  return went != name;
}

// The source set aside back at its own path, over the result that took it.
void put_aside_back(const TakenSource& taken) {
  undo_placing(taken.asideOf, taken.path, taken.resultIno, taken.placed);
}

}  // namespace working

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

}  // namespace dsutils
