// The commands of the tray menu and the menu itself.
#pragma once

#include <QPixmap>
#include <functional>

namespace dossar {

class CBmpMenu;

// Command ids of the tray menu (the frame's command table).
namespace cmd {
inline constexpr int kAbout = 32772;
inline constexpr int kHelp = 9;
inline constexpr int kSign = 32784;
inline constexpr int kEncrypt = 32783;
inline constexpr int kSignEncrypt = 32795;
inline constexpr int kUnpack = 32785;
inline constexpr int kCertDirectory = 32773;
inline constexpr int kLdapSettings = 32790;
inline constexpr int kGeneralSettings = 32777;
inline constexpr int kFileSettings = 32788;
inline constexpr int kMailSettings = 32789;
inline constexpr int kFileSorting = 32791;
inline constexpr int kMailSorting = 32794;
inline constexpr int kEventLog = 32776;
inline constexpr int kSaveConfig = 32792;
inline constexpr int kLoadConfig = 32793;
inline constexpr int kExit = 57665;
// Commands of the frame that no menu item offers.
inline constexpr int kVerify = 32786;
inline constexpr int kSignSorting = 32778;
inline constexpr int kEncryptSorting = 32779;
inline constexpr int kVerifySorting = 32780;
inline constexpr int kDecryptSorting = 32781;
}  // namespace cmd

// Width of the root level's side strip, in device-independent pixels.
inline constexpr int kMenuStripWidth = 20;

// The side strip's picture.
QPixmap menu_strip_picture();

// The tray menu: the root with the strip, its submenus without. An item
// whose command `works` refuses is shown greyed. The caller owns the menu.
CBmpMenu* make_tray_menu(const std::function<bool(int)>& works);

}  // namespace dossar
