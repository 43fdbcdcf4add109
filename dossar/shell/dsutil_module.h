// libDSUtils.so ("DSUtils.dll"), loaded by name, and the DSUtil object the
// program's commands call. The main program reaches the engine only here.
#pragma once

#include "platform/dynlib.h"

class QWidget;

namespace dsutils {
class IDSUtil;
}

namespace dossar {

// Where the program's DSUtil object comes from (tests put a fake here).
class DSUtilSource {
 public:
  virtual ~DSUtilSource() = default;
  // The object, or null when the library, an entry point or the object is
  // missing.
  virtual dsutils::IDSUtil* Create() = 0;
  virtual void Release(dsutils::IDSUtil* object) = 0;
};

class DSUtilLibrary : public DSUtilSource {
 public:
  dsutils::IDSUtil* Create() override;
  void Release(dsutils::IDSUtil* object) override;
  // Before the first Create: nobody sees the program's windows, so the
  // library's objects show none (DSUtilSetWindowsUnseen, optional: a library
  // without it is used as it is).
  void SetWindowsUnseen(bool unseen) { unseen_ = unseen; }

 private:
  using CreateFn = dsutils::IDSUtil* (*)();
  using ReleaseFn = void (*)(dsutils::IDSUtil*);
  using SetMainWindowFn = void (*)(QWidget*);
  // The library is built to stay mapped once loaded (its code may still run
  // from a queued call), so this handle is never the last word on that.
  platform::DynLib library_;
  CreateFn create_ = nullptr;
  ReleaseFn release_ = nullptr;
  SetMainWindowFn set_main_window_ = nullptr;
  bool unseen_ = false;
};

}  // namespace dossar
