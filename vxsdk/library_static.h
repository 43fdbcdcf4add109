// A library-wide object that is never destroyed. A call that another thread
// is still inside when the process exits may be using it, so where a static
// would be destroyed, T::End() runs instead: it ends what T holds under T's
// own locks and refuses what comes later, but the object stays. An object
// ended in the owning process is left empty, so a dlclose that unmaps this
// storage loses no memory.
//
// A forked child inherits T as it was at the fork, with the parent's card
// connections inside (pcsclite's socket is shared with the parent). Around
// fork() T::ForkPrepare() takes T's locks, and T::ForkParent() or
// T::ForkChild() gives them back; the child's handler sets aside what the
// parent owns without closing or freeing any of it.
#pragma once

#include <pthread.h>

#include <new>

namespace vxsdk {

template <typename T>
class LibraryStatic {
 public:
  LibraryStatic() {
    instance_ = new (storage_) T();
    // glibc drops these handlers when the library that registered them is
    // unloaded.
    pthread_atfork(&Prepare, &Parent, &Child);
  }
  ~LibraryStatic() { instance_->End(); }
  LibraryStatic(const LibraryStatic&) = delete;
  LibraryStatic& operator=(const LibraryStatic&) = delete;

  // The object, once a holder was made; still there after the holder's end
  // (the storage is static and nothing destroys T).
  static T& Instance() { return *instance_; }

 private:
  static void Prepare() { instance_->ForkPrepare(); }
  static void Parent() { instance_->ForkParent(); }
  static void Child() { instance_->ForkChild(); }

  static inline T* instance_ = nullptr;
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vxsdk
