#include "dsutils/kit/file_dialog_service.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QListView>
#include <QLocale>
#include <QScreen>
#include <QSplitter>
#include <QStringList>
#include <QTreeView>
#include <algorithm>

#include "dsutils/kit/modal_dialog.h"
#include "dsutils/kit/qt_translation.h"

namespace dsutils::widgets {

QString qt_filter(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList out;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString text = parts[i].trimmed();
    const QString patterns = parts[i + 1].trimmed();
    if (text.isEmpty() && patterns.isEmpty()) break;  // the closing "||"
    // The text's own "(...)" repeats the patterns (not always correctly):
    // the patterns themselves are what Qt must see.
    if (text.endsWith(QLatin1Char(')'))) {
      const qsizetype open = text.lastIndexOf(QLatin1Char('('));
      if (open >= 0) text = text.left(open).trimmed();
    }
    QStringList list;
    for (const QString& p : patterns.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
      const QString pattern = p.trimmed();
      list.append(pattern == QLatin1String("*.*") ? QStringLiteral("*") : pattern);
    }
    if (list.isEmpty()) list.append(QStringLiteral("*"));
    out.append(QStringLiteral("%1 (%2)").arg(text, list.join(QLatin1Char(' '))));
  }
  return out.join(QStringLiteral(";;"));
}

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

// The columns after the name, and the places on the left, as wide as what
// they show: the Russian texts are longer than the English ones Qt's widths
// were made for.
void fit_file_dialog(QFileDialog* dialog) {
  if (auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
    for (int c = 1; c < tree->header()->count(); ++c) tree->resizeColumnToContents(c);
    // As it opens, wide enough for every column as far as the screen
    // allows; once the person has sized it, their size stands.
    const char* const kOwnWidth = "dossarWidth";
    const QVariant own = dialog->property(kOwnWidth);
    const int missing = tree->header()->length() - tree->viewport()->width();
    if (tree->isVisible() && missing > 0 && (!own.isValid() || own.toInt() == dialog->width())) {
      const QScreen* screen = dialog->screen();
      const int most = screen != nullptr ? screen->availableGeometry().width() : dialog->width() + missing;
      dialog->resize(std::min(dialog->width() + missing + 2, most), dialog->height());
      dialog->setProperty(kOwnWidth, dialog->width());
    }
  }
  auto* sidebar = dialog->findChild<QListView*>(QStringLiteral("sidebar"));
  auto* splitter = dialog->findChild<QSplitter*>(QStringLiteral("splitter"));
  if (sidebar != nullptr && splitter != nullptr && splitter->count() == 2) {
    const int wanted = sidebar->sizeHintForColumn(0) + 2 * sidebar->frameWidth() + 4;
    QList<int> sizes = splitter->sizes();
    if (sizes.size() == 2 && sizes[0] < wanted) {
      sizes[1] = std::max(0, sizes[1] - (wanted - sizes[0]));
      sizes[0] = wanted;
      splitter->setSizes(sizes);
    }
  }
}

}  // namespace

void QtFileDialogService::open(const FileDialogRequest& request, std::function<void(std::optional<QString>)> done) {
  InstallQtTranslation();
  auto* dialog = new QFileDialog(nullptr, request.caption, request.initialPath, qt_filter(request.filter));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Qt's own dialog, whose words are the program's: a desktop's dialog
  // speaks the session's language.
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  auto* columns = new RussianFileColumns(dialog);
  dialog->setProxyModel(columns);
  if (auto* files = qobject_cast<QFileSystemModel*>(columns->sourceModel())) {
    QObject::connect(
        files, &QFileSystemModel::directoryLoaded, dialog, [dialog] { fit_file_dialog(dialog); }, Qt::QueuedConnection);
  }
  dialog->setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog->setFileMode(request.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dialog->setOption(QFileDialog::DontConfirmOverwrite, !request.confirmOverwrite);
  if (!request.defaultSuffix.isEmpty()) dialog->setDefaultSuffix(request.defaultSuffix);
  // Made without an owner it opened beneath a window that stays on top,
  // blocking it unseen.
  if (request.owner != nullptr) platform::stack_over(dialog, request.owner);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    const QStringList chosen = dialog->selectedFiles();
    if (result == QDialog::Accepted && !chosen.isEmpty())
      done(chosen.first());
    else
      done(std::nullopt);
  });
  // Not QFileDialog::open(): without an owner that blocks no window.
  show_application_modal(dialog);
  fit_file_dialog(dialog);
}

void ScriptedFileDialogService::queue(std::optional<QString> answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

void ScriptedFileDialogService::open(const FileDialogRequest& request,
                                     std::function<void(std::optional<QString>)> done) {
  std::optional<QString> answer;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(request);
    if (answers_.empty()) {
      ++unexpected_;
    } else {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  done(std::move(answer));
}

std::vector<FileDialogRequest> ScriptedFileDialogService::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

int ScriptedFileDialogService::unexpected() const {
  std::lock_guard lock(mutex_);
  return unexpected_;
}

}  // namespace dsutils::widgets
