/*
 * Implements a multi-column list that sorts its own rows by several heading keys. SortKeyState
 * turns each heading click into a sequence of stable sort passes. ListRowModel holds rows of text
 * cells plus an image index and runs each pass, remapping persistent indexes so the selection
 * follows its rows. SortHeaderCtrl draws a triangle mark per sorted column and reports each click
 * with whether Ctrl was held. SortableListCtrl routes that report to SortByColumn and sets column
 * widths either from the comma-separated list kept by a ColumnWidthProfile (the INI file by
 * default) or from the widest content. move_rows moves rows between two lists and renumbers column
 * 0 of both.
 */
#include "dsutils/kit/sortable_list.h"

#include <QDir>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <string>

#include "platform/user_folders.h"

namespace dsutils::widgets {

namespace {

// A person, drawn (16 x 16): its body, and a mark at the lower right.
QPixmap person_image(const QColor& body, const QColor& mark) {
  QPixmap picture(16, 16);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(body);
  p.drawEllipse(QRectF(5, 1, 6, 6));
  p.drawRoundedRect(QRectF(2.5, 8, 11, 7), 3, 3);
  // An invalid colour (a default-constructed QColor, as recipient_images passes) leaves the
  // lower-right mark out.
  if (mark.isValid()) {
    p.setBrush(mark);
    p.drawEllipse(QRectF(10, 9, 6, 6));
  }
  return picture;
}

}  // namespace

namespace {
// The sort mark is a 9-pixel square kept 4 pixels from the section's right edge;
// sectionSizeFromContents reserves both.
constexpr int kMarkSize = 9;
constexpr int kMarkGap = 4;
// A cell's text has the delegate's margin on each side; an image its own width and gap.
constexpr int kCellPadding = 12;
// The same width sets the view's icon size and is counted by contentWidth for rows that carry an
// image.
constexpr int kImageWidth = 16;
constexpr int kImageGap = 4;
}  // namespace

// ---------------------------------------------------------------------------
// SortKeyState

std::vector<SortPass> SortKeyState::click(int column, bool addKey) {
  // A plain click makes the column the only key and yields one pass; a Ctrl-click adds or moves
  // the column in the key list and yields one pass per key.
  std::vector<SortPass> passes;
  if (column < 0) return passes;
  if (!addKey) {
    keys_.assign(1, column);
    passes.push_back({column, nextAscending(column)});
    flip(column);
    return passes;
  }
  auto it = std::find(keys_.begin(), keys_.end(), column);
  // A column already among the keys is moved to the end, so no column is ever listed twice.
  if (it != keys_.end()) {
    keys_.erase(it);
  } else if (static_cast<int>(keys_.size()) >= kMaxKeys) {
    return passes;  // the list is full: the click changes nothing
  }
  keys_.push_back(column);
  // The clicked key first in its own direction; every earlier key in the
  // direction it had when it was last clicked (its bit was flipped since).
  passes.push_back({column, nextAscending(column)});
  // The passes run in this order as stable sorts, so the last pass is the primary key. With keys
  // {2} and a Ctrl-click on 5, keys become {2, 5} and the passes are 5, then 2: rows are ordered
  // by column 2, and equal ones by column 5.
  for (auto k = keys_.rbegin() + 1; k != keys_.rend(); ++k) passes.push_back({*k, !nextAscending(*k)});
  flip(column);
  return passes;
}

// ---------------------------------------------------------------------------
// ListRowModel

int ListRowModel::rowCount(const QModelIndex& parent) const {
  // A valid parent gets no rows, which keeps the model a flat list.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ListRowModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant ListRowModel::data(const QModelIndex& index, int role) const {
  // A row may hold fewer cells than there are columns; the missing cells read as empty text.
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
  const ListRow& r = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return index.column() < r.cells.size() ? r.cells[index.column()] : QString();
    case Qt::DecorationRole:
      // Images show only in column 0; an index of -1 or one past the image list means no icon.
      if (index.column() == 0 && r.image >= 0 && r.image < images_.size()) return images_[r.image];
      return {};
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(columns_[static_cast<std::size_t>(index.column())].alignment | Qt::AlignVCenter);
    default:
      return {};
  }
}

QVariant ListRowModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
  if (role == Qt::DisplayRole) return columns_[static_cast<std::size_t>(section)].heading;
  if (role == Qt::TextAlignmentRole)
    return QVariant::fromValue(columns_[static_cast<std::size_t>(section)].alignment | Qt::AlignVCenter);
  return {};
}

void ListRowModel::setColumns(std::vector<ListColumn> columns) {
  beginResetModel();
  columns_ = std::move(columns);
  endResetModel();
}

void ListRowModel::setImages(QList<QPixmap> images) {
  images_ = std::move(images);
  // Only column 0 can show an image, so only that column is reported as changed.
  if (!rows_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::DecorationRole});
}

// Returns the position of the first added row; an empty batch changes nothing and returns the
// current count.
int ListRowModel::appendRows(std::vector<ListRow> rows) {
  const int first = rowCount();
  if (rows.empty()) return first;
  beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
  rows_.reserve(rows_.size() + rows.size());
  for (ListRow& r : rows) rows_.push_back(std::move(r));
  endInsertRows();
  return first;
}

int ListRowModel::appendRow(ListRow row) {
  std::vector<ListRow> one;
  one.push_back(std::move(row));
  return appendRows(std::move(one));
}

// An out-of-range row returns a default ListRow and emits no signals.
ListRow ListRowModel::takeRow(int row) {
  if (row < 0 || row >= rowCount()) return {};
  beginRemoveRows({}, row, row);
  ListRow taken = std::move(rows_[static_cast<std::size_t>(row)]);
  rows_.erase(rows_.begin() + row);
  endRemoveRows();
  return taken;
}

std::vector<ListRow> ListRowModel::takeAll() {
  beginResetModel();
  std::vector<ListRow> all;
  all.swap(rows_);
  endResetModel();
  return all;
}

QString ListRowModel::text(int r, int column) const {
  if (r < 0 || r >= rowCount()) return {};
  const QStringList& cells = rows_[static_cast<std::size_t>(r)].cells;
  return column >= 0 && column < cells.size() ? cells[column] : QString();
}

// Pads the row with empty cells up to `column`: a row with 2 cells and column 4 gains 3 empty
// cells before the write.
void ListRowModel::setText(int r, int column, const QString& text) {
  if (r < 0 || r >= rowCount() || column < 0) return;
  QStringList& cells = rows_[static_cast<std::size_t>(r)].cells;
  while (cells.size() <= column) cells.append(QString());
  cells[column] = text;
  emit dataChanged(index(r, column), index(r, column), {Qt::DisplayRole});
}

// Writes 1-based positions from row `from` to the end; with from = 2 the rows get "3", "4" and so
// on. A negative `from` starts at row 0.
void ListRowModel::renumber(int column, int from) {
  const int n = rowCount();
  if (from < 0) from = 0;
  if (from >= n) return;
  for (int r = from; r < n; ++r) {
    QStringList& cells = rows_[static_cast<std::size_t>(r)].cells;
    while (cells.size() <= column) cells.append(QString());
    cells[column] = QString::number(r + 1);
  }
  emit dataChanged(index(from, column), index(n - 1, column), {Qt::DisplayRole});
}

void ListRowModel::sortPass(int column, bool ascending) {
  const std::size_t n = rows_.size();
  // Case-folded keys make "a" and "A" tie, and ties keep their earlier order through stable_sort,
  // which the multi-key passes rely on. The comparison is by character value, not by locale.
  if (n < 2 || column < 0) return;
  // Each text folded once: a pass compares n log n times.
  std::vector<QString> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const QStringList& cells = rows_[i].cells;
    if (column < cells.size()) keys[i] = cells[column].toCaseFolded();
  }
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const int c = QString::compare(keys[static_cast<std::size_t>(a)], keys[static_cast<std::size_t>(b)]);
    return ascending ? c < 0 : c > 0;
  });

  // Persistent indexes (the selection and the current item) must be remapped between these two
  // signals. For order {2, 0, 1}, newPosition is {1, 2, 0}, so an index on old row 0 moves to row
  // 1.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  std::vector<int> newPosition(n);
  for (std::size_t i = 0; i < n; ++i) newPosition[static_cast<std::size_t>(order[i])] = static_cast<int>(i);
  const QModelIndexList before = persistentIndexList();
  QModelIndexList after;
  after.reserve(before.size());
  for (const QModelIndex& idx : before)
    after.append(index(newPosition[static_cast<std::size_t>(idx.row())], idx.column()));
  std::vector<ListRow> sorted;
  sorted.reserve(n);
  for (int from : order) sorted.push_back(std::move(rows_[static_cast<std::size_t>(from)]));
  rows_.swap(sorted);
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// ---------------------------------------------------------------------------
// Profiles

IniColumnWidthProfile::IniColumnWidthProfile(QString path) : path_(std::move(path)) {}

// An empty constructor path falls back on the default file, which may itself be empty.
QString IniColumnWidthProfile::path() const { return path_.isEmpty() ? defaultPath() : path_; }

QString IniColumnWidthProfile::defaultPath() {
  // No settings folder at all (no home): no file.
  const std::string base = platform::user_config_home();
  // An empty path makes read return nothing and write do nothing.
  return base.empty() ? QString() : QFile::decodeName(base.c_str()) + QStringLiteral("/dossar/DSUtils.ini");
}

QString IniColumnWidthProfile::read(const QString& entry) {
  if (entry.isEmpty() || path().isEmpty()) return {};
  QSettings settings(path(), QSettings::IniFormat);
  const QVariant value = settings.value(QStringLiteral("ColumnWidths/") + entry);
  // A value written by hand without quotes reads as a list of its fields.
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(QLatin1Char(','));
  return value.toString();
}

void IniColumnWidthProfile::write(const QString& entry, const QString& widths) {
  const QString file = path();
  if (entry.isEmpty() || file.isEmpty()) return;
  // Creates the settings folder first, so the write has somewhere to land.
  QDir().mkpath(QFileInfo(file).absolutePath());
  QSettings settings(file, QSettings::IniFormat);
  settings.setValue(QStringLiteral("ColumnWidths/") + entry, widths);
  // The sync writes the file now, so a later read through a fresh QSettings sees the value.
  settings.sync();
}

ColumnWidthProfile& library_column_profile() {
  static auto* profile = new IniColumnWidthProfile();  // lives as long as the process
  return *profile;
}

// ---------------------------------------------------------------------------
// SortHeaderCtrl

SortHeaderCtrl::SortHeaderCtrl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
  setSectionsClickable(true);
  setSectionsMovable(true);  // header drag-and-drop
  setSortIndicatorShown(false);
  setStretchLastSection(false);
  setHighlightSections(false);
  // ctrlSection_ differs from -1 only during mouseReleaseEvent, so addKey is true only when a
  // Ctrl+left release happened on this same section.
  connect(this, &QHeaderView::sectionClicked, this, [this](int logical) {
    if (onHeadingClicked) onHeadingClicked(logical, ctrlSection_ == logical);
  });
}

QPixmap SortHeaderCtrl::markPixmap(int mark) {
  QPixmap picture(kMarkSize, kMarkSize);
  picture.fill(Qt::transparent);
  // A mark value other than ascending or descending gives a blank, transparent square.
  if (mark != kMarkAscending && mark != kMarkDescending) return picture;
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  if (mark == kMarkAscending) {
    path.moveTo(4.5, 1);
    path.lineTo(8.5, 8);
    path.lineTo(0.5, 8);
  } else {
    path.moveTo(0.5, 1);
    path.lineTo(8.5, 1);
    path.lineTo(4.5, 8);
  }
  path.closeSubpath();
  p.fillPath(path, QColor(64, 64, 64));
  return picture;
}

void SortHeaderCtrl::setSortMark(int column, bool ascending) {
  if (column < 0) return;
  // The list of marks grows on demand, and new entries start as kMarkNone.
  if (static_cast<int>(marks_.size()) <= column) marks_.resize(static_cast<std::size_t>(column) + 1, kMarkNone);
  marks_[static_cast<std::size_t>(column)] = ascending ? kMarkAscending : kMarkDescending;
  lastMarked_ = column;
  updateSection(column);
}

void SortHeaderCtrl::clearSortMark(int column) {
  if (column < 0 || column >= static_cast<int>(marks_.size())) return;
  marks_[static_cast<std::size_t>(column)] = kMarkNone;
  updateSection(column);
}

void SortHeaderCtrl::clearAllSortMarks() {
  for (int c = 0; c < static_cast<int>(marks_.size()); ++c) clearSortMark(c);
}

int SortHeaderCtrl::mark(int column) const {
  return column >= 0 && column < static_cast<int>(marks_.size()) ? marks_[static_cast<std::size_t>(column)] : kMarkNone;
}

void SortHeaderCtrl::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
  painter->save();
  // The painter's state is restored, so whatever state the base painting leaves behind cannot
  // affect the mark.
  QHeaderView::paintSection(painter, rect, logicalIndex);
  painter->restore();
  const int m = mark(logicalIndex);
  // A section narrower than 17 pixels (mark plus both gaps) is drawn without its mark.
  if (m == kMarkNone || rect.width() < kMarkSize + 2 * kMarkGap) return;
  // With rect.right() = 99, x = 87, so the mark covers 87..95 and leaves a 4-pixel gap up to 99.
  const QPoint at(rect.right() - kMarkGap - kMarkSize + 1, rect.top() + (rect.height() - kMarkSize) / 2);
  painter->drawPixmap(at, markPixmap(m));
}

QSize SortHeaderCtrl::sectionSizeFromContents(int logicalIndex) const {
  QSize size = QHeaderView::sectionSizeFromContents(logicalIndex);
  size.rwidth() += kMarkSize + kMarkGap;  // room for a mark
  return size;
}

void SortHeaderCtrl::mouseReleaseEvent(QMouseEvent* event) {
  // The click's own modifiers decide, not the keyboard's state when the
  // event is handled.
  const bool ctrl = event->button() == Qt::LeftButton && (event->modifiers() & Qt::ControlModifier);
  ctrlSection_ = ctrl ? logicalIndexAt(event->position().toPoint()) : -1;
  QHeaderView::mouseReleaseEvent(event);
  // The reset keeps later clicks that do not come from this release from counting as Ctrl-clicks.
  ctrlSection_ = -1;
}

// ---------------------------------------------------------------------------
// SortableListCtrl

SortableListCtrl::SortableListCtrl(QWidget* parent) : QTreeView(parent), header_(new SortHeaderCtrl(this)) {
  setHeader(header_);
  setModel(&model_);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);  // full-row select
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  // The view's own sorting stays off (it would also make the headings
  // unclickable); the list sorts its rows itself.
  header_->setSectionsClickable(true);
  header_->setSortIndicatorShown(false);
  setIconSize(QSize(kImageWidth, kImageWidth));
  // Every heading click, with or without Ctrl, goes through SortByColumn.
  header_->onHeadingClicked = [this](int column, bool addKey) { SortByColumn(column, addKey); };
}

void SortableListCtrl::InsertColumns(std::vector<ListColumn> columns) {
  model_.setColumns(std::move(columns));
  // The declared width applies first; RestoreColumnWidth then replaces it with a saved width or
  // the content width.
  for (int c = 0; c < columnCount(); ++c) {
    setColumnWidth(c, model_.columns()[static_cast<std::size_t>(c)].width);
    RestoreColumnWidth(c);
  }
}

int SortableListCtrl::GetSavedColumnWidth(int column) {
  ColumnWidthProfile& profile = profile_ != nullptr ? *profile_ : library_column_profile();
  // The entry is the list SaveColumnWidths writes, in column order. A missing entry splits into
  // one empty field, which reads as 0.
  const QStringList fields = profile.read(entry_).split(QLatin1Char(','));
  if (column < 0 || column >= fields.size()) return 0;
  // atoi's reading: leading blanks, a sign, digits; anything else is 0.
  return std::atoi(fields[column].toLatin1().constData());
}

void SortableListCtrl::RestoreColumnWidth(int column) {
  const int saved = GetSavedColumnWidth(column);
  // A width of 0 (missing or unreadable) or one below the minimum makes the column size itself to
  // its content.
  if (saved >= kMinSavedColumnWidth) {
    setColumnWidth(column, saved);
  } else {
    AutoSizeColumn(column);
  }
}

void SortableListCtrl::RestoreColumnWidths() {
  for (int c = 0; c < columnCount(); ++c) RestoreColumnWidth(c);
}

// Widest cell text, plus the image and its gap in column 0, plus padding: 80 pixels of text with
// an image gives 80 + 16 + 4 + 12 = 112.
int SortableListCtrl::contentWidth(int column) const {
  const QFontMetrics metrics(font());
  int widest = 0;
  const int n = model_.rowCount();
  for (int r = 0; r < n; ++r) {
    const ListRow& row = model_.row(r);
    int w = column < row.cells.size() ? metrics.horizontalAdvance(row.cells[column]) : 0;
    if (column == 0 && row.image >= 0) w += kImageWidth + kImageGap;
    widest = std::max(widest, w);
  }
  return widest + kCellPadding;
}

void SortableListCtrl::AutoSizeColumn(int column) {
  if (column < 0 || column >= columnCount()) return;
  // Repaints stay off while measuring, and the earlier setting is put back afterwards.
  const bool updates = updatesEnabled();
  setUpdatesEnabled(false);
  const int content = contentWidth(column);
  const int heading = header_->sectionSizeHint(column);
  // An empty list keeps room for its future rows, and never cuts a heading.
  setColumnWidth(column, model_.rowCount() > 0 ? std::max(content, heading) : std::max(heading, kMinSavedColumnWidth));
  setUpdatesEnabled(updates);
}

void SortableListCtrl::AutoSizeAllColumns() {
  for (int c = 0; c < columnCount(); ++c) AutoSizeColumn(c);
}

void SortableListCtrl::setVisibleRows(int rows) {
  visibleRows_ = rows;
  // The hint follows the columns: the layouts above ask again.
  connect(header_, &QHeaderView::sectionResized, this, [this] { updateGeometry(); });
  updateGeometry();
}

QSize SortableListCtrl::sizeHint() const {
  if (visibleRows_ <= 0) return QTreeView::sizeHint();
  // Example: header 24, five rows of 20 and a 1-pixel frame give 24 + 100 + 2 + 2 = 128. The width
  // leaves room for the vertical scroll bar.
  const int frame = 2 * frameWidth();
  // An empty list still takes the height of its future rows.
  const int row = std::max({sizeHintForRow(0), fontMetrics().height() + 4, iconSize().height() + 2});
  const int width = header_->length() + frame + verticalScrollBar()->sizeHint().width();
  const int height = header_->sizeHint().height() + visibleRows_ * row + frame + 2;
  return {width, height};
}

void SortableListCtrl::SaveColumnWidths() {
  if (entry_.isEmpty()) return;
  QString value;
  // Each width is followed by a comma ("20,200,100,"); reading by column index ignores the
  // trailing empty field.
  for (int c = 0; c < columnCount(); ++c) value += QString::number(columnWidth(c)) + QLatin1Char(',');
  ColumnWidthProfile& profile = profile_ != nullptr ? *profile_ : library_column_profile();
  profile.write(entry_, value);
}

void SortableListCtrl::SortByColumn(int column, bool addKey) {
  if (column < 0 || column >= columnCount()) return;
  sorting_ = true;
  const std::vector<SortPass> passes = state_.click(column, addKey);
  // A plain click drops every mark; a Ctrl-click keeps earlier marks and changes only the clicked
  // column's mark. A click that the full key list ignores yields no passes and changes no mark.
  if (!addKey) header_->clearAllSortMarks();
  for (const SortPass& pass : passes) model_.sortPass(pass.column, pass.ascending);
  if (!passes.empty()) header_->setSortMark(column, passes.front().ascending);
  sorting_ = false;
}

std::vector<int> SortableListCtrl::selectedRowList() const {
  std::vector<int> rows;
  if (selectionModel() == nullptr) return rows;
  for (const QModelIndex& idx : selectionModel()->selectedRows()) rows.push_back(idx.row());
  // The selection model lists rows in selection order; they are sorted ascending here, which
  // move_rows depends on.
  std::sort(rows.begin(), rows.end());
  return rows;
}

void SortableListCtrl::selectRow(int row, bool focus) {
  if (row < 0 || row >= model_.rowCount() || selectionModel() == nullptr) return;
  const QModelIndex idx = model_.index(row, 0);
  selectionModel()->select(idx, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // NoUpdate moves the current item without touching the selection.
  if (focus) selectionModel()->setCurrentIndex(idx, QItemSelectionModel::NoUpdate);
}

// `rows` must be ascending and distinct, as selectedRowList gives them. The moved rows are
// numbered after the target's rows: with 3 rows there, two moved rows become "4" and "5". The
// source is renumbered from the first removed position.
void move_rows(SortableListCtrl& from, SortableListCtrl& to, const std::vector<int>& rows) {
  if (rows.empty()) return;
  std::vector<ListRow> moving(rows.size());
  // Taken from the last so the earlier positions stay valid.
  for (auto i = rows.size(); i-- > 0;) moving[i] = from.rows().takeRow(rows[i]);
  const int first = to.rows().rowCount();
  for (std::size_t i = 0; i < moving.size(); ++i) {
    // A row without cells gets one, so column 0 can hold its number.
    if (moving[i].cells.isEmpty()) moving[i].cells.append(QString());
    moving[i].cells[0] = QString::number(first + static_cast<int>(i) + 1);
  }
  to.rows().appendRows(std::move(moving));
  from.rows().renumber(0, rows.front());
  to.AutoSizeAllColumns();
}

std::vector<ListColumn> recipient_columns() {
  // These widths apply only until a saved or content width replaces them.
  return {
      {QStringLiteral("№"), Qt::AlignHCenter, 20},
      {QStringLiteral("Владелец"), Qt::AlignLeft, 200},
      {QStringLiteral("Издатель"), Qt::AlignLeft, 100},
      {QStringLiteral("Серийный номер"), Qt::AlignLeft, 100},
      {QStringLiteral("Начало периода"), Qt::AlignLeft, 100},
      {QStringLiteral("Конец периода"), Qt::AlignLeft, 100},
      {QStringLiteral("Псевдоним"), Qt::AlignLeft, 200},
  };
}

QList<QPixmap> recipient_images() {
  // The list's order gives the image indexes 0, 1 and 2 that ListRow::image refers to.
  return {person_image(QColor(70, 110, 170), QColor()), person_image(QColor(60, 140, 60), QColor(220, 170, 30)),
          person_image(QColor(60, 140, 60), QColor())};
}

}  // namespace dsutils::widgets
