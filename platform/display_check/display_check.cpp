#include "platform/display_check/display_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform {

namespace {

long long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until `fd` is readable or `limitMs` have passed; false on the latter.
bool wait_readable(int fd, int limitMs) {
  const long long deadline = now_ms() + limitMs;
  for (;;) {
    const long long left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A stream connection to the local socket `path`, made without waiting (a
// compositor that has stopped accepting would otherwise hold the connect
// once its queue is full); -1 when there is none. *waiting: the socket is
// there, its queue full.
int connect_local(const std::string& path, bool* waiting) {
  *waiting = false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    *waiting = errno == EAGAIN;
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string value_of(const DisplayEnv& env, const char* name) {
  const std::optional<std::string> value = env(name);
  return value ? *value : std::string();
}

// A variable's value inside the one line: control characters would break it.
std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// The platform names of QT_QPA_PLATFORM, in the order Qt tries them, each
// without its ":options", in lower case.
std::vector<std::string> platform_names(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    const std::size_t end = list.find(';');
    std::string_view item = list.substr(0, end);
    item = item.substr(0, item.find(':'));
    if (!item.empty()) {
      std::string name(item);
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      names.push_back(std::move(name));
    }
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return names;
}

// Why a display named by `variable`=`value` does not count.
std::string unanswered(const char* variable, const std::string& value, DisplayAnswer answer) {
  const std::string named = std::string(variable) + "=" + printable(value);
  if (answer == DisplayAnswer::kSilent) return named + " не ответил за " + std::to_string(kDisplayAnswerSeconds) + " с";
  return named + " недоступен";
}

}  // namespace

DisplayAnswer AskX11Display(const std::string& display, int limitMs) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return DisplayAnswer::kRefused;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return DisplayAnswer::kRefused;
  }
  if (child == 0) {
    // The child may block in xcb_connect for ever; only the parent's time
    // limit ends it. A parent killed while it waits (a script's kill, a
    // closed terminal) must take it along, or it lives on under init. The
    // signal comes when the forking thread ends, and that thread waits for
    // the child below. A parent gone before the signal was asked for has
    // left us to another process already: end here then.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::close(pipeFds[0]);
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const char answer = xcb_connection_has_error(connection) == 0 ? 'y' : 'n';
    ssize_t written = 0;
    do {
      written = ::write(pipeFds[1], &answer, 1);
    } while (written < 0 && errno == EINTR);
    // No exit handlers of the parent's: they belong to its process.
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  char answer = 0;
  bool answered = wait_readable(pipeFds[0], limitMs);
  if (answered) {
    ssize_t got = 0;
    do {
      got = ::read(pipeFds[0], &answer, 1);
    } while (got < 0 && errno == EINTR);
    // The child's end closed without a word: it died on the way, no answer.
    if (got != 1) answer = 'n';
  } else {
    ::kill(child, SIGKILL);
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!answered) return DisplayAnswer::kSilent;
  return answer == 'y' ? DisplayAnswer::kAnswered : DisplayAnswer::kRefused;
}

bool CanOpenX11Display(const std::string& display) { return AskX11Display(display) == DisplayAnswer::kAnswered; }

bool CanConnectLocalSocket(const std::string& path) {
  bool waiting = false;
  const int fd = connect_local(path, &waiting);
  if (fd < 0) return waiting;
  ::close(fd);
  return true;
}

DisplayAnswer AskWaylandDisplay(const std::string& path, int limitMs) {
  bool waiting = false;
  const int fd = connect_local(path, &waiting);
  if (fd < 0) return waiting ? DisplayAnswer::kSilent : DisplayAnswer::kRefused;
  // Object 1 (the display), request 0 (sync) of 12 bytes, new object 2;
  // the wire carries the machine's own byte order.
  const std::uint32_t sync[3] = {1, 12u << 16, 2};
  ssize_t sent = 0;
  do {
    sent = ::send(fd, sync, sizeof(sync), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  DisplayAnswer answer = DisplayAnswer::kRefused;
  if (sent == static_cast<ssize_t>(sizeof(sync))) {
    // Any event (8 bytes of header at least) is an answer; an end is none.
    unsigned char event[8];
    std::size_t got = 0;
    const long long deadline = now_ms() + limitMs;
    answer = DisplayAnswer::kSilent;
    while (got < sizeof(event)) {
      const long long left = deadline - now_ms();
      if (left <= 0 || !wait_readable(fd, static_cast<int>(left))) break;
      const ssize_t n = ::recv(fd, event + got, sizeof(event) - got, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        answer = DisplayAnswer::kRefused;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    if (got == sizeof(event)) answer = DisplayAnswer::kAnswered;
  }
  ::close(fd);
  return answer;
}

DisplayFound FindDisplay(const DisplayEnv& env, const DisplayReach& reach) {
  const std::string x11 = value_of(env, "DISPLAY");
  const std::string wayland = value_of(env, "WAYLAND_DISPLAY");
  std::vector<std::string> names = platform_names(value_of(env, "QT_QPA_PLATFORM"));
  const bool chosen = !names.empty();
  if (!chosen) names = {"xcb", "wayland"};

  std::vector<std::string> reasons;
  const auto note = [&reasons](std::string reason) {
    for (const std::string& seen : reasons) {
      if (seen == reason) return;
    }
    reasons.push_back(std::move(reason));
  };
  for (const std::string& name : names) {
    if (name == "offscreen" || name == "minimal") return {DisplayKind::kHeadless, {}};
    // Without a chosen platform an unset variable is no display anybody
    // meant: only a chosen one is told as not set.
    if (name == "xcb") {
      if (x11.empty()) {
        if (chosen) note("переменная DISPLAY не задана");
      } else if (const DisplayAnswer answer = reach.x11(x11); answer == DisplayAnswer::kAnswered) {
        return {DisplayKind::kScreen, {}};
      } else {
        note(unanswered("DISPLAY", x11, answer));
      }
    } else if (name.rfind("wayland", 0) == 0) {
      if (wayland.empty()) {
        if (chosen) note("переменная WAYLAND_DISPLAY не задана");
        continue;
      }
      std::string socket = wayland;
      if (socket.front() != '/') {
        const std::string runtime = value_of(env, "XDG_RUNTIME_DIR");
        socket = runtime.empty() ? std::string() : runtime + "/" + wayland;
      }
      const DisplayAnswer answer = socket.empty() ? DisplayAnswer::kRefused : reach.wayland(socket);
      if (answer == DisplayAnswer::kAnswered) return {DisplayKind::kScreen, {}};
      note(unanswered("WAYLAND_DISPLAY", wayland, answer));
    } else {
      // A platform with a screen of its own (eglfs, linuxfb, vnc, ...):
      // Qt is left to try it.
      return {DisplayKind::kScreen, {}};
    }
  }
  if (!chosen && x11.empty() && wayland.empty())
    return {DisplayKind::kNone, "не заданы ни DISPLAY, ни WAYLAND_DISPLAY"};
  std::string reason;
  for (const std::string& r : reasons) reason += (reason.empty() ? "" : " и ") + r;
  return {DisplayKind::kNone, reason};
}

std::string NoDisplayLine(const std::string& program, const DisplayFound& found) {
  return program + ": нет дисплея: " + found.reason + " (без дисплея работает с QT_QPA_PLATFORM=offscreen)\n";
}

std::optional<std::string> NoDisplayMessage(const std::string& program, const DisplayEnv& env,
                                            const DisplayReach& reach) {
  const DisplayFound found = FindDisplay(env, reach);
  if (found.kind != DisplayKind::kNone) return std::nullopt;
  return NoDisplayLine(program, found);
}

}  // namespace platform
