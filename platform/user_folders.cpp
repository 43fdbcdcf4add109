#include "platform/user_folders.h"

#include <cstdio>
#include <optional>

#include "platform/environment.h"

namespace platform {

std::string user_data_folder() {
  const std::optional<std::string> xdg = env("XDG_DATA_HOME");
  if (xdg && xdg->starts_with('/')) return *xdg + "/dossar";
  const std::optional<std::string> home = env("HOME");
  return (home && !home->empty() ? *home : std::string("/tmp")) + "/.local/share/dossar";
}

std::string default_log_folder() { return user_data_folder() + "/Log"; }

std::string daily_log_name(int day, int month, int year) {
  char name[64];
  std::snprintf(name, sizeof name, "ds%.2d%.2d%d.log", day, month, year);
  return name;
}

}  // namespace platform
