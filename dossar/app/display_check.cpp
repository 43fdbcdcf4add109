/*
 * Forwards each display question to the shared platform check, giving "dossar" as the program name
 * wherever the message or line names the program.
 */
#include "dossar/app/display_check.h"

namespace dossar::app {

platform::DisplayFound FindDisplay(const EnvReader& env, const platform::DisplayReach& reach) {
  return platform::FindDisplay(env, reach);
}

std::optional<std::string> NoDisplayMessage(const EnvReader& env, const platform::DisplayReach& reach) {
  return platform::NoDisplayMessage("dossar", env, reach);
}

std::string NoDisplayLine(const platform::DisplayFound& found) { return platform::NoDisplayLine("dossar", found); }

}  // namespace dossar::app
