#include "dossar/app/display_check.h"

namespace dossar::app {

dsutils::DisplayFound FindDisplay(const EnvReader& env, const dsutils::DisplayReach& reach) {
  return dsutils::FindDisplay(env, reach);
}

std::optional<std::string> NoDisplayMessage(const EnvReader& env, const dsutils::DisplayReach& reach) {
  return dsutils::NoDisplayMessage("dossar", env, reach);
}

std::string NoDisplayLine(const dsutils::DisplayFound& found) { return dsutils::NoDisplayLine("dossar", found); }

}  // namespace dossar::app
