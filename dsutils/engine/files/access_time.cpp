#include "dsutils/engine/files/access_time.h"

#include <fcntl.h>

#include <QFile>

namespace dsutils {

void RestoreAccessTime(const QByteArray& path, const struct stat& before) {
  struct stat now {};
  if (::lstat(path.constData(), &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino ||
      (now.st_atim.tv_sec == before.st_atim.tv_sec && now.st_atim.tv_nsec == before.st_atim.tv_nsec))
    return;
  const struct timespec times[2] = {before.st_atim, {0, UTIME_OMIT}};
  (void)::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW);
}

AccessTimeKept::AccessTimeKept(const QString& path) : path_(QFile::encodeName(path)) {
  known_ = !path_.isEmpty() && ::lstat(path_.constData(), &before_) == 0 && S_ISREG(before_.st_mode);
}

AccessTimeKept::~AccessTimeKept() {
  if (known_) RestoreAccessTime(path_, before_);
}

}  // namespace dsutils
