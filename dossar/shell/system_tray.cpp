#include "dossar/shell/system_tray.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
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

// While the menu is up it holds the mouse: the press of a click or a double
// click on the icon comes to the menu, which would close as for a click
// anywhere outside it (and the release that follows is the menu's too, so
// the icon would not open it again). A click on the icon asks for the menu:
// it stays.
class KeepMenuOnIconClicks final : public QObject {
 public:
  KeepMenuOnIconClicks(QMenu* menu, std::function<QRect()> icon_place)
      : QObject(menu), menu_(menu), icon_place_(std::move(icon_place)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (watched != menu_ || (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick &&
                             type != QEvent::MouseButtonRelease)) {
      return false;
    }
    const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
    const QRect place = icon_place_();
    // Over one of its items the menu keeps the click (the menu may cover
    // part of the icon).
    return !place.isEmpty() && place.contains(at) && menu_->actionAt(menu_->mapFromGlobal(at)) == nullptr;
  }

 private:
  QMenu* menu_;
  std::function<QRect()> icon_place_;
};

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
  menu->installEventFilter(new KeepMenuOnIconClicks(menu, [this] { return icon_.geometry(); }));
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
