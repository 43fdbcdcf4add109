// Windows opened from a window that stays on top of all others (the
// verification protocol): opened beneath it they could be neither seen nor
// raised, and one the owner disables would leave the program looking hung.
// And windows that fit the screen they come up on.
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace platform {

// Keeps `window` (not shown yet) above `owner`'s window: the window manager
// stacks it over that window (transient for it, also without being its
// child, so disabling the owner does not disable it) and, while the owner
// stays on top of all other windows, it does too. Null owner: nothing.
void stack_over(QWidget* window, QWidget* owner);

// Makes a window, shown or not, stay on top of all others or go back among
// them (a program it handed a document to opens its window over it),
// without hiding it; the windows kept over it stay over it.
void set_staying_on_top(QWidget* window, bool on);

// The size of a window that wants `wanted` on a screen whose free area
// (without panels) is `available`, its frame taking `frame`: `wanted`,
// smaller where the frame would leave that area, never below `minimum`.
QSize fitted_size(QSize wanted, QSize minimum, const QRect& available, const QMargins& frame);

// Sizes `window` (a top-level window, shown or not) to `wanted`, or to what
// fits the free area of the screen it comes up on (that of `near` when
// given, else its own); a shown window that reaches past that area is moved
// into it.
void fit_on_screen(QWidget* window, QSize wanted, QWidget* near = nullptr);

}  // namespace platform
