#include "dsutils/kit/outside_start.h"

#include <QPointer>
#include <QWidget>

#include "dsutils/kit/shell_service.h"
#include "platform/window_stacking/window_stacking.h"

namespace dsutils::widgets {

bool start_outside(QWidget* owner, const std::function<bool()>& start) {
  // A start that tells its failure in a box may serve events meanwhile:
  // the window may be gone by then.
  const QPointer<QWidget> top = owner != nullptr ? owner->window() : nullptr;
  const bool wasOnTop = top && top->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
  if (wasOnTop) platform::set_staying_on_top(top, false);
  if (start()) return true;
  if (wasOnTop && top) platform::set_staying_on_top(top, true);
  return false;
}

bool show_help_over(QWidget* owner, int context, const std::function<void(int)>& help) {
  return start_outside(owner, [&] {
    if (!help) return HelpService(shell_service()).show(context);
    help(context);
    return true;
  });
}

bool show_help_over(QWidget* owner, int context, HelpService* help) {
  return start_outside(owner, [&] {
    if (help != nullptr) return help->show(context);
    return HelpService(shell_service()).show(context);
  });
}

}  // namespace dsutils::widgets
