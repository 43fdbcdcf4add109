// The start's finishing of what dead operations left under private names
// in the person's folders: each record (name_record.h, which keeps the
// trust rules for what a start reads back) is done as it asks, and goes
// only once nothing is left under its name.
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
#include "dsutils/engine/files/working_folder_parts.h"
#include "dsutils/engine/session/session_seam.h"
#include "dsutils/engine/ui/error_text.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace dsutils {
using namespace working;  // NOLINT(google-build-using-namespace): this module's own parts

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

}  // namespace dsutils
