// The installed tree, as a user gets it: this build installed into a scratch
// prefix with `cmake --install`, the programs in bin and the product's
// libraries in the package's private folder (lib/<triplet>/dossar, out of
// the linker's cache), found through RUNPATH $ORIGIN and the load-by-name
// search only, the file-manager registration naming the installed programs,
// the tray program starting from there; and the Debian package of the same
// tree: clean for lintian, stripped, no build path, no test double, and the
// command line working from its unpacked files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProgramOptions;
using test_support::ProgramResult;
using test_support::run_program;

const std::string kBuild = DOSSAR_BINARY_DIR;
const std::string kSource = DOSSAR_SOURCE_DIR;

std::string read_file(const fs::path& path);

// What the tree holds, relative to the prefix.
const std::string kPkgLib = DOSSAR_INSTALL_PKGLIBDIR;
const std::vector<std::string> kPrograms = {"bin/dossar", "bin/dsutils-shell", "bin/dsutils-service"};
const std::vector<std::string> kLibraries = {
    kPkgLib + "/libDSUtils.so.0.1.0", kPkgLib + "/libVTPagina.so.0.1.0",      kPkgLib + "/libvxsdk.so.0.1.0",
    kPkgLib + "/libVTError.so.0.1.0", kPkgLib + "/libDSCertificats.so.0.1.0", kPkgLib + "/ossl-modules/dossar.so"};
// The runtime links, by which the programs link the libraries and the
// product loads them by name (platform/dynlib); no development link
// (libX.so) is shipped.
const std::vector<std::string> kLinks = {kPkgLib + "/libDSUtils.so.0", kPkgLib + "/libVTPagina.so.0",
                                         kPkgLib + "/libvxsdk.so.0", kPkgLib + "/libVTError.so.0",
                                         kPkgLib + "/libDSCertificats.so.0"};
const std::vector<std::string> kData = {
    "share/applications/dossar.desktop", "share/icons/hicolor/32x32/apps/dossar.png",
    "share/dossar/templates/stamp.txt",  "share/doc/dossar/copyright",
    "share/doc/dossar/changelog.gz",     "share/man/man1/dossar.1.gz",
    "share/man/man1/dsutils-shell.1.gz", "share/man/man1/dsutils-service.1.gz"};

// What a tree must not hold: a test double or its switches, a development
// link, a library in a folder of the linker's cache (lib, lib/<triplet>);
// and, with `build_path`, the build folder's path (the sanitizers keep each
// unit's name as compiled, so only an unsanitized build can be held to that).
void expect_no_test_double_or_global_library(const fs::path& prefix, bool build_path) {
  const fs::path lib = prefix / "lib";
  const fs::path pkglib = prefix / kPkgLib;
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(prefix)) {
    const fs::path& p = e.path();
    const std::string name = p.filename().string();
    EXPECT_EQ(name.find("advapi32"), std::string::npos) << p;
    if (name.ends_with(".so") && p.parent_path() != pkglib / "ossl-modules") {
      ADD_FAILURE() << "a development link or an unversioned library: " << p;
    }
    if (name.find(".so") != std::string::npos && (p.parent_path() == lib || p.parent_path() == pkglib.parent_path())) {
      ADD_FAILURE() << "in a folder of the linker's cache: " << p;
    }
    if (!e.is_regular_file() || e.is_symlink()) continue;
    ++files;
    const std::string text = read_file(p);
    EXPECT_EQ(text.find("DOSSAR_STANDIN"), std::string::npos) << p;
    if (build_path) {
      EXPECT_EQ(text.find(kBuild), std::string::npos) << "the build folder's path in " << p;
    }
  }
  EXPECT_GT(files, 10);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The help pages of the source tree, relative names under share/dossar/help.
std::vector<std::string> help_pages() {
  std::vector<std::string> pages;
  for (const auto& e : fs::directory_iterator(kSource + "/docs/help")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("topic-", 0) == 0 && e.path().extension() == ".html") pages.push_back(name);
  }
  return pages;
}

std::string find_tool(const char* name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    std::vector<const char*> tools = {"readelf", "desktop-file-validate", "dpkg-deb", "dpkg-shlibdeps"};
#ifdef DOSSAR_PACKAGE_TEST
    tools.push_back("lintian");
#endif
    for (const char* tool : tools) {
      if (find_tool(tool).empty()) missing += std::string(" ") + tool;
    }
    if (std::string(DOSSAR_OPENSSL_PROGRAM).empty()) missing += " openssl";
    if (!missing.empty()) {
      const std::string reason = "missing for the install test:" + missing + " (scripts/install-deps.sh installs them)";
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << reason;
      GTEST_SKIP() << reason;
    }
    scratch_ = fs::path(testing::TempDir()) / ("dossar-install-" + std::to_string(::getpid()));
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
  }
  void TearDown() override {
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  // The environment of a new user: scratch home, data and configuration,
  // and nothing that points into the build tree.
  ProgramOptions user_environment() const {
    const fs::path home = scratch_ / "home";
    fs::create_directories(home);
    // A runtime folder of its own: the single-instance lock of another
    // test's program never answers for this one.
    const fs::path runtime = scratch_ / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    ProgramOptions o;
    o.separate_errors = true;
    o.environment = {"HOME=" + home.string(),
                     "XDG_DATA_HOME=" + (home / ".local/share").string(),
                     "XDG_CONFIG_HOME=" + (home / ".config").string(),
                     "XDG_DATA_DIRS=/usr/share",
                     "DOSSAR_REGISTRY_DB=" + (home / "registry.db").string(),
                     "XDG_RUNTIME_DIR=" + runtime.string(),
                     "LD_LIBRARY_PATH=",
                     "DOSSAR_LIB_PATH=",
                     "DOSSAR_HELP_DIR="};
    return o;
  }

  fs::path scratch_;
};
// Two suites, so ctest runs them side by side.
using InstallTree = InstallTest;
using DebianPackage = InstallTest;

// The command line from an installed bin: a user's settings (the round
// trip's scratch key container, executor and saved recipient), then -e and
// -u of a document.
void command_line_round_trip(const fs::path& bin, const fs::path& scratch, const ProgramOptions& user) {
  ProgramOptions job = user;
  job.environment.push_back("TMPDIR=" + (scratch / "home").string());
  const ProgramResult settings =
      run_program({DOSSAR_ROUNDTRIP_PROGRAM, "--size", "1", "--keep", (scratch / "pki").string(), "--registry"}, job);
  ASSERT_EQ(settings.status, 0) << settings.output << settings.errors;
  const fs::path doc = scratch / "home" / "Документ.txt";
  { std::ofstream(doc) << "encrypted and unpacked by the installed program\n"; }
  const ProgramResult encrypted = run_program({(bin / "dossar").string(), "-e", "--in=" + doc.string()}, job);
  EXPECT_EQ(encrypted.status, 0) << encrypted.errors;
  ASSERT_TRUE(fs::exists(doc.string() + ".enc")) << encrypted.errors;
  fs::remove(doc);
  const ProgramResult unpacked = run_program({(bin / "dossar").string(), "-u", "--in=" + doc.string() + ".enc"}, job);
  EXPECT_EQ(unpacked.status, 0) << unpacked.errors;
  EXPECT_EQ(read_file(doc), "encrypted and unpacked by the installed program\n");
}

// The tree: every piece in its folder, the programs' RUNPATH the private
// folder relative to $ORIGIN, the libraries without one, no search path
// relative to the current folder in any ELF file, nothing of the
// build tree, no test double, a valid menu entry, the provider module
// loadable by the stock openssl; then registration from the installed
// dsutils-shell and a start of the installed tray program.
TEST_F(InstallTree, RunsWithoutTheBuildTree) {
  const fs::path prefix = scratch_ / "prefix";
  const ProgramResult install =
      run_program({DOSSAR_CMAKE_COMMAND, "--install", kBuild, "--prefix", prefix.string()}, {});
  ASSERT_EQ(install.status, 0) << install.output;

  for (const auto& list : {kPrograms, kLibraries, kData}) {
    for (const std::string& f : list) EXPECT_TRUE(fs::is_regular_file(prefix / f)) << f;
  }
  for (const std::string& f : kLinks) EXPECT_TRUE(fs::is_symlink(prefix / f) && fs::exists(prefix / f)) << f;
  const std::vector<std::string> pages = help_pages();
  EXPECT_FALSE(pages.empty());
  for (const std::string& p : pages) EXPECT_TRUE(fs::is_regular_file(prefix / "share/dossar/help" / p)) << p;
  expect_no_test_double_or_global_library(prefix, false);

  const std::string runpath = "(RUNPATH)            Library runpath: [$ORIGIN/../" + kPkgLib + "]";
  for (const auto& list : {kPrograms, kLibraries}) {
    for (const std::string& f : list) {
      const ProgramResult dynamic = run_program({"readelf", "-d", (prefix / f).string()}, {});
      ASSERT_EQ(dynamic.status, 0) << f;
      if (f.starts_with("bin/")) {
        EXPECT_NE(dynamic.output.find(runpath), std::string::npos) << f << "\n" << dynamic.output;
      } else {
        EXPECT_EQ(dynamic.output.find("(RUNPATH)"), std::string::npos) << f << "\n" << dynamic.output;
      }
      EXPECT_EQ(dynamic.output.find(kBuild), std::string::npos) << f;
    }
  }
  // No ELF file of the tree looks for a library relative to the current
  // folder.
  const ProgramResult searched = run_program({kSource + "/scripts/check-runpath.sh", prefix.string()}, {});
  EXPECT_EQ(searched.status, 0) << searched.output;
  const ProgramResult entry =
      run_program({"desktop-file-validate", (prefix / "share/applications/dossar.desktop").string()}, {});
  EXPECT_EQ(entry.status, 0) << entry.output;
  EXPECT_NE(read_file(prefix / "share/applications/dossar.desktop").find("\nExec=dossar\n"), std::string::npos);

  const ProgramResult listed = test_support::run_openssl_with_module(
      DOSSAR_OPENSSL_PROGRAM, (prefix / kPkgLib / "ossl-modules").string(), {"list", "-digest-algorithms"});
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("RUS-HASH"), std::string::npos);
  EXPECT_NE(listed.output.find("@ dossar"), std::string::npos);

  // Registration names the installed programs, never the build tree's.
  const ProgramOptions user = user_environment();
  const ProgramResult reg = run_program({(prefix / "bin/dsutils-shell").string(), "--register"}, user);
  ASSERT_EQ(reg.status, 0) << reg.output << reg.errors;
  const fs::path data = scratch_ / "home/.local/share";
  const std::string bus = read_file(data / "dbus-1/services/DSUtils.DSUtil.service");
  const std::string installed = fs::canonical(prefix).string();
  EXPECT_NE(bus.find("Exec=\"" + installed + "/bin/dsutils-service\""), std::string::npos) << bus;
  const std::string menu = read_file(data / "kio/servicemenus/dossar-files.desktop");
  EXPECT_NE(menu.find("Exec=\"" + installed + "/bin/dsutils-shell\" "), std::string::npos) << menu;
  // The entries hide themselves once the package is removed.
  EXPECT_NE(menu.find("\nTryExec=" + installed + "/bin/dsutils-shell\n"), std::string::npos) << menu;
  const std::string open = read_file(data / "applications/dossar-open.desktop");
  EXPECT_NE(open.find("\nTryExec=" + installed + "/bin/dsutils-shell\n"), std::string::npos) << open;
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(read_file(e.path()).find(kBuild), std::string::npos) << e.path();
  }
  EXPECT_GT(files, 10);
  const ProgramResult unreg = run_program({(prefix / "bin/dsutils-shell").string(), "--unregister"}, user);
  EXPECT_EQ(unreg.status, 0) << unreg.output << unreg.errors;
  EXPECT_FALSE(fs::exists(data / "dbus-1/services/DSUtils.DSUtil.service"));

  // The tray program starts from the tree and its libraries load; with no
  // notification area (offscreen) it says so and ends with status 1.
  ProgramOptions tray = user;
  tray.environment.push_back("QT_QPA_PLATFORM=offscreen");
  tray.environment.push_back("DOSSAR_TRAY_WAIT_MS=0");
  // A box it would show (a start that failed) is answered, never waited for.
  tray.environment.push_back("DOSSAR_TEST_UI_SCRIPT=/dev/null");
  const ProgramResult started = run_program({(prefix / "bin/dossar").string()}, tray);
  EXPECT_EQ(started.status, 1) << started.output << started.errors;
  EXPECT_NE(started.errors.find("dossar: нет области уведомлений"), std::string::npos) << started.errors;

  command_line_round_trip(prefix / "bin", scratch_, tray);
}

#ifdef DOSSAR_PACKAGE_TEST
// `cpack -G DEB`: the package holds the same tree under /usr, names the
// Debian packages of the libraries it links, and lintian reports no error
// in it, nor any search path relative to the current folder; unpacked into
// a scratch root, no file in it names the build folder
// or a stand-in's switch, no library lies in a folder of the linker's cache,
// and the unpacked dossar encrypts and unpacks a document.
TEST_F(DebianPackage, LintianCleanAndRunsFromItsFiles) {
  const fs::path out = scratch_ / "package";
  const ProgramResult pack = run_program(
      {DOSSAR_CPACK_COMMAND, "--config", kBuild + "/CPackConfig.cmake", "-G", "DEB", "-B", out.string()}, {});
  ASSERT_EQ(pack.status, 0) << pack.output;
  std::string deb;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".deb") deb = e.path().string();
  }
  ASSERT_FALSE(deb.empty()) << pack.output;

  const ProgramResult contents = run_program({"dpkg-deb", "-c", deb}, {});
  ASSERT_EQ(contents.status, 0) << contents.output;
  std::vector<std::string> expected;
  for (const auto& list : {kPrograms, kLibraries, kLinks, kData})
    expected.insert(expected.end(), list.begin(), list.end());
  for (const std::string& p : help_pages()) expected.push_back("share/dossar/help/" + p);
  for (const std::string& f : expected) {
    EXPECT_NE(contents.output.find(" ./usr/" + f), std::string::npos) << f << "\n" << contents.output;
  }
  EXPECT_EQ(contents.output.find(" ./usr/lib/lib"), std::string::npos) << contents.output;
  EXPECT_EQ(contents.output.find(kBuild), std::string::npos);

  const ProgramResult depends = run_program({"dpkg-deb", "-f", deb, "Depends", "Recommends"}, {});
  ASSERT_EQ(depends.status, 0) << depends.output;
  // From dpkg-shlibdeps (the libraries the programs link), and those added
  // by hand (the help opens in the browser through xdg-open).
  for (const char* package :
       {"libc6", "libssl3", "libqt6widgets6", "libqt6dbus6", "libpcsclite1", "qt6-translations-l10n", "xdg-utils"}) {
    EXPECT_NE(depends.output.find(package), std::string::npos) << package << ": " << depends.output;
  }
  const ProgramResult name = run_program({"dpkg-deb", "-f", deb, "Package", "Maintainer"}, {});
  EXPECT_NE(name.output.find("Package: dossar"), std::string::npos) << name.output;
  EXPECT_EQ(name.output.find("localhost"), std::string::npos) << name.output;

  // No error; the warnings that stay are named in the README ("Installing").
  const ProgramResult lint = run_program({"lintian", "--no-cfg", deb}, {});
  std::istringstream lines(lint.output);
  std::string line;
  int errors = 0;
  while (std::getline(lines, line)) errors += line.starts_with("E: ") ? 1 : 0;
  EXPECT_EQ(errors, 0) << lint.output;
  EXPECT_NE(lint.status, -1) << lint.output;

  const ProgramResult searched = run_program({kSource + "/scripts/check-runpath.sh", deb}, {});
  EXPECT_EQ(searched.status, 0) << searched.output;

  const fs::path root = scratch_ / "root";
  const ProgramResult unpacked = run_program({"dpkg-deb", "-x", deb, root.string()}, {});
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  expect_no_test_double_or_global_library(root / "usr", true);
  for (const auto& list : {kPrograms, kLibraries}) {
    for (const std::string& f : list) {
      const ProgramResult sections = run_program({"readelf", "-S", (root / "usr" / f).string()}, {});
      EXPECT_EQ(sections.output.find(".symtab"), std::string::npos) << "not stripped: " << f;
    }
  }
  ProgramOptions user = user_environment();
  user.environment.push_back("QT_QPA_PLATFORM=offscreen");
  user.environment.push_back("DOSSAR_TEST_UI_SCRIPT=/dev/null");
  command_line_round_trip(root / "usr/bin", scratch_, user);
}
#endif  // DOSSAR_PACKAGE_TEST

}  // namespace
