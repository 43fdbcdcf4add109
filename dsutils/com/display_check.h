// Whether a program can open a window at all, asked before Qt is started:
// Qt aborts when it cannot reach its display, which a script or a file
// manager would read as a crash. A variable that names a display is not
// enough (a display whose server has gone, the DISPLAY of an ssh session
// that ended): the display is asked itself, the way Qt will ask it. Header
// only, so the main program asks the same question without linking anything
// of DSUtils; a program that includes it links libxcb, as Qt's own X
// platform does.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dsutils {

// The exit status of a start with no display (a usage error of the
// environment, not a failure of the work).
inline constexpr int kNoDisplayStatus = 2;

// Whether an X server takes a connection on `display` (a DISPLAY value),
// its authorisation included: what Qt's X platform does first.
inline bool CanOpenX11Display(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  const bool open = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);  // an error connection is freed the same way
  return open;
}

// Whether something listens on the local socket `path` (a Wayland
// compositor's: Wayland has no handshake before its first request).
inline bool CanConnectLocalSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return open;
}

// How a display is reached; tests put answers of their own in its place.
struct DisplayReach {
  std::function<bool(const std::string& display)> x11 = CanOpenX11Display;
  std::function<bool(const std::string& socketPath)> wayland = CanConnectLocalSocket;
};

// What Qt would show its windows on, as far as can be told before it starts.
enum class DisplayKind {
  kNone,      // no platform Qt can start on: it would abort
  kScreen,    // a display that answered, or a platform of its own (eglfs, vnc, ...)
  kHeadless,  // offscreen or minimal: windows nobody sees
};

struct DisplayFound {
  DisplayKind kind = DisplayKind::kNone;
  // With kNone, why: the part of the line after "no display: ".
  std::string reason;
};

namespace display_detail {

using Env = std::function<std::optional<std::string>(const char*)>;

inline std::string value_of(const Env& env, const char* name) {
  const std::optional<std::string> value = env(name);
  return value ? *value : std::string();
}

// A variable's value inside the one line: control characters would break it.
inline std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// The platform names of QT_QPA_PLATFORM, in the order Qt tries them, each
// without its ":options", in lower case.
inline std::vector<std::string> platform_names(std::string_view list) {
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

}  // namespace display_detail

// Where Qt would put its windows: the platforms of QT_QPA_PLATFORM in their
// order (without it, X and Wayland alike), an X display counting only when
// its server takes a connection and a Wayland one only when its socket
// ($XDG_RUNTIME_DIR/$WAYLAND_DISPLAY, or the path itself) does. `env` gives a
// variable's value, nullopt when unset.
inline DisplayFound FindDisplay(const display_detail::Env& env, const DisplayReach& reach = {}) {
  using display_detail::printable;
  using display_detail::value_of;
  const std::string x11 = value_of(env, "DISPLAY");
  const std::string wayland = value_of(env, "WAYLAND_DISPLAY");
  std::vector<std::string> names = display_detail::platform_names(value_of(env, "QT_QPA_PLATFORM"));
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
        if (chosen) note("DISPLAY is not set");
      } else if (reach.x11(x11)) {
        return {DisplayKind::kScreen, {}};
      } else {
        note("DISPLAY=" + printable(x11) + " cannot be reached");
      }
    } else if (name.rfind("wayland", 0) == 0) {
      if (wayland.empty()) {
        if (chosen) note("WAYLAND_DISPLAY is not set");
        continue;
      }
      std::string socket = wayland;
      if (socket.front() != '/') {
        const std::string runtime = value_of(env, "XDG_RUNTIME_DIR");
        socket = runtime.empty() ? std::string() : runtime + "/" + wayland;
      }
      if (!socket.empty() && reach.wayland(socket)) return {DisplayKind::kScreen, {}};
      note("WAYLAND_DISPLAY=" + printable(wayland) + " cannot be reached");
    } else {
      // A platform with a screen of its own (eglfs, linuxfb, vnc, ...):
      // Qt is left to try it.
      return {DisplayKind::kScreen, {}};
    }
  }
  if (!chosen && x11.empty() && wayland.empty())
    return {DisplayKind::kNone, "neither DISPLAY nor WAYLAND_DISPLAY is set"};
  std::string reason;
  for (const std::string& r : reasons) reason += (reason.empty() ? "" : " and ") + r;
  return {DisplayKind::kNone, reason};
}

// The one line for standard error, prefixed with `program`, of a display
// FindDisplay did not find.
inline std::string NoDisplayLine(const std::string& program, const DisplayFound& found) {
  return program + ": no display: " + found.reason + " (QT_QPA_PLATFORM=offscreen runs without one)\n";
}

// That line when Qt has no display to start on; nullopt when Qt may start.
inline std::optional<std::string> NoDisplayMessage(const std::string& program, const display_detail::Env& env,
                                                   const DisplayReach& reach = {}) {
  const DisplayFound found = FindDisplay(env, reach);
  if (found.kind != DisplayKind::kNone) return std::nullopt;
  return NoDisplayLine(program, found);
}

}  // namespace dsutils
