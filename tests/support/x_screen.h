// An X screen of a real-window test's own: Xvfb on a free display, whose
// framebuffer is also kept in a file (-fbdir), optionally with a window
// manager (openbox), started and stopped here by their own handles. A
// picture of the screen is read from that file, the server's own
// framebuffer: "xwd -root" reads the screen through the X protocol and
// shows some windows as black boxes while they hold the right content.
#pragma once

#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QProcess;

namespace test_support {

// What became of an outside program a test waits for, for its failure
// message: whether it still runs or how it ended, and what it printed that
// the test has not read yet (standard output, then standard error).
std::string DescribeProcess(QProcess* process, const std::string& name);

class XScreen {
 public:
  XScreen() = default;
  ~XScreen() { stop(); }
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  // The programs of `tools` that are not on PATH.
  static QStringList missing(const QStringList& tools);

  // Starts the server on a free display (with `windowManager`, openbox
  // too, once it manages the screen): false with the reason in `why`.
  bool start(QSize size, bool windowManager, std::string* why);
  void stop();
  bool running() const;
  const QString& display() const { return display_; }

  // What a program on this screen is started with: `base` with DISPLAY,
  // the xcb platform and no Wayland display.
  QProcessEnvironment environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;
  // A short tool run on this screen to its end: its exit status (-1 when
  // it did not end in `ms` or crashed), its standard output into `out`.
  int run(const QString& tool, const QStringList& args, QString* out = nullptr, int ms = 20000) const;

  // The screen as a person sees it, from the framebuffer file once it has
  // stopped changing, as <screenshots>/<name>.png; false when it could not
  // be read or written.
  bool picture(const std::string& name) const;

  // The managed windows bottom to top (_NET_CLIENT_LIST_STACKING of the
  // window manager).
  std::vector<unsigned long> stacking() const;
  // The window that has the input focus, 0 when none.
  unsigned long focused() const;
  // The shown windows titled exactly `title`, and the geometry (x, y,
  // width, height) of one.
  std::vector<unsigned long> windows(const QString& title) const;
  std::optional<std::vector<int>> geometry(unsigned long window) const;

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  QString display_;
  std::unique_ptr<QProcess> server_;
  std::unique_ptr<QProcess> manager_;
};

}  // namespace test_support
