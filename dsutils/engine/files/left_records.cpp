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

QByteArray base_of(const QByteArray& path) { return path.mid(path.lastIndexOf('/') + 1); }

// What a dead operation's record asks, done, with `r`'s names in the very
// folder its name was made in (`sure`: known to be that folder, which a
// record of an earlier version may not be): true when nothing is left under
// its private name, so that the record may go. `shown` gives a name as the
// person knows it, for the event log.
bool finish_in_folder(const RecordedName& r, bool sure, const std::function<QByteArray(const QByteArray&)>& shown) {
  struct stat at {};
  if (::lstat(r.name.constData(), &at) != 0) return errno == ENOENT && sure;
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
      log_given_back(shown(went), shown(r.own));
      done = went != r.name;
    }
    if (taken >= 0) ::close(taken);
    return done;
  }
  if (r.kind == 'M') {
    const QByteArray went = give_back(r.name, r.own);
    log_given_back(shown(went), shown(r.own));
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
  return undo_placing(r.own, r.name, r.result, r.placed, shown);
}

// A dead operation's record, finished only in the folder its name was made
// in. While the path leads elsewhere (the folder renamed and another made
// under its name, a stick or a share not mounted, its mount point empty) the
// record waits for a start that reaches that folder: its name may still
// hold the person's file there.
bool finish_recorded_name(const RecordedName& r) {
  bool sure = false;
  const int dfd = OpenRecordedFolder(r, sure);
  if (dfd < 0) return false;
  check_act_point("finish", r.own);
  // The names taken through the folder's descriptor, so that a rename of
  // the folder meanwhile leads nowhere else; the event log names them as
  // the person knows them.
  const QByteArray folder = r.own.left(r.own.lastIndexOf('/'));
  const QByteArray via = "/proc/self/fd/" + QByteArray::number(dfd);
  RecordedName here = r;
  struct stat viaSt {};
  if (::stat(via.constData(), &viaSt) == 0 && S_ISDIR(viaSt.st_mode)) {
    here.own = via + '/' + base_of(r.own);
    here.name = via + '/' + base_of(r.name);
  }
  const auto shown = [&](const QByteArray& p) { return p.startsWith(via + '/') ? folder + p.mid(via.size()) : p; };
  const bool done = finish_in_folder(here, sure, shown);
  ::close(dfd);
  return done;
}

}  // namespace

int FinishRecordedNames() { return FinishLeftNameRecords(finish_recorded_name); }

}  // namespace dsutils
