// The kit's modal windows block every other window of the program while
// they are up. QDialog::open() cannot be used for that: it makes a window
// modal to its parent only, and a window without a parent (every box and
// most prompts here) modal to nothing at all, so the window behind it keeps
// taking clicks and a second click on its button opens a second window.
#pragma once

#include <QDialog>

#include "platform/window_stacking/window_stacking.h"

class QWidget;

namespace dsutils::widgets {

// Shows `window` application-modal without waiting for it (the caller waits
// in UiBridge::runUntilDone or reacts to its finished signal), on top and
// active.
void show_application_modal(QWidget* window);

// Keeps a window above the window it is opened from (platform/window_stacking).
using platform::stack_over;

// A dialog whose open() is show_application_modal: the kit's dialogs derive
// from it, so whoever opens them with open() gets the blocking window.
class ModalDialog : public QDialog {
 public:
  using QDialog::QDialog;
  void open() override;
};

}  // namespace dsutils::widgets
