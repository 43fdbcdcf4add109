#include "dossar/shell/tray_icon.h"

#include <QCoreApplication>
#include <QMouseEvent>

namespace dossar {

namespace {

// The window Qt embeds in an XEmbed notification area: its class, which is
// also its object name. The program has one icon, so every such window is
// this icon's.
constexpr const char* kEmbeddedIconClass = "QSystemTrayIconSys";

bool is_embedded_icon(const QObject* object) {
  return object->isWidgetType() &&
         (object->inherits(kEmbeddedIconClass) || object->objectName() == QLatin1String(kEmbeddedIconClass));
}

// Reads the mouse on the icon's window before Qt's own handler, which would
// report the press; the window is made (and made again when the area
// restarts) by Qt, so the filter sits on the application and picks it out.
class IconMouseFilter final : public QObject {
 public:
  explicit IconMouseFilter(std::function<void(TrayEvent)> report) : report_(std::move(report)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick) {
      return false;
    }
    if (!is_embedded_icon(watched)) {
      return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (const std::optional<TrayEvent> tray_event = tray_event_for_mouse(type, mouse->button())) {
      report_(*tray_event);
    }
    // Qt's handler never sees the icon's mouse: it would report the press.
    return true;
  }

 private:
  std::function<void(TrayEvent)> report_;
};

}  // namespace

std::optional<TrayEvent> tray_event_for_mouse(QEvent::Type type, Qt::MouseButton button) {
  const bool left = button == Qt::LeftButton;
  const bool right = button == Qt::RightButton;
  if (!left && !right) {
    return std::nullopt;
  }
  switch (type) {
    case QEvent::MouseButtonRelease:
      return left ? TrayEvent::LeftButtonUp : TrayEvent::RightButtonUp;
    case QEvent::MouseButtonDblClick:
      return left ? TrayEvent::LeftButtonDoubleClick : TrayEvent::RightButtonDoubleClick;
    default:
      return std::nullopt;
  }
}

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
  const auto report = [this](TrayEvent event) {
    if (on_event) {
      on_event(event);
    }
  };
  if (QCoreApplication* app = QCoreApplication::instance()) {
    mouse_filter_ = new IconMouseFilter(report);
    app->installEventFilter(mouse_filter_);
  }
  // An area that reports clicks itself (over the session bus).
  QObject::connect(&icon_, &QSystemTrayIcon::activated, &icon_, [this](QSystemTrayIcon::ActivationReason reason) {
    const std::optional<TrayEvent> event = tray_event_for(reason);
    if (event && on_event) {
      on_event(*event);
    }
  });
}

QtTrayIcon::~QtTrayIcon() { delete mouse_filter_; }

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
