// The tray icon over a scripted notification area, and the frame's
// commands that the tray menu reaches.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QTest>
#include <optional>
#include <vector>

#include "dossar/shell/bmp_menu.h"
#include "dossar/shell/main_frame.h"
#include "dossar/shell/system_tray.h"
#include "dossar/shell/tray_icon.h"
#include "dossar/shell/tray_menu.h"

namespace dossar {
namespace {

class FakeTrayIcon : public ITrayIcon {
 public:
  bool available() const override { return host; }
  bool add(const QIcon& icon, const QString& tip) override {
    ++adds;
    tooltip = tip;
    icon_null = icon.isNull();
    return host;
  }
  void remove() override { ++removes; }
  QRect geometry() const override { return place; }

  bool host = true;
  int adds = 0;
  int removes = 0;
  QString tooltip;
  bool icon_null = true;
  QRect place;
};

CBmpMenu* small_menu() {
  auto* menu = new CBmpMenu(kMenuStripWidth, false, menu_strip_picture(), true);
  menu->addCommand(QStringLiteral("Один"), 1);
  return menu;
}

TEST(SystemTray, NotificationTable) {
  struct Case {
    std::uint32_t id;
    TrayEvent event;
    bool enabled;
    int result;
    bool menu_shown;
    bool fronted;
  };
  const Case cases[] = {
      {130, TrayEvent::LeftButtonUp, true, 1, true, false},
      {130, TrayEvent::RightButtonUp, true, 1, true, false},
      {130, TrayEvent::LeftButtonDoubleClick, true, 1, true, false},
      {130, TrayEvent::RightButtonDoubleClick, true, 1, true, false},
      {130, TrayEvent::MouseMove, true, 1, false, false},
      {130, TrayEvent::LeftButtonDown, true, 1, false, false},
      {130, TrayEvent::RightButtonDown, true, 1, false, false},
      {131, TrayEvent::LeftButtonUp, true, 0, false, false},
      {0, TrayEvent::RightButtonUp, true, 0, false, false},
      {130, TrayEvent::LeftButtonUp, false, 1, false, true},
      {130, TrayEvent::RightButtonUp, false, 1, false, true},
      {130, TrayEvent::LeftButtonDoubleClick, false, 1, false, false},
      {130, TrayEvent::MouseMove, false, 1, false, false},
      {131, TrayEvent::LeftButtonUp, false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " event 0x" << std::hex << static_cast<int>(c.event)
                                    << " enabled " << c.enabled);
    FakeTrayIcon icon;
    int made = 0;
    CSystemTray tray(icon, [&made] {
      ++made;
      return small_menu();
    });
    int fronted = 0;
    tray.bring_to_front = [&fronted] { ++fronted; };
    tray.cursor_position = [] { return std::optional<QPoint>(QPoint(200, 150)); };
    ASSERT_TRUE(tray.Create(QStringLiteral("Dossar"), QIcon(QStringLiteral(":/dossar/tray-131.png")), 130));
    tray.setMenuEnabled(c.enabled);
    EXPECT_EQ(tray.OnTrayNotification(c.id, c.event), c.result);
    EXPECT_EQ(tray.openMenu() != nullptr, c.menu_shown);
    EXPECT_EQ(made, c.menu_shown ? 1 : 0);
    EXPECT_EQ(fronted, c.fronted ? 1 : 0);
  }
}

TEST(SystemTray, MenuOpensAtCursorOrAtIcon) {
  FakeTrayIcon icon;
  icon.place = QRect(600, 400, 24, 24);
  CSystemTray tray(icon, small_menu);
  ASSERT_TRUE(tray.Create(QStringLiteral("Dossar"), QIcon(), 130));

  tray.cursor_position = [] { return std::optional<QPoint>(QPoint(220, 160)); };
  tray.OnTrayNotification(130, TrayEvent::LeftButtonUp);
  ASSERT_NE(tray.openMenu(), nullptr);
  EXPECT_EQ(tray.openMenu()->geometry().topLeft(), QPoint(220, 160));
  tray.openMenu()->hide();

  // Where the desktop does not tell where the mouse is.
  tray.cursor_position = [] { return std::optional<QPoint>(); };
  tray.OnTrayNotification(130, TrayEvent::RightButtonUp);
  ASSERT_NE(tray.openMenu(), nullptr);
  EXPECT_EQ(tray.openMenu()->geometry().topLeft(), icon.place.center());
  tray.openMenu()->hide();
}

TEST(SystemTray, ReleaseWhileDisabledFrontsTheOpenModalDialog) {
  FakeTrayIcon icon;
  CSystemTray tray(icon, small_menu);
  ASSERT_TRUE(tray.Create(QStringLiteral("Dossar"), QIcon(), 130));
  QDialog dialog;
  dialog.setModal(true);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  ASSERT_EQ(QApplication::activeModalWidget(), &dialog);
  QWidget other;
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
  QApplication::setActiveWindow(&other);
  tray.setMenuEnabled(false);
  EXPECT_EQ(tray.OnTrayNotification(130, TrayEvent::LeftButtonUp), 1);
  EXPECT_TRUE(QTest::qWaitFor([&dialog] { return QApplication::activeWindow() == &dialog; }, 2000));
  EXPECT_EQ(tray.openMenu(), nullptr);
}

TEST(SystemTray, TwoRemovalsRemoveOnce) {
  FakeTrayIcon icon;
  {
    CSystemTray tray(icon, small_menu);
    ASSERT_TRUE(tray.Create(QStringLiteral("Dossar"), QIcon(QStringLiteral(":/dossar/tray-131.png")), 130));
    EXPECT_EQ(icon.tooltip, QStringLiteral("Dossar"));
    EXPECT_FALSE(icon.icon_null);
    EXPECT_TRUE(tray.iconShown());
    tray.RemoveIcon();
    tray.RemoveIcon();
    EXPECT_FALSE(tray.iconShown());
  }
  // Nor does the destructor remove it again.
  EXPECT_EQ(icon.removes, 1);
}

TEST(SystemTray, NoHostMeansNoIcon) {
  FakeTrayIcon icon;
  icon.host = false;
  CSystemTray tray(icon, small_menu);
  EXPECT_FALSE(tray.Create(QStringLiteral("Dossar"), QIcon(), 130));
  EXPECT_FALSE(tray.iconShown());
  tray.RemoveIcon();
  EXPECT_EQ(icon.removes, 0);
}

TEST(SystemTray, DefaultItemKeepsStoredPair) {
  FakeTrayIcon icon;
  CSystemTray tray(icon, small_menu);
  struct Step {
    std::uint32_t item;
    bool by_position;
    std::uint32_t stored_item;
    bool stored_by_position;
  };
  const Step steps[] = {
      {0, true, 0, true}, {4, true, 4, true}, {4, true, 4, true}, {4, false, 4, false}, {32772, false, 32772, false}};
  for (const Step& s : steps) {
    EXPECT_TRUE(tray.SetMenuDefaultItem(s.item, s.by_position));
    EXPECT_EQ(tray.defaultItem(), s.stored_item);
    EXPECT_EQ(tray.defaultItemByPosition(), s.stored_by_position);
  }
}

TEST(SystemTray, ActivationReasonsAsEvents) {
  struct Case {
    QSystemTrayIcon::ActivationReason reason;
    std::optional<TrayEvent> event;
  };
  const Case cases[] = {
      {QSystemTrayIcon::Trigger, TrayEvent::LeftButtonUp},
      {QSystemTrayIcon::Context, TrayEvent::RightButtonUp},
      {QSystemTrayIcon::DoubleClick, TrayEvent::LeftButtonDoubleClick},
      {QSystemTrayIcon::MiddleClick, std::nullopt},
      {QSystemTrayIcon::Unknown, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_event_for(c.reason), c.event) << static_cast<int>(c.reason);
  }
}

// The frame behind the tray: the icon it adds, the About box with the menu
// locked, the exit, and the greyed commands.
struct TrayFrame : ::testing::Test {
  FakeTrayIcon icon;
  CMainFrame frame{icon};
  std::vector<bool> menu_enabled_in_about;
  std::vector<int> quits;
  std::vector<std::pair<int, bool>> helps;  // context, menu enabled meanwhile

  void SetUp() override {
    frame.show_about = [this] { menu_enabled_in_about.push_back(frame.tray().menuEnabled()); };
    frame.show_help = [this](int context) { helps.emplace_back(context, frame.tray().menuEnabled()); };
    frame.quit = [this](int status) { quits.push_back(status); };
    frame.tray().cursor_position = [] { return std::optional<QPoint>(QPoint(50, 50)); };
    ASSERT_TRUE(frame.Create());
  }

  // Opens the tray menu and chooses the item of `id` by the keyboard.
  void choose(int id) {
    ASSERT_EQ(frame.tray().OnTrayNotification(CMainFrame::kIconId, TrayEvent::LeftButtonUp), 1);
    CBmpMenu* menu = frame.tray().openMenu();
    ASSERT_NE(menu, nullptr);
    for (QAction* action : menu->actions()) {
      if (action->data().toInt() == id && action->menu() == nullptr && !action->isSeparator()) {
        menu->setActiveAction(action);
      }
    }
    QTest::keyClick(menu, Qt::Key_Return);
    EXPECT_EQ(frame.tray().openMenu(), nullptr);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
};

TEST_F(TrayFrame, IconAddedWithTooltipAndDefaultItem) {
  EXPECT_EQ(icon.adds, 1);
  EXPECT_EQ(icon.tooltip, QStringLiteral("Dossar"));
  EXPECT_FALSE(icon.icon_null);
  EXPECT_EQ(frame.tray().iconId(), 130U);
  EXPECT_EQ(frame.tray().defaultItem(), 4U);
  EXPECT_TRUE(frame.tray().defaultItemByPosition());
}

TEST_F(TrayFrame, AboutLocksTheMenuWhileOpen) {
  choose(cmd::kAbout);
  EXPECT_EQ(menu_enabled_in_about, std::vector<bool>{false});
  EXPECT_TRUE(frame.tray().menuEnabled());
  EXPECT_TRUE(quits.empty());
}

TEST_F(TrayFrame, ExitRemovesTheIconAndQuitsWithZero) {
  choose(cmd::kExit);
  EXPECT_EQ(quits, std::vector<int>{0});
  EXPECT_EQ(icon.removes, 1);
  EXPECT_FALSE(frame.tray().iconShown());
}

TEST_F(TrayFrame, HelpOpensTheIndexPageAndLeavesTheMenuUsable) {
  choose(cmd::kHelp);
  EXPECT_EQ(helps, (std::vector<std::pair<int, bool>>{{1, true}}));
  EXPECT_TRUE(frame.tray().menuEnabled());
  EXPECT_TRUE(quits.empty());
  EXPECT_TRUE(menu_enabled_in_about.empty());
}

TEST_F(TrayFrame, CertDirectoryRunsWithTheMenuLocked) {
  std::vector<bool> menu_enabled_in_directory;
  frame.show_cert_directory = [&] { menu_enabled_in_directory.push_back(frame.tray().menuEnabled()); };
  EXPECT_TRUE(CMainFrame::CommandWorks(cmd::kCertDirectory));
  choose(cmd::kCertDirectory);
  EXPECT_EQ(menu_enabled_in_directory, std::vector<bool>{false});
  EXPECT_TRUE(frame.tray().menuEnabled());
  EXPECT_TRUE(quits.empty());
}

TEST_F(TrayFrame, OnlyAboutHelpExitAndTheDirectoryWorkYet) {
  frame.show_cert_directory = [] { ADD_FAILURE() << "the directory opened"; };
  for (int id : {cmd::kSign, cmd::kEncrypt, cmd::kSignEncrypt, cmd::kUnpack, cmd::kLdapSettings, cmd::kGeneralSettings,
                 cmd::kFileSettings, cmd::kMailSettings, cmd::kFileSorting, cmd::kMailSorting, cmd::kEventLog,
                 cmd::kSaveConfig, cmd::kLoadConfig}) {
    EXPECT_FALSE(CMainFrame::CommandWorks(id)) << id;
    // Even a command that reaches the frame does nothing.
    frame.OnCommand(id);
  }
  EXPECT_TRUE(menu_enabled_in_about.empty());
  EXPECT_TRUE(quits.empty());
  EXPECT_TRUE(helps.empty());
  EXPECT_TRUE(CMainFrame::CommandWorks(cmd::kAbout));
  EXPECT_TRUE(CMainFrame::CommandWorks(cmd::kHelp));
  EXPECT_TRUE(CMainFrame::CommandWorks(cmd::kExit));
}

}  // namespace
}  // namespace dossar
