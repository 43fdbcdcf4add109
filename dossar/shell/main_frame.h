// The program's hidden frame in tray mode: it owns the icon, runs the
// commands of the tray menu and ends the program on "Выход".
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "dossar/shell/bmp_menu.h"
#include "dossar/shell/system_tray.h"
#include "dossar/shell/tray_icon.h"

namespace dossar {

class CMainFrame {
 public:
  // The icon's id in the notification area.
  static constexpr std::uint32_t kIconId = 130;

  explicit CMainFrame(ITrayIcon& icon);
  ~CMainFrame();

  // Adds the tray icon; false when the notification area does not take it.
  bool Create();
  // Whether a command works yet; the others are shown greyed.
  static bool CommandWorks(int id);
  // Runs a command of the menu (it arrives after the menu has closed).
  void OnCommand(int id);
  // The About box, modal; the tray's menu stays closed while it is open.
  void OnAbout();
  // The local certificate directory, modal, with the menu locked as for About.
  void OnCertDirectory();

  CSystemTray& tray() { return tray_; }
  // Replaceable for tests: how the About box is shown, how the program
  // ends (with its exit status).
  std::function<void()> show_about;
  std::function<void(int)> quit;
  // Opens the help page of a context (the desktop's viewer by default).
  std::function<void(int)> show_help;
  // Runs the local certificate directory (its sheet, modal).
  std::function<void()> show_cert_directory;

 private:
  CommandTarget receiver_;
  CSystemTray tray_;
};

}  // namespace dossar
