#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry/registry_store.h"
#include "platform/user_folders.h"

namespace platform {
namespace {

// The variables the folders are chosen by, as they were before a case, put
// back when the case ends, whatever it checked.
class SavedEnvironment {
 public:
  SavedEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~SavedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  SavedEnvironment(const SavedEnvironment&) = delete;
  SavedEnvironment& operator=(const SavedEnvironment&) = delete;

  // Sets `name` to `value`, or unsets it for a null value.
  static void set(const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "DOSSAR_REGISTRY_DB"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The home of this process's passwd entry, read here on its own; empty
// when it has none or that home is not an absolute path.
std::string passwd_home() {
  const passwd* entry = getpwuid(geteuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return {};
  return entry->pw_dir;
}

std::string data_folder_of(const std::string& home) {
  return home.empty() ? std::string() : home + "/.local/share/dossar";
}
std::string registry_of(const std::string& home) {
  return home.empty() ? std::string() : home + "/.config/dossar/registry.db";
}

// Where the data folder and the settings tree go, by the environment. A
// start without a usable HOME takes the home of its passwd entry, never a
// folder shared with other users.
TEST(UserFolders, FollowTheEnvironmentAndElseThePasswdHome) {
  const std::string own = passwd_home();
  ASSERT_FALSE(own.empty()) << "this user has no passwd entry with an absolute home";
  ASSERT_NE(own, "/home/u");
  struct Case {
    const char* what;
    const char* xdgData;    // null: unset
    const char* xdgConfig;  // null: unset
    const char* home;       // null: unset
    std::string data;
    std::string registry;
  };
  const Case cases[] = {
      {"XDG set", "/x/data", "/x/config", "/home/u", "/x/data/dossar", "/x/config/dossar/registry.db"},
      {"XDG relative", "x/data", "x/config", "/home/u", data_folder_of("/home/u"), registry_of("/home/u")},
      {"XDG empty", "", "", "/home/u", data_folder_of("/home/u"), registry_of("/home/u")},
      {"HOME set", nullptr, nullptr, "/home/u", data_folder_of("/home/u"), registry_of("/home/u")},
      {"HOME empty", nullptr, nullptr, "", data_folder_of(own), registry_of(own)},
      {"HOME relative", nullptr, nullptr, "home/u", data_folder_of(own), registry_of(own)},
      {"HOME unset", nullptr, nullptr, nullptr, data_folder_of(own), registry_of(own)},
      {"HOME unset, XDG set", "/x/data", "/x/config", nullptr, "/x/data/dossar", "/x/config/dossar/registry.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SavedEnvironment saved;
    unsetenv("DOSSAR_REGISTRY_DB");
    SavedEnvironment::set("XDG_DATA_HOME", c.xdgData);
    SavedEnvironment::set("XDG_CONFIG_HOME", c.xdgConfig);
    SavedEnvironment::set("HOME", c.home);
    EXPECT_EQ(user_home_folder(), c.home != nullptr && c.home[0] == '/' ? std::string(c.home) : own);
    EXPECT_EQ(user_data_folder(), c.data);
    EXPECT_EQ(default_log_folder(), c.data + "/Log");
    EXPECT_EQ(reg::Store::default_path(), c.registry);
  }
}

// What a child without a passwd entry saw: its home, data folder, log folder
// and settings-tree path, whether the tree opened, and what the working
// folder held afterwards.
struct Homeless {
  bool entered = false;  // false: this system cannot make such a process
  std::vector<std::string> seen;
};

// Runs the folder questions in a child whose effective user has no passwd
// entry: a user namespace maps the id (root sets it outright when no
// namespace can be made). Nothing of this process's identity changes.
Homeless ask_without_passwd_entry(const std::string& workFolder) {
  constexpr uid_t kUnknownId = 54321;
  Homeless result;
  if (getpwuid(kUnknownId) != nullptr) return result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  const uid_t outer = geteuid();
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    bool mapped = false;
    if (unshare(CLONE_NEWUSER) == 0) {
      const std::string map = std::to_string(kUnknownId) + " " + std::to_string(outer) + " 1\n";
      const int fd = open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
      mapped = fd >= 0 && write(fd, map.data(), map.size()) == static_cast<ssize_t>(map.size());
      if (fd >= 0) close(fd);
    }
    if (!mapped && outer == 0) mapped = setresuid(kUnknownId, kUnknownId, kUnknownId) == 0;
    if (!mapped || geteuid() != kUnknownId || chdir(workFolder.c_str()) != 0) _exit(3);
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("DOSSAR_REGISTRY_DB");
    reg::LSTATUS status = reg::ERROR_SUCCESS;
    const bool opened = reg::Store::current_user(&status) != nullptr;
    std::string entries;
    std::error_code listed;
    for (const auto& entry : std::filesystem::directory_iterator(".", listed))
      entries += entry.path().filename().string() + ";";
    if (listed) _exit(5);
    const std::string answers[] = {user_home_folder(),
                                   user_data_folder(),
                                   default_log_folder(),
                                   reg::Store::default_path(),
                                   opened ? "opened" : "not opened, " + std::to_string(status),
                                   entries};
    std::string out;
    for (const std::string& a : answers) out += a + '\n';
    const bool sent = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    _exit(sent ? 0 : 4);
  }
  close(fds[1]);
  std::string text;
  char chunk[512];
  for (ssize_t n = 0; (n = read(fds[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return result;
  result.entered = true;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t nl = text.find('\n', from);
    result.seen.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return result;
}

// Without HOME and without a passwd entry there is no home at all: no data
// folder, no log folder, no settings tree, and nothing made where the
// program was started.
TEST(UserFolders, NoHomeAtAllIsNoFolder) {
  std::string work = (std::filesystem::temp_directory_path() / "dossar-homeless-XXXXXX").string();
  ASSERT_NE(mkdtemp(work.data()), nullptr);
  // The child's user must be able to enter it to look.
  std::filesystem::permissions(work, std::filesystem::perms::others_exec | std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  const Homeless got = ask_without_passwd_entry(work);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  if (!got.entered) GTEST_SKIP() << "no process without a passwd entry can be made here";
  const std::vector<std::string> expected = {"", "", "", "", "not opened, " + std::to_string(reg::ERROR_CANTOPEN), ""};
  EXPECT_EQ(got.seen, expected);
}

}  // namespace
}  // namespace platform
