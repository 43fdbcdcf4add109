#include "dossar/shell/system_tray.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "dossar/shell/bmp_menu.h"

namespace dossar {
namespace {

std::optional<QPoint> desktop_cursor() {
  // Wayland hides the pointer's place from clients: QCursor::pos would
  // answer a stale or made-up point.
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
    return std::nullopt;
  }
  return QCursor::pos();
}

void front_modal_dialog() {
  QWidget* dialog = QApplication::activeModalWidget();
  if (dialog != nullptr) {
    dialog->raise();
    dialog->activateWindow();
  }
}

}  // namespace

CSystemTray::CSystemTray(ITrayIcon& icon, MenuFactory make_menu)
    : cursor_position(desktop_cursor),
      bring_to_front(front_modal_dialog),
      icon_(icon),
      make_menu_(std::move(make_menu)) {
  icon_.on_event = [this](TrayEvent event) { OnTrayNotification(icon_id_, event); };
}

CSystemTray::~CSystemTray() {
  icon_.on_event = nullptr;
  RemoveIcon();
  delete menu_.data();
}

bool CSystemTray::Create(const QString& tooltip, const QIcon& icon, std::uint32_t icon_id) {
  icon_id_ = icon_id;
  // The area's tooltip held 63 characters.
  icon_shown_ = icon_.add(icon, tooltip.left(63));
  return icon_shown_;
}

bool CSystemTray::SetMenuDefaultItem(std::uint32_t item, bool by_position) {
  if (item == default_item_ && by_position == default_by_position_) {
    return true;
  }
  default_item_ = item;
  default_by_position_ = by_position;
  return true;
}

void CSystemTray::RemoveIcon() {
  if (!icon_shown_) {
    return;
  }
  icon_.remove();
  icon_shown_ = false;
}

CBmpMenu* CSystemTray::openMenu() const { return menu_ != nullptr && menu_->isVisible() ? menu_.data() : nullptr; }

int CSystemTray::OnTrayNotification(std::uint32_t icon_id, TrayEvent event) {
  if (icon_id != icon_id_) {
    return 0;
  }
  const bool release = event == TrayEvent::LeftButtonUp || event == TrayEvent::RightButtonUp;
  const bool double_click = event == TrayEvent::LeftButtonDoubleClick || event == TrayEvent::RightButtonDoubleClick;
  if (!release && !double_click) {
    return 1;
  }
  if (!menu_enabled_) {
    if (release && bring_to_front) {
      bring_to_front();
    }
    return 1;
  }
  // One menu at a time: a second click replaces the first menu.
  delete menu_.data();
  CBmpMenu* menu = make_menu_ ? make_menu_() : nullptr;
  if (menu == nullptr) {
    return 1;
  }
  menu_ = menu;
  QObject::connect(menu, &QMenu::aboutToHide, menu, [menu] {
    // Only the root's hiding ends the menu; the object goes once the
    // events of its closing are delivered.
    menu->deleteLater();
  });
  std::optional<QPoint> at = cursor_position ? cursor_position() : std::nullopt;
  if (!at) {
    const QRect place = icon_.geometry();
    if (!place.isEmpty()) {
      at = place.center();
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
      at = screen->availableGeometry().bottomRight();
    } else {
      at = QPoint(0, 0);
    }
  }
  menu->popup(*at);
  return 1;
}

}  // namespace dossar
