#include "dsutils/engine/files/name_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QList>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dsutils/engine/files/fd_io.h"
#include "dsutils/engine/files/source_keeping.h"
#include "platform/paths.h"
#include "platform/user_folders.h"

namespace dsutils {
namespace {

constexpr qint64 kMaxNameRecordBytes = 64 * 1024;

QByteArray name_records_folder() { return QByteArray::fromStdString(platform::user_data_folder()) + "/Pending"; }

QByteArray made_name_records_folder() {
  if (!platform::CreateDirectoryPath(platform::user_data_folder())) return {};
  QByteArray folder = name_records_folder();
  if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) return {};
  return folder;
}

QByteArray name_record_body(const RecordedName& r) {
  QByteArray body(1, r.kind);
  for (const QByteArray& field :
       {r.own, r.name, QByteArray::number(static_cast<qulonglong>(r.dev)),
        QByteArray::number(static_cast<qulonglong>(r.ino)), QByteArray::number(static_cast<qlonglong>(r.size)),
        QByteArray::number(static_cast<qlonglong>(r.mtime.tv_sec)),
        QByteArray::number(static_cast<qlonglong>(r.mtime.tv_nsec)),
        QByteArray::number(static_cast<qulonglong>(r.result))}) {
    body.append('\0');
    body.append(field);
  }
  return body;
}

// A record as written by name_record_body; nullopt for anything else (a
// private name must be one).
std::optional<RecordedName> parse_name_record(const QByteArray& body) {
  const QList<QByteArray> f = body.split('\0');
  if (f.size() != 9 || f[0].size() != 1 || f[1].isEmpty() || f[2].isEmpty()) return std::nullopt;
  const qsizetype slash = f[2].lastIndexOf('/');
  if (!f[2].mid(slash + 1).startsWith(kPrivateNamePrefix)) return std::nullopt;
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
  return r;
}

}  // namespace

bool WriteNameRecord(NameRecord& record, const RecordedName& what) {
  const QByteArray body = name_record_body(what);
  if (record.fd >= 0) {
    return ::ftruncate(record.fd, 0) == 0 && ::lseek(record.fd, 0, SEEK_SET) == 0 &&
           write_all(record.fd, body.constData(), static_cast<size_t>(body.size())) && ::fdatasync(record.fd) == 0;
  }
  const QByteArray folder = made_name_records_folder();
  if (folder.isEmpty()) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const QByteArray random = RandomNameTail();
    if (random.isEmpty()) return false;
    const QByteArray dot = folder + "/." + random, file = folder + '/' + random;
    const int fd = ::open(dot.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    bool renamed = false;
    const bool ok =
        ::flock(fd, LOCK_EX) == 0 && write_all(fd, body.constData(), static_cast<size_t>(body.size())) &&
        ::fdatasync(fd) == 0 &&
        (renamed = ::renameat2(AT_FDCWD, dot.constData(), AT_FDCWD, file.constData(), RENAME_NOREPLACE) == 0) &&
        sync_folder(folder.constData()) == 0;
    if (!ok) {
      ::unlink(renamed ? file.constData() : dot.constData());
      ::close(fd);
      return false;
    }
    record.file = file;
    record.fd = fd;
    return true;
  }
  return false;
}

void DropNameRecord(NameRecord& record) {
  if (record.fd < 0) return;
  ::unlink(record.file.constData());
  ::close(record.fd);
  record.fd = -1;
  record.file.clear();
}

int FinishLeftNameRecords(const std::function<void(const RecordedName&)>& finish) {
  const QByteArray folder = name_records_folder();
  const int dfd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return 0;
  }
  std::vector<QByteArray> names;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this DIR is local to the call
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  int finished = 0;
  for (const QByteArray& entry : names) {
    const QByteArray file = folder + '/' + entry;
    const int fd = ::open(file.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A live operation's: not ours.
    struct stat st {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_linked(fd, file) || ::fstat(fd, &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    // A dot name is a record its writer never finished: its name was never
    // made.
    if (!entry.startsWith('.')) {
      if (const std::optional<RecordedName> recorded = parse_name_record(read_small_file(fd, kMaxNameRecordBytes))) {
        finish(*recorded);
        ++finished;
      }
    }
    ::unlink(file.constData());
    ::close(fd);
  }
  return finished;
}

}  // namespace dsutils
