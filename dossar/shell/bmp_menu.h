// The tray's menu: a QMenu with a picture strip down the left edge of the
// root level, whose keys behave as the program's own menu always did
// (Escape closes every level, a submenu opened by its mnemonic starts with
// no item highlighted), and whose chosen command reaches its handler only
// after every level has closed.
#pragma once

#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <functional>

namespace dossar {

// Where the chosen commands of a menu go: each arrives as a posted event, so
// its handler runs from the event loop after the menu has closed.
class CommandTarget : public QObject {
 public:
  explicit CommandTarget(std::function<void(int)> handler, QObject* parent = nullptr);

 protected:
  bool event(QEvent* event) override;

 private:
  std::function<void(int)> handler_;
};

class CBmpMenu : public QMenu {
 public:
  // `strip_width` in device-independent pixels (the painter scales it by
  // the screen's pixel ratio); 0 or a null picture: no strip. Submenus get
  // the strip only with `strip_on_submenus`.
  CBmpMenu(int strip_width, bool strip_on_submenus, const QPixmap& strip, bool stretch, QWidget* parent = nullptr);

  // A submenu item; the submenu follows this menu's strip rule.
  CBmpMenu* addSubMenu(const QString& text);
  // A plain item that chooses `id`.
  QAction* addCommand(const QString& text, int id);

  // Where chosen commands go. Set on the root.
  void setCommandTarget(CommandTarget* target) { target_ = target; }

  int stripWidth() const { return strip_width_; }
  CBmpMenu* parentMenu() const { return parent_menu_; }
  // Hides this menu and every menu above it.
  void closeAllLevels();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  CBmpMenu* rootMenu();
  void choose(int id);

  int strip_width_;
  bool strip_on_submenus_;
  QPixmap strip_;
  bool stretch_;
  CBmpMenu* parent_menu_ = nullptr;
  QPointer<CommandTarget> target_;
};

}  // namespace dossar
