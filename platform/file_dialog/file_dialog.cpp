#include "platform/file_dialog/file_dialog.h"

#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QListView>
#include <QLocale>
#include <QSplitter>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <iterator>

#include "platform/file_dialog/qt_translation.h"
#include "platform/window_stacking/window_stacking.h"

namespace platform {

QString russian_file_size(qint64 bytes) {
  static const char* const kUnits[] = {"КБ", "МБ", "ГБ", "ТБ"};
  QLocale russian(QLocale::Russian, QLocale::Russia);
  russian.setNumberOptions(QLocale::OmitGroupSeparator);
  if (bytes < 1024) return QStringLiteral("%1 байт").arg(russian.toString(bytes));
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return QStringLiteral("%1 %2").arg(russian.toString(value, 'f', 2), QString::fromUtf8(kUnits[unit]));
}

QString russian_file_type(const QFileInfo& info) {
  if (info.isDir()) return QStringLiteral("Папка");
  const QString suffix = info.suffix();
  return suffix.isEmpty() ? QStringLiteral("Файл") : QStringLiteral("Файл \"%1\"").arg(suffix.toUpper());
}

QString russian_file_time(const QDateTime& time) {
  return time.isValid() ? QLocale(QLocale::Russian, QLocale::Russia).toString(time, QLocale::ShortFormat) : QString();
}

namespace {

// The file dialog's list in Russian whatever the locale: Qt's model writes
// sizes and times in the system locale ("bytes", English month names under
// C) and types in words its Russian catalogue lacks ("Folder").
class RussianFileColumns : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (files == nullptr || role != Qt::DisplayRole || !index.isValid() || index.column() == 0)
      return QIdentityProxyModel::data(index, role);
    const QModelIndex source = mapToSource(index);
    const QFileInfo info = files->fileInfo(source);
    switch (index.column()) {
      case 1:
        return info.isDir() ? QIdentityProxyModel::data(index, role) : QVariant(russian_file_size(files->size(source)));
      case 2:
        return russian_file_type(info);
      case 3:
        return russian_file_time(files->lastModified(source));
      default:
        return QIdentityProxyModel::data(index, role);
    }
  }
};

// The dialog's width as it was last fitted; once the person has sized it,
// their size stands.
const char* const kFittedWidth = "dossarWidth";

// The places on the left as wide as their names, the room taken from the
// list beside them.
void fit_places(QFileDialog* dialog) {
  auto* sidebar = dialog->findChild<QListView*>(QStringLiteral("sidebar"));
  auto* splitter = dialog->findChild<QSplitter*>(QStringLiteral("splitter"));
  if (sidebar == nullptr || splitter == nullptr || splitter->count() != 2) return;
  const int wanted = sidebar->sizeHintForColumn(0) + 2 * sidebar->frameWidth() + 4;
  QList<int> sizes = splitter->sizes();
  if (sizes.size() == 2 && sizes[0] < wanted) {
    sizes[1] = std::max(0, sizes[1] - (wanted - sizes[0]));
    sizes[0] = wanted;
    splitter->setSizes(sizes);
  }
}

// Where the list is narrower than its columns, the names give way: the
// size, type and date stay whole (a date cut to "13.12.20…" says nothing),
// down to a name column that still shows a name's start.
void yield_names(QTreeView* tree) {
  QHeaderView* header = tree->header();
  const int missing = header->length() - tree->viewport()->width();
  if (missing <= 0 || header->count() < 2) return;
  const int least = std::max(header->sectionSizeHint(0), tree->fontMetrics().averageCharWidth() * 16);
  const int name = header->sectionSize(0);
  if (name > least) header->resizeSection(0, std::max(least, name - missing));
}

// The columns after the name, and the places on the left, as wide as what
// they show: the Russian texts are longer than the English ones Qt's widths
// were made for. As it opens the dialog grows for them as far as the
// screen's free area allows (its frame included); what the screen cannot
// give comes off the name column.
void fit_file_dialog(QFileDialog* dialog) {
  fit_places(dialog);
  auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
  if (tree == nullptr) return;
  for (int c = 1; c < tree->header()->count(); ++c) tree->resizeColumnToContents(c);
  if (!tree->isVisible()) return;
  const int missing = tree->header()->length() - tree->viewport()->width();
  const QVariant fitted = dialog->property(kFittedWidth);
  if (missing > 0 && (!fitted.isValid() || fitted.toInt() == dialog->width())) {
    fit_on_screen(dialog, QSize(dialog->width() + missing, dialog->height()));
    dialog->setProperty(kFittedWidth, dialog->width());
  }
  yield_names(tree);
}

// Fits the dialog once it is up, and keeps the columns after the name whole
// whenever its size changes (the window manager's own size, the person's).
class FitFileDialog : public QObject {
 public:
  explicit FitFileDialog(QFileDialog* dialog) : QObject(dialog), dialog_(dialog) { dialog->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Once the event is handled (a timer rather than a queued call: the
    // analyzer reads the queued call's functor as a leak).
    if (watched == dialog_ && event->type() == QEvent::Show) {
      QTimer::singleShot(0, dialog_, [dialog = dialog_] { fit_file_dialog(dialog); });
    } else if (watched == dialog_ && event->type() == QEvent::Resize) {
      QTimer::singleShot(0, dialog_, [dialog = dialog_] {
        if (auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView")); tree && tree->isVisible())
          yield_names(tree);
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QFileDialog* dialog_;
};

}  // namespace

std::unique_ptr<QFileDialog> make_file_dialog(QWidget* owner, const QString& caption, const QString& initialPath,
                                              const QString& filter) {
  InstallQtTranslation();
  // No parent: a child of an owner that is disabled (a preview disables the
  // window it was opened from) would be disabled with it. stack_over keeps
  // it above the owner all the same.
  auto made = std::make_unique<QFileDialog>(nullptr, caption, initialPath, filter);
  QFileDialog* dialog = made.get();
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  auto* columns = new RussianFileColumns(dialog);
  dialog->setProxyModel(columns);
  if (auto* files = qobject_cast<QFileSystemModel*>(columns->sourceModel())) {
    QObject::connect(
        files, &QFileSystemModel::directoryLoaded, dialog, [dialog] { fit_file_dialog(dialog); }, Qt::QueuedConnection);
  }
  new FitFileDialog(dialog);
  stack_over(dialog, owner);
  return made;
}

}  // namespace platform
