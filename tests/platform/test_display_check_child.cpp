#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A process as /proc tells it: its state letter, its parent and its start
// time (which tells it from a later process given the same id).
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  unsigned long long started = 0;
};

std::optional<ProcessStat> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name, in parentheses, may hold anything: fields follow the last ")".
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessStat st;
  const char* p = text.c_str() + close + 2;
  char* end = nullptr;
  st.state = *p;
  st.parent = static_cast<pid_t>(std::strtol(p + 2, &end, 10));
  // After the parent, the 19 fields up to the start time (field 22).
  for (int field = 5; field < 22 && end != nullptr && *end != '\0'; ++field) std::strtoull(end, &end, 10);
  if (end == nullptr) return std::nullopt;
  st.started = std::strtoull(end, &end, 10);
  return st;
}

// Whether the process of that id and start time still runs (a zombie has
// ended: only its parent's wait is missing, and init may be slow to give it).
bool still_runs(pid_t pid, unsigned long long started) {
  const std::optional<ProcessStat> st = read_stat(pid);
  return st && st->started == started && st->state != 'Z' && st->state != 'X';
}

// A child of `parent` from /proc, if it has one.
std::optional<std::pair<pid_t, ProcessStat>> child_of(pid_t parent) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::optional<std::pair<pid_t, ProcessStat>> found;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::optional<ProcessStat> st = read_stat(static_cast<pid_t>(pid));
    if (st && st->parent == parent) {
      found.emplace(static_cast<pid_t>(pid), *st);
      break;
    }
  }
  closedir(dir);
  return found;
}

// A pretend X server on the loopback: it takes connections (the kernel
// queues them) and never answers, as a stopped server does. Display N is
// port 6000 + N; the kernel's choice of a free port is always above 6000.
class SilentX {
 public:
  SilentX() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 || ntohs(address.sin_port) <= 6000) {
      close();
      return;
    }
    display_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port) - 6000);
  }
  ~SilentX() { close(); }
  SilentX(const SilentX&) = delete;
  SilentX& operator=(const SilentX&) = delete;

  const std::string& display() const { return display_; }
  // Whether a connection waits in the queue within `limitMs`.
  bool connected_within(int limitMs) const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && poll(&p, 1, limitMs) == 1;
  }
  // Closing drops the queued connections: a client still reading gets an end.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string display_;
};

// A program killed while its display check waits on a display that never
// answers takes the check's child (blocked in the X handshake) with it: no
// process of it is left running under init.
TEST(DisplayCheckChild, EndsWithAKilledProgram) {
  SilentX server;
  ASSERT_FALSE(server.display().empty()) << "no loopback port for a pretend X server";

  const std::string display = server.display();
  char* argv[] = {const_cast<char*>(DISPLAY_CHECK_WAITER), const_cast<char*>(display.c_str()), nullptr};
  pid_t program = 0;
  ASSERT_EQ(posix_spawn(&program, DISPLAY_CHECK_WAITER, nullptr, nullptr, argv, environ), 0);

  // The check's child has connected and waits for the server's answer.
  const bool connected = server.connected_within(20000);
  std::optional<std::pair<pid_t, ProcessStat>> check;
  for (const auto deadline = Clock::now() + std::chrono::seconds(5); connected && !check && Clock::now() < deadline;) {
    check = child_of(program);
    if (!check) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(program, SIGKILL);
  int status = 0;
  while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(connected) << "the display check never connected";
  ASSERT_TRUE(check.has_value()) << "no child of the program found";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the program ended before it was killed";

  const pid_t pid = check->first;
  const unsigned long long started = check->second.started;
  bool ended = false;
  for (const auto deadline = Clock::now() + std::chrono::seconds(5); !ended && Clock::now() < deadline;) {
    ended = !still_runs(pid, started);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << "the display check's child " << pid << " outlived its program";
  if (!ended) {
    // Left behind: the server's end ends its handshake, and the kill the
    // rest (it is this test's grandchild, checked by its start time).
    server.close();
    if (still_runs(pid, started)) kill(pid, SIGKILL);
  }
}

}  // namespace
