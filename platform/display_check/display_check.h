// Whether a program can open a window at all, asked before Qt is started:
// Qt aborts when it cannot reach its display, which a script or a file
// manager would read as a crash. A variable that names a display is not
// enough (a display whose server has gone, the DISPLAY of an ssh session
// that ended): the display is asked itself, the way Qt will ask it, and one
// that takes the connection but does not answer in time (a stopped server,
// a forwarded display over a network that has died) is none either. Needs
// neither Qt nor anything of the product, so every program asks the same
// question before it starts Qt; it links libxcb, as Qt's own X platform does.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform {

// The exit status of a start with no display (a usage error of the
// environment, not a failure of the work).
inline constexpr int kNoDisplayStatus = 2;

// How long a display may take to answer. A stopped X server or compositor,
// or a forwarded display over a network that has died, takes the connection
// and then answers never: Qt would wait for it for ever, and so would a
// script that only asked for the usage.
inline constexpr int kDisplayAnswerSeconds = 5;

// What a display said when asked.
enum class DisplayAnswer {
  kAnswered,  // its server took the connection and answered
  kRefused,   // nobody there, or its server refused us
  kSilent,    // it took the connection and did not answer in time
};

// Asks the X server of `display` (a DISPLAY value) for a connection, its
// authorisation included: what Qt's X platform does first. libxcb has no
// time limit of its own, so the handshake runs in a child process that is
// killed when the limit passes, or when the program itself ends first:
// nothing of it (no thread blocked in a read, no half-open connection, no
// process left under init) outlives the question.
DisplayAnswer AskX11Display(const std::string& display, int limitMs = kDisplayAnswerSeconds * 1000);

// Whether an X server takes a connection on `display` within the limit.
bool CanOpenX11Display(const std::string& display);

// Whether something listens on the local socket `path`.
bool CanConnectLocalSocket(const std::string& path);

// Asks the Wayland compositor on the local socket `path` for an answer.
// Wayland has no handshake before its first request, so the question is
// the smallest round trip of its protocol: wl_display.sync, whose callback
// the compositor answers at once.
DisplayAnswer AskWaylandDisplay(const std::string& path, int limitMs = kDisplayAnswerSeconds * 1000);

// How a display is reached; tests put answers of their own in its place.
struct DisplayReach {
  std::function<DisplayAnswer(const std::string& display)> x11 = [](const std::string& display) {
    return AskX11Display(display);
  };
  std::function<DisplayAnswer(const std::string& socketPath)> wayland = [](const std::string& socketPath) {
    return AskWaylandDisplay(socketPath);
  };
};

// What Qt would show its windows on, as far as can be told before it starts.
enum class DisplayKind {
  kNone,      // no platform Qt can start on: it would abort
  kScreen,    // a display that answered, or a platform of its own (eglfs, vnc, ...)
  kHeadless,  // offscreen or minimal: windows nobody sees
};

struct DisplayFound {
  DisplayKind kind = DisplayKind::kNone;
  // With kNone, why: the part of the line after "нет дисплея: ".
  std::string reason;
};

// A variable's value, nullopt when unset (platform::env, or a test's own).
using DisplayEnv = std::function<std::optional<std::string>(const char*)>;

// Where Qt would put its windows: the platforms of QT_QPA_PLATFORM in their
// order (without it, X and Wayland alike), an X display counting only when
// its server takes a connection and answers and a Wayland one only when its
// compositor ($XDG_RUNTIME_DIR/$WAYLAND_DISPLAY, or the path itself) answers,
// each within kDisplayAnswerSeconds.
DisplayFound FindDisplay(const DisplayEnv& env, const DisplayReach& reach = {});

// The one line for standard error, prefixed with `program`, of a display
// FindDisplay did not find.
std::string NoDisplayLine(const std::string& program, const DisplayFound& found);

// That line when Qt has no display to start on; nullopt when Qt may start.
std::optional<std::string> NoDisplayMessage(const std::string& program, const DisplayEnv& env,
                                            const DisplayReach& reach = {});

}  // namespace platform
