// The real programs as a script or a file manager starts them: the exit
// status of what they did not do, and one line on standard error saying
// why. Without a display, or with one that cannot be reached, each program
// says so and ends with 2 (Qt alone would abort); under the offscreen
// platform no command line may wait on a box nobody sees (each run has a
// guard that kills it and fails the case).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dossar/app/command_line.h"
#include "platform/display_check/display_check.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProgramOptions;
using test_support::ProgramResult;

// Long enough for a start under the sanitizers on a loaded machine; a run
// that reaches it is waiting for something, which is the fault.
constexpr int kGuardMs = 120000;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Spit(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// An X display nobody serves: no socket in the file system, none in the
// abstract namespace (the local sockets the kernel lists), no lock file.
std::string UnservedDisplay() {
  const std::string sockets = Slurp("/proc/net/unix");
  for (int n = 75 + static_cast<int>(getpid() % 100);; ++n) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    if (sockets.find(socket + "\n") != std::string::npos) continue;
    return ":" + std::to_string(n);
  }
}

// The display of an ssh session that has ended: a TCP display whose port
// (6000 + the number) nobody listens on any more.
std::string EndedTcpDisplay() {
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    close(fd);
    if (!bound) return "127.0.0.1:1";
    const int port = ntohs(address.sin_port);
    if (port > 6000) return "127.0.0.1:" + std::to_string(port - 6000);
  }
}

// An Xvfb of the test's own on a free display (it picks it, -displayfd),
// which is then stopped: a server that takes every connection and answers
// none, as a stopped X server or a forward over a network that has died.
class StoppedX {
 public:
  StoppedX() = default;
  ~StoppedX() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  StoppedX(const StoppedX&) = delete;
  StoppedX& operator=(const StoppedX&) = delete;

  // The server running and answering: false with the reason in `why`.
  bool start(std::string* why) {
    int fds[2];
    if (::pipe(fds) != 0) return fail(why, "no pipe");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "320x240x24"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      pid_ = 0;
      ::close(fds[0]);
      return fail(why, "Xvfb does not start");
    }
    // The number, then a newline, once the server listens.
    std::string number;
    char c = 0;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, kGuardMs) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty() || c != '\n') return fail(why, "Xvfb named no display");
    display_ = ":" + number;
    if (!platform::CanOpenX11Display(display_)) return fail(why, "Xvfb does not answer on " + display_);
    if (::kill(pid_, SIGSTOP) != 0) return fail(why, "Xvfb cannot be stopped");
    return true;
  }
  const std::string& display() const { return display_; }

 private:
  static bool fail(std::string* why, std::string text) {
    *why = std::move(text);
    return false;
  }
  pid_t pid_ = 0;
  std::string display_;
};

class ProgramWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "dossar-exit-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);  // a private runtime folder, as Qt wants it
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // No display, no platform, no test answers: only what a case adds.
  ProgramOptions Options(std::vector<std::string> add = {}) const {
    ProgramOptions o;
    o.separate_errors = true;
    o.timeout_ms = kGuardMs;
    o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DOSSAR_TEST_UI_SCRIPT"};
    o.environment = {"XDG_RUNTIME_DIR=" + dir_.string(),
                     "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                     "XDG_DATA_HOME=" + (dir_ / "data").string(),
                     "DOSSAR_REGISTRY_DB=" + (dir_ / "registry.db").string(),
                     std::string("DOSSAR_LIB_PATH=") + STANDIN_DIR,
                     "ASAN_OPTIONS=detect_leaks=0"};
    for (auto& a : add) o.environment.push_back(std::move(a));
    return o;
  }

  fs::path dir_;
};

using HelperNoDisplay = ProgramWorld;
using DossarExitStatus = ProgramWorld;

// dsutils-shell, dsutils-service and dossar with no display, or with one
// that cannot be reached: one line naming why, status 2, no abort;
// registration needs no display and still runs.
TEST_F(HelperNoDisplay, OneLineAndStatusTwoInsteadOfAnAbort) {
  Spit(dir_ / "a.txt", "text\n");
  const std::string file = (dir_ / "a.txt").string();
  const std::string unserved = UnservedDisplay(), ended = EndedTcpDisplay();
  const std::string notSet = "не заданы ни DISPLAY, ни WAYLAND_DISPLAY";
  const std::string unreached = "DISPLAY=" + unserved + " недоступен";
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // besides no display and no platform
    int status;
    const char* line;    // the start of the one line; null: nothing on standard error
    std::string reason;  // what the line says after the start
  };
  const std::vector<Case> cases = {
      {{DSUTILS_SHELL, "sign", file}, {}, 2, "dsutils-shell: нет дисплея: ", notSet},
      {{DSUTILS_SHELL, "--menu", file}, {}, 2, "dsutils-shell: нет дисплея: ", notSet},
      {{DSUTILS_SHELL, "open", file}, {}, 2, "dsutils-shell: нет дисплея: ", notSet},
      {{DSUTILS_SHELL}, {}, 2, "dsutils-shell: нет дисплея: ", notSet},
      {{DSUTILS_SERVICE}, {}, 2, "dsutils-service: нет дисплея: ", notSet},
      {{DOSSAR_PROGRAM, "-s", "--in=" + file}, {}, 2, "dossar: нет дисплея: ", notSet},
      // Set, but nobody answers there.
      {{DSUTILS_SHELL, "sign", file}, {"DISPLAY=" + unserved}, 2, "dsutils-shell: нет дисплея: ", unreached},
      {{DSUTILS_SERVICE}, {"DISPLAY=" + unserved}, 2, "dsutils-service: нет дисплея: ", unreached},
      {{DOSSAR_PROGRAM, "-s", "--in=" + file}, {"DISPLAY=" + unserved}, 2, "dossar: нет дисплея: ", unreached},
      {{DOSSAR_PROGRAM}, {"DISPLAY=" + unserved}, 2, "dossar: нет дисплея: ", unreached},
      {{DOSSAR_PROGRAM, "-s", "--in=" + file},
       {"DISPLAY=" + unserved, "QT_QPA_PLATFORM=xcb"},
       2,
       "dossar: нет дисплея: ",
       unreached},
      {{DOSSAR_PROGRAM, "-s", "--in=" + file},
       {"DISPLAY=" + ended},
       2,
       "dossar: нет дисплея: ",
       "DISPLAY=" + ended + " недоступен"},
      {{DOSSAR_PROGRAM, "-s", "--in=" + file},
       {"WAYLAND_DISPLAY=wayland-gone"},
       2,
       "dossar: нет дисплея: ",
       "WAYLAND_DISPLAY=wayland-gone недоступен"},
      {{DSUTILS_SHELL, "--register"}, {}, 0, nullptr, ""},
      {{DSUTILS_SHELL, "--unregister"}, {}, 0, nullptr, ""},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.argv) name += a + " ";
    for (const auto& e : c.env) name += e + " ";
    SCOPED_TRACE(name);
    const ProgramResult r = test_support::run_program(c.argv, Options(c.env));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.errors;
    const std::vector<std::string> lines = Lines(r.errors);
    if (c.line == nullptr) {
      EXPECT_EQ(r.errors, "");
      continue;
    }
    if (lines.size() != 1u) {
      ADD_FAILURE() << "not one line: " << r.errors;
      continue;
    }
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.reason, std::strlen(c.line)), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << lines[0];
  }
}

// A display that takes the connection and never answers (its server
// stopped): the usage still comes at once from standard output with 0, and
// every start of the three programs ends with 2 and one line saying that
// display did not answer, instead of waiting on it for ever. The guard of
// each run, far above the programs' own limit, is what would catch a wait.
TEST_F(HelperNoDisplay, ADisplayThatNeverAnswersIsNone) {
  StoppedX server;
  std::string why;
  ASSERT_TRUE(server.start(&why)) << why;
  Spit(dir_ / "a.txt", "text\n");
  const std::string file = (dir_ / "a.txt").string();
  const std::string silent = "DISPLAY=" + server.display() + " не ответил за";
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string line;  // the start of the one line; empty: none, and the usage on standard output
  };
  const std::vector<Case> cases = {
      {{DOSSAR_PROGRAM, "--help"}, 0, ""},
      {{DOSSAR_PROGRAM, "-?"}, 0, ""},
      {{DOSSAR_PROGRAM, "-s", "--in=" + file, "/?"}, 0, ""},
      {{DOSSAR_PROGRAM, "-s", "--in=" + file}, 2, "dossar: нет дисплея: "},
      {{DOSSAR_PROGRAM}, 2, "dossar: нет дисплея: "},
      {{DSUTILS_SHELL, "sign", file}, 2, "dsutils-shell: нет дисплея: "},
      {{DSUTILS_SHELL, "--menu", file}, 2, "dsutils-shell: нет дисплея: "},
      {{DSUTILS_SERVICE}, 2, "dsutils-service: нет дисплея: "},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.argv) name += a + " ";
    SCOPED_TRACE(name);
    for (const char* db : {"registry.db", "registry.db-wal", "registry.db-shm"}) fs::remove(dir_ / db);
    const ProgramResult r = test_support::run_program(c.argv, Options({"DISPLAY=" + server.display()}));
    EXPECT_FALSE(r.timed_out) << "waited on the display";
    EXPECT_EQ(r.status, c.status) << r.errors;
    if (c.line.empty()) {
      EXPECT_EQ(r.output, dossar::app::UsageOutput().toStdString());
      EXPECT_EQ(r.errors, "");
      EXPECT_FALSE(fs::exists(dir_ / "registry.db")) << "the settings tree was opened";
      continue;
    }
    EXPECT_EQ(r.output, "");
    const std::vector<std::string> lines = Lines(r.errors);
    if (lines.size() != 1u) {
      ADD_FAILURE() << "not one line: " << r.errors;
      continue;
    }
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(silent, c.line.size()), std::string::npos) << lines[0];
  }
}

// The build tree's programs, run as the README's "Trying it" runs them (no
// DOSSAR_LIB_PATH), find the libraries the package installs beside them:
// the error texts (a result line with its text, not a bare number) and the
// certificate viewer.
TEST_F(DossarExitStatus, BuildTreeProgramsFindTheirLibrariesUntold) {
  ProgramOptions options = Options({"QT_QPA_PLATFORM=offscreen"});
  std::erase_if(options.environment, [](const std::string& e) { return e.rfind("DOSSAR_LIB_PATH=", 0) == 0; });
  options.unset.push_back("DOSSAR_LIB_PATH");
  const ProgramResult r = test_support::run_program({DOSSAR_PROGRAM, "/nonexist/f.sgn"}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 240) << r.errors;
  EXPECT_EQ(Lines(r.errors), std::vector<std::string>{"dossar: результат 10000: Не выбраны файлы"}) << r.errors;
  const ProgramResult viewer = test_support::run_program({VIEWER_PROBE}, options);
  EXPECT_EQ(viewer.status, 0) << viewer.output << viewer.errors;
  EXPECT_EQ(viewer.output, "viewer found\n");
}

// The tray copy on a desktop without a notification area (the offscreen
// platform has none) waits as long as it is told, then ends with status 1
// and one line, Russian like every other line of its start.
TEST_F(DossarExitStatus, NoNotificationAreaIsOneRussianLine) {
  const ProgramResult r = test_support::run_program(
      {DOSSAR_PROGRAM},
      Options({"QT_QPA_PLATFORM=offscreen", "DOSSAR_TRAY_WAIT_MS=300", "DOSSAR_TEST_UI_SCRIPT=/dev/null"}));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.errors;
  EXPECT_EQ(Lines(r.errors),
            std::vector<std::string>{"dossar: нет области уведомлений (системного лотка): она не появилась за 300 мс"})
      << r.errors;
  EXPECT_EQ(r.output, "");
}

// dsutils-shell started wrongly (by hand, or from a file manager's entry
// gone stale) says what is wrong in one Russian line and ends with 2.
TEST_F(DossarExitStatus, HelperMisuseLinesAreRussian) {
  Spit(dir_ / "a.txt", "text\n");
  const std::string file = (dir_ / "a.txt").string();
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{DSUTILS_SHELL}, "dsutils-shell: вызов: dsutils-shell <команда> [--] <путь или URI файла>..."},
      {{DSUTILS_SHELL, "frobnicate", file}, "dsutils-shell: неизвестная команда: frobnicate"},
      {{DSUTILS_SHELL, "sign"}, "dsutils-shell: не заданы файлы"},
      {{DSUTILS_SHELL, "--menu", "--"}, "dsutils-shell: не заданы файлы"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.argv) name += a + " ";
    SCOPED_TRACE(name);
    const ProgramResult r = test_support::run_program(c.argv, Options({"QT_QPA_PLATFORM=offscreen"}));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << r.errors;
    EXPECT_EQ(Lines(r.errors), std::vector<std::string>{c.line}) << r.errors;
  }
}

// What dossar did not do ends with the status its result code maps to (the
// README's table) and one line naming the code; a signed file whose check
// fails ends as "-u" does on it. No case shows a box: the offscreen platform
// has nobody to close one, and the guard would kill the run.
TEST_F(DossarExitStatus, WhatWasNotDoneIsNoSuccess) {
  // A signed file, made by the stock openssl on a throwaway RSA key, and
  // two ways to spoil it: cut short, and a signature byte changed.
  Spit(dir_ / "doc.txt", "signed document text\n");
  const std::string key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
  const std::string sgn = (dir_ / "doc.txt.sgn").string();
  ProgramResult made =
      test_support::run_program({DOSSAR_OPENSSL_PROGRAM, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                 "/CN=Test signer", "-days", "2", "-keyout", key, "-out", cert});
  ASSERT_EQ(made.status, 0) << made.output;
  made = test_support::run_program({DOSSAR_OPENSSL_PROGRAM, "cms", "-sign", "-nodetach", "-binary", "-outform", "DER",
                                    "-in", (dir_ / "doc.txt").string(), "-signer", cert, "-inkey", key, "-out", sgn});
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string signedBytes = Slurp(sgn);
  ASSERT_GT(signedBytes.size(), 400u);
  Spit(dir_ / "cut.txt.sgn", signedBytes.substr(0, signedBytes.size() / 2));
  std::string badSignature = signedBytes;
  badSignature[badSignature.size() - 5] = static_cast<char>(badSignature[badSignature.size() - 5] ^ 0xFF);
  Spit(dir_ / "forged.txt.sgn", badSignature);
  fs::create_directory(dir_ / "folder.sgn");
  // The engine's boxes about the spoilt files are answered OK by the test
  // build's script, as a person would close them.
  const std::string answers = (dir_ / "answers").string();
  Spit(answers, "message 1\nmessage 1\n");

  const std::string unknown =
      "dossar: результат 10007: Командная строка не распознана (список команд выводит dossar --help)";
  const std::string noInput = "dossar: результат 10000: Не выбраны файлы";
  const std::string failed =
      "dossar: результат 10008: Операция завершена с ошибками расшифрования или проверки подписи";
  const std::string usage = dossar::app::UsageOutput().toStdString();
  const std::string offscreen = "QT_QPA_PLATFORM=offscreen";
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> env;  // the platform, a display
    bool answered;                 // the script answers the engine's boxes
    int status;
    std::string line;  // empty: nothing on standard error
    // A test build reports a question its script did not answer (the
    // verification protocol) on a line of its own.
    bool unscripted = false;
    std::string output = {};  // standard output
    // Asking for the usage changes nothing: no settings tree is made.
    bool noSettings = false;
  };
  const std::vector<Case> cases = {
      {{"garbage"}, {offscreen}, false, 247, unknown},
      {{"--version"}, {offscreen}, false, 247, unknown},
      {{"--tpyo"}, {offscreen}, false, 247, unknown},
      {{(dir_ / "doc.txt").string()}, {offscreen}, false, 247, unknown},
      {{(dir_ / "missing.sgn").string()}, {offscreen}, false, 240, noInput},
      {{(dir_ / "missing.enc").string()}, {offscreen}, false, 240, noInput},
      {{(dir_ / "folder.sgn").string()}, {offscreen}, false, 240, noInput},
      {{"-u", "--in=" + (dir_ / "missing.sgn").string()}, {offscreen}, false, 240, noInput},
      {{(dir_ / "cut.txt.sgn").string()}, {offscreen}, true, 248, failed},
      {{(dir_ / "forged.txt.sgn").string()}, {offscreen}, true, 248, failed, true},
      // The offscreen platform needs no display, not even one that is gone.
      {{"garbage"}, {offscreen, "DISPLAY=" + UnservedDisplay()}, false, 247, unknown},
      // The usage, on standard output, wherever the program runs; the box
      // only where somebody sees it (not under the offscreen platform).
      {{"--help"}, {}, false, 0, "", false, usage, true},
      {{"--help"}, {"DISPLAY=" + UnservedDisplay()}, false, 0, "", false, usage, true},
      {{"--help"}, {offscreen}, false, 0, "", false, usage, true},
      {{"-?"}, {offscreen}, false, 0, "", false, usage, true},
      {{"-s", "--in=" + (dir_ / "doc.txt").string(), "/?"}, {offscreen}, false, 0, "", false, usage, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front() + (c.env.empty() ? " (no display)" : " " + c.env.back()));
    for (const char* db : {"registry.db", "registry.db-wal", "registry.db-shm"}) fs::remove(dir_ / db);
    std::vector<std::string> argv = {DOSSAR_PROGRAM};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    std::vector<std::string> env = c.env;
    if (c.answered) env.push_back("DOSSAR_TEST_UI_SCRIPT=" + answers);
    const ProgramResult r = test_support::run_program(argv, Options(env));
    EXPECT_FALSE(r.timed_out) << "waited on something nobody can answer";
    EXPECT_EQ(r.status, c.status) << r.errors;
    std::vector<std::string> want;
    if (!c.line.empty()) want.push_back(c.line);
    if (c.unscripted) want.emplace_back("dsutils-service: 1 unscripted question(s)");
    // The test build's script tells each engine box it answers on a line of
    // its own: the spoilt files' boxes, answered OK as the script says.
    std::vector<std::string> lines, boxes;
    for (std::string& l : Lines(r.errors)) (l.rfind("dsutils-service: box ", 0) == 0 ? boxes : lines).push_back(l);
    EXPECT_EQ(lines, want) << r.errors;
    EXPECT_EQ(boxes.empty(), !c.answered) << r.errors;
    for (const std::string& b : boxes) EXPECT_NE(b.find(" answered 1: "), std::string::npos) << b;
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.output.find('\r'), std::string::npos) << "a line of standard output ends in CR LF";
    if (c.noSettings) {
      EXPECT_FALSE(fs::exists(dir_ / "registry.db")) << "the settings tree was opened";
      EXPECT_FALSE(fs::exists(dir_ / "config" / "dossar")) << "the settings folder was made";
    }
  }
}

}  // namespace
