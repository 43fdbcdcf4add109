// The kit's windows on a machine whose locale is C: Qt's file dialog speaks
// Russian in every column of its list, the folder chooser starts at the
// user's home folder, and help that cannot be shown says where its page is.
// The program sets the C locale itself before Qt starts (main below), so
// the result does not depend on the machine that runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/folder_browser.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/kit/shell_service.h"
#include "platform/file_dialog/file_dialog.h"
#include "platform/message_box.h"
#include "tests/support/gui_test.h"

namespace dsutils::widgets {
namespace {

QString T(const char* s) { return QString::fromUtf8(s); }

// The file dialog that is up, or null.
QFileDialog* file_dialog_up() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QFileDialog*>(w); d != nullptr && d->isVisible()) return d;
  }
  return nullptr;
}

void write_file(const QString& path, qsizetype size, qint64 mtime) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(size, 'x'));
  f.close();
  const struct utimbuf times { static_cast<time_t>(mtime), static_cast<time_t>(mtime) };
  ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
}

TEST(KitLocaleC, TheMachineSpeaksC) {
  // What the other tests here stand on: Qt reads the system locale as C.
  EXPECT_EQ(QLocale::system().name(), QStringLiteral("C"));
}

TEST(KitFileDialog, EveryColumnIsRussianUnderTheCLocale) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(QDir(dir.path()).mkdir(T("ключи")));
  // 1 March 2026, 10:15 local time.
  const qint64 mtime = QDateTime(QDate(2026, 3, 1), QTime(10, 15)).toSecsSinceEpoch();
  write_file(dir.filePath(QStringLiteral("owner.pem")), 500, mtime);
  write_file(dir.filePath(QStringLiteral("archive.bin")), 5120, mtime);
  write_file(dir.filePath(QStringLiteral("README")), 3 * 1024 * 1024 / 2, mtime);
  struct Row {
    QString name, size, type, time;
  };
  const QString when = T("01.03.2026 10:15");
  const std::vector<Row> expected = {
      {T("ключи"), QString(), T("Папка"), QString()},
      {QStringLiteral("owner.pem"), T("500 байт"), T("Файл \"PEM\""), when},
      {QStringLiteral("archive.bin"), T("5,00 КБ"), T("Файл \"BIN\""), when},
      {QStringLiteral("README"), T("1,50 МБ"), T("Файл"), when},
  };

  QtFileDialogService service;
  FileDialogRequest request;
  request.filter = T("Сертификаты (*.pem;*.der)|*.pem;*.der|Все файлы (*.*)|*.*|");
  request.initialPath = dir.path();
  bool finished = false;
  service.open(request, [&finished](const std::optional<QString>&) { finished = true; });
  QFileDialog* dialog = file_dialog_up();
  ASSERT_NE(dialog, nullptr);
  // The list of all files (the second filter), in its detail form.
  dialog->selectNameFilter(dialog->nameFilters().value(1));
  dialog->setViewMode(QFileDialog::Detail);
  auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
  ASSERT_NE(view, nullptr);
  QAbstractItemModel* model = view->model();
  const QModelIndex root = view->rootIndex();
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount(root) == static_cast<int>(expected.size()); }, 10000))
      << model->rowCount(root);
  const auto cell = [&](int row, int column) { return model->index(row, column, root).data().toString(); };
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (int r = 0; r < model->rowCount(root); ++r)
          if (cell(r, 3).isEmpty() && cell(r, 2) != T("Папка")) return false;
        return true;
      },
      10000));
  for (const Row& e : expected) {
    int row = -1;
    for (int r = 0; r < model->rowCount(root); ++r)
      if (cell(r, 0) == e.name) row = r;
    ASSERT_GE(row, 0) << e.name.toStdString();
    SCOPED_TRACE(e.name.toStdString());
    EXPECT_EQ(cell(row, 1), e.size);
    EXPECT_EQ(cell(row, 2), e.type);
    // A folder's time is shown too; only its form is checked.
    if (e.time.isEmpty())
      EXPECT_TRUE(gui_test::english_words(cell(row, 3)).empty()) << cell(row, 3).toStdString();
    else
      EXPECT_EQ(cell(row, 3), e.time);
  }
  for (int c = 0; c < model->columnCount(root); ++c) {
    const QString heading = model->headerData(c, Qt::Horizontal).toString();
    EXPECT_TRUE(gui_test::english_words(heading).empty()) << heading.toStdString();
  }
  gui_test::expect_no_english(dialog);
  // Nothing of it is cut: the columns after the name and the places on the
  // left are as wide as their texts.
  const auto wanted = [&](int column) {
    int w = view->header()->sectionSizeHint(column);
    for (int r = 0; r < model->rowCount(root); ++r)
      w = std::max(w, view->sizeHintForIndex(model->index(r, column, root)).width());
    return w;
  };
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        for (int c = 1; c < model->columnCount(root); ++c)
          if (view->columnWidth(c) < wanted(c)) return false;
        return view->viewport()->width() >= view->header()->length();
      },
      5000));
  for (int c = 1; c < model->columnCount(root); ++c) EXPECT_GE(view->columnWidth(c), wanted(c)) << c;
  auto* places = dialog->findChild<QListView*>(QStringLiteral("sidebar"));
  ASSERT_NE(places, nullptr);
  EXPECT_GE(places->viewport()->width(), places->sizeHintForColumn(0));
  // The dialog opened wide enough for all its columns.
  EXPECT_GE(view->viewport()->width(), view->header()->length());
  gui_test::screenshot(dialog, "kit_file_dialog_c_locale");
  dialog->reject();
  EXPECT_TRUE(finished);
}

TEST(KitFileDialog, ColumnTextsTable) {
  using platform::russian_file_size;
  using platform::russian_file_time;
  using platform::russian_file_type;
  struct Size {
    qint64 bytes;
    const char* text;
  };
  const Size sizes[] = {{0, "0 байт"},
                        {1023, "1023 байт"},
                        {1024, "1,00 КБ"},
                        {1536, "1,50 КБ"},
                        {5 * 1024 * 1024, "5,00 МБ"},
                        {3LL * 1024 * 1024 * 1024, "3,00 ГБ"},
                        {2048LL * 1024 * 1024 * 1024 * 1024, "2048,00 ТБ"}};
  for (const Size& s : sizes) EXPECT_EQ(russian_file_size(s.bytes), T(s.text)) << s.bytes;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  EXPECT_EQ(russian_file_type(QFileInfo(dir.path())), T("Папка"));
  EXPECT_EQ(russian_file_type(QFileInfo(dir.filePath(QStringLiteral("key.der")))), T("Файл \"DER\""));
  EXPECT_EQ(russian_file_type(QFileInfo(dir.filePath(QStringLiteral("Makefile")))), T("Файл"));
  EXPECT_EQ(russian_file_time(QDateTime(QDate(2026, 12, 31), QTime(23, 59))), T("31.12.2026 23:59"));
  EXPECT_EQ(russian_file_time(QDateTime()), QString());
}

// The folder chooser over a home folder of the test's own: what OK answers
// when the person only gives the tree the focus and confirms.
TEST(KitFolderChooser, StartsAtTheHomeFolderUnlessGivenOne) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString homePath = QDir(home.path()).canonicalPath();
  ASSERT_TRUE(QDir(homePath).mkdir(QStringLiteral("keys")));
  const QByteArray savedHome = qgetenv("HOME");
  qputenv("HOME", QFile::encodeName(homePath));
  struct Case {
    const char* what;
    QString initial;
    QString chosen;
    QString status;  // the status line as it opens
  };
  const QString keys = homePath + QStringLiteral("/keys");
  const Case cases[] = {
      {"empty field", QString(), homePath, homePath},
      {"a drive that is not here", QStringLiteral("A:\\"), homePath, QStringLiteral("A:\\")},
      {"a folder that is gone", homePath + QStringLiteral("/gone"), homePath, homePath + QStringLiteral("/gone")},
      {"an existing folder", keys, keys, keys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InitialFolderBrowser browser(nullptr, T("Укажите путь к ключевому носителю"));
    browser.SetFlags(BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT);
    browser.SetInitialFolder(c.initial);
    std::optional<bool> result;
    browser.Open([&result](bool chosen) { result = chosen; });
    QDialog* dialog = browser.dialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto* status = dialog->findChild<QLabel*>(QStringLiteral("status"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), c.status);
    // The tree takes the focus as it does from the keyboard; a tree with
    // nothing current would then make its first folder the current one.
    auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("folders"));
    ASSERT_NE(tree, nullptr);
    tree->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    QPushButton* ok = nullptr;
    for (QPushButton* b : dialog->findChildren<QPushButton*>())
      if (b->text() == QStringLiteral("OK")) ok = b;
    ASSERT_NE(ok, nullptr);
    ASSERT_TRUE(ok->isEnabled());
    QTest::mouseClick(ok, Qt::LeftButton);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    EXPECT_EQ(browser.GetFolderPath(), c.chosen);
  }
  qputenv("HOME", savedHome);
}

// A shell that cannot open anything: no program for the type.
class NoBrowserShell : public ShellService {
 public:
  bool open(const std::string& path, std::string* error, bool* noApplication, LaunchHold*) override {
    opened.push_back(path);
    if (error != nullptr) *error = "no application opens files of type text/html";
    if (noApplication != nullptr) *noApplication = true;
    return false;
  }
  std::vector<std::string> opened;
};

class OpeningShell : public ShellService {
 public:
  bool open(const std::string& path, std::string*, bool*, LaunchHold*) override {
    opened.push_back(path);
    return true;
  }
  std::vector<std::string> opened;
};

TEST(KitHelp, HelpThatCannotBeShownNamesThePagesPath) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  QFile page(folder.filePath(QStringLiteral("topic-41.html")));
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.write("<h1>Локальный справочник</h1>");
  page.close();
  const QString pagePath = folder.filePath(QStringLiteral("topic-41.html"));
  const QString missingPath = folder.filePath(QStringLiteral("topic-43.html"));
  struct Case {
    const char* what;
    bool browser;
    int context;
    bool shown;
    QString box;  // empty: no box
  };
  const Case cases[] = {
      {"page and browser", true, 41, true, QString()},
      {"no browser", false, 41, false,
       T("Не найдена программа для просмотра справки.\n\nСтраница справки:\n") + pagePath},
      {"no page", true, 43, false, T("Страница справки не найдена:\n\n") + missingPath},
      {"neither", false, 43, false, T("Страница справки не найдена:\n\n") + missingPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NoBrowserShell none;
    OpeningShell opener;
    ShellService& shell = c.browser ? static_cast<ShellService&>(opener) : none;
    ScriptedPromptService boxes;
    HelpService help(shell, folder.path().toStdString(), &boxes);
    EXPECT_EQ(help.show(c.context), c.shown);
    const auto seen = boxes.seen();
    if (c.box.isEmpty()) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].text, c.box);
    EXPECT_EQ(seen[0].flags, static_cast<unsigned>(MB_OK | MB_ICONEXCLAMATION));
  }
}

// Without a box service of its own the box is on screen, with its caption.
TEST(KitHelp, TheBoxIsOnScreen) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  QFile page(folder.filePath(QStringLiteral("topic-1.html")));
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.close();
  NoBrowserShell shell;
  HelpService help(shell, folder.path().toStdString());
  EXPECT_FALSE(help.show(1));
  QPointer<QMessageBox> box;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* b = qobject_cast<QMessageBox*>(w); b != nullptr && b->isVisible()) box = b;
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), QStringLiteral("Dossar"));
  EXPECT_TRUE(box->text().contains(folder.filePath(QStringLiteral("topic-1.html"))));
  EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
  gui_test::screenshot(box, "kit_help_without_browser");
  box->button(QMessageBox::Ok)->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return box.isNull() || !box->isVisible(); }, 5000));
}

}  // namespace
}  // namespace dsutils::widgets

// The locale of a machine that has none set: C for everything, read by Qt
// when the application starts.
int main(int argc, char** argv) {
  ::setenv("LC_ALL", "C", 1);
  ::setenv("LANG", "C", 1);
  ::unsetenv("LANGUAGE");
  testing::InitGoogleTest(&argc, argv);
  gui_test::app();
  return RUN_ALL_TESTS();
}
