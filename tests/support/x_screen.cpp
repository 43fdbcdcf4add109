#include "tests/support/x_screen.h"

#include <QtCore/qtestsupport_core.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <csignal>
#include <map>

#include "tests/support/gui_test.h"

namespace test_support {

namespace {

QString tool_path(const QString& name) { return QStandardPaths::findExecutable(name); }

// The server and the window manager end with the test: a test killed
// midway (a ctest time-out, an interrupt) would otherwise leave them running
// for good. The fixtures start them from the test's main thread, whose end
// is the process's.
void end_with_the_test(QProcess& p) {
  const pid_t test = ::getpid();
  p.setChildProcessModifier([test] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != test) ::_exit(1);  // the test ended before the line above
  });
}

bool stop_process(std::unique_ptr<QProcess>& p) {
  if (!p) return true;
  if (p->state() != QProcess::NotRunning) {
    p->terminate();
    if (!p->waitForFinished(3000)) {
      p->kill();
      p->waitForFinished(3000);
    }
  }
  p.reset();
  return true;
}

}  // namespace

std::string DescribeProcess(QProcess* process, const std::string& name) {
  if (process == nullptr) return name + " was not started";
  std::string out = name;
  if (process->state() != QProcess::NotRunning) {
    out += " still runs";
  } else if (process->exitStatus() == QProcess::CrashExit) {
    out += " was ended by a signal";
  } else {
    out += " ended with status " + std::to_string(process->exitCode());
  }
  const QByteArray printed = process->readAllStandardOutput() + process->readAllStandardError();
  out += printed.isEmpty() ? std::string("; it printed nothing") : "; it printed:\n" + printed.toStdString();
  return out;
}

QStringList XScreen::missing(const QStringList& tools) {
  QStringList out;
  for (const QString& t : tools)
    if (tool_path(t).isEmpty()) out << t;
  return out;
}

bool XScreen::start(QSize size, bool windowManager, std::string* why) {
  const auto fail = [why](const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  };
  QStringList needed{QStringLiteral("Xvfb"), QStringLiteral("xwdtopnm"), QStringLiteral("xprop"),
                     QStringLiteral("xwininfo"), QStringLiteral("xdotool")};
  if (windowManager) needed << QStringLiteral("openbox");
  if (const QStringList gone = missing(needed); !gone.isEmpty())
    return fail("missing: " + gone.join(QLatin1Char(' ')).toStdString());
  dir_ = std::make_unique<QTemporaryDir>();
  if (!dir_->isValid()) return fail("no folder for the framebuffer");
  const QString geometry = QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height());
  // The server picks a free display itself and names it once it takes
  // connections: suites started side by side never share one (a display
  // chosen here by its free lock file could be taken by a server starting
  // at the same moment, whose window manager then turned ours away).
  // -noreset: by default the server resets each time its last client
  // leaves, and a reset closes every connection still in its handshake. On
  // a screen without a window manager the tests' own short tools (xwininfo,
  // xprop, xdotool) are often that last client, so a program starting at
  // the moment one of them ended was cut off with "Can't open display" (the
  // tray, a usage box); seen on loaded 2-core machines.
  server_ = std::make_unique<QProcess>();
  server_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  end_with_the_test(*server_);
  server_->start(tool_path(QStringLiteral("Xvfb")),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                  geometry, QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset"),
                  QStringLiteral("-fbdir"), dir_->path()});
  if (!server_->waitForStarted(5000)) return fail("Xvfb does not start");
  QByteArray named;
  const bool answered = QTest::qWaitFor(
      [&] {
        named += server_->readAllStandardOutput();
        return named.contains('\n') || server_->state() == QProcess::NotRunning;
      },
      20000);
  bool number = false;
  const int n = named.trimmed().toInt(&number);
  if (!answered || !number || server_->state() != QProcess::Running) {
    // Its standard error went to the test's own.
    const std::string what =
        "Xvfb named no display (it wrote \"" + named.toStdString() + "\"); " + DescribeProcess(server_.get(), "Xvfb");
    stop_process(server_);
    return fail(what);
  }
  display_ = QStringLiteral(":%1").arg(n);
  if (!windowManager) return true;
  manager_ = std::make_unique<QProcess>();
  manager_->setProcessEnvironment(environment());
  // What it prints is kept for a failure message (a few lines at most).
  manager_->setProcessChannelMode(QProcess::MergedChannels);
  end_with_the_test(*manager_);
  manager_->start(tool_path(QStringLiteral("openbox")), {QStringLiteral("--sm-disable")});
  if (!manager_->waitForStarted(5000)) return fail("openbox does not start");
  // Managing once it names itself on the root window.
  const bool managing = QTest::qWaitFor(
      [this] {
        QString out;
        return manager_->state() == QProcess::Running &&
               run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")},
                   &out) == 0 &&
               out.contains(QStringLiteral("window id"));
      },
      10000);
  return managing || fail("openbox does not manage the screen: " + DescribeProcess(manager_.get(), "openbox"));
}

void XScreen::stop() {
  stop_process(manager_);
  stop_process(server_);
}

bool XScreen::running() const { return server_ && server_->state() == QProcess::Running; }

QProcessEnvironment XScreen::environment(QProcessEnvironment base) const {
  // Not the test's sanitizer runtime preloaded into every program.
  base.remove(QStringLiteral("LD_PRELOAD"));
  base.remove(QStringLiteral("WAYLAND_DISPLAY"));
  base.insert(QStringLiteral("DISPLAY"), display_);
  base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  return base;
}

int XScreen::run(const QString& tool, const QStringList& args, QString* out, int ms) const {
  QProcess p;
  p.setProcessEnvironment(environment());
  p.setStandardInputFile(QProcess::nullDevice());
  p.start(tool_path(tool), args);
  if (!p.waitForFinished(ms)) {
    p.kill();
    p.waitForFinished();
    return -1;
  }
  if (out != nullptr) *out = QString::fromUtf8(p.readAllStandardOutput());
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool XScreen::picture(const std::string& name) const {
  if (!dir_) return false;
  const auto read = [this] {
    QFile fb(dir_->filePath(QStringLiteral("Xvfb_screen0")));
    return fb.open(QIODevice::ReadOnly) ? fb.readAll() : QByteArray();
  };
  // The file is the screen itself, read at once: a window that has just
  // appeared may not be painted yet. The picture is taken once the screen
  // has stopped changing (at most a few seconds).
  QByteArray screen = read();
  QDeadlineTimer settled(3000);
  while (!screen.isEmpty() && !settled.hasExpired()) {
    QTest::qWait(150);
    QByteArray now = read();
    if (now == screen) break;
    screen = std::move(now);
  }
  if (screen.isEmpty()) return false;
  const QString xwd = dir_->filePath(QStringLiteral("screen.xwd"));
  const QString pnm = dir_->filePath(QStringLiteral("screen.pnm"));
  {
    QFile out(xwd);
    if (!out.open(QIODevice::WriteOnly) || out.write(screen) != screen.size()) return false;
  }
  QProcess convert;
  convert.setStandardInputFile(xwd);
  convert.setStandardOutputFile(pnm);
  convert.setStandardErrorFile(QProcess::nullDevice());
  convert.start(tool_path(QStringLiteral("xwdtopnm")), {});
  const bool converted = convert.waitForFinished(20000) && convert.exitCode() == 0;
  const QImage image(pnm);
  QFile::remove(xwd);
  QFile::remove(pnm);
  return converted && !image.isNull() &&
         image.save(QString::fromStdString(gui_test::screenshot_dir() + "/" + name + ".png"));
}

std::vector<unsigned long> XScreen::stacking() const {
  QString out;
  std::vector<unsigned long> ids;
  if (run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")}, &out) != 0)
    return ids;
  static const QRegularExpression hex(QStringLiteral("0x[0-9a-fA-F]+"));
  for (auto it = hex.globalMatch(out); it.hasNext();) ids.push_back(it.next().captured().toULong(nullptr, 16));
  return ids;
}

unsigned long XScreen::focused() const {
  QString out;
  if (run(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}, &out) != 0) return 0;
  return out.trimmed().toULong();
}

std::vector<unsigned long> XScreen::windows(const QString& title) const {
  QString out;
  std::vector<unsigned long> ids;
  if (run(QStringLiteral("xdotool"),
          {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
           QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')},
          &out) != 0)
    return ids;
  for (const QString& id : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) ids.push_back(id.toULong());
  return ids;
}

std::optional<std::vector<int>> XScreen::geometry(unsigned long window) const {
  // xwininfo, not xdotool: under a reparenting window manager xdotool counts
  // the frame's title bar twice.
  QString out;
  if (run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)}, &out) != 0) return std::nullopt;
  std::map<QString, int> v;
  for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    if (colon > 0) v[line.left(colon).trimmed()] = line.mid(colon + 1).trimmed().toInt();
  }
  return std::vector<int>{v[QStringLiteral("Absolute upper-left X")], v[QStringLiteral("Absolute upper-left Y")],
                          v[QStringLiteral("Width")], v[QStringLiteral("Height")]};
}

}  // namespace test_support
