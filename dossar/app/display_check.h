// Whether the program can open a window at all, asked before Qt is started:
// Qt aborts when it cannot reach its display, which a script would read as a
// crash. The question is the one dsutils-shell and dsutils-service ask
// (platform/display_check/), its line prefixed with the program's name.
#pragma once

#include <optional>
#include <string>

#include "platform/display_check/display_check.h"

namespace dossar::app {

// The exit status of a start with no display.
inline constexpr int kNoDisplayStatus = platform::kNoDisplayStatus;  // as dsutils-shell and dsutils-service

using EnvReader = platform::DisplayEnv;

// Where the program's windows would go (platform::FindDisplay); `env` gives a
// variable's value, nullopt when unset.
platform::DisplayFound FindDisplay(const EnvReader& env, const platform::DisplayReach& reach = {});

// The line for standard error when there is no display Qt can start on;
// nullopt when Qt may start.
std::optional<std::string> NoDisplayMessage(const EnvReader& env, const platform::DisplayReach& reach = {});
// The same line for what FindDisplay found.
std::string NoDisplayLine(const platform::DisplayFound& found);

}  // namespace dossar::app
