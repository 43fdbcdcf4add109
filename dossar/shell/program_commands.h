// The dialogs of the tray menu bound to the frame's commands: the
// certificate directory, the settings pages and sheets, the event log, and
// saving and loading the configuration file.
#pragma once

namespace dsutils::widgets {
class ErrorTextLoader;
class FileDialogService;
class PromptService;
}  // namespace dsutils::widgets

namespace dossar {

class CMainFrame;

// The program's windows every dialog uses (the person's, or a test
// build's script of answers).
struct ProgramWindows {
  dsutils::widgets::PromptService* prompts = nullptr;
  dsutils::widgets::FileDialogService* files = nullptr;
  const dsutils::widgets::ErrorTextLoader* errors = nullptr;
};

void BindProgramCommands(CMainFrame& frame, const ProgramWindows& windows);

}  // namespace dossar
