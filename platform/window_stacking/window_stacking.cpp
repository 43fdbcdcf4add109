#include "platform/window_stacking/window_stacking.h"

#include <QWidget>
#include <QWindow>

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

}  // namespace platform
