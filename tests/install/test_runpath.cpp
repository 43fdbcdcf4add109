// Where the programs of the build tree look for their libraries: no ELF file
// of the tree has an empty or relative entry in its RUNPATH or RPATH (the
// loader reads those relative to the current folder, so a program started
// in a folder holding a file named like one of its libraries would load
// it), and the programs start from a folder planted with such files. The
// installed tree and the package get the same check in test_install.cpp.
// The copy of the programs the ordinary user runs relies on those RUNPATHs
// being relative to $ORIGIN: it is checked here too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ordinary_user.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProgramResult;
using test_support::run_program;

const std::string kBuild = DOSSAR_BINARY_DIR;
const std::string kChecker = std::string(DOSSAR_SOURCE_DIR) + "/scripts/check-runpath.sh";

// The libraries `file` names as needed, from its dynamic section.
std::vector<std::string> needed_libraries(const std::string& file) {
  const ProgramResult dynamic = run_program({"readelf", "-d", file});
  std::vector<std::string> names;
  std::istringstream lines(dynamic.output);
  std::string line;
  const std::string mark = "Shared library: [";
  while (std::getline(lines, line)) {
    const std::size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    const std::size_t start = at + mark.size();
    names.push_back(line.substr(start, line.find(']', start) - start));
  }
  return names;
}

// Runs `argv` with `folder` as the current folder, and back. Without a
// display the programs end at once, having said so; a loader's failure ends
// them before that.
ProgramResult run_in(const fs::path& folder, const std::vector<std::string>& argv) {
  const int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (back < 0 || ::chdir(folder.c_str()) != 0) return {};
  test_support::ProgramOptions options;
  options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"};
  options.timeout_ms = 60000;
  ProgramResult r = run_program(argv, options);
  EXPECT_EQ(::fchdir(back), 0);
  ::close(back);
  return r;
}

TEST(BuildTreeRunpath, NoEntryIsRelativeToTheCurrentFolder) {
  const ProgramResult checked = run_program({kChecker, kBuild});
  EXPECT_EQ(checked.status, 0) << checked.output;
  // The three programs at least carry a RUNPATH, so a checker that finds no
  // file cannot pass.
  int files = 0;
  std::istringstream(checked.output.substr(checked.output.rfind('\n', checked.output.size() - 2) + 1)) >> files;
  EXPECT_GE(files, 3) << checked.output;
}

// The checker itself over programs linked here with each kind of entry:
// an empty one (first, in the middle, last), a relative one, and the
// $ORIGIN-based and absolute ones that are fine.
TEST(BuildTreeRunpath, TheCheckerTellsEachKindOfEntry) {
  const fs::path scratch = fs::path(testing::TempDir()) / ("dossar-runpath-" + std::to_string(::getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const fs::path source = scratch / "main.c";
  { std::ofstream(source) << "int main(void) { return 0; }\n"; }
  struct Row {
    const char* runpath;
    bool fine;
  };
  const Row rows[] = {
      {"$ORIGIN/../lib:/opt/dossar/lib", true},
      {"${ORIGIN}", true},
      {":/usr/lib", false},
      {"/usr/lib::/opt", false},
      {"$ORIGIN/../lib:", false},
      {"lib", false},
      {"./lib:/opt", false},
      {"$LIB/dossar", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.runpath);
    const fs::path tree = scratch / "tree";
    fs::remove_all(tree);
    fs::create_directories(tree / "bin");
    const ProgramResult linked = run_program(
        {"cc", source.string(), "-o", (tree / "bin/program").string(), std::string("-Wl,-rpath,") + row.runpath});
    ASSERT_EQ(linked.status, 0) << linked.output;
    const ProgramResult checked = run_program({kChecker, tree.string()});
    EXPECT_EQ(checked.status == 0, row.fine) << checked.output;
    EXPECT_NE(checked.output.find("1 ELF files with a search path looked at"), std::string::npos) << checked.output;
  }
  fs::remove_all(scratch);
}

// Each program starts from a folder holding a file named like each library
// it links: none of them is taken for the library.
TEST(BuildTreeRunpath, TheProgramsIgnoreLibrariesInTheCurrentFolder) {
  const fs::path planted = fs::path(testing::TempDir()) / ("dossar-planted-" + std::to_string(::getpid()));
  fs::remove_all(planted);
  fs::create_directories(planted);
  for (const char* name : {"dossar", "dsutils-shell", "dsutils-service"}) {
    SCOPED_TRACE(name);
    const std::string program = kBuild + "/bin/" + name;
    const std::vector<std::string> needed = needed_libraries(program);
    ASSERT_FALSE(needed.empty()) << program;
    for (const std::string& library : needed) {
      std::ofstream(planted / library) << "not a library\n";
    }
    const ProgramResult started = run_in(planted, {program, "--version"});
    EXPECT_EQ(started.output.find("error while loading shared libraries"), std::string::npos) << started.output;
    EXPECT_NE(started.status, 127) << started.output;
  }
  fs::remove_all(planted);
}

// As root, the programs run as the ordinary user come from a copy outside
// the build tree (which may lie in a folder closed to others) that the user
// can reach; they load their libraries there. Another file of the build
// tree asked for, this very test program, joins the copy and runs.
TEST(OrdinaryUserPrograms, RunFromACopyTheUserCanReach) {
  const test_support::OrdinaryUser user = test_support::ordinary_user();
  const std::string self = fs::canonical("/proc/self/exe").string();
  for (const std::string& program : {kBuild + "/bin/dsutils-shell", self}) {
    SCOPED_TRACE(program);
    const std::string copy = test_support::reachable_by_ordinary_user(program);
    if (::geteuid() != 0) {
      EXPECT_EQ(copy, program);
      continue;
    }
    ASSERT_FALSE(copy.starts_with(kBuild + "/")) << copy;
    for (fs::path folder = fs::path(copy).parent_path(); folder != folder.root_path(); folder = folder.parent_path()) {
      EXPECT_NE(fs::status(folder).permissions() & fs::perms::others_exec, fs::perms::none) << folder;
    }
    EXPECT_EQ(fs::file_size(copy), fs::file_size(program));
    test_support::ProgramOptions options;
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"};
    options.timeout_ms = 60000;
    const std::vector<std::string> argv =
        program == self ? std::vector<std::string>{program, "--gtest_list_tests"} : std::vector<std::string>{program};
    const std::vector<std::string> as_user = test_support::as_ordinary_user(argv, user);
    ASSERT_GT(as_user.size(), argv.size());
    EXPECT_EQ(as_user[as_user.size() - argv.size()], copy);
    const ProgramResult started = run_program(as_user, options);
    EXPECT_EQ(started.output.find("error while loading shared libraries"), std::string::npos) << started.output;
    EXPECT_NE(started.status, 127) << started.output;
    EXPECT_NE(started.status, 126) << started.output;
    if (program == self) {
      EXPECT_EQ(started.status, 0) << started.output;
      EXPECT_NE(started.output.find("RunFromACopyTheUserCanReach"), std::string::npos) << started.output;
    }
  }
}

}  // namespace
