// The outside library "VTError.dll" that turns the toolkit's result codes
// into texts. Both programs show those texts: the engine in its boxes and
// event log, the main program in its own boxes; this is the one place that
// loads the library and reads its answers.
#pragma once

#include <cstddef>
#include <string>

#include "platform/dynlib.h"

namespace platform {

class ErrorTextLibrary {
 public:
  // An export answers at most this many bytes of text; the rest is cut, so
  // an answer without its terminator is never read past this bound.
  static constexpr std::size_t kMaxTextBytes = 4096;

  // Loads "VTError.dll" by name from the search folders (dynlib.h) and binds
  // its "GetErrorText"; a library without that export stays unbound.
  ErrorTextLibrary();
  ErrorTextLibrary(const ErrorTextLibrary&) = delete;
  ErrorTextLibrary& operator=(const ErrorTextLibrary&) = delete;

  bool loaded() const { return library_.loaded(); }
  bool bound() const { return get_text_ != nullptr; }

  // The library's UTF-8 text for `code`: empty when the export is missing
  // or answers null.
  std::string text(int code) const;
  // " %s \n" around the text, or around "Ошибка номер %d" when the library
  // could not be loaded.
  std::string message(int code) const;

 private:
  using GetErrorTextFn = const char* (*)(int);
  DynLib library_;
  GetErrorTextFn get_text_ = nullptr;
};

}  // namespace platform
