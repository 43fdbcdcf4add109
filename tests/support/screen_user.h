// A person at a real-window test's X screen (x_screen.h): finds the shown
// windows by their titles, clicks and types with xdotool, and checks what
// the window manager did with them: which is stacked above which
// (_NET_CLIENT_LIST_STACKING) and which has the keyboard.
#pragma once

#include <gtest/gtest.h>

#include <QPoint>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

#include "tests/support/x_screen.h"

namespace test_support {

// A shown window: its X id and where it is.
struct ScreenWindow {
  unsigned long id = 0;
  QRect rect;
};

class ScreenUser {
 public:
  explicit ScreenUser(const XScreen& screen) : screen_(screen) {}

  // The largest shown window titled exactly `title`.
  std::optional<ScreenWindow> window(const QString& title) const;
  std::optional<ScreenWindow> waitWindow(const QString& title, int ms = 60000) const;
  bool waitGone(const QString& title, int ms = 30000) const;

  void click(QPoint at) const;
  void key(const QString& key) const;
  void type(const QString& text) const;

  // Whether the window manager stacks `upper` above `lower`; the failure
  // names both windows' properties.
  ::testing::AssertionResult stackedAbove(const ScreenWindow& upper, const ScreenWindow& lower) const;
  // A new window `upper` comes above `lower`: the window manager stacks
  // (and focuses) a window once it has managed it.
  ::testing::AssertionResult comesAbove(const ScreenWindow& upper, const ScreenWindow& lower) const;
  // The window has the keyboard (within `ms`).
  bool focused(const ScreenWindow& w, int ms = 5000) const;
  // An outside program's window `w` ended as the window manager's close
  // button would; true once no window is titled `title`.
  bool killed(const ScreenWindow& w, const QString& title) const;

 private:
  const XScreen& screen_;
};

// The outside programs a real-window test starts, each ended by its own
// handle (never by name: other tests' programs may run beside them).
class StartedPrograms {
 public:
  StartedPrograms() = default;
  ~StartedPrograms() { endAll(); }
  StartedPrograms(const StartedPrograms&) = delete;
  StartedPrograms& operator=(const StartedPrograms&) = delete;

  // `program` started with no standard input (its two outputs merged when
  // `merged`); nullptr, and a test failure, when it does not start.
  QProcess* start(const QString& program, const QStringList& args, const QProcessEnvironment& env, bool merged = false);
  // Newest first, as they depend on each other (the program, the tray, the
  // server): asked to end, killed after 3 s.
  void endAll();
  const std::vector<std::unique_ptr<QProcess>>& all() const { return processes_; }

 private:
  std::vector<std::unique_ptr<QProcess>> processes_;
};

}  // namespace test_support
