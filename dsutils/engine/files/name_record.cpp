#include "dsutils/engine/files/name_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QList>
#include <QString>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dsutils/engine/files/fd_io.h"
#include "dsutils/engine/files/source_keeping.h"
#include "dsutils/engine/ui/error_text.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/user_folders.h"

namespace dsutils {
namespace {

constexpr qint64 kMaxNameRecordBytes = 64 * 1024;
// Fields of a record: the kind, both names, the source as read (five), the
// result's inode, the result as placed (seven), and the folder of the name
// (two). Records of earlier versions end with the result as placed, or with
// the result's inode.
constexpr int kFields = 18;
constexpr int kFieldsBeforeFolder = 16;
constexpr int kFieldsBeforePlaced = 9;

QByteArray name_records_folder() {
  const std::string data = platform::user_data_folder();
  return data.empty() ? QByteArray() : QByteArray::fromStdString(data) + "/Pending";
}

void log_unused_folder(const QByteArray& folder, const QString& why) {
  error_text_loader().LogLine(QStringLiteral("Каталог записей временных имен не используется: %1\r\n%2")
                                  .arg(folder.isEmpty() ? QStringLiteral("(нет)") : QFile::decodeName(folder), why));
}

// The records' folder `folder`, opened, when it is the user's own: a real
// folder (no link), owned by this user, that no group or other may write.
// -1 otherwise, and the event log says why (nothing when it is not there
// and `create` is unset).
int open_records_folder(const QByteArray& folder, bool create) {
  if (folder.isEmpty()) {
    log_unused_folder(folder, QStringLiteral("Не найден домашний каталог пользователя."));
    return -1;
  }
  if (create) {
    const QByteArray parent = folder.left(folder.lastIndexOf('/'));
    if (!platform::CreateDirectoryPath(parent.toStdString()) ||
        (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)) {
      log_unused_folder(folder, QString::fromLocal8Bit(platform::errno_text(errno).c_str()));
      return -1;
    }
  }
  const int dfd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    if (errno != ENOENT || create)
      log_unused_folder(folder, errno == ENOTDIR || errno == ELOOP
                                    ? QStringLiteral("Это не каталог.")
                                    : QString::fromLocal8Bit(platform::errno_text(errno).c_str()));
    return -1;
  }
  struct stat st {};
  QString why;
  if (::fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode))
    why = QStringLiteral("Это не каталог.");
  else if (st.st_uid != ::geteuid())
    why = QStringLiteral("Каталог принадлежит другому пользователю.");
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    why = QStringLiteral("Запись в каталог разрешена другим пользователям.");
  if (why.isEmpty()) return dfd;
  ::close(dfd);
  log_unused_folder(folder, why);
  return -1;
}

QByteArray base_name(const QByteArray& path) { return path.mid(path.lastIndexOf('/') + 1); }
QByteArray folder_name(const QByteArray& path) { return path.left(path.lastIndexOf('/')); }

QByteArray name_record_body(const RecordedName& r) {
  const auto u = [](auto v) { return QByteArray::number(static_cast<qulonglong>(v)); };
  const auto s = [](auto v) { return QByteArray::number(static_cast<qlonglong>(v)); };
  QByteArray body(1, r.kind);
  for (const QByteArray& field :
       {r.own, r.name, u(r.dev), u(r.ino), s(r.size), s(r.mtime.tv_sec), s(r.mtime.tv_nsec), u(r.result),
        u(r.placed.dev), u(r.placed.ino), s(r.placed.size), s(r.placed.mtime.tv_sec), s(r.placed.mtime.tv_nsec),
        s(r.placed.ctime.tv_sec), s(r.placed.ctime.tv_nsec), u(r.folderDev), u(r.folderIno)}) {
    body.append('\0');
    body.append(field);
  }
  return body;
}

// A record as written by name_record_body; nullopt for anything else: a
// kind of ours, an absolute path, and a private name beside it, in the
// same folder (a record may name nothing else to be erased or renamed).
std::optional<RecordedName> parse_name_record(const QByteArray& body) {
  const QList<QByteArray> f = body.split('\0');
  if ((f.size() != kFields && f.size() != kFieldsBeforeFolder && f.size() != kFieldsBeforePlaced) || f[0].size() != 1 ||
      std::strchr("EMCX", f[0][0]) == nullptr || !f[1].startsWith('/') || base_name(f[1]).isEmpty() ||
      !base_name(f[2]).startsWith(kPrivateNamePrefix) || folder_name(f[2]) != folder_name(f[1]))
    return std::nullopt;
  RecordedName r;
  r.kind = f[0][0];
  r.own = f[1];
  r.name = f[2];
  r.dev = static_cast<dev_t>(f[3].toULongLong());
  r.ino = static_cast<ino_t>(f[4].toULongLong());
  r.size = static_cast<off_t>(f[5].toLongLong());
  r.mtime.tv_sec = static_cast<time_t>(f[6].toLongLong());
  r.mtime.tv_nsec = f[7].toLong();
  r.result = static_cast<ino_t>(f[8].toULongLong());
  if (f.size() >= kFieldsBeforeFolder) {
    r.placed.dev = static_cast<dev_t>(f[9].toULongLong());
    r.placed.ino = static_cast<ino_t>(f[10].toULongLong());
    r.placed.size = static_cast<off_t>(f[11].toLongLong());
    r.placed.mtime.tv_sec = static_cast<time_t>(f[12].toLongLong());
    r.placed.mtime.tv_nsec = f[13].toLong();
    r.placed.ctime.tv_sec = static_cast<time_t>(f[14].toLongLong());
    r.placed.ctime.tv_nsec = f[15].toLong();
  }
  if (f.size() == kFields) {
    r.folderDev = static_cast<dev_t>(f[16].toULongLong());
    r.folderIno = static_cast<ino_t>(f[17].toULongLong());
    // A record of this version always names its folder.
    if (r.folderIno == 0) return std::nullopt;
  }
  return r;
}

#ifdef QCRYPTO_TEST_HOOKS
std::atomic<bool> g_no_unnamed_records{false};
#endif

// A record file in the folder open as `dfd` that has no name yet: it is
// locked and written whole before anyone can see it. -1 with errno where
// the folder's file system has none (or /proc, through which it is named).
int open_unnamed_record(int dfd) {
  static const bool canName = ::access("/proc/self/fd", X_OK) == 0;
#ifdef QCRYPTO_TEST_HOOKS
  if (g_no_unnamed_records.load()) {
    errno = EOPNOTSUPP;
    return -1;
  }
#endif
  if (!canName) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::openat(dfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// The unnamed record `fd` named `name` in the folder `dfd`, never over
// anything: 0, or -1 with errno.
int name_unnamed_record(int fd, int dfd, const QByteArray& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), dfd, name.constData(), AT_SYMLINK_FOLLOW);
}

}  // namespace

#ifdef QCRYPTO_TEST_HOOKS
void set_unnamed_records_test_unsupported(bool unsupported) { g_no_unnamed_records.store(unsupported); }
#endif

bool WriteNameRecord(NameRecord& record, const RecordedName& whatIn) {
  RecordedName what = whatIn;
  if (what.folderIno == 0) {
    // The folder the name was made in stays the record's, whatever its
    // path leads to by the time of a rewrite.
    const std::optional<RecordedName> held =
        record.fd >= 0 ? parse_name_record(read_small_file(record.fd, kMaxNameRecordBytes)) : std::nullopt;
    if (held && held->folderIno != 0) {
      what.folderDev = held->folderDev;
      what.folderIno = held->folderIno;
    } else {
      // The folder as the name's path leads to it now, as a start will
      // open it.
      struct stat folder {};
      if (::stat(folder_name(what.name).constData(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return false;
      what.folderDev = folder.st_dev;
      what.folderIno = folder.st_ino;
    }
  }
  const QByteArray body = name_record_body(what);
  // A record held is replaced in its own folder; a new one goes to the
  // user's.
  const bool rewrite = record.fd >= 0;
  const QByteArray folder = rewrite ? folder_name(record.file) : name_records_folder();
  const int dfd = open_records_folder(folder, !rewrite);
  if (dfd < 0) return false;
  // A record is never seen unlocked by another program's start, which would
  // take it for a dead operation's and remove it: made unnamed, locked and
  // written whole, and only then named (a new record under its own name
  // at once, a rewrite under a dot name renamed over the record it
  // replaces). A kill before that leaves nothing.
  int fd = open_unnamed_record(dfd);
  const bool unnamed = fd >= 0;
  bool done = false;
  if (unnamed) {
    if (::flock(fd, LOCK_EX) != 0 || !write_all(fd, body.constData(), static_cast<size_t>(body.size())) ||
        ::fdatasync(fd) != 0) {
      ::close(fd);
      ::close(dfd);
      return false;
    }
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    ::close(dfd);
    return false;
  }
  for (int attempt = 0; attempt < 100 && !done; ++attempt) {
    const QByteArray random = RandomNameTail();
    if (random.isEmpty()) break;
    const QByteArray dot = '.' + random, target = rewrite ? base_name(record.file) : random;
    bool named = false, renamed = false, ok = false;
    if (unnamed) {
      if (name_unnamed_record(fd, dfd, rewrite ? dot : target) != 0) {
        if (errno == EEXIST) continue;
        break;
      }
      named = true;
      ok =
          (!rewrite || (renamed = ::renameat(dfd, dot.constData(), dfd, target.constData()) == 0)) && ::fsync(dfd) == 0;
    } else {
      // No unnamed files here: a dot file, locked before anything is in
      // it. A start that found it in the instant before the lock has
      // removed it (a dot name is a record its writer never finished):
      // then it is made afresh under another name.
      fd = ::openat(dfd, dot.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        break;
      }
      if (::flock(fd, LOCK_EX) != 0 || !still_linked(fd, dot, dfd)) {
        ::close(fd);
        fd = -1;
        continue;
      }
      named = true;
      ok = write_all(fd, body.constData(), static_cast<size_t>(body.size())) && ::fdatasync(fd) == 0 &&
           (renamed = (rewrite ? ::renameat(dfd, dot.constData(), dfd, target.constData())
                               : ::renameat2(dfd, dot.constData(), dfd, target.constData(), RENAME_NOREPLACE)) == 0) &&
           ::fsync(dfd) == 0;
    }
    if (!ok) {
      // A rewrite that failed after its rename has replaced the record
      // whole all the same; a new record that did not last is none.
      if (!(renamed && rewrite)) {
        if (named) ::unlinkat(dfd, (renamed || (unnamed && !rewrite)) ? target.constData() : dot.constData(), 0);
        break;
      }
    }
    if (rewrite) ::close(record.fd);
    record.file = folder + '/' + target;
    record.fd = fd;
    fd = -1;
    done = true;
  }
  if (fd >= 0) ::close(fd);
  ::close(dfd);
  return done;
}

void DropNameRecord(NameRecord& record) {
  if (record.fd < 0) return;
  ::unlink(record.file.constData());
  ::close(record.fd);
  record.fd = -1;
  record.file.clear();
}

int OpenRecordedFolder(const RecordedName& r, bool& sure) {
  sure = false;
  // Followed where the path goes, as when the name was made: what counts is
  // the folder reached, compared by its device and inode.
  const int dfd = ::open(folder_name(r.name).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  struct stat st {};
  if (::fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(dfd);
    return -1;
  }
  if (r.folderIno != 0) {
    if (st.st_dev == r.folderDev && st.st_ino == r.folderIno) {
      sure = true;
      return dfd;
    }
    ::close(dfd);
    return -1;
  }
  // An earlier version's record: its source's file system was recorded
  // (not the copy's, which lies on another), and a folder made after the
  // record is not the one the name was made in.
  struct statx born {};
  sure = r.kind != 'C' && st.st_dev == r.dev &&
         ::statx(dfd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &born) == 0 &&
         (born.stx_mask & STATX_BTIME) != 0 &&
         (born.stx_btime.tv_sec < r.written.tv_sec ||
          (born.stx_btime.tv_sec == r.written.tv_sec && born.stx_btime.tv_nsec <= r.written.tv_nsec));
  return dfd;
}

int FinishLeftNameRecords(const std::function<bool(const RecordedName&)>& finish) {
  const int dfd = open_records_folder(name_records_folder(), false);
  if (dfd < 0) return 0;
  std::vector<QByteArray> names;
  const int listed = ::dup(dfd);
  DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    ::close(dfd);
    return 0;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this DIR is local to the call
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  int given = 0;
  for (const QByteArray& entry : names) {
    const int fd = ::openat(dfd, entry.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    // Not a record of the user's, or a live operation's: not ours to read.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_linked(fd, entry, dfd)) {
      ::close(fd);
      continue;
    }
    // A dot name is a record its writer never finished: its name was never
    // made.
    std::optional<RecordedName> recorded;
    if (!entry.startsWith('.')) recorded = parse_name_record(read_small_file(fd, kMaxNameRecordBytes));
    bool done = true;
    if (recorded) {
      recorded->written = st.st_mtim;
      ++given;
      done = finish(*recorded);
    }
    if (done) ::unlinkat(dfd, entry.constData(), 0);
    ::close(fd);
  }
  ::close(dfd);
  return given;
}

}  // namespace dsutils
