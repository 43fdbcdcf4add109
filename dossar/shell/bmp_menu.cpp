#include "dossar/shell/bmp_menu.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPainter>
#include <utility>
#include <vector>

namespace dossar {
namespace {

// One chosen command on its way to the target.
class CommandEvent : public QEvent {
 public:
  explicit CommandEvent(int id) : QEvent(type()), id_(id) {}
  static QEvent::Type type() {
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
  }
  int id() const { return id_; }

 private:
  int id_;
};

}  // namespace

CommandTarget::CommandTarget(std::function<void(int)> handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

bool CommandTarget::event(QEvent* event) {
  if (event->type() == CommandEvent::type()) {
    if (handler_) {
      handler_(static_cast<CommandEvent*>(event)->id());
    }
    return true;
  }
  return QObject::event(event);
}

CBmpMenu::CBmpMenu(int strip_width, bool strip_on_submenus, const QPixmap& strip, bool stretch, QWidget* parent)
    : QMenu(parent),
      strip_width_(strip.isNull() ? 0 : std::max(strip_width, 0)),
      strip_on_submenus_(strip_on_submenus),
      strip_(strip),
      stretch_(stretch) {
  // The items start right of the strip.
  setContentsMargins(strip_width_, 0, 0, 0);
}

CBmpMenu* CBmpMenu::addSubMenu(const QString& text) {
  auto* sub = strip_on_submenus_ ? new CBmpMenu(strip_width_, true, strip_, stretch_, this)
                                 : new CBmpMenu(0, false, QPixmap(), stretch_, this);
  sub->parent_menu_ = this;
  sub->setTitle(text);
  addMenu(sub);
  return sub;
}

QAction* CBmpMenu::addCommand(const QString& text, int id) {
  QAction* action = addAction(text);
  action->setData(id);
  connect(action, &QAction::triggered, this, [this, id] { choose(id); });
  return action;
}

CBmpMenu* CBmpMenu::rootMenu() {
  CBmpMenu* menu = this;
  while (menu->parent_menu_ != nullptr) {
    menu = menu->parent_menu_;
  }
  return menu;
}

void CBmpMenu::closeAllLevels() {
  // Deepest first, so no level reopens a child that is still showing.
  for (CBmpMenu* menu = this; menu != nullptr; menu = menu->parent_menu_) {
    menu->hide();
  }
}

void CBmpMenu::choose(int id) {
  closeAllLevels();
  CBmpMenu* root = rootMenu();
  if (root->target_ != nullptr) {
    // The event queue owns the event until it is delivered.
    QCoreApplication::postEvent(root->target_,
                                new CommandEvent(id));  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
  }
}

void CBmpMenu::paintEvent(QPaintEvent* event) {
  QMenu::paintEvent(event);
  if (strip_width_ <= 0) {
    return;
  }
  QPainter painter(this);
  const QRect strip_rect(0, 0, strip_width_, height());
  if (stretch_) {
    painter.drawPixmap(strip_rect, strip_);
  } else {
    painter.drawTiledPixmap(strip_rect, strip_);
  }
}

void CBmpMenu::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    // One Escape ends the whole menu, not just the innermost level.
    closeAllLevels();
    event->accept();
    return;
  }
  const Qt::KeyboardModifiers mods = event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
  if (event->text().size() == 1 && (mods == Qt::NoModifier || mods == Qt::AltModifier)) {
    // A mnemonic that names exactly one submenu opens it as the mouse
    // would, with no item highlighted; QMenu would highlight its first item.
    const QChar key = event->text().at(0).toUpper();
    std::vector<QAction*> matches;
    for (QAction* action : actions()) {
      if (action->isSeparator() || !action->isVisible()) {
        continue;
      }
      const QKeySequence mnemonic = QKeySequence::mnemonic(action->text());
      if (!mnemonic.isEmpty() && (mnemonic[0].toCombined() & 0xffff) == static_cast<int>(key.unicode())) {
        matches.push_back(action);
      }
    }
    if (matches.size() == 1 && matches.front()->menu() != nullptr) {
      if (matches.front()->isEnabled()) {
        setActiveAction(matches.front());
      }
      event->accept();
      return;
    }
  }
  QMenu::keyPressEvent(event);
}

}  // namespace dossar
