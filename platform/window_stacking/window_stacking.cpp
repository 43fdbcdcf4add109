#include "platform/window_stacking/window_stacking.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace platform {

void stack_over(QWidget* window, QWidget* owner) {
  QWidget* top = owner != nullptr ? owner->window() : nullptr;
  if (window == nullptr || top == nullptr || top == window) return;
  if (top->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // A child window gets its transient owner from its parent.
  if (window->parentWidget() != nullptr) return;
  // X11 names the owner only of a dialog-like window: a plain one (a main
  // window) becomes a dialog that keeps its title bar's buttons. Without an
  // owner the window manager raises the owner over it whenever it raises
  // the owner's dialogs.
  if (window->windowType() == Qt::Window)
    window->setWindowFlags((window->windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  window->winId();
  top->winId();
  if (window->windowHandle() != nullptr) window->windowHandle()->setTransientParent(top->windowHandle());
}

void set_staying_on_top(QWidget* window, bool on) {
  QWidget* top = window != nullptr ? window->window() : nullptr;
  if (top == nullptr || top->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on) return;
  const Qt::WindowFlags flags = top->windowFlags() ^ Qt::WindowStaysOnTopHint;
  QWindow* handle = top->windowHandle();
  if (handle == nullptr || !top->isVisible()) {
    top->setWindowFlags(flags);
    return;
  }
  // QWidget::setWindowFlags would hide the shown window and show it anew
  // (it flickers, loses its place and the keyboard); the platform window
  // takes the changed flags as it is.
  top->overrideWindowFlags(flags);
  handle->setFlags(flags);
}

QSize fitted_size(QSize wanted, QSize minimum, const QRect& available, const QMargins& frame) {
  if (!available.isValid()) return wanted;
  const int width = available.width() - frame.left() - frame.right();
  const int height = available.height() - frame.top() - frame.bottom();
  return {std::max(std::min(wanted.width(), width), minimum.width()),
          std::max(std::min(wanted.height(), height), minimum.height())};
}

namespace {

// The frame the window manager puts around a window: that of a shown window
// of the program (they all get the same), else room for a title bar.
QMargins frame_of(const QWidget* window) {
  const auto margins = [](const QWidget* w) -> QMargins {
    const QWindow* handle = w->windowHandle();
    return handle != nullptr && w->isVisible() ? handle->frameMargins() : QMargins();
  };
  if (const QMargins own = margins(window); !own.isNull()) return own;
  for (const QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isWindow() && w->windowType() != Qt::Popup && w->windowType() != Qt::ToolTip)
      if (const QMargins m = margins(w); !m.isNull()) return m;
  }
  return {4, 32, 4, 4};
}

}  // namespace

void fit_on_screen(QWidget* window, QSize wanted, QWidget* near) {
  if (window == nullptr) return;
  QWidget* top = window->window();
  QScreen* screen = near != nullptr ? near->window()->screen() : top->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    top->resize(wanted);
    return;
  }
  const QRect available = screen->availableGeometry();
  const QMargins frame = frame_of(top);
  const QSize size = fitted_size(wanted, top->minimumSizeHint().boundedTo(wanted), available, frame);
  top->resize(size);
  if (!top->isVisible()) return;
  // Shown: its frame is kept inside the free area.
  const QRect inner = available.marginsRemoved(frame);
  QPoint at = top->geometry().topLeft();
  at.setX(std::clamp(at.x(), inner.left(), std::max(inner.left(), inner.right() + 1 - size.width())));
  at.setY(std::clamp(at.y(), inner.top(), std::max(inner.top(), inner.bottom() + 1 - size.height())));
  if (at != top->geometry().topLeft()) top->move(at - QPoint(frame.left(), frame.top()));
}

}  // namespace platform
