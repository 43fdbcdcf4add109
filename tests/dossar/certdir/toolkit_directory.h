// The certificate directory's services as the end-to-end tests use them: the
// real toolkit session and the settings store's look-ups, boxes and file
// dialogs scripted, and the toolkit codes the directory would show collected.
#pragma once

#include <vector>

#include "dossar/certdir/pages/certdir_services.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/prompt_service.h"

namespace dossar::certdir::e2e {

struct ToolkitDirectory {
  ToolkitDirectory() {
    deps.session = &session;
    deps.lookups = &lookups;
    deps.probe = &probe;
    deps.prompts = &prompts;
    deps.files = &files;
    deps.showError = [this](int code) { errors.push_back(code); };
  }
  ToolkitDirectory(const ToolkitDirectory&) = delete;
  ToolkitDirectory& operator=(const ToolkitDirectory&) = delete;

  ToolkitDirectorySession session;
  StoreLookups lookups;
  DirectoryMediumProbe probe{session};
  dsutils::widgets::ScriptedPromptService prompts;
  dsutils::widgets::ScriptedFileDialogService files;
  std::vector<int> errors;
  CertDirDeps deps;
};

}  // namespace dossar::certdir::e2e
