#include "dsutils/engine/files/access_time.h"

namespace dsutils {

void RestoreAccessTime(const QByteArray& /*path*/, const struct stat& /*before*/) {}

}  // namespace dsutils
