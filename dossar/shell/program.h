// The main program's start and stop. With arguments the program runs one
// job of its command line and ends; without, it takes the single-instance
// lock and lives as a tray icon until "Выход".
//
// Start: the error-text loader, the toolkit session with its callbacks,
// the DSUtil object (its library loaded by
// name), then the command line or the lock and the icon. Stop: the icon
// goes with the frame, then the lock, then the object, then the loader.
#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "dossar/app/command_line.h"
#include "dossar/certdir/crypto_session.h"
#include "dossar/shell/main_frame.h"
#include "dsutils/kit/error_text_loader.h"

namespace dsutils {
class IDSUtil;
namespace widgets {
class FileDialogService;
class PromptService;
}  // namespace widgets
}  // namespace dsutils

namespace dossar {

class DSUtilSource;
class ITrayIcon;

inline constexpr char kMissingModules[] =
    "При запуске программы были не найдены некоторые модули!\nПопробуйте переустановить программу.";
inline constexpr char kAlreadyRunning[] = "Приложение уже запущено !";

// What the program runs on; tests give fakes for each.
struct ProgramServices {
  dsutils::widgets::PromptService* prompts = nullptr;
  dsutils::widgets::FileDialogService* files = nullptr;
  DSUtilSource* dsutil = nullptr;
  ITrayIcon* icon = nullptr;
  // The single-instance lock "DOSSAR" of the tray copy.
  std::function<std::unique_ptr<app::InstanceLock>()> makeLock;
  app::ProcessRunner* runner = nullptr;
  // The folder of the running program (dsutils-shell lies beside it).
  QString programFolder;
  std::function<void(const QString&)> printOut;
  std::function<void(const QString&)> printError;
  // How the program ends from its event loop (QCoreApplication::exit).
  std::function<void(int)> quit;
  // Binds the dialog commands of the frame once it exists (the settings,
  // the certificate directory, the event log, the configuration file).
  std::function<void(CMainFrame&, const dsutils::widgets::ErrorTextLoader&)> bindCommands;
};

class Program : private app::CommandLineHost {
 public:
  explicit Program(ProgramServices services);
  ~Program() override;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the start. An exit status when the program is done (a command
  // line ran, a start failed, another copy runs); nothing when the tray
  // copy is to run its event loop (`ShowIcon` then adds the icon).
  std::optional<int> Start(const QList<app::Argument>& arguments);
  // Adds the tray icon once a notification area is there; false when it
  // does not take the icon.
  bool ShowIcon();
  // The stop order: the icon and the frame, the lock, the object.
  void Stop();

  CMainFrame* frame() { return frame_.get(); }
  const dsutils::widgets::ErrorTextLoader& errors() const { return errors_; }

 private:
  int Ask(const QString& text, unsigned flags, bool owned) override;
  void SaveConfiguration() override;
  void LoadConfiguration() override;
  void OpenCertificateDirectory() override;
  QString ErrorText(int code) override;
  void PrintOut(const QString& text) override;
  void PrintError(const QString& text) override;

  ProgramServices services_;
  // The program's globals in their order: the error texts, then the
  // toolkit session whose construction registers the toolkit's callbacks
  // (the prompts on the program's windows); gone in the reverse order.
  dsutils::widgets::ErrorTextLoader errors_;
  certdir::CryptoSession session_;
  dsutils::IDSUtil* util_ = nullptr;
  std::unique_ptr<app::InstanceLock> lock_;
  std::unique_ptr<CMainFrame> frame_;
};

}  // namespace dossar
