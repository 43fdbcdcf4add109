// The records of the names the engine gives a user's file beside it for an
// instant (a source taken away to be checked, a result made whole before it
// takes its source's place, a copy made whole before it is moved into
// place). Each is recorded before it exists, in the data folder, which a
// boot does not empty, so that after a kill the next start finishes what
// the record says. A record is locked while its operation lives, and
// locked and written whole before it has a name (an unnamed file, named
// then; a rewrite under a dot name renamed over the record it replaces):
// a record found unlocked belongs to an operation that ended without
// finishing, and a start never takes a live one for such.
//
// A record says which of the person's files to erase or to give another
// name, so only the person's own are ever read: the records' folder
// "Pending" is used only when it is a folder (not a link) of the user's that
// nobody else may write, and a record only when it is a regular file of the
// user's whose private name stands in the same folder as the path it names.
// A record names, by device and inode, the folder its name is made in, and
// a start acts in that very folder only, never in another that its path
// leads to meanwhile.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <ctime>
#include <functional>

namespace dsutils {

// A file as it was seen at one moment. A result's placing is undone only
// while its path holds exactly the file it placed: no write (size,
// modification time) and no other change (change time) since.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;  // 0: nothing known
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
};

// What a record says.
//   E  the file of `own` taken under `name` to be erased: erased when it is
//      still the source as read, else given back
//   M  the file of `own` taken under `name` to be moved: given back
//   C  a copy under `name` that was to become `own`: removed
//   X  a result (inode `result`) made under `name` to take the place of
//      `own`: removed when it never did; when it did, the file taken from
//      `own` in the exchange gets its path back while `own` holds exactly
//      the result as `placed`, else a free name beside it
struct RecordedName {
  char kind = 0;
  QByteArray own;   // the user's path
  QByteArray name;  // the private name beside it
  // The source as the operation read it.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  ino_t result = 0;  // the result's (or the copy's) inode; 0 when not known yet
  FileStamp placed;  // the result once at `own` (ino 0: not yet)
  // The folder `name` was made in (the copy's target folder for `C`): a
  // path that leads to another folder (one made under that name since, an
  // empty mount point) does not hold the name. Ino 0: not recorded (a
  // record of an earlier version).
  dev_t folderDev = 0;
  ino_t folderIno = 0;
  // When the record was written: set when it is read back.
  timespec written{};
};

// A record on disk, held (locked) by the operation that wrote it.
struct NameRecord {
  QByteArray file;
  int fd = -1;
};

// Writes `what` to `record`: a new record file, or one that replaces the
// record it holds whole. The folder of `what.name` is recorded as it is
// now (a rewrite keeps the folder the record it replaces names), unless
// `what` names one. True once it is on disk; false (the event log says why when the
// folder is not the user's own) leaves a held record as it was; false too
// when the name's folder cannot be looked at.
bool WriteNameRecord(NameRecord& record, const RecordedName& what);

// The folder of a dead operation's recorded name, opened (a descriptor to
// work in), only while its path leads to the very folder the name was made
// in: -1 while it leads to another folder or none. A record of an earlier
// version names no folder: its path's folder is opened, and `sure` says
// whether it is known to be the one (a folder on the recorded file system
// that was made before the record was written); else `sure` is set.
int OpenRecordedFolder(const RecordedName& r, bool& sure);

// The recorded name is gone: so is the record. Nothing when none is held.
void DropNameRecord(NameRecord& record);

#ifdef QCRYPTO_TEST_HOOKS
// While set, records are written as on a file system without unnamed files
// (a dot file, locked, then renamed).
void set_unnamed_records_test_unsupported(bool unsupported);
#endif

// Each record that no live operation holds is given to `finish`, and
// removed when `finish` says its work is done; one that is not a finished
// record of the user's is removed unread, one of another owner left
// unread. Returns how many were given.
int FinishLeftNameRecords(const std::function<bool(const RecordedName&)>& finish);

}  // namespace dsutils
