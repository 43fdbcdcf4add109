// Opening a file with the desktop's default application for its type, and
// the help pages of the dialogs.
#pragma once

#include <string>
#include <vector>

namespace dsutils::widgets {

// What a program started for a file is handed besides it: a lock file
// (platform/temp_lock.h) the program holds shared for as long as it, or a
// program it starts with the descriptor, runs, so the file's folder stays
// while it may still be read; and, once started, the program's process id,
// 0 when the desktop started it without a process of ours (a program
// started through the session bus).
struct LaunchHold {
  std::string lockPath;
  long pid = 0;
};

// A program the desktop knows for a file type.
struct DesktopApplication {
  std::string id;    // the desktop entry's id ("editor.desktop")
  std::string name;  // its display name
};

class ShellService {
 public:
  virtual ~ShellService() = default;
  // Starts the default application for the file's type with the file as
  // its argument (an argument vector, never a shell line). False when the
  // file is missing, no application is known or it cannot start; `error`
  // then says why, and `noApplication` (when given) whether the desktop
  // simply has no default program for the type. With `hold` the program
  // takes its lock.
  virtual bool open(const std::string& path, std::string* error = nullptr, bool* noApplication = nullptr,
                    LaunchHold* hold = nullptr);
  // Prints the file with the print spooler: `lp <absolute path>` as an
  // argument vector (an absolute path never reads as an option). False
  // when lp is missing, fails or the path is not an absolute regular file;
  // `error` then holds lp's message.
  virtual bool print(const std::string& path, std::string* error = nullptr);
  // Every program the desktop lists for the file's type, in its order; for
  // a type no program declares, every program the desktop shows.
  virtual std::vector<DesktopApplication> applicationsFor(const std::string& path);
  // Starts the program `id` with the file as its one argument; with `hold`
  // the program takes its lock.
  virtual bool launch(const std::string& id, const std::string& path, std::string* error = nullptr,
                      LaunchHold* hold = nullptr);
};

// The desktop's own service (GIO).
ShellService& shell_service();

// The help folder installed with the programs of `programFolder` (its bin/,
// lib/, lib/<multiarch>/ or libexec/dossar/): <prefix>/share/dossar/help,
// empty when there is none.
std::string installed_help_folder(const std::string& programFolder);

class PromptService;

// Help pages: topic-<context>.html of the help folder, opened with the shell
// service.
class HelpService {
 public:
  // `folder` empty: $DOSSAR_HELP_DIR, else the folder installed with the
  // library or program this code runs in; a test build falls back on the
  // source tree it was built from. `prompts` null: the boxes on screen.
  explicit HelpService(ShellService& shell, std::string folder = {}, PromptService* prompts = nullptr);
  // The page of a context, empty when there is none.
  std::string page(int context) const;
  // Where the page of a context is looked for (also when it is not there).
  std::string expectedPage(int context) const;
  // Opens the page. When it is missing or nothing opens it (no browser set
  // up), a box says so and names the page's path, so the person can open it
  // by hand; false then.
  bool show(int context);
  // The contexts the dialogs use.
  static const std::vector<int>& contexts();

 private:
  ShellService& shell_;
  std::string folder_;
  PromptService* prompts_;
};

}  // namespace dsutils::widgets
