// The window a window of the library belongs to. The host calls the exports
// from one of its windows, which may stay on top of all others (the
// verification protocol does): a window of the library opened beneath it
// could be neither seen nor raised, and one that it disables would leave
// the host looking hung.
#pragma once

#include "platform/window_stacking/window_stacking.h"

class QWidget;

namespace vtpagina {

// The host's window at this moment: the active window, else the modal
// window that is up, else a shown window that stays on top of the others
// (it would hide the library's window). Null when there is none.
QWidget* host_owner();

// Keeps a window above the window it is opened from (platform/window_stacking).
using platform::stack_over;

}  // namespace vtpagina
