// The folder chooser: the initial folder selected and shown, a missing one,
// setters while open, and WidgetUi's folder question on it.
#include <gtest/gtest.h>

#include <QDialog>
#include <QDir>
#include <QFileSystemModel>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <filesystem>

#include "dsutils/kit/folder_browser.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/widgets/widget_ui.h"
#include "tests/dsutils/com/dialog_test_util.h"
#include "tests/support/gui_test.h"

namespace dsutils::widgets {
namespace {

// Each test gets a fresh temporary directory holding keys/sub and other, and the whole tree is
// removed afterwards, including any folders a test adds under it.
class FolderBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable
    // std::string; afterwards its buffer holds the created path. A null return stops SetUp before
    // dir_ is set.
    std::string tmpl = (std::filesystem::temp_directory_path() / "dossar-folders-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = QString::fromStdString(tmpl);
    std::filesystem::create_directories(tmpl + "/keys/sub");
    std::filesystem::create_directories(tmpl + "/other");
  }
  void TearDown() override { std::filesystem::remove_all(dir_.toStdString()); }

  // Reads the label named "status". It may only be called while a dialog that has this label is
  // open, because findChild's result is used without a check.
  static QString status(QDialog* d) { return d->findChild<QLabel*>(QStringLiteral("status"))->text(); }
  // Returns the full path of the tree's current index through the file-system model's path role,
  // or an empty string when nothing is current.
  static QString selected(QDialog* d) {
    auto* tree = d->findChild<QTreeView*>(QStringLiteral("folders"));
    const QModelIndex i = tree->currentIndex();
    return i.isValid() ? i.data(QFileSystemModel::FilePathRole).toString() : QString();
  }

  QString dir_;
};

// The folders come by name, whatever order the disk gives them in.
TEST_F(FolderBrowserTest, FoldersAreListedByName) {
  const QString root = dir_ + QStringLiteral("/root");
  for (const char* name : {"delta", "alpha", "echo", "charlie", "bravo", "foxtrot"})
    std::filesystem::create_directories((root + QLatin1Char('/') + QLatin1String(name)).toStdString());
  // SetRoot makes that folder the tree's root index, so the rows read below are its direct
  // children only.
  InitialFolderBrowser browser(nullptr, QStringLiteral("Выберите каталог"));
  browser.SetRoot(root);
  browser.Open(nullptr);
  QDialog* d = browser.dialog();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
  auto* tree = d->findChild<QTreeView*>(QStringLiteral("folders"));
  const QModelIndex top = tree->rootIndex();
  const QString sorted = QStringLiteral("alpha bravo charlie delta echo foxtrot");
  QString shown;
  // All six once the folder is read (the model reads it in the background).
  (void)QTest::qWaitFor(
      [&] {
        QStringList names;
        for (int r = 0; r < tree->model()->rowCount(top); ++r)
          names << tree->model()->index(r, 0, top).data().toString();
        shown = names.join(QLatin1Char(' '));
        return shown == sorted;
      },
      5000);
  // Checked again after the wait, whose result is dropped: on a timeout the failure shows the last
  // listing that was seen, not just false.
  EXPECT_EQ(shown, sorted);
  gui_test::screenshot(d, "folder_browser_by_name");
  d->reject();
}

TEST_F(FolderBrowserTest, TheInitialFolderIsSelectedWithItsStatusText) {
  InitialFolderBrowser browser(nullptr, QStringLiteral("Выберите каталог"));
  // BIF_STATUSTEXT is what makes the status label visible, as the visibility check below expects.
  browser.SetFlags(BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT);
  const QString initial = dir_ + QStringLiteral("/keys/sub");
  browser.SetInitialFolder(initial);
  bool result = false;
  int calls = 0;
  // The callback counts its calls so the test can check that OK reports exactly once.
  browser.Open([&](bool r) {
    result = r;
    ++calls;
  });
  QDialog* d = browser.dialog();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
  // The window title stays fixed whatever the constructor was given; the constructor's text goes
  // to the "title" label instead, as a later test shows.
  EXPECT_EQ(d->windowTitle(), QStringLiteral("Обзор папок"));
  EXPECT_EQ(selected(d), initial);
  EXPECT_EQ(status(d), initial);
  EXPECT_TRUE(d->findChild<QLabel*>(QStringLiteral("status"))->isVisible());
  gui_test::expect_no_clipped_text(d);
  // The picture once "/" is read (in the background), in its sorted order.
  {
    auto* tree = d->findChild<QTreeView*>(QStringLiteral("folders"));
    auto* model = qobject_cast<QFileSystemModel*>(tree->model());
    // "/" read and sorted; /tmp, which other programs keep changing, may not be.
    const QModelIndex top = model->index(QStringLiteral("/"));
    (void)QTest::qWaitFor(
        [&] {
          QStringList names;
          for (int r = 0; r < model->rowCount(top); ++r) names << model->index(r, 0, top).data().toString();
          QStringList sorted = names;
          sorted.sort(Qt::CaseInsensitive);
          // Only asks for more than three entries in case-insensitive order, since what "/" holds
          // differs from machine to machine.
          return names.size() > 3 && names == sorted;
        },
        3000);
    // The selection stays in view as the folders above it come in.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return tree->viewport()->rect().contains(tree->visualRect(tree->currentIndex()).center()); }, 10000));
  }
  gui_test::screenshot(d, "folder_browser");

  // Another selection shows its path; OK gives it back.
  auto* tree = d->findChild<QTreeView*>(QStringLiteral("folders"));
  auto* model = qobject_cast<QFileSystemModel*>(tree->model());
  // A new current index updates the status text at once to that folder's path.
  tree->setCurrentIndex(model->index(dir_ + QStringLiteral("/other")));
  EXPECT_EQ(status(d), dir_ + QStringLiteral("/other"));
  QPushButton* ok = nullptr;
  // The OK button is found by its text; if several matched, the last one would be kept.
  for (QPushButton* b : d->findChildren<QPushButton*>())
    if (b->text() == QLatin1String("OK")) ok = b;
  ASSERT_NE(ok, nullptr);
  QTest::mouseClick(ok, Qt::LeftButton);
  // After OK the callback has run once with true, the chosen path is kept, and dialog() returns
  // null because the dialog is gone.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(result);
  EXPECT_EQ(browser.GetFolderPath(), dir_ + QStringLiteral("/other"));
  EXPECT_EQ(browser.dialog(), nullptr);
}

TEST_F(FolderBrowserTest, AMissingInitialFolderKeepsTheDefaultSelectionButShowsTheText) {
  InitialFolderBrowser browser;
  browser.SetFlags(BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT);
  const QString missing = dir_ + QStringLiteral("/gone");
  browser.SetInitialFolder(missing);
  bool result = true;
  browser.Open([&](bool r) { result = r; });
  QDialog* d = browser.dialog();
  ASSERT_NE(d, nullptr);
  // The default selection: the user's home folder.
  EXPECT_EQ(selected(d), QDir::homePath());
  EXPECT_EQ(status(d), missing);
  d->reject();
  // Rejecting reports false through the callback and leaves GetFolderPath empty.
  EXPECT_FALSE(result);
  EXPECT_EQ(browser.GetFolderPath(), QString());
}

// Setters while the dialog is open (from OnInitialized) change nothing.
class SettingFromInitialized : public InitialFolderBrowser {
 public:
  using InitialFolderBrowser::InitialFolderBrowser;

 protected:
  // Runs while the dialog is open; the setters are called before the base OnInitialized, yet the
  // test expects none of them to take effect.
  void OnInitialized() override {
    SetFlags(0);
    SetTitle(QStringLiteral("changed"));
    SetRoot(QStringLiteral("/nonexistent"));
    InitialFolderBrowser::OnInitialized();
  }
};

TEST_F(FolderBrowserTest, SetFlagsFromOnInitializedChangesNothing) {
  SettingFromInitialized browser(nullptr, QStringLiteral("title"));
  browser.SetFlags(BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT);
  browser.SetInitialFolder(dir_ + QStringLiteral("/keys"));
  browser.Open(nullptr);
  QDialog* d = browser.dialog();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
  // Flags, status label, title label and selection all keep the values set before Open.
  EXPECT_EQ(browser.flags(), unsigned(BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT));
  EXPECT_TRUE(d->findChild<QLabel*>(QStringLiteral("status"))->isVisible());
  EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("title"));
  EXPECT_EQ(selected(d), dir_ + QStringLiteral("/keys"));
  d->reject();
  // Closed: the setters work again.
  browser.SetFlags(0);
  EXPECT_EQ(browser.flags(), 0u);
}

// The sorting code's question: WidgetUi opens the chooser at the folder.
TEST_F(FolderBrowserTest, WidgetUiChooseFolder) {
  ScriptedPromptService prompts;
  WidgetUi ui(prompts);
  const QString initial = dir_ + QStringLiteral("/keys");
  // Runs once accepting, once rejecting. chooseFolder blocks until the dialog closes, so each pass
  // first queues a zero-delay timer; it fires inside the dialog's event loop, finds the window
  // named FolderBrowser, reads its status and closes it.
  for (const bool accept : {true, false}) {
    QString shownStatus;
    QTimer::singleShot(0, [&] {
      QDialog* d = dialog_test::wait_window<QDialog>(QStringLiteral("FolderBrowser"));
      ASSERT_NE(d, nullptr);
      shownStatus = status(d);
      if (accept)
        d->accept();
      else
        d->reject();
    });
    const std::optional<QString> chosen = ui.chooseFolder(initial);
    EXPECT_EQ(shownStatus, initial);
    // Accepting yields the initial folder unchanged; rejecting yields nullopt.
    EXPECT_EQ(chosen, accept ? std::optional<QString>(initial) : std::nullopt);
  }
}

}  // namespace
}  // namespace dsutils::widgets
