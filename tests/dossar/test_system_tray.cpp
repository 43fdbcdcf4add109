// The tray icon over a scripted notification area, and the frame's
// commands that the tray menu reaches.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <functional>
#include <new>
#include <optional>
#include <vector>

#include "dossar/shell/bmp_menu.h"
#include "dossar/shell/main_frame.h"
#include "dossar/shell/system_tray.h"
#include "dossar/shell/tray_icon.h"
#include "dossar/shell/tray_menu.h"
#include "dsutils/kit/file_dialog_service.h"
#include "tests/dossar/fake_dsutil.h"
#include "tests/dossar/fake_tray_icon.h"

namespace dossar {
namespace {

// Each call builds a fresh one-item menu; the tests hand this to the tray as its menu factory, so
// counting calls tells how many menus the tray made.
CBmpMenu* small_menu() {
  auto* menu = new CBmpMenu(kMenuStripWidth, false, menu_strip_picture(), true);
  menu->addCommand(QStringLiteral("Один"), 1);
  return menu;
}

// Each row sends one notification to a freshly created tray and checks four things: what
// OnTrayNotification returns, whether a menu is open afterwards, how many menus the factory made
// and how often bring_to_front ran.
TEST(SystemTray, NotificationTable) {
  struct Case {
    std::uint32_t id;
    TrayEvent event;
    bool enabled;
    int result;
    bool menu_shown;
    bool fronted;
  };
  // Read from the rows: only the id given to Create (130) gives 1, and another id (131 or 0) gives
  // 0 and does nothing, whether the menu is enabled or not. While enabled, only releases and
  // double clicks of either button open the menu; presses and moves do not. While disabled, a
  // release fronts once, and a double click or a move does nothing.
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
    // A new icon and tray per row, so the counters and the open menu start from zero each time.
    FakeTrayIcon icon;
    int made = 0;
    // `made` equals 1 exactly when a menu is shown, so the menu is built only when it is about to
    // open, never ahead of time.
    CSystemTray tray(icon, [&made] {
      ++made;
      return small_menu();
    });
    int fronted = 0;
    tray.bring_to_front = [&fronted] { ++fronted; };
    // A fixed cursor keeps the rows from depending on where the real pointer is.
    tray.cursor_position = [] { return std::optional<QPoint>(QPoint(200, 150)); };
    ASSERT_TRUE(tray.Create(QStringLiteral("Dossar"), QIcon(QStringLiteral(":/dossar/tray-131.png")), 130));
    tray.setMenuEnabled(c.enabled);
    EXPECT_EQ(tray.OnTrayNotification(c.id, c.event), c.result);
    EXPECT_EQ(tray.openMenu() != nullptr, c.menu_shown);
    EXPECT_EQ(made, c.menu_shown ? 1 : 0);
    EXPECT_EQ(fronted, c.fronted ? 1 : 0);
  }
}

// The menu's top-left goes to the cursor when it is known. Without a cursor it goes to the centre
// of the icon's place: QRect(600, 400, 24, 24) has right 623 and bottom 423, so its centre is
// (611, 411).
TEST(SystemTray, MenuOpensAtCursorOrAtIcon) {
  FakeTrayIcon icon;
  icon.place = QRect(600, 400, 24, 24);
  CSystemTray tray(icon, small_menu);
  ASSERT_TRUE(tray.Create(QStringLiteral("Dossar"), QIcon(), 130));

  tray.cursor_position = [] { return std::optional<QPoint>(QPoint(220, 160)); };
  tray.OnTrayNotification(130, TrayEvent::LeftButtonUp);
  ASSERT_NE(tray.openMenu(), nullptr);
  EXPECT_EQ(tray.openMenu()->geometry().topLeft(), QPoint(220, 160));
  // Hidden, so the next notification opens a new menu rather than finding this one.
  tray.openMenu()->hide();

  // Where the desktop does not tell where the mouse is.
  tray.cursor_position = [] { return std::optional<QPoint>(); };
  tray.OnTrayNotification(130, TrayEvent::RightButtonUp);
  ASSERT_NE(tray.openMenu(), nullptr);
  EXPECT_EQ(tray.openMenu()->geometry().topLeft(), icon.place.center());
  tray.openMenu()->hide();
}

// While the menu is up it holds the mouse: the second click of a double
// click on the icon, and any later click on it, come to the menu. They keep
// it open (the icon asks for the menu); a click elsewhere closes it.
TEST(SystemTray, ClicksOnTheIconKeepItsMenuOpen) {
  FakeTrayIcon icon;
  icon.place = QRect(0, 0, 24, 24);
  CSystemTray tray(icon, small_menu);
  ASSERT_TRUE(tray.Create(QStringLiteral("Dossar"), QIcon(), 130));
  // The menu opens where the button went up, in the icon's middle. (The
  // clicks below land a pixel beside that corner: QTest reads a local
  // (0, 0) as "the window's centre".)
  tray.cursor_position = [] { return std::optional<QPoint>(QPoint(11, 11)); };
  struct Case {
    const char* what;
    QPoint global;
    bool doubleClick;
    bool staysOpen;
  };
  const Case cases[] = {
      {"second click of a double click, where the first was", {12, 12}, true, true},
      {"a click at the same place", {12, 12}, false, true},
      {"a click on the icon beside the menu", {3, 3}, false, true},
      {"a double click on the icon beside the menu", {20, 4}, true, true},
      {"a click away from the icon and the menu", {500, 400}, false, false},
  };
  // Each case reopens the menu with a release at id 130, which must answer 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(tray.OnTrayNotification(130, TrayEvent::LeftButtonUp), 1);
    CBmpMenu* menu = tray.openMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    // QTest takes window-local points. The menu's top-left is at the cursor (11, 11), so (12, 12)
    // becomes local (1, 1) inside the menu, and (3, 3) becomes (-8, -8), outside the menu but on
    // the 24-pixel icon. (500, 400) is on neither.
    const QPoint local = c.global - menu->geometry().topLeft();
    if (c.doubleClick) {
      QTest::mouseDClick(menu->windowHandle(), Qt::LeftButton, {}, local);
    } else {
      QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, {}, local);
    }
    // Lets the menu handle the click before its state is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(tray.openMenu() != nullptr, c.staysOpen);
    // A menu that stayed open is hidden so the next case starts with none.
    if (tray.openMenu() != nullptr) tray.openMenu()->hide();
    QCoreApplication::processEvents();
  }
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

// Create passes its tooltip and a non-null icon to the icon. A second RemoveIcon after the first
// must not reach the icon again, so `removes` stays at 1.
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

// When the icon reports no host, Create fails and nothing is shown. A later RemoveIcon then does
// not call the icon at all.
TEST(SystemTray, NoHostMeansNoIcon) {
  FakeTrayIcon icon;
  icon.host = false;
  CSystemTray tray(icon, small_menu);
  EXPECT_FALSE(tray.Create(QStringLiteral("Dossar"), QIcon(), 130));
  EXPECT_FALSE(tray.iconShown());
  tray.RemoveIcon();
  EXPECT_EQ(icon.removes, 0);
}

// Create is never called here: the default item can be set before the icon exists. Each pair is
// stored as given, including a repeated pair, a switch from position to command, and the large
// command id 32772.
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

// Qt's activation reasons map to tray events: Trigger is a left release, Context a right release,
// DoubleClick a left double click. Middle clicks and unknown reasons give no event.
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

// The mouse on the icon's own window in an XEmbed area (Qt names that window
// "QSystemTrayIconSys"; here a plain window of that name stands for it), sent
// through the window as the X server's events come: a press is nothing, a
// release or a double click of either button is the tray's event. Qt's own
// handler would report the press as the click.
TEST(SystemTray, EmbeddedIconReportsReleasesAndDoubleClicksNotPresses) {
  struct Step {
    const char* what;
    std::function<void(QWindow*)> send;
    std::vector<TrayEvent> reported;
  };
  // One point inside the 22×22 window, used by every step.
  const QPoint at(8, 8);
  const std::vector<Step> steps = {
      {"left press", [&](QWindow* w) { QTest::mousePress(w, Qt::LeftButton, {}, at); }, {}},
      {"left release", [&](QWindow* w) { QTest::mouseRelease(w, Qt::LeftButton, {}, at); }, {TrayEvent::LeftButtonUp}},
      {"right press", [&](QWindow* w) { QTest::mousePress(w, Qt::RightButton, {}, at); }, {}},
      {"right release",
       [&](QWindow* w) { QTest::mouseRelease(w, Qt::RightButton, {}, at); },
       {TrayEvent::RightButtonUp}},
      // Press, release, the second press (with its double click) and release.
      {"left double click",
       [&](QWindow* w) { QTest::mouseDClick(w, Qt::LeftButton, {}, at); },
       {TrayEvent::LeftButtonUp, TrayEvent::LeftButtonDoubleClick, TrayEvent::LeftButtonUp}},
      {"right double click",
       [&](QWindow* w) { QTest::mouseDClick(w, Qt::RightButton, {}, at); },
       {TrayEvent::RightButtonUp, TrayEvent::RightButtonDoubleClick, TrayEvent::RightButtonUp}},
      {"middle click", [&](QWindow* w) { QTest::mouseClick(w, Qt::MiddleButton, {}, at); }, {}},
  };
  // `on_event` collects every tray event that the icon reports while a step runs.
  QtTrayIcon icon;
  std::vector<TrayEvent> seen;
  icon.on_event = [&seen](TrayEvent e) { seen.push_back(e); };
  QWidget embedded;
  embedded.setObjectName(QStringLiteral("QSystemTrayIconSys"));
  embedded.resize(22, 22);
  embedded.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&embedded));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Cleared per step, so each step is compared only with its own events.
    seen.clear();
    s.send(embedded.windowHandle());
    EXPECT_EQ(seen, s.reported);
  }
  // Another window of the program is not the icon.
  QWidget other;
  other.resize(22, 22);
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
  seen.clear();
  QTest::mouseClick(other.windowHandle(), Qt::LeftButton, {}, at);
  EXPECT_TRUE(seen.empty());
}

// The same mapping as raw mouse events: releases and double clicks of the left or right button are
// events. Presses, any middle-button event and moves are not.
TEST(SystemTray, MouseEventsOfTheIconWindowAsEvents) {
  struct Case {
    QEvent::Type type;
    Qt::MouseButton button;
    std::optional<TrayEvent> event;
  };
  const Case cases[] = {
      {QEvent::MouseButtonRelease, Qt::LeftButton, TrayEvent::LeftButtonUp},
      {QEvent::MouseButtonRelease, Qt::RightButton, TrayEvent::RightButtonUp},
      {QEvent::MouseButtonDblClick, Qt::LeftButton, TrayEvent::LeftButtonDoubleClick},
      {QEvent::MouseButtonDblClick, Qt::RightButton, TrayEvent::RightButtonDoubleClick},
      {QEvent::MouseButtonPress, Qt::LeftButton, std::nullopt},
      {QEvent::MouseButtonPress, Qt::RightButton, std::nullopt},
      {QEvent::MouseButtonRelease, Qt::MiddleButton, std::nullopt},
      {QEvent::MouseMove, Qt::NoButton, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_event_for_mouse(c.type, c.button), c.event) << c.type << " " << c.button;
  }
}

// The frame behind the tray: the icon it adds, the About box with the menu
// locked, the exit, and the greyed commands.
struct TrayFrame : ::testing::Test {
  // Members are destroyed in reverse order, so `frame` goes before the fake icon and the file
  // dialog service it was built with.
  FakeTrayIcon icon;
  dsutils::widgets::ScriptedFileDialogService files;
  CMainFrame frame{icon, files};
  std::vector<bool> menu_enabled_in_about;
  std::vector<int> quits;
  std::vector<std::pair<int, bool>> helps;  // context, menu enabled meanwhile

  void SetUp() override {
    // Recorders stand in for the About box, the help and the quit, so no real window opens and the
    // test process does not end. They note whether the menu was enabled while each ran.
    frame.show_about = [this] { menu_enabled_in_about.push_back(frame.tray().menuEnabled()); };
    frame.show_help = [this](int context) { helps.emplace_back(context, frame.tray().menuEnabled()); };
    frame.quit = [this](int status) { quits.push_back(status); };
    frame.tray().cursor_position = [] { return std::optional<QPoint>(QPoint(50, 50)); };
    // Create adds the icon, which the first test counts.
    ASSERT_TRUE(frame.Create());
  }

  // Opens the tray menu and chooses the item of `id` by the keyboard.
  void choose(int id) {
    // The menu is opened as a left release on the frame's icon id would open it.
    ASSERT_EQ(frame.tray().OnTrayNotification(CMainFrame::kIconId, TrayEvent::LeftButtonUp), 1);
    CBmpMenu* menu = frame.tray().openMenu();
    ASSERT_NE(menu, nullptr);
    // Submenu entries and separators are skipped, so only a plain item with this id is made
    // active. If several match, the last one stays active.
    for (QAction* action : menu->actions()) {
      if (action->data().toInt() == id && action->menu() == nullptr && !action->isSeparator()) {
        menu->setActiveAction(action);
      }
    }
    // Return chooses the active item. The menu must be gone right after it.
    QTest::keyClick(menu, Qt::Key_Return);
    EXPECT_EQ(frame.tray().openMenu(), nullptr);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
};

// The default item is 4, counted by position, not by command id.
TEST_F(TrayFrame, IconAddedWithTooltipAndDefaultItem) {
  EXPECT_EQ(icon.adds, 1);
  EXPECT_EQ(icon.tooltip, QStringLiteral("Dossar"));
  EXPECT_FALSE(icon.icon_null);
  EXPECT_EQ(frame.tray().iconId(), 130U);
  EXPECT_EQ(frame.tray().defaultItem(), 4U);
  EXPECT_TRUE(frame.tray().defaultItemByPosition());
}

// The About box runs with the menu disabled, exactly once. The menu is enabled again after the box
// returns.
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

// Unlike the About box, help runs with the menu still enabled. Context 1 is what this command
// passes.
TEST_F(TrayFrame, HelpOpensTheIndexPageAndLeavesTheMenuUsable) {
  choose(cmd::kHelp);
  EXPECT_EQ(helps, (std::vector<std::pair<int, bool>>{{1, true}}));
  EXPECT_TRUE(frame.tray().menuEnabled());
  EXPECT_TRUE(quits.empty());
  EXPECT_TRUE(menu_enabled_in_about.empty());
}

TEST_F(TrayFrame, ADialogCommandWorksOnceBoundAndKeepsTheMenuClosedWhileItRuns) {
  const int dialogs[] = {cmd::kCertDirectory, cmd::kLdapSettings, cmd::kGeneralSettings, cmd::kFileSettings,
                         cmd::kMailSettings,  cmd::kFileSorting,  cmd::kMailSorting,     cmd::kEventLog};
  // Before binding, each dialog command reports that it does not work, and OnCommand on it must be
  // a harmless no-op.
  for (int id : dialogs) {
    EXPECT_FALSE(frame.CommandWorks(id)) << id;
    frame.OnCommand(id);  // unbound: nothing happens
  }
  std::vector<std::pair<int, bool>> opened;  // command, menu enabled meanwhile
  // `id` is captured by value, so each handler records its own command.
  for (int id : dialogs) frame.bindCommand(id, [&, id] { opened.emplace_back(id, frame.tray().menuEnabled()); });
  // Saving and loading the configuration leave the menu usable.
  for (int id : {cmd::kSaveConfig, cmd::kLoadConfig}) {
    frame.bindCommand(
        id, [&, id] { opened.emplace_back(id, frame.tray().menuEnabled()); }, /*keepsMenu=*/true);
  }
  for (int id : dialogs) EXPECT_TRUE(frame.CommandWorks(id)) << id;
  // Choosing from the menu and calling OnCommand directly must record the same thing. The menu
  // comes back enabled after every run.
  choose(cmd::kEventLog);
  frame.OnCommand(cmd::kCertDirectory);
  choose(cmd::kSaveConfig);
  frame.OnCommand(cmd::kLoadConfig);
  EXPECT_EQ(
      opened,
      (std::vector<std::pair<int, bool>>{
          {cmd::kEventLog, false}, {cmd::kCertDirectory, false}, {cmd::kSaveConfig, true}, {cmd::kLoadConfig, true}}));
  EXPECT_TRUE(frame.tray().menuEnabled());
  EXPECT_TRUE(quits.empty());
}

TEST_F(TrayFrame, ADialogThatCannotBeMadeLeavesTheMenuUsable) {
  // A handler that throws must not let the exception out of OnCommand. The menu must be enabled
  // again and must open on the next release.
  frame.bindCommand(cmd::kFileSorting, [] { throw std::bad_alloc(); });
  frame.OnCommand(cmd::kFileSorting);
  EXPECT_TRUE(frame.tray().menuEnabled());
  EXPECT_NE(frame.tray().OnTrayNotification(CMainFrame::kIconId, TrayEvent::LeftButtonUp), 0);
  EXPECT_NE(frame.tray().openMenu(), nullptr);
  frame.tray().openMenu()->close();
}

// The five file operations: the open dialog with the command's filter, then
// the object's member with the chosen path as it is.
TEST_F(TrayFrame, FileOperationsAskForAFileAndHandItToTheObject) {
  struct Case {
    int id;
    const char* filter;
    const char* member;
  };
  const Case cases[] = {
      {cmd::kSign, "Файлы для подписи (*.*)|*.*|", "SignatureFile"},
      {cmd::kEncrypt, "Файлы для шифрования (*.*)|*.*|", "EncriptFile"},
      {cmd::kSignEncrypt, "Файлы для подписи и шифрования (*.*)|*.*|", "SignatureAndEncript"},
      {cmd::kUnpack, "Зашифрованные файлы (.*)|*.*|", "UnEncriptFile"},
      {cmd::kVerify, "Подписанные файлы (.sgn;.sga)|*.sgn;*.sga|", "CheckSignature"},
  };
  // The fake records each member call as "Member(path)". `onCall` notes whether the menu was
  // enabled during the call.
  dossar::test_fakes::FakeUtil util;
  std::vector<bool> menu_enabled_in_member;
  util.onCall = [&](const char*) { menu_enabled_in_member.push_back(frame.tray().menuEnabled()); };
  frame.setUtil(&util);
  // Spaces, Cyrillic letters and an upper-case extension must reach the member unchanged.
  const QString path = QStringLiteral("/home/user/Документы/отчёт за год.TXT");
  for (const Case& c : cases) {
    util.calls.clear();
    // The count before the command, so the check below proves that exactly one dialog was asked
    // for.
    const std::size_t seen = files.seen().size();
    // The queued path is what the scripted dialog answers next.
    files.queue(path);
    frame.OnCommand(c.id);
    ASSERT_EQ(files.seen().size(), seen + 1) << c.member;
    EXPECT_FALSE(files.seen().back().save);
    EXPECT_EQ(files.seen().back().filter, QString::fromUtf8(c.filter));
    EXPECT_EQ(util.calls, QStringList{QLatin1String(c.member) + QLatin1Char('(') + path + QLatin1Char(')')});
    EXPECT_TRUE(frame.tray().menuEnabled()) << c.member;
  }
  // Five members ran, each one while the menu was disabled.
  EXPECT_EQ(menu_enabled_in_member, std::vector<bool>(std::size(cases), false));
  // A cancelled dialog calls nothing and gives the menu back.
  util.calls.clear();
  // An empty answer is a cancelled dialog.
  files.queue(std::nullopt);
  frame.OnCommand(cmd::kSign);
  EXPECT_TRUE(util.calls.isEmpty());
  EXPECT_TRUE(frame.tray().menuEnabled());
  EXPECT_EQ(files.unexpected(), 0);
  // Without the object there is nothing to run: no dialog either.
  frame.setUtil(nullptr);
  const std::size_t seen = files.seen().size();
  frame.OnCommand(cmd::kEncrypt);
  EXPECT_EQ(files.seen().size(), seen);
  EXPECT_TRUE(frame.tray().menuEnabled());
}

}  // namespace
}  // namespace dossar
