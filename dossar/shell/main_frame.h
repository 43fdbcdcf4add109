// The program's hidden frame in tray mode: it owns the icon, runs the
// commands of the tray menu and ends the program on "Выход".
//
// Commands come in three kinds. The five file operations ask for a file
// and hand it to the DSUtil object; the dialogs (certificate directory,
// settings, event log, sorting) are bound by the program as they are
// built; help, saving and loading the configuration leave the menu usable.
// Every other handler keeps the tray's menu closed while it runs, on every
// way out.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>

#include "dossar/shell/bmp_menu.h"
#include "dossar/shell/system_tray.h"
#include "dossar/shell/tray_icon.h"

namespace dsutils {
class IDSUtil;
namespace widgets {
class FileDialogService;
}
}  // namespace dsutils

namespace dossar {

// The open-file dialog of a file operation, as the frame shows it.
struct FileOperationDialog {
  const char* filter;  // in the product's form "text|patterns|"
  // The default extension in the product's form (".*", "*.sgn;*.sga");
  // empty: none. DialogSuffix gives what the dialog completes a name with.
  const char* defaultSuffix;
};
// The suffix (without the dot) that completes a typed name without one: the
// first pattern's extension when it names one; nothing for "any extension".
QString DialogSuffix(const char* defaultExtension);
// The dialog of a file-operation command, null for other commands.
const FileOperationDialog* file_operation_dialog(int id);

class CMainFrame {
 public:
  // The icon's id in the notification area.
  static constexpr std::uint32_t kIconId = 130;

  // `files` shows the open-file dialogs of the operations; it outlives the
  // frame.
  CMainFrame(ITrayIcon& icon, dsutils::widgets::FileDialogService& files);
  ~CMainFrame();

  // Adds the tray icon; false when the notification area does not take it.
  bool Create();
  // The DSUtil object the file operations call; null: they do nothing.
  void setUtil(dsutils::IDSUtil* util) { util_ = util; }
  dsutils::IDSUtil* util() const { return util_; }

  // Binds the dialog a command opens. `keepsMenu`: help, saving and
  // loading the configuration, which leave the tray's menu usable.
  void bindCommand(int id, std::function<void()> handler, bool keepsMenu = false);
  // Whether a command works: the built-in ones, the file operations and the
  // bound dialogs; the others are shown greyed.
  bool CommandWorks(int id) const;
  // Runs a command of the menu (it arrives after the menu has closed).
  void OnCommand(int id);
  // The About box, modal; the tray's menu stays closed while it is open.
  void OnAbout();

  CSystemTray& tray() { return tray_; }
  // Replaceable for tests: how the About box is shown, how the program
  // ends (with its exit status).
  std::function<void()> show_about;
  std::function<void(int)> quit;
  // Opens the help page of a context (the desktop's viewer by default).
  std::function<void(int)> show_help;

 private:
  struct Bound {
    std::function<void()> handler;
    bool keepsMenu = false;
  };
  void RunFileOperation(int id);

  dsutils::widgets::FileDialogService& files_;
  dsutils::IDSUtil* util_ = nullptr;
  std::map<int, Bound> bound_;
  CommandTarget receiver_;
  CSystemTray tray_;
};

}  // namespace dossar
