// Whether the program can open a window at all, asked before Qt is started:
// Qt aborts when it cannot reach its display, which a script would read as a
// crash. The question is the one dsutils-shell and dsutils-service ask
// (dsutils/com/display_check.h).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "dsutils/com/display_check.h"

namespace dossar::app {

// The exit status of a start with no display.
inline constexpr int kNoDisplayStatus = dsutils::kNoDisplayStatus;  // as dsutils-shell and dsutils-service

using EnvReader = std::function<std::optional<std::string>(const char*)>;

// Where the program's windows would go (dsutils::FindDisplay); `env` gives a
// variable's value, nullopt when unset.
dsutils::DisplayFound FindDisplay(const EnvReader& env, const dsutils::DisplayReach& reach = {});

// The line for standard error when there is no display Qt can start on;
// nullopt when Qt may start.
std::optional<std::string> NoDisplayMessage(const EnvReader& env, const dsutils::DisplayReach& reach = {});
// The same line for what FindDisplay found.
std::string NoDisplayLine(const dsutils::DisplayFound& found);

}  // namespace dossar::app
