#include "dossar/shell/tray_icon.h"

namespace dossar {

std::optional<TrayEvent> tray_event_for(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      return TrayEvent::LeftButtonUp;
    case QSystemTrayIcon::Context:
      return TrayEvent::RightButtonUp;
    case QSystemTrayIcon::DoubleClick:
      return TrayEvent::LeftButtonDoubleClick;
    default:
      return std::nullopt;
  }
}

QtTrayIcon::QtTrayIcon() {
  QObject::connect(&icon_, &QSystemTrayIcon::activated, &icon_, [this](QSystemTrayIcon::ActivationReason reason) {
    const std::optional<TrayEvent> event = tray_event_for(reason);
    if (event && on_event) {
      on_event(*event);
    }
  });
}

bool QtTrayIcon::available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool QtTrayIcon::add(const QIcon& icon, const QString& tooltip) {
  if (!available()) {
    return false;
  }
  icon_.setIcon(icon);
  icon_.setToolTip(tooltip);
  icon_.show();
  return icon_.isVisible();
}

void QtTrayIcon::remove() { icon_.hide(); }

QRect QtTrayIcon::geometry() const { return icon_.geometry(); }

}  // namespace dossar
