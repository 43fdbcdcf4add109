// Builds with the test hooks only consult this: the answers a test gives a
// program's boxes, file dialogs and password prompts, read from the file
// named by DOSSAR_TEST_UI_SCRIPT, one per line, served in order:
//   password <text>   the next password prompt
//   message <n>       the next box's answer (IDOK 1, IDCANCEL 2, IDRETRY 4, IDYES 6, IDNO 7)
//   file <path>       the next file dialog chooses <path> (the rest of the line)
//   file-cancel       the next file dialog is cancelled
//   delay <ms>        each question waits this long first
// Other lines are ignored. A shipped build never reads the variable.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

namespace dsutils::widgets {

class ScriptedPromptService;
class ScriptedFileDialogService;

struct TestScript {
  std::vector<std::string> passwords;
  std::vector<int> messages;
  std::vector<std::optional<QString>> files;
  int delayMs = 0;
};

// The script a test named in DOSSAR_TEST_UI_SCRIPT; nothing when none is
// named, and always nothing in a build without the test hooks (a shipped
// program never takes its answers from a file).
std::optional<QString> TestScriptPath();

// The file's answers; nothing when it cannot be read. At most 64 KiB is
// read: a script is a few lines.
std::optional<TestScript> ReadTestScript(const QString& path);
// The script's box and file answers queued on the two services.
void QueueTestScript(const TestScript& script, ScriptedPromptService& prompts, ScriptedFileDialogService& files);

}  // namespace dsutils::widgets
