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

void ModalDialog::open() {
  // As QDialog::open(): no result from an earlier showing.
  setResult(0);
  show_application_modal(this);
}

}  // namespace dsutils::widgets
