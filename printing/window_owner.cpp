#include "printing/window_owner.h"

#include <QApplication>
#include <QWidget>
#include <QWindow>

namespace vtpagina {

QWidget* host_owner() {
  // Right after a box closes no window may be active yet: the window
  // manager gives the focus back a moment later.
  if (QWidget* active = QApplication::activeWindow(); active != nullptr && active->isVisible()) return active;
  if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal->isVisible()) return modal;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->isEnabled() && w->windowFlags().testFlag(Qt::WindowStaysOnTopHint) &&
        w->windowType() != Qt::Popup && w->windowType() != Qt::ToolTip)
      return w;
  }
  return nullptr;
}

}  // namespace vtpagina
