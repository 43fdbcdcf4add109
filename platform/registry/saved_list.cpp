/*
 * Keeps each saved name that restores a row or still has a stored entry; a write-back is asked for
 * only when some name was dropped after a complete fill.
 */
#include "platform/registry/saved_list.h"

namespace platform::reg {

SavedListRestore restore_saved_list(const std::vector<std::string>& saved, SavedListState state, bool fillComplete,
                                    const std::function<bool(const std::string&)>& restore,
                                    const std::function<bool(const std::string&)>& stored) {
  SavedListRestore out;
  if (state == SavedListState::Unreadable) return out;
  bool dropped = false;
  for (const std::string& name : saved) {
    if (restore(name) || stored(name)) {
      out.kept.push_back(name);
    } else {
      dropped = true;
    }
  }
  // Example: saved {a, b}, b gone, fill incomplete: kept is {a} and write stays false, so b
  // survives in storage.
  out.write = dropped && fillComplete;
  return out;
}

}  // namespace platform::reg
