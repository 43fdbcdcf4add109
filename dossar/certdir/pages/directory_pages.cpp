/*
 * Builds the certificate directory's tabbed sheet and its four pages, and connects their controls
 * to the page models. Each list page owns a sortable list whose row model it hands to its page
 * model, and it adds its buttons to a row under the list. Its add and change handlers pass the
 * model a callback that runs a dialog modally, or that answers from a test seam where one is set.
 * After any selection change the page asks the model's static buttons() for the enabled states.
 * The CRL page mirrors a check box and a folder edit into its model, and ShowCertificateDirectory
 * builds, runs and tears down the sheet.
 */
#include "dossar/certdir/pages/directory_pages.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "dossar/certdir/pages/certdir_texts.h"
#include "dossar/certdir/pages/directory_dialogs.h"

namespace dossar::certdir {

namespace {
// The text constants are UTF-8 byte strings.
QString text_of(const char* s) { return QString::fromUtf8(s); }
}  // namespace

// ---------------------------------------------------------------- list pages

CertListPage::CertListPage(CertDirDeps& deps, const char* listName, QWidget* parent)
    : SheetPage(parent), deps_(deps), list_(new dsutils::widgets::SortableListCtrl(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_, 1);
  // The button row must stay the layout's second item, because addButton finds it with itemAt(1).
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  layout->addLayout(row);
  // Column widths are saved and restored under this name in the profile, when deps supplies one.
  list_->SetProfileEntry(QString::fromLatin1(listName));
  if (deps.profile) list_->setProfile(deps.profile);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setRootIsDecorated(false);
  list_->setVisibleRows(8);
}

CertListPage::~CertListPage() {
  // Widths are saved only once startList has inserted columns, so a page that was never shown
  // saves nothing.
  if (list_->columnCount() > 0) list_->SaveColumnWidths();
}

QPushButton* CertListPage::addButton(int id, const QString& text) {
  auto* b = new QPushButton(text, this);
  // Not auto-default, so the focus resting on a list button does not make that button take the
  // Enter key.
  b->setAutoDefault(false);
  static_cast<QHBoxLayout*>(layout()->itemAt(1)->layout())->addWidget(b);
  // Pairs keep adding order; button(id) returns the first pair with that id, and nullptr when
  // there is none.
  buttons_.emplace_back(id, b);
  return b;
}

QPushButton* CertListPage::button(int id) const {
  for (const auto& [i, b] : buttons_) {
    if (i == id) return b;
  }
  return nullptr;
}

void CertListPage::selectOnly(int row) {
  // A row outside the list leaves the selection as it is.
  if (row < 0 || row >= list_->rows().rowCount()) return;
  list_->clearSelection();
  list_->selectRow(row, true);
  updateButtons();
}

void CertListPage::startList(std::vector<ListColumn> columns) {
  list_->InsertColumns(std::move(columns));
  // From here on, every selection change re-runs the page's updateButtons.
  connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { updateButtons(); });
}

void CertListPage::finishList(int selectRow) {
  list_->RestoreColumnWidths();
  list_->setFocus();
  // A negative row leaves nothing selected; the buttons are set either way.
  if (selectRow >= 0) list_->selectRow(selectRow, true);
  updateButtons();
}

// ---------------------------------------------------------------- personal

COwnerCertPage::COwnerCertPage(CertDirDeps& deps, QWidget* parent)
    : CertListPage(deps, kOwnerListName, parent), model_(deps, list_->rows()) {
  // Buttons are laid out left to right in the order they are added.
  connect(addButton(kAddButton, QStringLiteral("Добавить")), &QPushButton::clicked, this, [this] { OnAdd(); });
  connect(addButton(kChangeButton, QStringLiteral("Изменить")), &QPushButton::clicked, this, [this] { OnChange(); });
  connect(addButton(kDeleteButton, QStringLiteral("Удалить")), &QPushButton::clicked, this, [this] { OnDelete(); });
  connect(addButton(kViewButton, QStringLiteral("Просмотр")), &QPushButton::clicked, this, [this] { OnView(); });
  connect(addButton(kExportOrExecutorButton, QStringLiteral("Исполнитель")), &QPushButton::clicked, this,
          [this] { OnExecutor(); });
  // A double click does the same as the change button.
  connect(list_, &QAbstractItemView::doubleClicked, this, [this] { OnChange(); });
  // Image 1 the executor, image 2 every other owner.
  QPixmap none(16, 16), executor(16, 16), other(16, 16);
  none.fill(Qt::transparent);
  executor.fill(QColor(0, 128, 0));
  other.fill(QColor(160, 160, 160));
  // Index 0 is a transparent square, for rows with no mark.
  list_->rows().setImages({none, executor, other});
}

void COwnerCertPage::initPage() {
  startList(OwnerPageModel::columns());
  // init returns the executor's row, or -1, and that row is selected once the widths are restored.
  finishList(model_.init());
}

void COwnerCertPage::updateButtons() {
  const ButtonStates s = OwnerPageModel::buttons(selection());
  button(kChangeButton)->setEnabled(s.change);
  button(kDeleteButton)->setEnabled(s.remove);
  button(kViewButton)->setEnabled(s.view);
  button(kExportOrExecutorButton)->setEnabled(s.exportOrExecutor);
}

void COwnerCertPage::OnAdd() {
  // The lambda is the model's dialog; with addDialog set, no window opens.
  const int row = model_.add([this]() -> std::optional<OwnerFields> {
    if (addDialog) return addDialog();
    CAddOwnerDlg dialog(deps_, this);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.fields();
  });
  // The new row is selected only when nothing else is, so an existing selection is kept.
  if (row >= 0 && selection().empty()) selectOnly(row);
  list_->AutoSizeAllColumns();
}

void COwnerCertPage::OnChange() {
  const std::vector<int> rows = selection();
  // Only a single selected row can be changed; a double click in a wider selection does nothing.
  if (rows.size() != 1) return;
  model_.change(rows.front(), [this](const OwnerView& view, const OwnerFields& current) -> std::optional<OwnerFields> {
    if (changeDialog) return changeDialog(view, current);
    CChangeOwnerDlg dialog(deps_, view, current, this);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.fields();
  });
}

void COwnerCertPage::OnDelete() {
  // remove returns 0 when one row is left, which it has made the executor, and -1 otherwise; the
  // old selection is dropped in both cases.
  const int select = model_.remove(selection());
  list_->clearSelection();
  if (select >= 0) selectOnly(select);
  updateButtons();
}

void COwnerCertPage::OnView() {
  if (const auto rows = selection(); rows.size() == 1) model_.view(rows.front());
}

void COwnerCertPage::OnExecutor() {
  if (const auto rows = selection(); rows.size() == 1) model_.SetExecutor(rows.front());
}

bool COwnerCertPage::validatePage() {
  int select = -1;
  const bool accepted = model_.validate(&select);
  // validate names row 0 only when it has made the only row the executor.
  if (select >= 0) selectOnly(select);
  // False comes only from an answer other than Yes to the missing-executor question.
  return accepted;
}

// ---------------------------------------------------------------- other users

CUserCertPage::CUserCertPage(CertDirDeps& deps, QWidget* parent)
    : CertListPage(deps, kUserListName, parent), model_(deps, list_->rows()) {
  // Export is added first here, so it stands leftmost; its id is the one the personal page uses
  // for its executor button.
  connect(addButton(kExportOrExecutorButton, QStringLiteral("Экспортировать")), &QPushButton::clicked, this,
          [this] { OnExport(); });
  connect(addButton(kAddButton, QStringLiteral("Добавить")), &QPushButton::clicked, this, [this] { OnAdd(); });
  connect(addButton(kChangeButton, QStringLiteral("Изменить")), &QPushButton::clicked, this, [this] { OnChange(); });
  connect(addButton(kDeleteButton, QStringLiteral("Удалить")), &QPushButton::clicked, this, [this] { OnDelete(); });
  connect(addButton(kViewButton, QStringLiteral("Просмотр")), &QPushButton::clicked, this, [this] { OnView(); });
  connect(list_, &QAbstractItemView::doubleClicked, this, [this] { OnChange(); });
}

void CUserCertPage::initPage() {
  startList(UserPageModel::columns());
  model_.fill();
  // The first row is selected when the list has any rows.
  finishList(list_->rows().rowCount() > 0 ? 0 : -1);
}

// The change button is never disabled here; OnChange ignores anything but a single selection.
void CUserCertPage::updateButtons() {
  const ButtonStates s = UserPageModel::buttons(selection());
  button(kDeleteButton)->setEnabled(s.remove);
  button(kViewButton)->setEnabled(s.view);
  button(kExportOrExecutorButton)->setEnabled(s.exportOrExecutor);
}

void CUserCertPage::OnAdd() {
  const int row = model_.add([this]() -> std::optional<UserFields> {
    if (addDialog) return addDialog();
    CAddUserCertDlg dialog(deps_, this);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.fields();
  });
  list_->AutoSizeAllColumns();
  if (row >= 0 && selection().empty()) selectOnly(row);
}

void CUserCertPage::OnChange() {
  const std::vector<int> rows = selection();
  if (rows.size() != 1) return;
  model_.change(rows.front(),
                [this](const OwnerView& view, const QString& alias,
                       const QString& email) -> std::optional<std::pair<QString, QString>> {
                  // This page has no test seam for change, so the window always opens.
                  CChangeUserDlg dialog(deps_, view, alias, email, this);
                  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
                  return std::make_pair(dialog.alias(), dialog.email());
                });
}

void CUserCertPage::OnDelete() {
  // remove here always returns -1, so nothing is selected again.
  model_.remove(selection());
  list_->clearSelection();
  updateButtons();
}

void CUserCertPage::OnView() {
  if (const auto rows = selection(); rows.size() == 1) model_.view(rows.front());
}

void CUserCertPage::OnExport() {
  if (const auto rows = selection(); rows.size() == 1) model_.exportRow(rows.front());
}

// ---------------------------------------------------------------- CA

CCaCertPage::CCaCertPage(CertDirDeps& deps, QWidget* parent)
    : CertListPage(deps, kUserListName, parent), model_(deps, list_->rows()) {
  connect(addButton(kExportOrExecutorButton, QStringLiteral("Экспортировать")), &QPushButton::clicked, this,
          [this] { OnExport(); });
  connect(addButton(kAddButton, QStringLiteral("Добавить")), &QPushButton::clicked, this, [this] { OnAdd(); });
  connect(addButton(kDeleteButton, QStringLiteral("Удалить")), &QPushButton::clicked, this, [this] { OnDelete(); });
  connect(addButton(kViewButton, QStringLiteral("Просмотр")), &QPushButton::clicked, this, [this] { OnView(); });
  // Focus changes of the list reach eventFilter below.
  list_->installEventFilter(this);
}

void CCaCertPage::initPage() {
  startList(CaPageModel::columns());
  model_.fill();
  finishList(list_->rows().rowCount() > 0 ? 0 : -1);
}

void CCaCertPage::updateButtons() {
  const ButtonStates s = CaPageModel::buttons(selection());
  button(kDeleteButton)->setEnabled(s.remove);
  button(kViewButton)->setEnabled(s.view);
  button(kExportOrExecutorButton)->setEnabled(s.exportOrExecutor);
}

// The list's focus: on entry the three buttons follow a single selection;
// on leaving, only the button that takes the focus stays enabled.
bool CCaCertPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && event->type() == QEvent::FocusIn) {
    const bool one = selection().size() == 1;
    for (int id : {kDeleteButton, kViewButton, kExportOrExecutorButton}) button(id)->setEnabled(one);
  } else if (watched == list_ && event->type() == QEvent::FocusOut) {
    // This is the widget the application reports as focused at this point; a button the focus
    // moves to is left enabled so that its click can act.
    const QWidget* next = QApplication::focusWidget();
    for (int id : {kDeleteButton, kViewButton, kExportOrExecutorButton}) {
      if (button(id) != next) button(id)->setEnabled(false);
    }
  }
  // The event is never consumed here, and the base class still sees it.
  return CertListPage::eventFilter(watched, event);
}

void CCaCertPage::OnAdd() {
  const int row = model_.add([this]() -> std::optional<QString> {
    if (addDialog) return addDialog();
    CAddCaCertDlg dialog(deps_, this);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.certificateFile();
  });
  if (row >= 0 && selection().empty()) selectOnly(row);
  list_->AutoSizeAllColumns();
}

void CCaCertPage::OnDelete() {
  model_.remove(selection());
  list_->clearSelection();
  updateButtons();
}

void CCaCertPage::OnView() {
  if (const auto rows = selection(); rows.size() == 1) model_.view(rows.front());
}

void CCaCertPage::OnExport() {
  if (const auto rows = selection(); rows.size() == 1) model_.exportRow(rows.front());
}

// ---------------------------------------------------------------- CRL

CCrlPage::CCrlPage(CertDirDeps& deps, QWidget* parent)
    : SheetPage(parent),
      deps_(deps),
      use_(new QCheckBox(QStringLiteral(" Каталог со списками отозванных сертификатов (CRL) "), this)),
      folder_(new QLineEdit(this)),
      browse_(new QToolButton(this)),
      clear_(new QPushButton(QStringLiteral("Очистить"), this)) {
  browse_->setText(QStringLiteral("..."));
  clear_->setAutoDefault(false);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(use_);
  auto* row = new QHBoxLayout;
  row->addWidget(folder_, 1);
  row->addWidget(browse_);
  row->addWidget(clear_);
  layout->addLayout(row);
  layout->addStretch(1);
  // A click stores both values, as every other change of the page does.
  connect(use_, &QCheckBox::clicked, this, [this](bool checked) {
    model_.setUse(checked);
    enableByFlag();
  });
  // textChanged also fires for setText and clear, so every change of the edit is stored unless the
  // model is filling.
  connect(folder_, &QLineEdit::textChanged, this, [this](const QString& text) { model_.setFolder(text); });
  connect(browse_, &QToolButton::clicked, this, [this] { OnBrowse(); });
  connect(clear_, &QPushButton::clicked, this, [this] { OnClear(); });
}

void CCrlPage::initPage() {
  // The stored values are loaded only while the edit is empty, so coming back to the tab keeps
  // what was typed.
  if (folder_->text().isEmpty()) {
    model_.load();
    // Filling keeps the model from storing while the controls are set. setChecked does not emit
    // clicked, so only the edit's change reaches the model.
    model_.setFilling(true);
    use_->setChecked(model_.use());
    folder_->setText(model_.folder());
    model_.setFilling(false);
  }
  enableByFlag();
}

void CCrlPage::enableByFlag() {
  const bool on = use_->isChecked();
  folder_->setEnabled(on);
  browse_->setEnabled(on);
  clear_->setEnabled(on);
}

void CCrlPage::OnBrowse() {
  // Without a folder chooser, the button does nothing.
  if (!deps_.chooseFolder) return;
  // A cancelled choice leaves the edit as it was.
  if (const auto folder = deps_.chooseFolder(this, text_of(text::kCrlFolderTitle), folder_->text()))
    folder_->setText(*folder);  // stored through the edit's change
}

void CCrlPage::OnClear() {
  // Clearing an empty edit emits no change, so the empty folder is stored directly.
  if (folder_->text().isEmpty())
    model_.setFolder(QString());
  else
    folder_->clear();
}

// ---------------------------------------------------------------- sheet

CCertDirSheet::CCertDirSheet(CertDirDeps& deps, QWidget* parent) : COperationSheet(parent, deps.help) {
  setTitle(text_of(text::kSheetTitle));
  setHelpContext(kDirectoryHelpTopic);
  setValidationOrder(ValidationOrder::FirstToLast);
  // Cancel is hidden and OK takes the close text, so the sheet has a single closing button.
  setStaysOnTop(false);
  okButton()->setText(text_of(text::kSheetClose));
  cancelButton()->hide();
}

void add_directory_pages(CCertDirSheet& sheet, CertDirPages& pages, CertDirDeps& deps) {
  pages.users = std::make_unique<CUserCertPage>(deps);
  pages.owners = std::make_unique<COwnerCertPage>(deps);
  pages.cas = std::make_unique<CCaCertPage>(deps);
  pages.crl = std::make_unique<CCrlPage>(deps);
  sheet.AddPage(pages.owners.get(), QStringLiteral(" Личные "), 213);
  sheet.AddPage(pages.users.get(), QStringLiteral(" Другие "), 133);
  sheet.AddPage(pages.cas.get(), QStringLiteral(" CA "), 217);
  sheet.AddPage(pages.crl.get(), QStringLiteral(" CRL "), 216);
}

int ShowCertificateDirectory(QWidget* parent, CertDirDeps& deps) {
  CCertDirSheet sheet(deps, parent);
  CertDirPages pages;
  add_directory_pages(sheet, pages, deps);
  // The sheet's result is not used, and the function always returns 0.
  sheet.exec();
  // The pages go before the sheet, personal first.
  pages.owners.reset();
  pages.users.reset();
  pages.cas.reset();
  pages.crl.reset();
  return 0;
}

// Uses the program's own CertDirDeps from program_certdir_deps.
int ShowCertificateDirectory(QWidget* parent) { return ShowCertificateDirectory(parent, program_certdir_deps()); }

}  // namespace dossar::certdir
