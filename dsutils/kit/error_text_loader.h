// The main program's boxes for toolkit result codes: the code's text from
// the outside library "VTError" (platform/error_text_library.h, the one
// loader both programs use) in a box captioned "Dossar" with the
// exclamation icon, on top, application-modal, raised and activated.
#pragma once

#include <QString>

#include "platform/error_text_library.h"

namespace dsutils::widgets {

class PromptService;

class ErrorTextLoader {
 public:
  // Boxes go through `prompts` (the person's boxes, or a test's script);
  // it outlives this object.
  explicit ErrorTextLoader(PromptService& prompts) : prompts_(prompts) {}

  // The library's text for `code`; empty without the library, its export
  // or an answer. At most 4 KiB of an answer is read.
  QString GetErrorText(int code) const;
  // " %s \n" around the text, or around "Ошибка номер %d" when the library
  // could not be loaded.
  QString ErrorMessage(int code) const;
  // Shows ErrorMessage(code) and waits until the box is closed. Code 0 is
  // success and shows nothing.
  void ShowError(int code) const;

  bool libraryLoaded() const { return library_.loaded(); }

 private:
  PromptService& prompts_;
  platform::ErrorTextLibrary library_;
};

}  // namespace dsutils::widgets
