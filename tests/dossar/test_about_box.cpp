// The About box: module lines from the libraries' file names (never by
// loading them), the link, and its picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QEnterEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dossar/shell/about_dlg.h"
#include "dossar/shell/module_version.h"
#include "tests/support/gui_test.h"

namespace dossar {
namespace {

namespace fs = std::filesystem;

TEST(AboutVersion, WordsFormatted) {
  struct Case {
    const char* label;
    std::uint32_t most;
    std::uint32_t least;
    const char* line;
  };
  const Case cases[] = {
      {"DSUtils.dll", 0x00000001, 0x00000000, "DSUtils.dll 0.1.0.0"},
      {"VTError.dll", 0x00020003, 0x00040005, "VTError.dll 2.3.4.5"},
      {"Dossar.EXE", 0xFFFF0000, 0x0000FFFF, "Dossar.EXE 65535.0.0.65535"},
      {"VTPagina.dll", 0x000A0000, 0x00640007, "VTPagina.dll 10.0.100.7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_version_line(c.label, VersionWords{c.most, c.least}).toStdString(), c.line);
  }
}

TEST(AboutVersion, FromRealFileName) {
  struct Case {
    const char* real;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> words;
  };
  const Case cases[] = {
      {"libX.so.0.1.0", std::pair{0x00000001U, 0U}},
      {"libX.so.1", std::pair{0x00010000U, 0U}},
      {"libX.so.1.2.3.4", std::pair{0x00010002U, 0x00030004U}},
      {"libX.so.65535.0.0.9", std::pair{0xFFFF0000U, 9U}},
      {"libX.so", std::nullopt},
      {"libX.so.", std::nullopt},
      {"libX.so.1.", std::nullopt},
      {"libX.so..1", std::nullopt},
      {"libX.so.1.2.3.4.5", std::nullopt},
      {"libX.so.a", std::nullopt},
      {"libX.so.1-rc", std::nullopt},
      {"libX.so.65536", std::nullopt},
      {"libX.so.-1", std::nullopt},
      {"libY.so.1", std::nullopt},
      {"libX.sox1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.real);
    const std::optional<VersionWords> got = version_from_real_name(c.real, "libX.so");
    ASSERT_EQ(got.has_value(), c.words.has_value());
    if (got) {
      EXPECT_EQ(got->most, c.words->first);
      EXPECT_EQ(got->least, c.words->second);
    }
  }
}

// A scratch library folder: the files are not libraries at all, so a line
// that shows a version proves the name was read, not the library loaded.
struct AboutLibraryFolder : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("dossar-about-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    write("libDSUtils.so.2.5.1");
    fs::create_symlink("libDSUtils.so.2.5.1", dir / "libDSUtils.so.2");
    fs::create_symlink("libDSUtils.so.2", dir / "libDSUtils.so");
    // A library without a version in its name.
    write("libVTError.so");
    // A link whose file is gone.
    fs::create_symlink("libVTPagina.so.1.0.0", dir / "libVTPagina.so");
    // libDSCertificats.so is missing.
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name) { std::ofstream(dir / name) << "not a library"; }
};

TEST_F(AboutLibraryFolder, LinesFromTheLinksNames) {
  const std::vector<std::string> folders = {(dir / "nothing-here").string(), dir.string()};
  ASSERT_TRUE(library_version("DSUtils.dll", folders).has_value());
  CAboutDlg box(nullptr, folders);
  const auto& lines = box.lines();
  EXPECT_EQ(lines[0].toStdString(), "Dossar.EXE " DOSSAR_PROJECT_VERSION ".0");
  EXPECT_EQ(lines[1].toStdString(), "DSUtils.dll 2.5.1.0");
  EXPECT_EQ(lines[2].toStdString(), "");  // missing
  EXPECT_EQ(lines[3].toStdString(), "");  // no version in its name
  EXPECT_EQ(lines[4].toStdString(), "");  // dangling link
  // The lines are what the read-only edit boxes show, in order.
  std::vector<QString> shown;
  for (QLineEdit* edit : box.findChildren<QLineEdit*>()) {
    EXPECT_TRUE(edit->isReadOnly());
    shown.push_back(edit->text());
  }
  EXPECT_EQ(shown, std::vector<QString>(lines.begin(), lines.end()));
}

// The installed tree ships the runtime links only (libX.so.0 ->
// libX.so.0.1.0, no libX.so): the version is read through them.
TEST_F(AboutLibraryFolder, RuntimeLinksOfAnInstalledTree) {
  const fs::path installed = dir / "installed";
  fs::create_directories(installed);
  std::ofstream(installed / "libDSCertificats.so.3.1.4") << "not a library";
  fs::create_symlink("libDSCertificats.so.3.1.4", installed / "libDSCertificats.so.3");
  const std::optional<VersionWords> version = library_version("DSCertificats.dll", {installed.string()});
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(format_version_line("DSCertificats.dll", *version).toStdString(), "DSCertificats.dll 3.1.4.0");
}

TEST(AboutBox, RealLibrariesShowTheProjectVersion) {
  const std::vector<std::string> folders = {DSUTILS_DIR, VTPAGINA_DIR, STANDIN_DIR};
  CAboutDlg box(nullptr, folders);
  const std::string v = DOSSAR_PROJECT_VERSION ".0";
  const std::vector<std::string> expected = {"Dossar.EXE " + v, "DSUtils.dll " + v, "DSCertificats.dll " + v,
                                             "VTError.dll " + v, "VTPagina.dll " + v};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(box.lines()[i].toStdString(), expected[i]);
  }

  EXPECT_EQ(box.windowTitle().toStdString(), "О программе ");
  const QList<QPushButton*> buttons = box.findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons.front()->text().toStdString(), "Выйти");
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  gui_test::expect_no_clipped_text(&box);
  gui_test::screenshot(&box, "about-box");
  QTest::mouseClick(buttons.front(), Qt::LeftButton);
  EXPECT_EQ(box.result(), QDialog::Accepted);
}

TEST(AboutBox, LinkUnderlinedOnlyWhileHoveredAndInert) {
  CAboutDlg box(nullptr, {"/nonexistent"});
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  HyperlinkLabel* link = box.link();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->text(), help_index_address());
  EXPECT_TRUE(link->text().endsWith(QStringLiteral("/topic-1.html")));
  // The address names the help index page that exists.
  EXPECT_TRUE(QFileInfo::exists(QUrl(link->text()).toLocalFile())) << link->text().toStdString();
  EXPECT_EQ(link->palette().color(QPalette::WindowText), QColor(0, 0, 0xC0));
  // The program's own cursor, not a hand.
  EXPECT_EQ(link->cursor().shape(), Qt::BitmapCursor);
  EXPECT_FALSE(link->cursor().pixmap().isNull());
  EXPECT_FALSE(link->font().underline());

  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), link->mapToGlobal(QPointF(2, 2)));
  QApplication::sendEvent(link, &enter);
  EXPECT_TRUE(link->font().underline());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(link, &leave);
  EXPECT_FALSE(link->font().underline());

  // A click opens nothing and leaves the box as it was.
  QTest::mouseClick(link, Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_TRUE(box.isVisible());
  EXPECT_EQ(QApplication::topLevelWidgets().count(&box), 1);
}

}  // namespace
}  // namespace dossar
