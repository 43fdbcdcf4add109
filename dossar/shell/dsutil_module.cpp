/*
 * Loads the library on the first Create only, binding its three required entry points. Once that
 * succeeds, it can ask the library to show no windows, then makes a new object on each call.
 * Release hands an object back only once an object-release entry has been bound.
 */
#include "dossar/shell/dsutil_module.h"

namespace dossar {

dsutils::IDSUtil* DSUtilLibrary::Create() {
  if (!library_.loaded()) {
    if (!library_.open("DSUtils.dll")) return nullptr;
    void* entries[3] = {};
    const char* const names[3] = {"DSUtilCreate", "DSUtilRelease", "DSUtilSetMainWindow"};
    if (!library_.bind_all(names, entries, 3)) {
      // Closing leaves loaded() false, so the next Create retries the whole load.
      library_.close();
      return nullptr;
    }
    create_ = reinterpret_cast<CreateFn>(entries[0]);
    release_ = reinterpret_cast<ReleaseFn>(entries[1]);
    set_main_window_ = reinterpret_cast<SetMainWindowFn>(entries[2]);
    using SetWindowsUnseenFn = void (*)(int);
    if (unseen_) {
      if (void* entry = library_.symbol("DSUtilSetWindowsUnseen")) reinterpret_cast<SetWindowsUnseenFn>(entry)(1);
    }
  }
  // Runs only after the three entries are bound.
  dsutils::IDSUtil* object = create_();
  // The frame is never shown: the object's windows have no window of ours
  // to disable.
  if (object != nullptr) set_main_window_(nullptr);
  return object;
}

void DSUtilLibrary::Release(dsutils::IDSUtil* object) {
  if (object != nullptr && release_ != nullptr) release_(object);
}

}  // namespace dossar
