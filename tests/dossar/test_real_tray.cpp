// The real program in a real notification area that nobody here wrote: an
// X server (Xvfb), the XEmbed tray wmsystemtray, clicks by xdotool, the
// window tree read by xwininfo and pictures of the screen read from the
// server's framebuffer. Every process is started here and stopped by its
// own handle.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/gui_test.h"
#include "tests/support/screen_user.h"
#include "tests/support/x_screen.h"

namespace {

// A window of the tree, as xwininfo prints it.
struct XWindow {
  QString id;
  QString line;
  QRect geometry;  // absolute
};

class RealTray : public ::testing::Test {
 protected:
  void SetUp() override {
    // No answers unless a test writes some: a box is then answered safely.
    QFile(scratch_.filePath(QStringLiteral("answers"))).open(QIODevice::WriteOnly);
    const char* tools[] = {"Xvfb", "wmsystemtray", "xdotool", "xwininfo", "xprop", "xwdtopnm"};
    QStringList missing;
    for (const char* tool : tools) {
      const QString path = QStandardPaths::findExecutable(QString::fromLatin1(tool));
      if (path.isEmpty()) {
        missing << QString::fromLatin1(tool);
      }
      paths_[tool] = path;
    }
    if (!missing.isEmpty()) {
      const std::string reason = "missing for the real tray: " + missing.join(QLatin1Char(' ')).toStdString() +
                                 " (scripts/install-deps.sh installs them)";
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << reason;
      }
      GTEST_SKIP() << reason;
    }
    StartServer();
  }

  void TearDown() override {
    // The program and the tray before their server.
    programs_.endAll();
    screen_.stop();
  }

  // The environment of the outside programs: this display, and no
  // sanitizer runtime preloaded from the test. Without a session bus, Qt
  // uses the XEmbed protocol that the tray speaks.
  QProcessEnvironment Env() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LD_PRELOAD"));
    env.insert(QStringLiteral("DISPLAY"), display_);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // The program's own runtime folder (its single-instance lock),
    // registry and data folder (the event log), apart from every other
    // test's and the person's; a box it shows is answered
    // from a script and told on its standard error.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), scratch_.path());
    env.insert(QStringLiteral("DOSSAR_REGISTRY_DB"), scratch_.filePath(QStringLiteral("registry.db")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), scratch_.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("DOSSAR_TEST_UI_SCRIPT"), scratch_.filePath(QStringLiteral("answers")));
    return env;
  }

  QProcess* Start(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    return programs_.start(program, args, env);
  }

  // Runs a short tool to its end; its standard output.
  QString Run(const char* tool, const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(Env());
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(paths_[tool], args);
    if (!p.waitForFinished(10000)) {
      p.kill();
      p.waitForFinished();
      ADD_FAILURE() << tool << " did not finish";
      return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput());
  }

  // An X server on a display no one uses.
  void StartServer() {
    std::string why;
    ASSERT_TRUE(screen_.start(QSize(800, 600), false, &why)) << why;
    display_ = screen_.display();
  }

  QProcess* StartTray() {
    tray_ = Start(paths_["wmsystemtray"], {QStringLiteral("--non-wmaker")}, Env());
    EXPECT_TRUE(QTest::qWaitFor([this] { return TrayWindow().has_value(); }, 30000))
        << "wmsystemtray shows no window; " << test_support::DescribeProcess(tray_, "wmsystemtray");
    return tray_;
  }

  // The program's icon in the tray, or why it is not there.
  ::testing::AssertionResult IconEmbedded(QProcess* dossar) {
    if (QTest::qWaitFor([this] { return EmbeddedIcon().has_value(); }, 20000)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the icon is not embedded in the tray; " << test_support::DescribeProcess(dossar, "dossar") << "\n"
           << (tray_ != nullptr ? test_support::DescribeProcess(tray_, "wmsystemtray") : std::string("no tray")) << "\n"
           << Run("xwininfo", {QStringLiteral("-root"), QStringLiteral("-tree")}).toStdString();
  }

  QProcess* StartDossar(int wait_ms = -1) {
    QProcessEnvironment env = Env();
    // Leaks of the X libraries at exit are not the program's result.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    if (wait_ms >= 0) {
      env.insert(QStringLiteral("DOSSAR_TRAY_WAIT_MS"), QString::number(wait_ms));
    }
    return Start(QStringLiteral(DOSSAR_PROGRAM), {}, env);
  }

  // Top-level windows (children of the root), or the children of `id`.
  std::vector<XWindow> Children(const QString& id = {}) {
    const QString tree = id.isEmpty() ? Run("xwininfo", {QStringLiteral("-root"), QStringLiteral("-children")})
                                      : Run("xwininfo", {QStringLiteral("-id"), id, QStringLiteral("-children")});
    std::vector<XWindow> out;
    static const QRegularExpression line_re(
        QStringLiteral(R"(^\s+(0x[0-9a-f]+) (.*)  (\d+)x(\d+)\+(-?\d+)\+(-?\d+)  \+(-?\d+)\+(-?\d+)$)"));
    for (const QString& line : tree.split(QLatin1Char('\n'))) {
      const QRegularExpressionMatch m = line_re.match(line);
      if (m.hasMatch()) {
        out.push_back(
            {m.captured(1), m.captured(2),
             QRect(m.captured(7).toInt(), m.captured(8).toInt(), m.captured(3).toInt(), m.captured(4).toInt())});
      }
    }
    return out;
  }

  std::optional<XWindow> TrayWindow() {
    for (const XWindow& w : Children()) {
      if (w.line.contains(QStringLiteral("(\"wmsystemtray0\""))) {
        return w;
      }
    }
    return std::nullopt;
  }

  // The program's icon: its window inside the tray's.
  std::optional<XWindow> EmbeddedIcon() {
    const std::optional<XWindow> tray = TrayWindow();
    if (!tray) {
      return std::nullopt;
    }
    for (const XWindow& w : Children(tray->id)) {
      if (w.line.contains(QStringLiteral("(\"dossar\" \"Dossar\")"))) {
        return XWindow{w.id, w.line, w.geometry.translated(tray->geometry.topLeft())};
      }
    }
    return std::nullopt;
  }

  // A top-level window of the program that matches.
  std::optional<XWindow> TopLevel(const std::function<bool(const XWindow&)>& match) {
    for (const XWindow& w : Children()) {
      if (w.line.contains(QStringLiteral("(\"dossar\" \"Dossar\")")) && match(w)) {
        return w;
      }
    }
    return std::nullopt;
  }
  std::optional<XWindow> Menu() {
    return TopLevel(
        [](const XWindow& w) { return w.geometry.width() > 100 && w.line.startsWith(QLatin1String("\"Dossar\"")); });
  }
  std::optional<XWindow> About() {
    return TopLevel([](const XWindow& w) { return w.line.startsWith(QString::fromUtf8("\"О программе \"")); });
  }

  void Click(QPoint at) {
    Run("xdotool", {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                    QStringLiteral("click"), QStringLiteral("1")});
  }

  // The whole screen as <screenshots>/<name>.png, as the server holds it.
  void RootPicture(const std::string& name) { ASSERT_TRUE(screen_.picture(name)) << "cannot read the screen"; }

  std::map<std::string, QString> paths_;
  QProcess* tray_ = nullptr;  // owned by programs_
  QTemporaryDir scratch_;
  test_support::XScreen screen_;
  QString display_;
  test_support::StartedPrograms programs_;
};

TEST_F(RealTray, IconMenuAboutAndExit) {
  StartTray();
  QProcess* dossar = StartDossar();
  ASSERT_NE(dossar, nullptr);
  ASSERT_TRUE(IconEmbedded(dossar));
  RootPicture("real-tray-icon");

  const XWindow icon = *EmbeddedIcon();
  Click(icon.geometry.center());
  ASSERT_TRUE(QTest::qWaitFor([this] { return Menu().has_value(); }, 5000)) << "no menu after a click on the icon";
  RootPicture("real-tray-menu");
  XWindow menu = *Menu();
  // The first item is "О программе". On a busy machine the click can reach
  // the menu's window before the menu takes input (it is mapped first): a
  // menu still open then gets the click once more.
  Click(QPoint(menu.geometry.center().x(), menu.geometry.top() + 12));
  if (!QTest::qWaitFor([this] { return About().has_value(); }, 5000) && Menu().has_value()) {
    menu = *Menu();
    Click(QPoint(menu.geometry.center().x(), menu.geometry.top() + 12));
  }
  ASSERT_TRUE(QTest::qWaitFor([this] { return About().has_value(); }, 10000)) << "no About box";
  EXPECT_FALSE(Menu().has_value());
  RootPicture("real-tray-about");

  // While the box is open a click on the icon opens no menu.
  Click(icon.geometry.center());
  QTest::qWait(300);
  EXPECT_FALSE(Menu().has_value());
  const XWindow about = *About();
  Run("xdotool", {QStringLiteral("key"), QStringLiteral("--window"), about.id, QStringLiteral("Escape")});
  if (!QTest::qWaitFor([this] { return !About().has_value(); }, 3000)) {
    // The button, at the box's lower right, when the key did not reach it.
    Click(QPoint(about.geometry.right() - 45, about.geometry.bottom() - 20));
  }
  ASSERT_TRUE(QTest::qWaitFor([this] { return !About().has_value(); }, 5000)) << "the About box did not close";

  Click(icon.geometry.center());
  ASSERT_TRUE(QTest::qWaitFor([this] { return Menu().has_value(); }, 5000)) << "no menu after the About box";
  menu = *Menu();
  // The last item is "Выход".
  Click(QPoint(menu.geometry.center().x(), menu.geometry.bottom() - 12));
  ASSERT_TRUE(dossar->waitForFinished(10000))
      << "dossar did not end on Выход; " << test_support::DescribeProcess(dossar, "dossar");
  EXPECT_EQ(dossar->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(dossar->exitCode(), 0) << dossar->readAllStandardError().toStdString();
  EXPECT_FALSE(EmbeddedIcon().has_value());
  RootPicture("real-tray-after-exit");
}

// Only a release and a double click open the menu: a press held down opens
// nothing, its release does; a double click leaves the menu open; the right
// button does the same.
TEST_F(RealTray, MenuOpensOnReleaseAndOnDoubleClick) {
  StartTray();
  QProcess* dossar = StartDossar();
  ASSERT_NE(dossar, nullptr);
  ASSERT_TRUE(IconEmbedded(dossar));
  const QPoint at = EmbeddedIcon()->geometry.center();
  const QString x = QString::number(at.x());
  const QString y = QString::number(at.y());
  const auto close_menu = [&] {
    Run("xdotool", {QStringLiteral("key"), QStringLiteral("Escape")});
    ASSERT_TRUE(QTest::qWaitFor([this] { return !Menu().has_value(); }, 5000)) << "the menu did not close";
  };

  Run("xdotool", {QStringLiteral("mousemove"), x, y, QStringLiteral("mousedown"), QStringLiteral("1")});
  QTest::qWait(400);
  EXPECT_FALSE(Menu().has_value()) << "the menu opened on the press";
  RootPicture("real-tray-pressed");
  Run("xdotool", {QStringLiteral("mouseup"), QStringLiteral("1")});
  ASSERT_TRUE(QTest::qWaitFor([this] { return Menu().has_value(); }, 5000)) << "no menu after the release";
  close_menu();

  for (const char* button : {"1", "3"}) {
    SCOPED_TRACE(std::string("double click of button ") + button);
    Run("xdotool", {QStringLiteral("mousemove"), x, y, QStringLiteral("click"), QStringLiteral("--repeat"),
                    QStringLiteral("2"), QStringLiteral("--delay"), QStringLiteral("80"), QString::fromLatin1(button)});
    ASSERT_TRUE(QTest::qWaitFor([this] { return Menu().has_value(); }, 5000)) << "no menu after a double click";
    // It stays: nothing of the double click closes it afterwards.
    QTest::qWait(400);
    EXPECT_TRUE(Menu().has_value()) << "the menu closed again";
    RootPicture(std::string("real-tray-double-click-") + button);
    close_menu();
  }

  Run("xdotool", {QStringLiteral("mousemove"), x, y, QStringLiteral("click"), QStringLiteral("3")});
  EXPECT_TRUE(QTest::qWaitFor([this] { return Menu().has_value(); }, 5000)) << "no menu after a right click";
}

// Every dialog of the menu chosen from the real menu by its keys opens with
// its title; while the certificate directory is open a click on the icon
// opens no menu; Escape closes each, and the menu opens again after it.
TEST_F(RealTray, EveryDialogOpensFromTheRealMenu) {
  StartTray();
  QProcess* dossar = StartDossar();
  ASSERT_NE(dossar, nullptr);
  ASSERT_TRUE(IconEmbedded(dossar));
  const XWindow icon = *EmbeddedIcon();
  struct Case {
    const char* keys;  // after the menu opened: D Down, R Right
    const char* title;
    const char* picture;
  };
  // О программе, Справка, the four operations, Локальный справочник,
  // Настройки (LDAP, general, files, mail, Сортировка: files, mail),
  // Журнал событий.
  const Case cases[] = {
      {"DDDDDDD", "Локальный справочник сертификатов", "real-tray-directory"},
      {"DDDDDDDDR", "Справочник LDAP", "real-tray-ldap"},
      {"DDDDDDDDRD", "Общие настройки", "real-tray-general"},
      {"DDDDDDDDRDD", "Обработка файлов", "real-tray-files"},
      {"DDDDDDDDRDDD", "Обработка почты", "real-tray-mail"},
      {"DDDDDDDDRDDDDR", "Сортировка в криптооперациях с файлами", "real-tray-file-sorting"},
      {"DDDDDDDDRDDDDRD", "Сортировка в криптооперациях c почтой", "real-tray-mail-sorting"},
      {"DDDDDDDDD", "Журнал событий ", "real-tray-event-log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    Click(icon.geometry.center());
    ASSERT_TRUE(QTest::qWaitFor([this] { return Menu().has_value(); }, 5000)) << "no menu after a click on the icon";
    for (const char* k = c.keys; *k != '\0'; ++k) {
      Run("xdotool", {QStringLiteral("key"), *k == 'R' ? QStringLiteral("Right") : QStringLiteral("Down")});
      // A submenu takes the keys once it is on screen.
      if (*k == 'R') QTest::qWait(250);
    }
    Run("xdotool", {QStringLiteral("key"), QStringLiteral("Return")});
    const QString title = QStringLiteral("\"%1\"").arg(QString::fromUtf8(c.title));
    const auto window = [&] { return TopLevel([&](const XWindow& w) { return w.line.startsWith(title); }); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return window().has_value(); }, 10000))
        << Run("xwininfo", {QStringLiteral("-root"), QStringLiteral("-tree")}).toStdString();
    RootPicture(c.picture);
    if (c.picture == std::string("real-tray-directory")) {
      Click(icon.geometry.center());
      QTest::qWait(300);
      EXPECT_FALSE(Menu().has_value());
      EXPECT_TRUE(window().has_value());
    }
    // The keyboard's focus to the window (no window manager gives it), then
    // Escape as a person presses it.
    Run("xdotool", {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window()->id});
    Run("xdotool", {QStringLiteral("key"), QStringLiteral("Escape")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window().has_value(); }, 5000)) << "the window did not close";
  }
  Click(icon.geometry.center());
  EXPECT_TRUE(QTest::qWaitFor([this] { return Menu().has_value(); }, 5000)) << "no menu after the dialogs";
}

// "dossar --help" where a person sees it: the usage on standard output and
// in its box, which stays until it is closed; asking for it opens no
// settings.
TEST_F(RealTray, HelpBoxStaysUntilClosedAndNoSettingsAreOpened) {
  QProcessEnvironment env = Env();
  env.remove(QStringLiteral("DOSSAR_TEST_UI_SCRIPT"));  // the real box, not a script's answer
  env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
  QProcess* dossar = Start(QStringLiteral(DOSSAR_PROGRAM), {QStringLiteral("--help")}, env);
  ASSERT_NE(dossar, nullptr);
  const auto box = [this] {
    return TopLevel([](const XWindow& w) { return w.line.startsWith(QLatin1String("\"Dossar\"")); });
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return box().has_value(); }, 20000))
      << "no usage box; " << test_support::DescribeProcess(dossar, "dossar");
  QTest::qWait(500);  // painted, and still there
  ASSERT_EQ(dossar->state(), QProcess::Running) << "the box went by itself";
  RootPicture("real-dossar-usage-box");
  const QString id = box()->id;
  Run("xdotool", {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
  Run("xdotool", {QStringLiteral("key"), QStringLiteral("Return")});
  ASSERT_TRUE(dossar->waitForFinished(20000))
      << "the program did not end when its box closed; " << test_support::DescribeProcess(dossar, "dossar");
  EXPECT_EQ(dossar->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(dossar->exitCode(), 0) << dossar->readAllStandardError().toStdString();
  const QString out = QString::fromUtf8(dossar->readAllStandardOutput());
  // Standard output's lines end in LF alone; the box keeps its own text.
  EXPECT_TRUE(out.startsWith(QStringLiteral("Dossar.EXE <команда> [параметры] \n"))) << out.toStdString();
  EXPECT_FALSE(out.contains(QLatin1Char('\r'))) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("/delete"))) << out.toStdString();
  EXPECT_FALSE(QFile::exists(scratch_.filePath(QStringLiteral("registry.db")))) << "the settings tree was opened";
}

// A second copy while the first one runs: the box says so, the copy ends
// with status 0 and the first keeps its one icon.
TEST_F(RealTray, ASecondCopySaysTheFirstRunsAndEnds) {
  ASSERT_TRUE(scratch_.isValid());
  {
    QFile answers(scratch_.filePath(QStringLiteral("answers")));
    ASSERT_TRUE(answers.open(QIODevice::WriteOnly | QIODevice::Truncate));
    answers.write("message 1\n");
  }
  StartTray();
  QProcess* first = StartDossar();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(IconEmbedded(first));
  QProcess* second = StartDossar();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->waitForFinished(20000)) << test_support::DescribeProcess(second, "the second dossar");
  EXPECT_EQ(second->exitCode(), 0);
  const QString errors = QString::fromUtf8(second->readAllStandardError());
  EXPECT_TRUE(errors.contains(QString::fromUtf8("dossar: box 0x10 answered 1: Приложение уже запущено !")))
      << errors.toStdString();
  ASSERT_EQ(first->state(), QProcess::Running);
  int icons = 0;
  if (const std::optional<XWindow> tray = TrayWindow()) {
    for (const XWindow& w : Children(tray->id))
      icons += w.line.contains(QStringLiteral("(\"dossar\" \"Dossar\")")) ? 1 : 0;
  }
  EXPECT_EQ(icons, 1);
}

// A tray that starts after the program (a panel started after the
// session's programs) still gets the icon.
TEST_F(RealTray, LateTrayStillGetsTheIcon) {
  QProcess* dossar = StartDossar();
  ASSERT_NE(dossar, nullptr);
  QTest::qWait(500);
  ASSERT_EQ(dossar->state(), QProcess::Running);
  StartTray();
  EXPECT_TRUE(IconEmbedded(dossar));
}

// A bare X server: one line on standard error, status 1.
TEST_F(RealTray, NoTrayEndsWithStatusOne) {
  QProcess* dossar = StartDossar(300);
  ASSERT_NE(dossar, nullptr);
  ASSERT_TRUE(dossar->waitForFinished(20000)) << test_support::DescribeProcess(dossar, "dossar");
  EXPECT_EQ(dossar->exitCode(), 1);
  const QString errors = QString::fromUtf8(dossar->readAllStandardError());
  QStringList lines;
  for (const QString& line : errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    // Qt's own notes about the session are not the program's.
    if (line.startsWith(QLatin1String("dossar:"))) {
      lines << line;
    }
  }
  ASSERT_EQ(lines.size(), 1) << errors.toStdString();
  EXPECT_EQ(lines.front(),
            QString::fromUtf8("dossar: нет области уведомлений (системного лотка): она не появилась за 300 мс"))
      << lines.front().toStdString();
}

}  // namespace
