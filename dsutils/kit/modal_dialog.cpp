#include "dsutils/kit/modal_dialog.h"

#include <QWidget>
#include <QWindow>

namespace dsutils::widgets {

void show_application_modal(QWidget* window) {
  // Modality is read when the window is shown; a visible one keeps its own.
  if (!window->isVisible()) window->setWindowModality(Qt::ApplicationModal);
  window->show();
  window->raise();
  window->activateWindow();
}

void stack_over(QWidget* window, QWidget* owner) {
  QWidget* top = owner != nullptr ? owner->window() : nullptr;
  if (window == nullptr || top == nullptr || top == window) return;
  if (top->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // A child window gets its transient owner from its parent.
  if (window->parentWidget() != nullptr) return;
  window->winId();
  top->winId();
  if (window->windowHandle() != nullptr) window->windowHandle()->setTransientParent(top->windowHandle());
}

void ModalDialog::open() {
  // As QDialog::open(): no result from an earlier showing.
  setResult(0);
  show_application_modal(this);
}

}  // namespace dsutils::widgets
