/*
 * Loads the error-text library once, at construction; text returns its answer for a code, cut at
 * kMaxTextBytes or empty, and message wraps that in spaces and a newline.
 */
#include "platform/error_text_library.h"

#include <cstring>

namespace platform {

ErrorTextLibrary::ErrorTextLibrary() {
  if (library_.open("VTError.dll")) get_text_ = reinterpret_cast<GetErrorTextFn>(library_.symbol("GetErrorText"));
}

std::string ErrorTextLibrary::text(int code) const {
  if (get_text_ == nullptr) return {};
  const char* answer = get_text_(code);
  if (answer == nullptr) return {};
  return std::string(answer, ::strnlen(answer, kMaxTextBytes));
}

std::string ErrorTextLibrary::message(int code) const {
  // A library that loaded without the export gives an empty body here, so the line is "  \n"
  // rather than the numbered fallback.
  const std::string body = loaded() ? text(code) : "Ошибка номер " + std::to_string(code);
  return " " + body + " \n";
}

}  // namespace platform
