// The main program's process: from its start to its icon embedded in the
// notification area, under Xvfb with the XEmbed tray wmsystemtray (the
// median of 20 starts), and a command line's whole job. The icon counts as shown when its window is a child
// of the tray's in the window tree (polled with xwininfo, a few ms each).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <memory>

namespace {

// Created once and never destroyed. argc and argv are static because Qt requires them to stay
// valid for the whole life of the application.
QCoreApplication& app() {
  static QCoreApplication* instance = [] {
    static int argc = 1;
    static char name[] = "bench_tray_start";
    static char* argv[] = {name, nullptr};
    return new QCoreApplication(argc, argv);
  }();
  return *instance;
}

// The running Xvfb, the tray, and the tray's window id, all shared by every repetition.
struct Desktop {
  QString display;
  QProcessEnvironment env;
  std::unique_ptr<QProcess> server;
  std::unique_ptr<QProcess> tray;
  QString tray_window;
  QTemporaryDir scratch;

  ~Desktop() {
    // The tray is stopped before the server. Each process gets 3 s to end after terminate, then is
    // killed.
    for (QProcess* p : {tray.get(), server.get()}) {
      if (p != nullptr && p->state() != QProcess::NotRunning) {
        p->terminate();
        if (!p->waitForFinished(3000)) {
          p->kill();
          p->waitForFinished();
        }
      }
    }
  }

  // Returns whatever xwininfo printed, waiting at most 10 s. If it fails or times out, the text
  // may be empty.
  QString Run(const QStringList& args) const {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xwininfo"), args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
  }

  bool Start(QString* why) {
    for (const char* tool : {"Xvfb", "wmsystemtray", "xwininfo"}) {
      if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
        *why = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool));
        return false;
      }
    }
    env = QProcessEnvironment::systemEnvironment();
    // The program's own runtime folder (its single-instance lock) and
    // settings, apart from the person's.
    if (!scratch.isValid()) {
      *why = QStringLiteral("no scratch folder");
      return false;
    }
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), scratch.path());
    env.insert(QStringLiteral("DOSSAR_REGISTRY_DB"), scratch.filePath(QStringLiteral("registry.db")));
    // A non-existent bus path keeps the started programs off any running session bus.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Display numbers start between 500 and 599, taken from the process id: pid 12345 starts at
    // :545. The search continues up to :699, so parallel runs tend to pick different numbers.
    for (int n = 500 + static_cast<int>(QCoreApplication::applicationPid() % 100); n < 700; ++n) {
      // A lock file means the display number is already taken.
      if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) {
        continue;
      }
      display = QStringLiteral(":%1").arg(n);
      env.insert(QStringLiteral("DISPLAY"), display);
      server = std::make_unique<QProcess>();
      server->setProcessEnvironment(env);
      server->start(QStringLiteral("Xvfb"), {display, QStringLiteral("-nolisten"), QStringLiteral("tcp")});
      if (!server->waitForStarted(5000)) {
        *why = QStringLiteral("Xvfb does not start");
        return false;
      }
      QElapsedTimer t;
      t.start();
      // Polls every 20 ms, for up to 10 s, for the server's socket, and stops early if Xvfb exits.
      while (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) && server->state() != QProcess::NotRunning &&
             t.elapsed() < 10000) {
        QThread::msleep(20);
      }
      if (server->state() == QProcess::Running && QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) {
        break;
      }
      // Taken meanwhile by another server: stop this one, try the next.
      server->kill();
      server->waitForFinished(3000);
    }
    // server is still null when every number had a lock file.
    if (server == nullptr || server->state() != QProcess::Running) {
      *why = QStringLiteral("no free display for Xvfb");
      return false;
    }
    tray = std::make_unique<QProcess>();
    tray->setProcessEnvironment(env);
    tray->start(QStringLiteral("wmsystemtray"), {QStringLiteral("--non-wmaker")});
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
      // Lists the root's children every 50 ms for up to 10 s. The tray's line contains
      // "wmsystemtray0", and its first field is the window id.
      for (const QString& line : Run({QStringLiteral("-root"), QStringLiteral("-children")}).split(QLatin1Char('\n'))) {
        if (line.contains(QStringLiteral("(\"wmsystemtray0\""))) {
          tray_window = line.trimmed().section(QLatin1Char(' '), 0, 0);
          return true;
        }
      }
      QThread::msleep(50);
    }
    *why = QStringLiteral("wmsystemtray showed no window");
    return false;
  }

  // The icon counts as shown when a child of the tray window has the name pair "dossar" "Dossar".
  bool IconShown() const {
    return Run({QStringLiteral("-id"), tray_window, QStringLiteral("-children")})
        .contains(QStringLiteral("(\"dossar\" \"Dossar\")"));
  }
};

void BM_ProcessStartToTrayIcon(benchmark::State& state) {
  app();
  // One desktop for every repetition, stopped when the program ends.
  static Desktop desktop_object;
  static QString why;
  // A static const initialiser runs once, so a failed start is reported on every repetition
  // without being retried.
  static const bool started = desktop_object.Start(&why);
  if (!started) {
    state.SkipWithError(why.toStdString().c_str());
    return;
  }
  Desktop* desktop = &desktop_object;
  for (auto _ : state) {
    QProcess dossar;
    dossar.setProcessEnvironment(desktop->env);
    QElapsedTimer clock;
    clock.start();
    dossar.start(QStringLiteral(DOSSAR_PROGRAM), {});
    while (!desktop->IconShown()) {
      // The program gets 30 s to show the icon, and the wait ends early if it exits.
      if (clock.elapsed() > 30000 || dossar.state() == QProcess::NotRunning) {
        state.SkipWithError("the icon did not appear");
        return;
      }
    }
    // The recorded time runs from just before start to the poll that saw the icon. Stopping the
    // program is not counted.
    state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
    state.PauseTiming();
    dossar.terminate();
    dossar.waitForFinished(5000);
    // The icon gone before the next start.
    while (desktop->IconShown()) {
      QThread::msleep(10);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProcessStartToTrayIcon)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The command line's whole job, from the process's start to its end:
// `dossar -e` of a 1 KiB file to the saved recipient of a scratch user (the
// round trip's key container and settings), offscreen.
void BM_CommandLineEncrypt1KiB(benchmark::State& state) {
  app();
  QTemporaryDir scratch;
  if (!scratch.isValid()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // This run needs no X display.
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), scratch.path());
  env.insert(QStringLiteral("DOSSAR_REGISTRY_DB"), scratch.filePath(QStringLiteral("registry.db")));
  env.insert(QStringLiteral("XDG_DATA_HOME"), scratch.filePath(QStringLiteral("data")));
  env.insert(QStringLiteral("TMPDIR"), scratch.path());
  QProcess settings;
  settings.setProcessEnvironment(env);
  // Writes the scratch user's key container and settings into this environment before any timing.
  // A timeout or a non-zero exit code skips the benchmark.
  settings.start(QStringLiteral(DOSSAR_ROUNDTRIP_PROGRAM),
                 {QStringLiteral("--size"), QStringLiteral("1"), QStringLiteral("--keep"),
                  scratch.filePath(QStringLiteral("pki")), QStringLiteral("--registry")});
  if (!settings.waitForFinished(120000) || settings.exitCode() != 0) {
    state.SkipWithError("the scratch user's settings were not written");
    return;
  }
  const QString document = scratch.filePath(QStringLiteral("document.txt"));
  {
    QFile f(document);
    // The document is exactly 1024 bytes of 'x'.
    if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(1024, 'x')) != 1024) {
      state.SkipWithError("cannot write the document");
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    // The previous output is deleted outside timing, so every run writes a fresh .enc file.
    QFile::remove(document + QStringLiteral(".enc"));
    state.ResumeTiming();
    QProcess dossar;
    dossar.setProcessEnvironment(env);
    dossar.start(QStringLiteral(DOSSAR_PROGRAM), {QStringLiteral("-e"), QStringLiteral("--in=") + document});
    // A run over 60 s or a non-zero exit code counts as failure.
    if (!dossar.waitForFinished(60000) || dossar.exitCode() != 0) {
      state.SkipWithError("dossar -e failed");
      return;
    }
  }
}
// Real time is used because this process's CPU time does not include the child process.
BENCHMARK(BM_CommandLineEncrypt1KiB)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
