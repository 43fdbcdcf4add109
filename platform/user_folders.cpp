#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/environment.h"

namespace platform {

namespace {

// The home of the effective user's passwd entry; empty without an entry.
// The effective user is the one whose files the program writes.
std::string passwd_home() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  // An entry larger than the hint (long lists of fields from a network
  // directory) asks for a larger buffer; 1 MiB is far beyond any real one.
  constexpr std::size_t kLargestBuffer = std::size_t{1} << 20;
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == 0) return found != nullptr && found->pw_dir != nullptr ? std::string(found->pw_dir) : std::string();
    if (rc != ERANGE || buffer.size() >= kLargestBuffer) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string user_home_folder() {
  if (const std::optional<std::string> home = env("HOME"); home && home->starts_with('/')) return *home;
  std::string home = passwd_home();
  return home.starts_with('/') ? home : std::string();
}

namespace {

// $<variable> when absolute, else <home>/<below>; empty without a home.
std::string base_folder(const char* variable, const char* below) {
  if (const std::optional<std::string> xdg = env(variable); xdg && xdg->starts_with('/')) return *xdg;
  const std::string home = user_home_folder();
  return home.empty() ? std::string() : home + below;
}

}  // namespace

std::string user_config_home() { return base_folder("XDG_CONFIG_HOME", "/.config"); }

std::string user_data_home() { return base_folder("XDG_DATA_HOME", "/.local/share"); }

std::string user_data_folder() {
  const std::string data = user_data_home();
  return data.empty() ? std::string() : data + "/dossar";
}

std::string default_log_folder() {
  const std::string data = user_data_folder();
  return data.empty() ? std::string() : data + "/Log";
}

std::string daily_log_name(int day, int month, int year) {
  char name[64];
  std::snprintf(name, sizeof name, "ds%.2d%.2d%d.log", day, month, year);
  return name;
}

}  // namespace platform
