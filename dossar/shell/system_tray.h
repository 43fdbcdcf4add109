// The program's icon in the notification area: it shows the tray menu on a
// button release or double click, or, while one of the program's dialogs
// is open, brings that dialog to the front instead.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "dossar/shell/tray_icon.h"

namespace dossar {

class CBmpMenu;

class CSystemTray {
 public:
  // Makes the menu for one showing; the tray owns and deletes it.
  using MenuFactory = std::function<CBmpMenu*()>;

  CSystemTray(ITrayIcon& icon, MenuFactory make_menu);
  ~CSystemTray();
  CSystemTray(const CSystemTray&) = delete;
  CSystemTray& operator=(const CSystemTray&) = delete;

  // Adds the icon; false when the notification area does not take it.
  bool Create(const QString& tooltip, const QIcon& icon, std::uint32_t icon_id);
  // Remembers the default item (no visible effect on this desktop); true
  // at once when the pair is the one stored.
  bool SetMenuDefaultItem(std::uint32_t item, bool by_position);
  // Takes the icon away; only the first of several calls does anything.
  void RemoveIcon();
  // 0 for another icon's id, else 1; opens the menu or fronts the dialog.
  int OnTrayNotification(std::uint32_t icon_id, TrayEvent event);

  bool menuEnabled() const { return menu_enabled_; }
  void setMenuEnabled(bool enabled) { menu_enabled_ = enabled; }
  bool iconShown() const { return icon_shown_; }
  std::uint32_t iconId() const { return icon_id_; }
  std::uint32_t defaultItem() const { return default_item_; }
  bool defaultItemByPosition() const { return default_by_position_; }
  // The menu on screen now, or null.
  CBmpMenu* openMenu() const;

  // Where the mouse is; none where the desktop does not tell (Wayland),
  // then the menu opens at the icon. Replaceable for tests.
  std::function<std::optional<QPoint>()> cursor_position;
  // Brings the open dialog to the front. Replaceable for tests.
  std::function<void()> bring_to_front;

 private:
  ITrayIcon& icon_;
  MenuFactory make_menu_;
  bool menu_enabled_ = true;
  bool icon_shown_ = false;
  std::uint32_t icon_id_ = 0;
  std::uint32_t default_item_ = 0;
  bool default_by_position_ = true;
  QPointer<CBmpMenu> menu_;
};

}  // namespace dossar
