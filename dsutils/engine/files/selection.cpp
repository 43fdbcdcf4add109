/*
 * Flattens a selection into one file list: file items are appended as they are, folder items
 * through EngineHelper::ListFiles, whose files count only when it reports success.
 */
#include "dsutils/engine/files/selection.h"

#include "dsutils/engine/core/engine_helper.h"

namespace dsutils {

void ExpandFolders(const QList<SelectionItem>& selection, QStringList& files) {
  EngineHelper& helper = engine_helper();
  for (const SelectionItem& item : selection) {
    if (item.path.isEmpty()) continue;
    if (item.isFile) {
      files.append(item.path);
      continue;
    }
    QStringList inside;
    if (helper.ListFiles(item.path, &inside)) files.append(inside);
  }
}

}  // namespace dsutils
