#include "dossar/app/display_check.h"

namespace dossar::app {

std::optional<std::string> NoDisplayMessage(const std::function<std::optional<std::string>(const char*)>& env) {
  const auto set = [&](const char* name) {
    const std::optional<std::string> value = env(name);
    return value && !value->empty();
  };
  if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY")) return std::nullopt;
  return std::string(
      "dossar: no display: neither DISPLAY nor WAYLAND_DISPLAY is set (QT_QPA_PLATFORM=offscreen runs without one)\n");
}

}  // namespace dossar::app
