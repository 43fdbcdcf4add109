// The preview's save dialog (no printer: the PDF goes where the person says)
// on a machine whose locale is C.UTF-8, on the offscreen platform's
// 800 x 600 screen: it is the suite's file dialog, Russian in every column,
// and its size, type and date columns are whole. The program sets the locale
// itself before Qt starts (main below), so the result does not depend on the
// machine that runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLocale>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "print_test_util.h"
#include "printing/preview_window.h"
#include "printing/print_document.h"
#include "printing/print_job.h"
#include "printing/print_target.h"

namespace {

QString T(const char* s) { return QString::fromUtf8(s); }

void write_file(const QString& path, qsizetype size, qint64 mtime) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(size, 'x'));
  f.close();
  const struct utimbuf times { static_cast<time_t>(mtime), static_cast<time_t>(mtime) };
  ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// What the dialog showed once its folder was listed and fitted.
struct Seen {
  bool shown = false, listed = false;
  QStringList headings;
  std::vector<QStringList> rows;  // name, size, type, date
  std::vector<int> widths, wanted;
  int dateRight = 0, viewport = 0, scroll = -1;
  QRect frame;
  QFileDialog::ViewMode mode = QFileDialog::List;
  QStringList filters;
};

TEST(PaginaSaveDialog, RussianColumnsAndWholeDatesUnderCUtf8OnAn800PixelScreen) {
  // What the test stands on: Qt reads the C locale, the screen is 800 wide.
  ASSERT_EQ(QLocale::system().language(), QLocale::C);
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  ASSERT_EQ(screen->availableGeometry().width(), 800);

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(QDir(dir.path()).mkdir(T("Архив")));
  // 1 March 2026, 10:15 local time.
  const qint64 mtime = QDateTime(QDate(2026, 3, 1), QTime(10, 15)).toSecsSinceEpoch();
  write_file(dir.filePath(T("отчёт.pdf")), 500, mtime);
  write_file(dir.filePath(QStringLiteral("stamp.pdf")), 5120, mtime);
  write_file(dir.filePath(QStringLiteral("big.pdf")), 3 * 1024 * 1024 / 2, mtime);
  write_file(dir.filePath(QStringLiteral("notes.txt")), 10, mtime);  // not a PDF: not listed
  const QString when = T("01.03.2026 10:15");
  const std::vector<QStringList> expected = {
      {T("отчёт.pdf"), T("500 байт"), T("Файл \"PDF\""), when},
      {QStringLiteral("stamp.pdf"), T("5,00 КБ"), T("Файл \"PDF\""), when},
      {QStringLiteral("big.pdf"), T("1,50 МБ"), T("Файл \"PDF\""), when},
  };

  ::unsetenv("DOSSAR_PRINT_PDF");
  // No printer: the PDF target asks for its file.
  ::setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
  const vtpagina::PrintTarget target = vtpagina::PrintTarget::current();
  ASSERT_EQ(target.kind(), vtpagina::PrintTarget::Kind::PdfChosen);
  vtpagina::PrintSpec spec;
  spec.text = T("Строка 1\nСтрока 2\n");
  spec.font = vtpagina::font_record();

  struct Case {
    const char* what;
    int nameWidth;  // the name column as the dialog comes up; 0: Qt's own
    const char* picture;
  };
  // Qt's dialog brings back the column widths it kept from the last one:
  // names as wide as the screen must not push the date out of sight.
  const Case cases[] = {{"as it opens", 0, "pagina_save_dialog_c_utf8"},
                        {"names kept as wide as the screen", 760, "pagina_save_dialog_wide_names"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto preview = std::make_unique<vtpagina::PreviewWindow>(spec, target, T("Штамп"), nullptr, false);
    preview->setAttribute(Qt::WA_DeleteOnClose, false);
    preview->show();

    Seen seen;
    int ticks = 0, settling = 0;
    QPointer<QFileDialog> navigated;
    QTimer watcher;
    watcher.setInterval(20);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr || !dialog->isVisible()) return;
      seen.shown = true;
      auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
      if (view == nullptr) {
        dialog->reject();
        return;
      }
      if (navigated != dialog) {
        navigated = dialog;
        seen.mode = dialog->viewMode();
        dialog->setDirectory(dir.path());
        if (c.nameWidth > 0) {
          // Qt brings the kept widths back before the dialog is shown; here
          // they come after it, so the dialog is sized once more, as a window
          // manager does as it places it (a folder already read is not
          // loaded again, and a fast build may have read it by now).
          view->header()->resizeSection(0, c.nameWidth);
          dialog->resize(dialog->width() - 1, dialog->height());
        }
        return;
      }
      QAbstractItemModel* model = view->model();
      const QModelIndex root = view->rootIndex();
      const auto cell = [&](int row, int column) { return model->index(row, column, root).data().toString(); };
      const auto wanted = [&](int column) {
        int w = view->header()->sectionSizeHint(column);
        for (int r = 0; r < model->rowCount(root); ++r)
          w = std::max(w, view->sizeHintForIndex(model->index(r, column, root)).width());
        return w;
      };
      const int last = model->columnCount(root) - 1;
      const auto dateRight = [&] { return view->header()->sectionViewportPosition(last) + view->columnWidth(last); };
      bool ready = model->rowCount(root) == static_cast<int>(expected.size()) + 1;
      for (int r = 0; ready && r < model->rowCount(root); ++r)
        ready = !cell(r, 3).isEmpty() || cell(r, 2) == T("Папка");
      for (int col = 1; ready && col < model->columnCount(root); ++col) ready = view->columnWidth(col) >= wanted(col);
      ready = ready && dateRight() <= view->viewport()->width();
      if (!ready && ++ticks < 500) return;  // 10 s for the listing and the fitting
      // The view lays itself out after its columns change: a moment more.
      if (ready && ++settling < 5) return;
      seen.listed = ready;
      for (int col = 0; col < model->columnCount(root); ++col) {
        seen.headings << model->headerData(col, Qt::Horizontal).toString();
        seen.widths.push_back(view->columnWidth(col));
        seen.wanted.push_back(wanted(col));
      }
      for (int r = 0; r < model->rowCount(root); ++r) {
        QStringList row;
        for (int col = 0; col < model->columnCount(root); ++col) row << cell(r, col);
        seen.rows.push_back(row);
      }
      seen.dateRight = dateRight();
      seen.viewport = view->viewport()->width();
      seen.scroll = view->horizontalScrollBar()->maximum();
      seen.frame = dialog->frameGeometry();
      seen.filters = dialog->nameFilters();
      // "PDF" is the format's name.
      gui_test::expect_no_english(dialog, {"PDF"});
      print_test::screenshot(dialog, c.picture);
      dialog->reject();
    });
    watcher.start();
    preview->print_action()->trigger();
    watcher.stop();
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }

    ASSERT_TRUE(seen.shown) << "no save dialog";
    EXPECT_EQ(seen.mode, QFileDialog::Detail);
    EXPECT_EQ(seen.filters, QStringList{T("Документы PDF (*.pdf)")});
    EXPECT_TRUE(seen.listed) << "the folder was not listed with whole columns within 10 s";
    // Qt's Russian catalogue's titles.
    EXPECT_EQ(seen.headings, (QStringList{T("Имя"), T("Размер"), T("Тип"), T("Дата изменения")}));
    ASSERT_EQ(seen.rows.size(), expected.size() + 1);
    for (const QStringList& e : expected) {
      const auto row =
          std::find_if(seen.rows.begin(), seen.rows.end(), [&](const QStringList& r) { return r[0] == e[0]; });
      ASSERT_NE(row, seen.rows.end()) << e[0].toStdString();
      EXPECT_EQ(*row, e);
    }
    const auto folder =
        std::find_if(seen.rows.begin(), seen.rows.end(), [](const QStringList& r) { return r[0] == T("Архив"); });
    ASSERT_NE(folder, seen.rows.end());
    EXPECT_EQ((*folder)[2], T("Папка"));
    // Nothing after the name is cut, and the date column ends inside the
    // list; the names keep room for a name's start.
    for (std::size_t col = 1; col < seen.widths.size(); ++col)
      EXPECT_GE(seen.widths[col], seen.wanted[col]) << "column " << col;
    EXPECT_LE(seen.dateRight, seen.viewport);
    EXPECT_EQ(seen.scroll, 0) << "the list scrolls sideways";
    EXPECT_GE(seen.widths.at(0), seen.wanted.at(0));
    // And the dialog itself is on the screen.
    EXPECT_TRUE(screen->availableGeometry().contains(seen.frame))
        << seen.frame.x() << "," << seen.frame.y() << " " << seen.frame.width() << "x" << seen.frame.height();
  }
  ::unsetenv("CUPS_SERVER");
}

}  // namespace

// The locale of a machine set to C.UTF-8 (a container, a service's
// environment): read by Qt when the application starts.
int main(int argc, char** argv) {
  ::setenv("LC_ALL", "C.UTF-8", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::unsetenv("LANGUAGE");
  // Qt's dialog keeps its last state (view, column widths) in the user's
  // settings: a folder of the test's own, so it opens as a person's first.
  QTemporaryDir config;
  if (!config.isValid()) return 1;
  ::setenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()).constData(), 1);
  testing::InitGoogleTest(&argc, argv);
  print_test::app();
  return RUN_ALL_TESTS();
}
