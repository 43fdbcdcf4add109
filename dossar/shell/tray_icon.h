// The seam between the tray logic and the desktop's notification area.
#pragma once

#include <QEvent>
#include <QIcon>
#include <QRect>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <optional>

namespace dossar {

// What the notification area reports about the icon. The values are the
// mouse messages the tray has always been told (button releases and double
// clicks count, the rest does not).
enum class TrayEvent : int {
  MouseMove = 0x200,
  LeftButtonDown = 0x201,
  LeftButtonUp = 0x202,
  LeftButtonDoubleClick = 0x203,
  RightButtonDown = 0x204,
  RightButtonUp = 0x205,
  RightButtonDoubleClick = 0x206,
};

class ITrayIcon {
 public:
  virtual ~ITrayIcon() = default;
  // Whether a notification area is there to take an icon now.
  virtual bool available() const = 0;
  // Puts the icon there; false when it cannot.
  virtual bool add(const QIcon& icon, const QString& tooltip) = 0;
  virtual void remove() = 0;
  // The icon's place on screen; empty when the area does not tell.
  virtual QRect geometry() const = 0;

  // Set by the owner; called with each event of the icon.
  std::function<void(TrayEvent)> on_event;
};

// Qt's activation reasons as events: a click is a left release, the
// context request a right release, a double click a left double click;
// anything else (the middle button, an unknown reason) is none. Only a
// notification area that reports clicks (not presses) is read this way.
std::optional<TrayEvent> tray_event_for(QSystemTrayIcon::ActivationReason reason);

// A mouse event on the icon's own window as the tray's event: releases and
// double clicks of the left and right buttons; none for the rest (a press
// counts for nothing).
std::optional<TrayEvent> tray_event_for_mouse(QEvent::Type type, Qt::MouseButton button);

// The notification area of the desktop, through QSystemTrayIcon. The icon
// never gets a context menu of its own: the tray decides what a click does.
// In an XEmbed area Qt reports a button press as the click (and the second
// press of a double click lands in the menu the first one opened): there
// the icon's own window is read instead, its releases and double clicks.
class QtTrayIcon final : public ITrayIcon {
 public:
  QtTrayIcon();
  ~QtTrayIcon() override;
  QtTrayIcon(const QtTrayIcon&) = delete;
  QtTrayIcon& operator=(const QtTrayIcon&) = delete;
  bool available() const override;
  bool add(const QIcon& icon, const QString& tooltip) override;
  void remove() override;
  QRect geometry() const override;

 private:
  QSystemTrayIcon icon_;
  QObject* mouse_filter_ = nullptr;
};

}  // namespace dossar
