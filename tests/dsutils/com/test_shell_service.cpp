// Opening a file with the desktop's default application (a stand-in
// registered for the test's own data folders) and the help pages.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QProcess>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "dsutils/kit/shell_service.h"
#include "dsutils/widgets/print_template.h"

namespace dsutils::widgets {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ShellServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once, before GIO reads the folders of the process.
    std::string tmpl = (fs::temp_directory_path() / "dossar-shell-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "data/applications");
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "data/applications/dossar-fake-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake opener\nExec=" << FAKE_OPENER
        << " %f\nMimeType=text/plain;application/octet-stream;\n";
    std::ofstream(dir_ / "config/mimeapps.list") << "[Default Applications]\n"
                                                    "text/plain=dossar-fake-opener.desktop\n"
                                                    "application/octet-stream=dossar-fake-opener.desktop\n";
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("FAKE_OPENER_OUT", (dir_ / "opened.txt").c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static bool wait_for_output() {
    for (int i = 0; i < 500; ++i) {
      if (!slurp(dir_ / "opened.txt").empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static fs::path dir_;
};
fs::path ShellServiceTest::dir_;

TEST_F(ShellServiceTest, OpensTheFileWithTheDefaultApplicationAsOneArgument) {
  // A name a shell would take apart: it must arrive as one argument.
  const fs::path file = dir_ / "a; touch pwned $(id) 'q'.txt";
  std::ofstream(file) << "plain text\n";
  std::string error;
  ASSERT_TRUE(shell_service().open(file.string(), &error)) << error;
  ASSERT_TRUE(wait_for_output());
  EXPECT_EQ(slurp(dir_ / "opened.txt"), file.string() + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(ShellServiceTest, RefusesWhatIsNoFile) {
  for (const std::string& path :
       {std::string(), (dir_ / "missing.txt").string(), dir_.string(), std::string("/dev/null")}) {
    std::string error;
    EXPECT_FALSE(shell_service().open(path, &error)) << path;
    EXPECT_FALSE(error.empty()) << path;
  }
}

// The print spooler's command gets the path as its one argument: a stand-in
// "lp" first in PATH records what it was given; lp's failure comes back with
// its message.
TEST_F(ShellServiceTest, PrintHandsLpTheAbsolutePathAsOneArgument) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(FAKE_OPENER, bin / "lp", fs::copy_options::overwrite_existing);
  const std::string savedPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
  setenv("FAKE_OPENER_OUT", (dir_ / "printed.txt").c_str(), 1);
  const fs::path file = dir_ / "-n 5 'квартальный' \"отчёт\" $(id).txt";
  std::ofstream(file) << "to print\n";
  std::string error;
  EXPECT_TRUE(shell_service().print(file.string(), &error)) << error;
  EXPECT_EQ(slurp(dir_ / "printed.txt"), file.string() + "\n");
  // What is not an absolute path of a regular file never reaches lp.
  for (const std::string& path : {std::string("relative.txt"), dir_.string(), std::string()}) {
    EXPECT_FALSE(shell_service().print(path, &error)) << path;
  }
  EXPECT_EQ(slurp(dir_ / "printed.txt"), file.string() + "\n");
  // A spooler that fails: false, with what it said.
  std::ofstream(bin / "lp") << "#!/bin/sh\necho 'lp: Error - no default destination available.' >&2\nexit 1\n";
  fs::permissions(bin / "lp", fs::perms::owner_all);
  EXPECT_FALSE(shell_service().print(file.string(), &error));
  EXPECT_EQ(error, "lp: Error - no default destination available.");
  setenv("PATH", savedPath.c_str(), 1);
  setenv("FAKE_OPENER_OUT", (dir_ / "opened.txt").c_str(), 1);
}

class RecordingShell : public ShellService {
 public:
  bool open(const std::string& path, std::string*, bool*, LaunchHold*) override {
    opened.push_back(path);
    return true;
  }
  std::vector<std::string> opened;
};

TEST(HelpServiceTest, EveryDialogContextHasItsPage) {
  RecordingShell shell;
  HelpService help(shell, std::string(DOSSAR_SOURCE_DIR) + "/docs/help");
  for (int context : HelpService::contexts()) {
    const std::string expected =
        std::string(DOSSAR_SOURCE_DIR) + "/docs/help/topic-" + std::to_string(context) + ".html";
    EXPECT_EQ(help.page(context), expected);
    EXPECT_TRUE(help.show(context)) << context;
    ASSERT_FALSE(shell.opened.empty());
    EXPECT_EQ(shell.opened.back(), expected);
    EXPECT_NE(slurp(expected).find("<h1>"), std::string::npos) << expected;
  }
  const std::size_t before = shell.opened.size();
  EXPECT_EQ(help.page(999), "");
  EXPECT_FALSE(help.show(999));
  EXPECT_EQ(shell.opened.size(), before);
}

// One install component of the build into a fresh prefix of its own.
void install_component(const char* component, fs::path& prefix) {
  std::string tmpl = (fs::temp_directory_path() / "dossar-install-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  prefix = tmpl;
  QProcess install;
  install.setProcessChannelMode(QProcess::MergedChannels);
  install.start(
      QStringLiteral(DOSSAR_CMAKE_COMMAND),
      {QStringLiteral("--install"), QStringLiteral(DOSSAR_BINARY_DIR), QStringLiteral("--prefix"),
       QString::fromStdString(prefix.string()), QStringLiteral("--component"), QString::fromLatin1(component)});
  ASSERT_TRUE(install.waitForFinished(120000));
  ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();
}

// The help pages go with the programs: the build's install rules put every
// dialog's page under <prefix>/share/dossar/help, where the library finds
// them from the folder it (or the program) was installed in; a folder with
// no installation beside it gives nothing, never the source tree.
TEST(HelpServiceTest, PagesInstalledWithTheProgramsAreFound) {
  fs::path prefix;
  ASSERT_NO_FATAL_FAILURE(install_component("dsutils-help", prefix));
  const fs::path help = prefix / "share/dossar/help";
  for (const char* programs : {"bin", "lib", "lib/x86_64-linux-gnu", "libexec/dossar"}) {
    fs::create_directories(prefix / programs);
    const std::string folder = installed_help_folder((prefix / programs).string());
    EXPECT_EQ(folder, fs::canonical(help).string()) << programs;
    RecordingShell shell;
    HelpService service(shell, folder);
    for (int context : HelpService::contexts()) {
      const std::string page = service.page(context);
      EXPECT_EQ(page, folder + "/topic-" + std::to_string(context) + ".html") << programs;
      EXPECT_EQ(slurp(page), slurp(fs::path(DOSSAR_SOURCE_DIR) / "docs/help" / fs::path(page).filename())) << page;
    }
  }
  fs::remove_all(prefix);
  // The same folders with nothing installed.
  std::string bare = (fs::temp_directory_path() / "dossar-bare-XXXXXX").string();
  ASSERT_NE(mkdtemp(bare.data()), nullptr);
  for (const char* programs : {"bin", "lib/x86_64-linux-gnu"}) {
    fs::create_directories(fs::path(bare) / programs);
    EXPECT_EQ(installed_help_folder((fs::path(bare) / programs).string()), "") << programs;
  }
  EXPECT_EQ(installed_help_folder(""), "");
  fs::remove_all(bare);
}

// An unset print template means the stamp template shipped with the
// programs: the install rule puts it under <prefix>/share/dossar/templates,
// the build keeps a copy at the same place of the build tree, and each is
// found from the bin/ folder beside it; a template that is set wins, and a
// folder with nothing beside it gives nothing.
TEST(PrintTemplateTest, UnsetMeansTheStampShippedWithThePrograms) {
  fs::path prefix;
  ASSERT_NO_FATAL_FAILURE(install_component("dossar-templates", prefix));
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "elsewhere/bin");
  const std::string shipped = slurp(fs::path(DOSSAR_SOURCE_DIR) / "printing/templates/stamp.txt");
  ASSERT_FALSE(shipped.empty());
  const QString installedBin = QString::fromStdString((prefix / "bin").string());
  const QString buildBin = QStringLiteral(DOSSAR_BINARY_DIR "/bin");
  const QString chosen = QStringLiteral("/шаблоны/заключение.tpl");
  struct Case {
    const char* what;
    QString stored;
    QString programs;
    QString expected;  // the template's path
  };
  const Case cases[] = {
      {"installed tree", QString(), installedBin,
       QString::fromStdString(fs::canonical(prefix / "share/dossar/templates/stamp.txt").string())},
      {"build tree", QString(), buildBin, QStringLiteral(DOSSAR_BINARY_DIR "/share/dossar/templates/stamp.txt")},
      {"blanks are no template", QStringLiteral("  "), buildBin,
       QStringLiteral(DOSSAR_BINARY_DIR "/share/dossar/templates/stamp.txt")},
      {"set in the settings", chosen, installedBin, chosen},
      {"set, nothing shipped", chosen, QString::fromStdString((prefix / "elsewhere/bin").string()), chosen},
      {"nothing shipped beside", QString(), QString::fromStdString((prefix / "elsewhere/bin").string()), QString()},
      {"no folder", QString(), QString(), QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString found = PrintTemplate(c.stored, c.programs);
    EXPECT_EQ(found.toStdString(), c.expected.toStdString());
    if (!c.expected.isEmpty() && c.expected != chosen) {
      EXPECT_EQ(slurp(found.toStdString()), shipped);
    }
  }
  // The running program here is a test, with no programs' tree beside it.
  EXPECT_EQ(PrintTemplate(chosen).toStdString(), chosen.toStdString());
  EXPECT_EQ(PrintTemplate(QString()).toStdString(), "");
  fs::remove_all(prefix);
}

}  // namespace
}  // namespace dsutils::widgets
