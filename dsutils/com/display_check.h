// Whether a program can open a window at all, asked before Qt is started:
// Qt aborts when it finds no display, which a script or a file manager
// would read as a crash. Header only, so the main program asks the same
// question without linking anything of DSUtils.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace dsutils {

// The exit status of a start with no display (a usage error of the
// environment, not a failure of the work).
inline constexpr int kNoDisplayStatus = 2;

// The line for standard error, prefixed with `program`, when there is no
// display and no platform was chosen (QT_QPA_PLATFORM, DISPLAY and
// WAYLAND_DISPLAY all unset or empty); nullopt when Qt may start. `env`
// gives a variable's value, nullopt when unset.
inline std::optional<std::string> NoDisplayMessage(const std::string& program,
                                                   const std::function<std::optional<std::string>(const char*)>& env) {
  const auto set = [&](const char* name) {
    const std::optional<std::string> value = env(name);
    return value && !value->empty();
  };
  if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY")) return std::nullopt;
  return program +
         ": no display: neither DISPLAY nor WAYLAND_DISPLAY is set (QT_QPA_PLATFORM=offscreen runs without one)\n";
}

}  // namespace dsutils
