/*
 * Makes and sweeps the per-document folders in the user's temporary folder, both by the shared
 * prefix; locking and removal are left to the platform layer.
 */
#include "dsutils/engine/core/document_folders.h"

#include <QFile>

#include "platform/paths.h"

namespace dsutils {

QString MakeDocumentFolder(platform::TempLock& lock) {
  return QFile::decodeName(
      platform::MakeLockedTempFolder(platform::user_temp_folder(), kDocumentFolderPrefix, lock).c_str());
}

int RemoveStaleDocumentFolders() {
  return platform::RemoveUnheldTempEntries(platform::user_temp_folder(), kDocumentFolderPrefix);
}

}  // namespace dsutils
