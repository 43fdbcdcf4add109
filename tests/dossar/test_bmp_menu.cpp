// The tray menu: its keys, where it opens, its side strip, and the tree of
// commands with their texts.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "dossar/shell/bmp_menu.h"
#include "dossar/shell/tray_menu.h"
#include "tests/support/gui_test.h"

namespace dossar {
namespace {

// A menu with a submenu, a plain item and three items sharing a mnemonic.
struct MenuKeys : ::testing::Test {
  // Ids of commands delivered to the target, in arrival order. Tests compare whole vectors, so a
  // command delivered twice shows up as a repeated id.
  std::vector<int> fired;
  // Whether any level was still visible when a command arrived.
  bool open_at_command = false;
  // The target records each id and whether either level was still visible at that moment. It reads
  // root and sub, which SetUp assigns before the menu is shown, so no command can arrive earlier.
  CommandTarget target{[this](int id) {
    fired.push_back(id);
    open_at_command = root->isVisible() || sub->isVisible();
  }};
  std::unique_ptr<CBmpMenu> root;
  CBmpMenu* sub = nullptr;
  QAction* plain = nullptr;
  QAction* sub_item = nullptr;

  void SetUp() override {
    // The root carries a side strip kMenuStripWidth wide with the menu strip picture, matching the
    // root built in the strip test below.
    root = std::make_unique<CBmpMenu>(kMenuStripWidth, false, menu_strip_picture(), true);
    plain = root->addCommand(QString::fromUtf8("Простой"), 1);
    // The &П mnemonic lets typing "п" open this submenu in
    // SubmenuStartsOnFirstItemOnlyFromKeyboard.
    sub = root->addSubMenu(QString::fromUtf8("&Подменю"));
    sub->addCommand(QString::fromUtf8("Первый"), 10);
    sub->addCommand(QString::fromUtf8("Второй"), 11);
    sub_item = sub->menuAction();
    // Альфа, Аист and Арка all take А as mnemonic, while Бета alone takes Б. This gives one
    // ambiguous letter and one unique letter.
    root->addCommand(QString::fromUtf8("&Альфа"), 2);
    root->addCommand(QString::fromUtf8("&Бета"), 3);
    root->addCommand(QString::fromUtf8("&Аист"), 4);
    root->addCommand(QString::fromUtf8("&Арка"), 5);
    // The target is set before popup so every command chosen during a test reaches it.
    root->setCommandTarget(&target);
    // Key and mouse events are sent to the shown window, so the test waits until the window is
    // exposed.
    root->popup(QPoint(100, 100));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(root.get()));
  }

  void TearDown() override {
    // processEvents after hiding lets pending events run while root, sub and target still exist.
    root->hide();
    QCoreApplication::processEvents();
  }

  // A key with its text, as a keyboard with a Russian layout sends it.
  static void type(QWidget* to, const QString& letter) {
    // The key code is the unicode of the upper-case letter and the text is the letter itself. For
    // "а" the key is the code of "А" (U+0410), not a Latin Qt::Key value.
    QKeyEvent press(QEvent::KeyPress, static_cast<int>(letter.toUpper().at(0).unicode()), Qt::NoModifier, letter);
    QApplication::sendEvent(to, &press);
    QKeyEvent release(QEvent::KeyRelease, static_cast<int>(letter.toUpper().at(0).unicode()), Qt::NoModifier, letter);
    QApplication::sendEvent(to, &release);
  }
};

TEST_F(MenuKeys, ReturnOnPlainItemFiresOnceAfterEveryLevelClosed) {
  root->setActiveAction(sub_item);
  QTest::keyClick(root.get(), Qt::Key_Right);
  ASSERT_TRUE(sub->isVisible());
  ASSERT_EQ(sub->activeAction(), sub->actions().front());
  // Right has opened sub with its first item active, so Return here chooses id 10.
  QTest::keyClick(sub, Qt::Key_Return);
  EXPECT_FALSE(sub->isVisible());
  EXPECT_FALSE(root->isVisible());
  // Queued: nothing has run yet while the key is handled.
  EXPECT_TRUE(fired.empty());
  // Two event passes run before the check. After them, fired must hold 10 exactly once.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(fired, std::vector<int>{10});
  // A false flag proves that both levels were hidden before the command reached the target.
  EXPECT_FALSE(open_at_command);
}

TEST_F(MenuKeys, RightOnPlainItemDoesNothing) {
  root->setActiveAction(plain);
  // The plain item has no submenu, so Right must keep the root open and leave the same item
  // active.
  QTest::keyClick(root.get(), Qt::Key_Right);
  QCoreApplication::processEvents();
  EXPECT_TRUE(root->isVisible());
  EXPECT_FALSE(sub->isVisible());
  EXPECT_EQ(root->activeAction(), plain);
  EXPECT_TRUE(fired.empty());
}

TEST_F(MenuKeys, EscapeInSubmenuClosesEveryLevelAndFiresNothing) {
  root->setActiveAction(sub_item);
  QTest::keyClick(root.get(), Qt::Key_Right);
  ASSERT_TRUE(sub->isVisible());
  // Escape in the submenu closes the root too, not only the submenu.
  QTest::keyClick(sub, Qt::Key_Escape);
  QCoreApplication::processEvents();
  EXPECT_FALSE(sub->isVisible());
  EXPECT_FALSE(root->isVisible());
  EXPECT_TRUE(fired.empty());
}

TEST_F(MenuKeys, ClickOutsideClosesAndFiresNothing) {
  root->setActiveAction(plain);
  // The point (-30, -30) in root's coordinates lies outside the menu, so the click counts as a
  // click outside.
  QTest::mouseClick(root.get(), Qt::LeftButton, Qt::NoModifier, QPoint(-30, -30));
  QCoreApplication::processEvents();
  EXPECT_FALSE(root->isVisible());
  EXPECT_TRUE(fired.empty());
}

TEST_F(MenuKeys, DuplicateMnemonicsCycleAndWrap) {
  const QList<QAction*> items = root->actions();
  // Each "а" moves to the next item starting with А and wraps after Арка. The menu stays open and
  // nothing fires, because the letter is shared.
  const std::vector<std::string> expected = {"&Альфа", "&Аист", "&Арка", "&Альфа", "&Аист"};
  for (const std::string& text : expected) {
    type(root.get(), QString::fromUtf8("а"));
    ASSERT_NE(root->activeAction(), nullptr);
    EXPECT_EQ(root->activeAction()->text().toStdString(), text);
  }
  EXPECT_TRUE(root->isVisible());
  EXPECT_TRUE(fired.empty());
}

TEST_F(MenuKeys, SingleMnemonicOnPlainItemChoosesIt) {
  // Only Бета starts with Б, so one key chooses it. The menu hides at once, and id 3 arrives only
  // after the event pass.
  type(root.get(), QString::fromUtf8("б"));
  EXPECT_FALSE(root->isVisible());
  QCoreApplication::processEvents();
  EXPECT_EQ(fired, std::vector<int>{3});
}

// How a submenu is opened, and whether its first item starts highlighted.
TEST_F(MenuKeys, SubmenuStartsOnFirstItemOnlyFromKeyboard) {
  struct Case {
    const char* how;
    bool first_highlighted;
  };
  const Case cases[] = {{"Right", true}, {"Return", true}, {"mnemonic", false}, {"mouse", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Each case starts from a hidden submenu with the plain item active, so a case does not
    // inherit the previous one's state.
    sub->hide();
    root->setActiveAction(plain);
    const std::string how = c.how;
    if (how == "Right" || how == "Return") {
      root->setActiveAction(sub_item);
      sub->hide();
      // The submenu's active action is cleared, so a highlighted first item can only come from the
      // key that opened it.
      sub->setActiveAction(nullptr);
      QTest::keyClick(root.get(), how == "Right" ? Qt::Key_Right : Qt::Key_Return);
    } else if (how == "mnemonic") {
      type(root.get(), QString::fromUtf8("п"));
    } else {
      // The mouse is moved onto the centre of the submenu item before clicking, as a real pointer
      // would be.
      const QPoint on_item = root->actionGeometry(sub_item).center();
      QTest::mouseMove(root.get(), on_item);
      QTest::mouseClick(root.get(), Qt::LeftButton, Qt::NoModifier, on_item);
    }
    // qWaitFor polls for up to 2000 ms until the submenu is visible, whichever way it was opened.
    ASSERT_TRUE(QTest::qWaitFor([this] { return sub->isVisible(); }, 2000));
    EXPECT_EQ(sub->activeAction() == sub->actions().front(), c.first_highlighted);
    if (!c.first_highlighted) {
      // Opened by mnemonic or mouse, the submenu must have no active item at all, not merely a
      // different one.
      EXPECT_EQ(sub->activeAction(), nullptr);
    }
  }
  EXPECT_TRUE(fired.empty());
}

TEST(BmpMenu, OpenedAtBottomRightCornerGoesLeftAndUp) {
  CBmpMenu menu(kMenuStripWidth, false, menu_strip_picture(), true);
  menu.addCommand(QStringLiteral("Один"), 1);
  menu.addCommand(QStringLiteral("Два"), 2);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const QPoint corner = screen.bottomRight();
  // Popped up at the bottom-right corner of the available area, the menu must stay fully on
  // screen. It therefore lies left of and above the corner. The half-width and half-height checks
  // show it was moved by its whole size, not nudged.
  menu.popup(corner);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
  const QRect placed = menu.geometry();
  EXPECT_TRUE(screen.contains(placed)) << placed.x() << "," << placed.y();
  EXPECT_LE(placed.right(), corner.x());
  EXPECT_LE(placed.bottom(), corner.y());
  EXPECT_LT(placed.left(), corner.x() - placed.width() / 2);
  EXPECT_LT(placed.top(), corner.y() - placed.height() / 2);
  menu.hide();
}

// Blue must exceed red by more than 60 and green by more than 40. For example, (0, 0, 192) passes
// and white (255, 255, 255) fails.
bool strip_blue(QRgb pixel) { return qBlue(pixel) > qRed(pixel) + 60 && qBlue(pixel) > qGreen(pixel) + 40; }

TEST(BmpMenu, StripIsPaintedOnTheRootOnly) {
  std::unique_ptr<CBmpMenu> menu(make_tray_menu([](int) { return true; }));
  menu->popup(QPoint(40, 40));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
  const QImage root = menu->grab().toImage();
  const qreal ratio = menu->devicePixelRatioF();
  // grab() yields device pixels, so the strip width is scaled by the device pixel ratio. A ratio
  // of 2 doubles it.
  const int strip_px = static_cast<int>(kMenuStripWidth * ratio);
  // Inside the strip at several heights; right of it the items' background.
  for (int y : {root.height() / 8, root.height() / 2, root.height() * 7 / 8}) {
    // The strip is sampled a third of the way into its width, while the right-edge sample must be
    // item background.
    EXPECT_TRUE(strip_blue(root.pixel(strip_px / 3, y))) << "y " << y;
    EXPECT_FALSE(strip_blue(root.pixel(root.width() - 3, y))) << "y " << y;
  }
  // The items start right of the strip.
  const QRect first = menu->actionGeometry(menu->actions().front());
  EXPECT_GE(first.left(), kMenuStripWidth);

  // Index 9 counts the separators as actions and lands on Настройки in the top-level list below.
  auto* settings = static_cast<CBmpMenu*>(menu->actions().at(9)->menu());
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->stripWidth(), 0);
  // Making the submenu item active opens the submenu, and the test waits for that before grabbing
  // it.
  menu->setActiveAction(settings->menuAction());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
  const QImage sub = settings->grab().toImage();
  // With stripWidth 0, the submenu shows no blue near its left edge.
  EXPECT_FALSE(strip_blue(sub.pixel(3, sub.height() / 2)));
  menu->hide();
}

// The tree, item by item: texts as they stand, separators, what works.
TEST(TrayMenu, TreeTextsAndGreyedCommands) {
  // The predicate enables only kAbout and kExit, so every other command is greyed.
  std::unique_ptr<CBmpMenu> menu(make_tray_menu([](int id) { return id == cmd::kAbout || id == cmd::kExit; }));
  // describe renders a separator as "|", a submenu as its text plus " >", and a command as its
  // text, a greyed mark and its data id.
  auto describe = [](QMenu* m) {
    std::vector<std::string> out;
    for (QAction* a : m->actions()) {
      if (a->isSeparator()) {
        out.push_back("|");
      } else if (a->menu() != nullptr) {
        out.push_back(a->text().toStdString() + " >");
      } else {
        out.push_back(a->text().toStdString() + (a->isEnabled() ? "" : " (greyed)") + " #" +
                      std::to_string(a->data().toInt()));
      }
      // No action has a shortcut; the Shift+ letters and padding spaces are only part of the item
      // texts and are compared exactly.
      EXPECT_TRUE(a->shortcut().isEmpty());
    }
    return out;
  };
  const std::vector<std::string> top = {
      "О программе #32772",
      "Справка (greyed) #9",
      "|",
      "Подписать (greyed) #32784",
      "Зашифровать (greyed) #32783",
      "Подписать и зашифровать (greyed) #32795",
      "Распаковать (greyed) #32785",
      "|",
      "Локальный справочник           Shift+D (greyed) #32773",
      "Настройки >",
      "Журнал событий                      Shift+G (greyed) #32776",
      "|",
      "&Сохранить конфигурацию      Shift+S (greyed) #32792",
      "&Загрузить конфигурацию       Shift+L (greyed) #32793",
      "|",
      "Выход #57665",
  };
  EXPECT_EQ(describe(menu.get()), top);
  QMenu* settings = menu->actions().at(9)->menu();
  ASSERT_NE(settings, nullptr);
  const std::vector<std::string> second = {
      "Справочник LDAP (greyed) #32790",
      "Общие настройки (greyed) #32777",
      "Обработка файлов (greyed) #32788",
      "Обработка почты (greyed) #32789",
      "Сортировка >",
  };
  EXPECT_EQ(describe(settings), second);
  // Index 4 is Сортировка, the last item of the settings level.
  QMenu* sorting = settings->actions().at(4)->menu();
  ASSERT_NE(sorting, nullptr);
  const std::vector<std::string> third = {"Криптооперации с файлами (greyed) #32791",
                                          "Криптооперации с почтой (greyed) #32794"};
  EXPECT_EQ(describe(sorting), third);
}

TEST(TrayMenu, ScreenshotWithSortingOpen) {
  std::unique_ptr<CBmpMenu> menu(make_tray_menu([](int id) { return id == cmd::kAbout || id == cmd::kExit; }));
  menu->popup(QPoint(10, 10));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
  auto* settings = static_cast<CBmpMenu*>(menu->actions().at(9)->menu());
  menu->setActiveAction(settings->menuAction());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
  auto* sorting = static_cast<CBmpMenu*>(settings->actions().at(4)->menu());
  settings->setActiveAction(sorting->menuAction());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sorting));
  gui_test::expect_no_clipped_text(menu.get());

  // The three levels as they stand on screen, in one picture.
  const QRect all = menu->geometry().united(settings->geometry()).united(sorting->geometry());
  QImage picture(all.size(), QImage::Format_ARGB32);
  // Areas of the union not covered by any menu stay white.
  picture.fill(Qt::white);
  {
    // The painter lives in its own block, so painting ends before the picture is saved.
    QPainter painter(&picture);
    for (QMenu* level :
         {static_cast<QMenu*>(menu.get()), static_cast<QMenu*>(settings), static_cast<QMenu*>(sorting)}) {
      painter.drawPixmap(level->geometry().topLeft() - all.topLeft(), level->grab());
    }
  }
  const std::string path = gui_test::screenshot_dir() + "/tray-menu-sorting.png";
  ASSERT_TRUE(picture.save(QString::fromStdString(path)));
  menu->hide();
}

}  // namespace
}  // namespace dossar
