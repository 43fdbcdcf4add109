// The rule both programs follow for a saved list of directory names (the
// recipients of "Property\Encript" "Users") when a window lists the local
// certificate directory and restores the saved names into it.
//
// A name is dropped only when its entry is really gone from the directory,
// never because it merely could not be listed (a certificate that failed to
// decode, a directory that could not be read), and the shortened list is
// written back only after a complete fill. A list that could not be read is
// neither used nor touched.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform::reg {

// What became of a saved list in a read.
enum class SavedListState {
  Missing,     // no such value: an empty list
  Read,        // the list as stored
  Unreadable,  // damaged, too long or of another type: nothing is known of it
};

struct SavedListRestore {
  std::vector<std::string> kept;  // the saved names that stay, in their order
  bool write = false;             // `kept` is to be written back
};

// Walks `saved` in order. `restore(name)` puts the name's row among the
// chosen ones and says whether there was one; `stored(name)` says whether
// the directory still holds the name's entry. `fillComplete`: every entry of
// the directory could be listed. With an unreadable list nothing is
// restored and nothing written.
SavedListRestore restore_saved_list(const std::vector<std::string>& saved, SavedListState state, bool fillComplete,
                                    const std::function<bool(const std::string&)>& restore,
                                    const std::function<bool(const std::string&)>& stored);

}  // namespace platform::reg
