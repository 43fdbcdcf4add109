// A library-wide object that is never destroyed. A call that another thread
// is still inside when the process exits may be using it, so where a static
// would be destroyed, T::End() runs instead: it ends what T holds under T's
// own locks and refuses what comes later, but the object stays. An object
// ended in the owning process is left empty, so a dlclose that unmaps this
// storage loses no memory.
#pragma once

#include <new>

namespace vxsdk {

template <typename T>
class LibraryStatic {
 public:
  LibraryStatic() { instance_ = new (storage_) T(); }
  ~LibraryStatic() { instance_->End(); }
  LibraryStatic(const LibraryStatic&) = delete;
  LibraryStatic& operator=(const LibraryStatic&) = delete;

  // The object, once a holder was made; still there after the holder's end
  // (the storage is static and nothing destroys T).
  static T& Instance() { return *instance_; }

 private:
  static inline T* instance_ = nullptr;
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vxsdk
