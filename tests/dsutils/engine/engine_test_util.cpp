/*
 * Gives each EngineTest its own scratch world. SetUp makes a fresh temporary folder and points the
 * registry database, XDG data folder and HOME into it. It also installs the scripted UI and clears
 * the debug flag. TearDown undoes each of these and deletes the folder. A global gtest environment
 * provides a QCoreApplication when no test main made one. start_child spawns a helper program and
 * reads the first line it prints.
 */
#include "tests/dsutils/engine/engine_test_util.h"

#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dsutils/engine/ui/error_text.h"

// Passed to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace dsutils::testing {
namespace {

// QProcess and the rest of QtCore expect an application object; a window
// test's main has made its QApplication already.
class QtEnvironment : public ::testing::Environment {
 public:
  // QCoreApplication keeps references to argc and argv for its lifetime, so both are static.
  void SetUp() override {
    if (QCoreApplication::instance() != nullptr) return;
    static int argc = 1;
    static char name[] = "test_dsutils_engine";
    static char* argv[] = {name, nullptr};
    // A window test's main has made its QApplication already.
    if (QCoreApplication::instance() == nullptr) app_ = new QCoreApplication(argc, argv);
  }
  // app_ stays null when an application already existed; deleting null does nothing.
  void TearDown() override { delete app_; }

 private:
  QCoreApplication* app_ = nullptr;
};

// Registered during static initialisation, so gtest runs SetUp before the first test.
[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

void EngineTest::SetUp() {
  // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl becomes the real folder path used below.
  std::string tmpl = (std::filesystem::temp_directory_path() / "dossar-engine-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir_ = QString::fromStdString(tmpl);
  const char* home = getenv("HOME");
  saved_home_ = home ? home : "";
  setenv("DOSSAR_REGISTRY_DB", (tmpl + "/registry.db").c_str(), 1);
  setenv("XDG_DATA_HOME", (tmpl + "/data").c_str(), 1);
  setenv("HOME", (tmpl + "/home").c_str(), 1);
  // Only home is created here. The data folder and the registry file are left for the code under
  // test to make.
  std::filesystem::create_directory(tmpl + "/home");
  EngineHelper::setUi(&ui_);
  g_debug_flag = 0;
}

void EngineTest::TearDown() {
  // TMPDIR is unset only when use_scratch_tmp set it for this test.
  if (tmpdir_set_) unsetenv("TMPDIR");
  tmpdir_set_ = false;
  EngineHelper::setUi(nullptr);
  g_debug_flag = 0;
  unsetenv("DOSSAR_REGISTRY_DB");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", saved_home_.c_str(), 1);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  std::filesystem::remove_all(dir_.toStdString(), ec);
}

void EngineTest::write_file(const QString& rel, const std::string& bytes) const {
  // The path is relative to the scratch folder, and an existing file is truncated.
  std::ofstream(path(rel).toStdString(), std::ios::binary | std::ios::trunc) << bytes;
}

std::string EngineTest::read_file(const QString& full) const {
  std::ifstream in(full.toStdString(), std::ios::binary);
  // Reads the whole file; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void EngineTest::open_key(platform::reg::RegistryKey& key, const std::string& tail) const {
  ASSERT_TRUE(key.CreateKey(platform::reg::HKEY_CURRENT_USER, std::string(kProductKey) + tail));
}

bool EngineTest::log_to_scratch() const {
  EventLogSettings s;
  s.Path = dir_;
  s.FileName = "events.log";
  s.AutoOpen = 0;
  return EventLogSettings::Write(s);
}

// Stops at the first folder that cannot be made. TMPDIR is set only after all of them exist.
bool EngineTest::use_scratch_tmp(std::initializer_list<const char*> more) {
  if (!QDir().mkpath(path(QStringLiteral("tmp")))) return false;
  for (const char* folder : more) {
    if (!QDir().mkpath(path(QString::fromLatin1(folder)))) return false;
  }
  setenv("TMPDIR", path(QStringLiteral("tmp")).toUtf8().constData(), 1);
  tmpdir_set_ = true;
  return log_to_scratch();
}

bool under_ci() {
  const char* ci = getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A pipe failure returns pid -1 with an empty copy.
Child start_child(const char* program, const QString& source) {
  int fds[2];
  Child c;
  if (::pipe(fds) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // In the child, stdout becomes the pipe's write end and the read end is closed.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  const QByteArray src = QFile::encodeName(source);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(src.constData()), nullptr};
  if (posix_spawn(&c.pid, program, &fa, nullptr, argv, environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  // Reads one byte at a time until a newline, end-of-file, a read error, or 20 seconds with
  // nothing to read. A failed spawn skips the loop and leaves copy empty.
  char ch = 0;
  while (c.pid > 0 && ::poll(&p, 1, 20000) == 1 && ::read(fds[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  ::close(fds[0]);
  c.copy = QFile::decodeName(QByteArray::fromStdString(line));
  return c;
}

}  // namespace dsutils::testing
