// Reads that leave a file's access time as it was: a look at what a file is
// (the context menu, the file information, an unpack that is then declined)
// is no use of its content.
#pragma once

#include <sys/stat.h>

#include <QByteArray>
#include <QString>

namespace dsutils {

// While one lives, reads of `path` may move its access time; it is set back
// when the object goes (the change time then moves, as with any change of a
// time). Nothing happens when the access time did not move, or when the
// path then holds another file.
class AccessTimeKept {
 public:
  explicit AccessTimeKept(const QString& path);
  ~AccessTimeKept();
  AccessTimeKept(const AccessTimeKept&) = delete;
  AccessTimeKept& operator=(const AccessTimeKept&) = delete;

 private:
  QByteArray path_;
  struct stat before_ {};
  bool known_ = false;
};

// The access time `before` gave back to `path`, when reads moved it and the
// path still holds the same file.
void RestoreAccessTime(const QByteArray& path, const struct stat& before);

}  // namespace dsutils
