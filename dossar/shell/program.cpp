#include "dossar/shell/program.h"

#include "dossar/certdir/prompts.h"
#include "dossar/shell/dsutil_module.h"
#include "dossar/shell/tray_menu.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/kit/ui_bridge.h"
#include "platform/message_box.h"

namespace dossar {

namespace {

// The toolkit's prompts go to the program's windows; set before the session
// registers the callbacks that show them.
ProgramServices with_prompts(ProgramServices services) {
  certdir::PromptSetup setup;
  setup.prompts = services.prompts;
  setup.files = services.files;
  certdir::SetPromptSetup(std::move(setup));
  return services;
}

}  // namespace

Program::Program(ProgramServices services)
    : services_(with_prompts(std::move(services))), errors_(*services_.prompts) {}

Program::~Program() { Stop(); }

std::optional<int> Program::Start(const QList<app::Argument>& arguments) {
  util_ = services_.dsutil->Create();
  frame_ = std::make_unique<CMainFrame>(*services_.icon, *services_.files);
  frame_->quit = services_.quit;
  frame_->setUtil(util_);
  if (services_.bindCommands) services_.bindCommands(*frame_, errors_);
  if (util_ == nullptr) {
    PrintError(QStringLiteral("dossar: библиотека libDSUtils.so (DSUtils.dll) не загрузилась или не создала объект"));
    Ask(QString::fromUtf8(kMissingModules), dsutils::MB_OK | dsutils::MB_ICONSTOP, true);
    // The program cannot work: a failure, whichever way it was started.
    return 1;
  }
  if (!arguments.isEmpty()) {
    // A command-line copy runs beside the tray copy: no lock.
    auto lock = services_.makeLock();
    app::CommandLine line(*util_, *this, *lock, *services_.runner, services_.programFolder);
    return line.Run(arguments).status;
  }
  lock_ = services_.makeLock();
  const std::optional<bool> taken = lock_->TryTake();
  if (!taken) {
    PrintError(QString::fromUtf8(app::kNoLockFolderLine));
    return 1;
  }
  if (!*taken) {
    // The running copy is not activated.
    Ask(QString::fromUtf8(kAlreadyRunning), dsutils::MB_OK | dsutils::MB_ICONSTOP, false);
    return 0;
  }
  return std::nullopt;
}

bool Program::ShowIcon() { return frame_ != nullptr && frame_->Create(); }

void Program::Stop() {
  frame_.reset();  // removes the icon first
  lock_.reset();
  if (util_ != nullptr) {
    services_.dsutil->Release(util_);
    util_ = nullptr;
  }
}

int Program::Ask(const QString& text, unsigned flags, bool /*owned*/) {
  // The frame is never shown, so a box it owns has no window to sit on
  // either way.
  int answer = dsutils::IDCANCEL;
  dsutils::widgets::UiBridge::runUntilDone([&](std::function<void()> done) {
    services_.prompts->open(text, flags, [&answer, done = std::move(done)](int a) {
      answer = a;
      done();
    });
  });
  return answer;
}

void Program::SaveConfiguration() {
  if (frame_) frame_->OnCommand(cmd::kSaveConfig);
}

void Program::LoadConfiguration() {
  if (frame_) frame_->OnCommand(cmd::kLoadConfig);
}

void Program::OpenCertificateDirectory() {
  if (frame_) frame_->OnCommand(cmd::kCertDirectory);
}

QString Program::ErrorText(int code) { return errors_.GetErrorText(code); }

void Program::PrintOut(const QString& text) {
  if (services_.printOut) services_.printOut(text);
}

void Program::PrintError(const QString& text) {
  if (services_.printError) services_.printError(text);
}

}  // namespace dossar
