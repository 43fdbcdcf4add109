// What the parts of the working folders share (working_folder.cpp,
// source_taking.cpp, result_placing.cpp, left_records.cpp): the source one
// operation took up, and the few steps more than one part takes. Internal to
// files/; the engine's callers use source_keeping.h and engine_helper.h.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>

#include "dsutils/engine/files/name_record.h"

namespace dsutils {
class EngineHelper;

namespace working {

inline QByteArray fs(const QString& path) { return QFile::encodeName(path); }

// What CreateTmp took up, by working folder (guarded by the folders' lock).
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
  QString moveTo;                 // sorted into a folder: where it goes at the end (as the person reads it)
  bool moveReplaces = false;      // the name there may be written over
  // That folder as it was checked, opened once when it was chosen: the move
  // goes into this very folder, whatever its path leads to by then. Owned by
  // the book entry (closed when its working folder ends); -1 with
  // `moveFolderError` when it could not be opened.
  int moveFolderFd = -1;
  int moveFolderError = 0;
  QByteArray moveName;  // the name in it
  // The operation's result as it was when the source was sorted: a move
  // never lands on it.
  dev_t sortedResultDev = 0;
  ino_t sortedResultIno = 0;
  // A result took the source's path: `path` is then the private name the
  // source got beside it in the exchange, so its sorting still finds it.
  QByteArray asideOf;   // the source's own path, when set aside
  ino_t resultIno = 0;  // the result that took its path
  FileStamp placed;     // that result as placed (see undo_placing)
  // The record of that private name (see NameRecord), kept until it is gone.
  QByteArray recordFile;
  int recordFd = -1;
};

// A change time not known yet: the rename that places a result moves it.
constexpr long kChangeUnknown = -1;

// working_folder.cpp: the folders' book of taken sources.
std::optional<TakenSource> taken_source(const QString& folder);
std::optional<std::pair<QString, TakenSource>> open_source(const QString& sourceIn);
void change_taken(const QString& folder, const std::function<void(TakenSource&)>& change);
QString folder_of(const QString& path);
// The source is not moved after all: its sort folder's descriptor goes.
void drop_move(TakenSource& taken);
// A path that reaches the folder open as `fd` itself (the kernel's own link
// to it), whatever its path leads to meanwhile.
QByteArray fd_path(int fd);

// source_taking.cpp: the source as read, and the acts on it.
bool same_time(const struct timespec& a, const struct timespec& b);
bool holds_source(const QByteArray& path, const TakenSource& taken);
FileStamp stamp_of(const struct stat& st);
bool holds_stamp(const struct stat& st, const FileStamp& placed);
FileStamp read_stamp(const TakenSource& t, bool withChange);
bool holds_unchanged_source(const QByteArray& path, const TakenSource& taken);
bool same_as_read(const struct stat& st, const TakenSource& t);
void note_kept_changed(const QString& source);
void note_left_untaken(const TakenSource& taken, const QString& why);
bool write_record(NameRecord& r, char kind, const QByteArray& own, const QByteArray& name, const TakenSource& t,
                  ino_t result, const FileStamp& placed = {});
int open_taken(const QByteArray& name, bool wantWrite, struct stat& st, bool& writable);
QByteArray give_back(const QByteArray& name, const QByteArray& own);
void log_given_back(const QByteArray& at, const QByteArray& own);
bool name_still_there(const QByteArray& name);
void keep_record_while_named(NameRecord& record, const QByteArray& name);
bool erase_taken(int fd, bool writable, const QByteArray& name);
void dispose_source(TakenSource& taken, EngineHelper& helper);

// result_placing.cpp: a placing undone.
bool undo_placing(const QByteArray& own, const QByteArray& name, ino_t result, const FileStamp& placed,
                  const std::function<QByteArray(const QByteArray&)>& shown = {});
void put_aside_back(const TakenSource& taken);

}  // namespace working
}  // namespace dsutils
