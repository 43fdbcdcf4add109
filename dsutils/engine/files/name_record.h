// The records of the names the engine gives a user's file beside it for an
// instant (a source taken away to be checked, a result made whole before it
// takes its source's place, a copy made whole before it is moved into
// place). Each is recorded before it exists, in the data folder, which a
// boot does not empty, so that after a kill the next start finishes what
// the record says. A record is locked while its operation lives, and
// written under a dot name and renamed into place whole: a record found
// unlocked under its own name belongs to an operation that ended without
// finishing.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <ctime>
#include <functional>

namespace dsutils {

// What a record says.
//   E  the file of `own` taken under `name` to be erased: erased when it is
//      still the source as read, else given back
//   M  the file of `own` taken under `name` to be moved: given back
//   C  a copy under `name` that was to become `own`: removed
//   X  a result (inode `result`) made under `name` to take the place of
//      `own`: removed when it never did; when it did, the file taken from
//      `own` in the exchange gets its path back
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
};

// A record on disk, held (locked) by the operation that wrote it.
struct NameRecord {
  QByteArray file;
  int fd = -1;
};

// Writes `what` to `record`: a new record file, or the one it holds over
// again. True once it is on disk.
bool WriteNameRecord(NameRecord& record, const RecordedName& what);

// The recorded name is gone: so is the record. Nothing when none is held.
void DropNameRecord(NameRecord& record);

// Each record that no live operation holds is given to `finish`, then
// removed (an unreadable one is only removed). Returns how many were given.
int FinishLeftNameRecords(const std::function<void(const RecordedName&)>& finish);

}  // namespace dsutils
