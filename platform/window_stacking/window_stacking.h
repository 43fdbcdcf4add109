// Windows opened from a window that stays on top of all others (the
// verification protocol): opened beneath it they could be neither seen nor
// raised, and one the owner disables would leave the program looking hung.
#pragma once

class QWidget;

namespace platform {

// Keeps `window` (not shown yet) above `owner`'s window: the window manager
// stacks it over that window (transient for it, also without being its
// child, so disabling the owner does not disable it) and, while the owner
// stays on top of all other windows, it does too. Null owner: nothing.
void stack_over(QWidget* window, QWidget* owner);

}  // namespace platform
