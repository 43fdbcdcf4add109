// Programs started from a window that stays on top of all others: the help
// program through the desktop, the program of a handed-out document. Their
// windows would open beneath it and take the keyboard unseen; every such
// window starts them here, the one way that makes room for them.
#pragma once

#include <functional>

class QWidget;

namespace dsutils::widgets {

class HelpService;

// Runs `start`, which starts an outside program and answers whether it
// started. `owner`'s window stays on top no longer from before the start
// (so the window manager knows it when the program's window appears) and
// takes its staying on top back only when nothing started. A window that
// is not on top is left as it is. Answers what `start` answered.
bool start_outside(QWidget* owner, const std::function<bool()>& start);

// The help page of `context` over `owner`, through start_outside: by `help`
// when it is set (it tells no outcome: taken as started), else through the
// desktop's help pages, whose failure a box tells.
bool show_help_over(QWidget* owner, int context, const std::function<void(int)>& help);
// The same through a help service (null: the desktop's help pages).
bool show_help_over(QWidget* owner, int context, HelpService* help);

}  // namespace dsutils::widgets
