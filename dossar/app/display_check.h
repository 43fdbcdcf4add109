// Whether the program can open a window at all, asked before Qt is started:
// Qt aborts when it finds no display, which a script would read as a crash.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace dossar::app {

// The exit status of a start with no display.
inline constexpr int kNoDisplayStatus = 2;  // as dsutils-shell and dsutils-service

// The line for standard error when there is no display and no platform was
// chosen (QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY all unset or empty);
// nullopt when Qt may start. `env` gives a variable's value, nullopt when unset.
std::optional<std::string> NoDisplayMessage(const std::function<std::optional<std::string>(const char*)>& env);

}  // namespace dossar::app
