/*
 * Moves certificates between the local directory list and the recipients list, then stores the
 * recipients' names and the automatic-encryption flag. The constructor fills the directory from
 * the store's user certificates and owner records. restoreSaved then moves the saved recipients
 * across by name through restore_saved_list, which may also rewrite the saved list. applyAutoRule
 * keeps the check box off and disabled while no recipient is listed. Add, Remove, Clear and the
 * double-clicks move only selected rows whose certificate can still be described. The focus and
 * selection hooks enable just the button of the focused list, and OnOK writes the names and the
 * flag back.
 */
#include "dossar/settings/pages/file_handling_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <string>
#include <vector>

#include "dsutils/kit/outside_start.h"
#include "dsutils/kit/sortable_list.h"
#include "platform/registry/saved_list.h"

namespace dossar::settings {

namespace {
constexpr int kFileHandlingHelp = 53;
// Each list asks for room for this many rows.
constexpr int kShownRows = 6;
// Value names longer than this are not the directory's serial texts.
constexpr qsizetype kMaxEntryName = 254;

}  // namespace

// The caller's 1-based number comes first and the alias last; the five cells between them come
// from the description.
QStringList directory_cells(int number, const CertificateDescription& d, const QString& alias) {
  return {QString::number(number), d.owner, d.issuer, d.serial, d.notBefore, d.notAfter, alias};
}

CFileHandlingPage::CFileHandlingPage(PageDeps& deps, QWidget* parent)
    : QDialog(parent),
      deps_(deps),
      directory_(new SortableListCtrl(this)),
      recipients_(new SortableListCtrl(this)),
      auto_(new QCheckBox(QStringLiteral("Автоматический режим шифрования"), this)),
      add_(new QPushButton(QStringLiteral("Добавить"), this)),
      remove_(new QPushButton(QStringLiteral("Удалить"), this)),
      clearAll_(new QPushButton(QStringLiteral("Очистить"), this)),
      view_(new QPushButton(QStringLiteral("Просмотр"), this)) {
  setWindowTitle(QStringLiteral("Обработка файлов"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  for (QPushButton* b : {add_, remove_, clearAll_, view_}) b->setAutoDefault(false);
  // Names under which each list's column widths are read from and written to the profile.
  directory_->SetProfileEntry(QStringLiteral("EditCertInputEnc"));
  recipients_->SetProfileEntry(QStringLiteral("EditCertOutputEnc"));
  const QList<QPixmap> images = dsutils::widgets::recipient_images();
  for (SortableListCtrl* list : {directory_, recipients_}) {
    list->setVisibleRows(kShownRows);
    // The profile is set before RestoreColumnWidths, so the widths are read from it.
    if (deps_.profile != nullptr) list->setProfile(deps_.profile);
    list->rows().setImages(images);
    list->InsertColumns(dsutils::widgets::recipient_columns());
    list->RestoreColumnWidths();
  }
  auto* directoryBox = new QGroupBox(QStringLiteral(" Локальный справочник сертификатов "), this);
  auto* directoryLayout = new QVBoxLayout(directoryBox);
  directoryLayout->addWidget(directory_);
  auto* recipientsBox = new QGroupBox(QStringLiteral(" Сертификаты получателей "), this);
  auto* recipientsLayout = new QVBoxLayout(recipientsBox);
  recipientsLayout->addWidget(recipients_);
  auto* moves = new QHBoxLayout();
  moves->addWidget(add_);
  moves->addWidget(remove_);
  moves->addWidget(clearAll_);
  moves->addStretch(1);
  moves->addWidget(view_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(auto_);
  layout->addWidget(directoryBox, 1);
  layout->addLayout(moves);
  layout->addWidget(recipientsBox, 1);
  const ButtonRow buttons = make_button_row(this, QStringLiteral("Отмена"));
  ok_ = buttons.ok;
  layout->addLayout(buttons.layout);
  connect(buttons.ok, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(buttons.cancel, &QPushButton::clicked, this, [this] { reject(); });
  connect(buttons.help, &QPushButton::clicked, this, [this] {
    if (deps_.help) dsutils::widgets::show_help_over(this, kFileHandlingHelp, deps_.help);
  });
  connect(add_, &QPushButton::clicked, this, [this] { OnAdd(); });
  connect(remove_, &QPushButton::clicked, this, [this] { OnRemove(); });
  connect(clearAll_, &QPushButton::clicked, this, [this] { OnClear(); });
  connect(view_, &QPushButton::clicked, this, [this] { OnView(); });
  connect(directory_, &QAbstractItemView::doubleClicked, this, [this] { OnAdd(); });
  connect(recipients_, &QAbstractItemView::doubleClicked, this, [this] { OnRemove(); });
  // clicked fires on user clicks only, not on setChecked, so applyAutoRule's own changes to the
  // box do not come back here.
  connect(auto_, &QCheckBox::clicked, this, [this](bool checked) {
    isAuto_ = checked ? 1 : 0;
    applyAutoRule();
  });
  // Kept so the destructor can disconnect it before QWidget's destructor deletes the child lists;
  // focus moving during that teardown then no longer reaches onFocusChanged.
  focusWatch_ = connect(qApp, &QApplication::focusChanged, this,
                        [this](QWidget* old, QWidget* now) { onFocusChanged(old, now); });
  for (SortableListCtrl* list : {directory_, recipients_}) {
    connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this, list] {
      // Only a list that has focus drives the buttons, so selections made by code in an unfocused
      // list do not enable Add or Remove.
      if (list->hasFocus()) updateButtonsFor(list);
    });
  }
  // All three start disabled; restoreSaved later enables Clear when recipients were restored.
  add_->setEnabled(false);
  remove_->setEnabled(false);
  clearAll_->setEnabled(false);

  // fill must come before restoreSaved, which looks for saved names among the directory rows and
  // reads fillComplete_; the auto rule runs last, once the number of recipients is known.
  fill();
  restoreSaved();
  directory_->AutoSizeAllColumns();
  recipients_->AutoSizeAllColumns();
  applyAutoRule();
  // Both lists show every column at the first size, within the screen.
  directory_->updateGeometry();
  recipients_->updateGeometry();
  layout->invalidate();
  QSize wanted = sizeHint();
  // Keeps the size within the available screen area less a 16 by 48 margin, but never below the
  // minimum size hint.
  if (const QScreen* shown = screen()) wanted = wanted.boundedTo(shown->availableGeometry().size() - QSize(16, 48));
  resize(wanted.expandedTo(minimumSizeHint()));
}

CFileHandlingPage::~CFileHandlingPage() { QObject::disconnect(focusWatch_); }

const DirectoryRow* CFileHandlingPage::rowOf(const SortableListCtrl& list, int row) {
  // A row out of range, or one carrying some other kind of data, gives nullptr.
  if (row < 0 || row >= list.rows().rowCount()) return nullptr;
  return dynamic_cast<const DirectoryRow*>(list.rows().row(row).data.get());
}

void CFileHandlingPage::fill() {
  PageStore& store = *deps_.store;
  // Starts true; each certificate that cannot be read or described clears it, and restoreSaved
  // passes it on as a sign that the directory list may be incomplete.
  fillComplete_ = true;
  // The executor: its serial (without case) and issuer name mark its row.
  OwnerValues executor;
  CertificateDescription executorInfo;
  bool haveExecutor = false;
  if (store.GetOwnerRecord(executor)) {
    // The executor is marked only when its certificate can be described; an owner record that
    // cannot be described makes the fill incomplete.
    haveExecutor = deps_.describe && deps_.describe(executor.SerNum, executorInfo);
    if (!haveExecutor) fillComplete_ = false;
  }
  std::vector<dsutils::widgets::ListRow> rows;
  const auto add = [&](QString name, QString alias, QByteArray der, int image) {
    CertificateDescription d;
    if (!deps_.describe || !deps_.describe(der, d)) {
      fillComplete_ = false;  // left out, but still in the directory
      return;
    }
    if (image != kImageUser) {
      image = haveExecutor && d.serial.compare(executorInfo.serial, Qt::CaseInsensitive) == 0 &&
                      d.issuerName == executorInfo.issuerName
                  ? kImageExecutor
                  : kImageOwner;
    }
    auto carried = std::make_unique<DirectoryRow>();
    carried->name = std::move(name);
    carried->alias = std::move(alias);
    carried->der = std::move(der);
    dsutils::widgets::ListRow row;
    // Numbers count only the rows actually added: the third described certificate gets 3 even when
    // an earlier entry failed.
    row.cells = directory_cells(static_cast<int>(rows.size()) + 1, d, carried->alias);
    row.image = image;
    row.data = std::move(carried);
    rows.push_back(std::move(row));
  };
  QString name;
  QByteArray der;
  // The loop ends at the first index that fails without damage; a damaged index is skipped and the
  // next one is tried.
  for (std::uint32_t i = 0;; ++i) {
    bool damaged = false;
    if (!store.EnumUserCertificate(i, name, der, damaged)) {
      if (!damaged) break;
      fillComplete_ = false;  // unreadable, but still in the directory
      continue;
    }
    // Empty or overlong names are skipped without clearing fillComplete_.
    if (name.isEmpty() || name.size() > kMaxEntryName) continue;
    add(name, store.GetUserProfile(name), der, kImageUser);
  }
  for (std::uint32_t i = 0;; ++i) {
    OwnerValues record;
    bool damaged = false;
    if (!store.EnumOwnerRecord(i, record, damaged)) {
      if (!damaged) break;
      fillComplete_ = false;
      continue;
    }
    add(record.Name, record.Profile, record.SerNum, kImageOwner);
  }
  // Updates are paused so all rows go in with a single repaint.
  directory_->setUpdatesEnabled(false);
  directory_->rows().appendRows(std::move(rows));
  directory_->setUpdatesEnabled(true);
}

void CFileHandlingPage::restoreSaved() {
  PageStore& store = *deps_.store;
  QStringList saved;
  SavedListState state = SavedListState::Unreadable;
  // A failed read counts as an unreadable saved list, whatever state the call set; isAuto_ is read
  // by the same call.
  if (!store.GetEncryptSettings(isAuto_, saved, state)) state = SavedListState::Unreadable;
  std::vector<std::string> names;
  for (const QString& n : saved) names.push_back(n.toStdString());
  // Selects the first directory row whose name matches without regard to case and moves it; true
  // means such a row was found.
  const auto restore = [this](const std::string& utf8) {
    const QString wanted = QString::fromStdString(utf8);
    for (int r = 0; r < directory_->rows().rowCount(); ++r) {
      const DirectoryRow* row = rowOf(*directory_, r);
      if (row == nullptr || row->name.compare(wanted, Qt::CaseInsensitive) != 0) continue;
      directory_->clearSelection();
      directory_->selectRow(r, false);
      moveSelected(*directory_, *recipients_);
      return true;
    }
    return false;
  };
  // Reports whether the store still holds a certificate for a name; restore_saved_list uses both
  // callbacks, the state and fillComplete_ to decide what to keep.
  const auto stored = [&store](const std::string& n) {
    QByteArray der;
    return store.LoadDirectoryCertificate(QString::fromStdString(n), der);
  };
  const platform::reg::SavedListRestore outcome =
      platform::reg::restore_saved_list(names, state, fillComplete_, restore, stored);
  // The saved list is rewritten only when restore_saved_list asks for it, and then with the names
  // it kept.
  if (outcome.write) {
    QStringList kept;
    for (const std::string& n : outcome.kept) kept.append(QString::fromStdString(n));
    store.SetEncryptUsers(kept);
  }
  add_->setEnabled(false);
  clearAll_->setEnabled(recipients_->rows().rowCount() > 0);
}

void CFileHandlingPage::moveSelected(SortableListCtrl& from, SortableListCtrl& to) {
  const std::vector<int> selected = from.selectedRowList();
  // An empty selection moves nothing.
  if (selected.empty()) return;
  std::vector<int> moving;
  for (int r : selected) {
    // A row whose certificate cannot be described stays where it is.
    const DirectoryRow* row = rowOf(from, r);
    CertificateDescription d;
    if (row != nullptr && deps_.describe && deps_.describe(row->der, d)) moving.push_back(r);
  }
  dsutils::widgets::move_rows(from, to, moving);
}

void CFileHandlingPage::applyAutoRule() {
  // With automatic mode on but no recipients, the mode is turned off and the box disabled, so
  // removing the last recipient unticks it; with recipients listed, the box is enabled and shows
  // isAuto_.
  if (isAuto_ != 0 && recipients_->rows().rowCount() == 0) {
    isAuto_ = 0;
    auto_->setChecked(false);
    auto_->setEnabled(false);
    return;
  }
  auto_->setChecked(isAuto_ != 0);
  auto_->setEnabled(true);
}

void CFileHandlingPage::OnAdd() {
  moveSelected(*directory_, *recipients_);
  add_->setEnabled(false);
  clearAll_->setEnabled(recipients_->rows().rowCount() > 0);
  applyAutoRule();
}

void CFileHandlingPage::OnRemove() {
  moveSelected(*recipients_, *directory_);
  remove_->setEnabled(false);
  clearAll_->setEnabled(recipients_->rows().rowCount() > 0);
  applyAutoRule();
}

void CFileHandlingPage::OnClear() {
  // Selects every recipient and moves them back; rows that cannot be described stay, and Clear
  // then remains enabled.
  recipients_->selectAll();
  moveSelected(*recipients_, *directory_);
  remove_->setEnabled(false);
  clearAll_->setEnabled(recipients_->rows().rowCount() > 0);
  applyAutoRule();
}

void CFileHandlingPage::OnView() {
  const std::vector<int> selected = recipients_->selectedRowList();
  // Acts only for exactly one selected recipient, and only when a viewer was supplied.
  if (selected.size() != 1 || !deps_.view) return;
  if (const DirectoryRow* row = rowOf(*recipients_, selected.front())) deps_.view(row->der);
}

void CFileHandlingPage::updateButtonsFor(SortableListCtrl* list) {
  const bool has = !list->selectedRowList().empty();
  // Only the button of the given list can be enabled; the other one is always disabled.
  if (list == directory_) {
    add_->setEnabled(has);
    remove_->setEnabled(false);
  } else {
    remove_->setEnabled(has);
    add_->setEnabled(false);
  }
}

void CFileHandlingPage::onFocusChanged(QWidget* old, QWidget* now) {
  // Leaving a list disables its button unless focus went to that button, so clicking Add after
  // selecting in the directory still finds it enabled.
  if (now == directory_ || now == recipients_) updateButtonsFor(static_cast<SortableListCtrl*>(now));
  if (old == directory_ && now != add_) add_->setEnabled(false);
  if (old == recipients_ && now != remove_) remove_->setEnabled(false);
}

void CFileHandlingPage::OnOK() {
  // Column widths of the recipients list are saved on OK only.
  recipients_->SaveColumnWidths();
  QStringList users;
  for (int r = 0; r < recipients_->rows().rowCount(); ++r) {
    // Names are collected in the list's current row order.
    if (const DirectoryRow* row = rowOf(*recipients_, r)) users.append(row->name);
  }
  // The flag comes from the check box, which applyAutoRule has already forced off when no
  // recipients are listed.
  deps_.store->SetEncryptSettings(auto_->isChecked() ? 1 : 0, users);
  accept();
}

void CFileHandlingPage::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
    if (deps_.help) dsutils::widgets::show_help_over(this, kFileHandlingHelp, deps_.help);
    return;
  }
  QDialog::keyPressEvent(event);
}

bool ShowFileSettings(QWidget* parent, PageDeps& deps) {
  CFileHandlingPage page(deps, parent);
  // True only when OK closed the page, after OnOK has written the settings.
  return page.exec() == QDialog::Accepted;
}

}  // namespace dossar::settings
