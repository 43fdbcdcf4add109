/*
 * Builds the recipients page, which has two lists of directory certificates and moves rows between
 * them. On first entry, initPage sets up the columns, fills the directory list with user
 * certificates and then personal entries, and moves the saved recipients across by name.
 * restore_saved_list then decides what is written back. The Add, Remove and Clear buttons move
 * selected rows and are enabled by focus and selection, which onFocusChanged and updateButtonsFor
 * track. On OK, closePage collects the recipients' entry names into results_. The lists'
 * RecipientRow data carries the OwnerRecord that each action reads back through recordOf.
 */
#include "dsutils/widgets/recipients_page.h"

#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "dsutils/engine/session/crypto_session.h"
#include "dsutils/kit/certificate_viewer_loader.h"
#include "dsutils/kit/local_text.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/widgets/author_list.h"
#include "platform/codepage/codepage.h"
#include "platform/registry/registry_key.h"

namespace dsutils::widgets {

namespace {

constexpr int kShownRows = 6;

// Value names longer than this are not the directory's serial texts.
constexpr qsizetype kMaxValueName = 256;

// The personal entries of the directory, in the store's order.
bool owner_entry_at(EngineHelper& helper, std::uint32_t index, QString& name) {
  // Returns false once the index runs past the last entry, which ends the caller's loop.
  return helper.EnumOwnerEntry(index, name);
}

}  // namespace

// Gives the seven cells in column order: the running number, the owner, the issuer CN, the serial,
// both validity dates and the alias. With no e-mail the owner is the CN alone, otherwise it is "CN
// <email>".
QStringList recipient_cells(int number, const CertificateInfo& info, const QString& alias) {
  const QString cn = local_text(info.subject.CN);
  const QString owner =
      info.subject.Email.isEmpty() ? cn : QStringLiteral("%1 <%2>").arg(cn, local_text(info.subject.Email));
  return {
      QString::number(number),   owner, local_text(info.issuer.CN), local_text(info.serial), local_text(info.notBefore),
      local_text(info.notAfter), alias};
}

CRecipientsPage::CRecipientsPage(PromptService& prompts, QWidget* parent)
    : SheetPage(parent),
      prompts_(prompts),
      directory_(new SortableListCtrl(this)),
      recipients_(new SortableListCtrl(this)),
      add_(new QPushButton(QStringLiteral("Добавить"), this)),
      remove_(new QPushButton(QStringLiteral("Удалить"), this)),
      clear_(new QPushButton(QStringLiteral("Очистить"), this)),
      view_(new QPushButton(QStringLiteral("Просмотр"), this)) {
  // Seeds the viewer that OnView calls; setViewer can replace it later, and OnView does nothing
  // while it is empty.
  viewer_ = library_certificate_viewer();
  directory_->setObjectName(QStringLiteral("list213"));
  recipients_->setObjectName(QStringLiteral("list223"));
  add_->setObjectName(QStringLiteral("button210"));
  remove_->setObjectName(QStringLiteral("button211"));
  clear_->setObjectName(QStringLiteral("button214"));
  view_->setObjectName(QStringLiteral("button212"));
  // Keeps Enter from pressing whichever of these buttons last had the focus.
  for (QPushButton* b : {add_, remove_, clear_, view_}) b->setAutoDefault(false);
  // Both lists show six rows and every column at the sheet's first size.
  directory_->setVisibleRows(kShownRows);
  recipients_->setVisibleRows(kShownRows);
  // Names the profile entries under which each list keeps its own column widths.
  directory_->SetProfileEntry(QStringLiteral("ViewCertInputEnc"));
  recipients_->SetProfileEntry(QStringLiteral("ViewCertOutputEnc"));

  auto* directoryBox = new QGroupBox(QStringLiteral(" Локальный справочник сертификатов "), this);
  auto* directoryLayout = new QVBoxLayout(directoryBox);
  directoryLayout->addWidget(directory_);
  auto* recipientsBox = new QGroupBox(QStringLiteral(" Сертификаты получателей "), this);
  auto* recipientsLayout = new QVBoxLayout(recipientsBox);
  recipientsLayout->addWidget(recipients_);
  auto* buttons = new QHBoxLayout();
  buttons->addWidget(add_);
  buttons->addWidget(remove_);
  buttons->addWidget(clear_);
  buttons->addStretch(1);
  buttons->addWidget(view_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(directoryBox, 1);
  layout->addLayout(buttons);
  layout->addWidget(recipientsBox, 1);

  connect(add_, &QPushButton::clicked, this, [this] { OnAdd(); });
  connect(remove_, &QPushButton::clicked, this, [this] { OnRemove(); });
  connect(clear_, &QPushButton::clicked, this, [this] { OnClear(); });
  connect(view_, &QPushButton::clicked, this, [this] { OnView(); });
  connect(directory_, &QAbstractItemView::doubleClicked, this, [this] { OnAdd(); });
  connect(recipients_, &QAbstractItemView::doubleClicked, this, [this] { OnRemove(); });
  // The connection is kept so the destructor can break it before child widgets are destroyed.
  focusWatch_ = connect(qApp, &QApplication::focusChanged, this,
                        [this](QWidget* old, QWidget* now) { onFocusChanged(old, now); });
  // A row chosen in the list that has the focus enables its button at once
  // (the focus arrives before the click's selection).
  for (SortableListCtrl* list : {directory_, recipients_}) {
    connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this, list] {
      if (list->hasFocus()) updateButtonsFor(list);
    });
  }
  // Add and Remove start disabled; they are enabled only by a selection in a focused list.
  add_->setEnabled(false);
  remove_->setEnabled(false);
  clear_->setEnabled(false);
}

// Widths are saved only after initPage has inserted the columns. A page that was never entered
// leaves the stored widths as they were.
CRecipientsPage::~CRecipientsPage() {
  // The children's destruction moves the focus: this object no longer hears it.
  QObject::disconnect(focusWatch_);
  if (!initialised_) return;
  directory_->SaveColumnWidths();
  recipients_->SaveColumnWidths();
}

void CRecipientsPage::setProfile(ColumnWidthProfile* profile) {
  directory_->setProfile(profile);
  recipients_->setProfile(profile);
}

// Returns null for a row outside the list or a row whose data is not a RecipientRow. Callers skip
// such rows rather than fail.
const OwnerRecord* CRecipientsPage::recordOf(const SortableListCtrl& list, int row) {
  if (row < 0 || row >= list.rows().rowCount()) return nullptr;
  const auto* carried = dynamic_cast<const RecipientRow*>(list.rows().row(row).data.get());
  return carried != nullptr ? &carried->record : nullptr;
}

// Runs once, whenever the sheet first shows the page. A describer set beforehand is used;
// otherwise the page creates its own session and owns it.
void CRecipientsPage::initPage() {
  if (initialised_) return;
  initialised_ = true;
  if (describer_ == nullptr) {
    ownSession_ = std::make_unique<CryptoSession>();
    describer_ = ownSession_.get();
  }
  const QList<QPixmap> images = recipient_images();
  for (SortableListCtrl* list : {directory_, recipients_}) {
    list->rows().setImages(images);
    list->InsertColumns(recipient_columns());
    list->RestoreColumnWidths();
  }
  // The directory must be filled before the saved recipients are restored, because restoring moves
  // rows out of it by name.
  FillDirectoryList();
  LoadSavedRecipients();
  directory_->AutoSizeAllColumns();
  recipients_->AutoSizeAllColumns();
}

void CRecipientsPage::FillDirectoryList() {
  EngineHelper& h = helper();
  // One start of the crypto library for the whole fill: each description
  // would otherwise start and stop it (token SDK and all) on its own.
  const bool opened = describer_->Open() == 0;
  // Closes the session on every return path, but only if Open succeeded.
  struct CloseAfter {
    DirectoryCryptoSession* session;
    bool opened;
    ~CloseAfter() {
      if (opened) session->Close();
    }
  } closeAfter{describer_, opened};
  fillComplete_ = true;
  executorName_.clear();
  DistinguishedName executorIssuer;
  bool executorDescribed = false;
  OwnerRecord executor;
  // When there is no executor record, executorName_ stays empty and fillComplete_ stays true.
  if (h.GetOwnerRecord(executor)) {
    executorName_ = executor.name;
    CertificateInfo info;
    if (describer_->GetCertificateInfo(executor.serNum, info) == 0) {
      executorDescribed = true;
      executorIssuer = info.issuer;
    } else {
      // Listed as if there were no executor; what is saved stays as it is.
      fillComplete_ = false;
    }
  }

  // Rows are built first and added to the list in one append, with updates switched off around it.
  std::vector<ListRow> rows;
  QString name;
  QByteArray bytes;
  // The aliases' key opened once for the whole list (as GetUserProfile reads it).
  platform::reg::RegistryKey aliases;
  const bool haveAliases =
      aliases.OpenKey(platform::reg::HKEY_CURRENT_USER, std::string(kProductKey) + "\\Certificats\\Users\\Profile");
  // Gives an empty alias when the key could not be opened or has no value of that name.
  const auto alias_of = [&](const QString& valueName) {
    std::string text;
    return haveAliases && aliases.QueryString(valueName.toStdString(), text) ? QString::fromStdString(text) : QString();
  };
  for (std::uint32_t i = 0; h.EnumUserCertificate(i, name, bytes); ++i) {
    // Skips empty names and names too long to be serial texts without marking the fill incomplete.
    if (name.isEmpty() || name.size() > kMaxValueName) continue;
    CertificateInfo info;
    if (describer_->GetCertificateInfo(bytes, info) != 0) {
      fillComplete_ = false;  // left out, but still in the directory
      continue;
    }
    OwnerRecord record;
    record.name = name;
    record.profile = alias_of(name);
    record.serNum = bytes;
    ListRow row;
    // Numbers run on across both loops, and skipped entries take no number. For example, three
    // user certificates followed by one personal entry gives that entry the number 4.
    row.cells = recipient_cells(static_cast<int>(rows.size()) + 1, info, record.profile);
    row.image = kImageOtherUser;
    row.data = std::make_unique<RecipientRow>(std::move(record));
    rows.push_back(std::move(row));
  }

  QString entry;
  for (std::uint32_t i = 0; owner_entry_at(h, i, entry); ++i) {
    // As in the first loop, names that are out of range are skipped silently.
    if (entry.isEmpty() || entry.size() > kMaxOwnerEntryName) continue;
    OwnerRecord record;
    record.name = entry;
    CertificateInfo info;
    if (!h.GetOwnerRecord(record) || describer_->GetCertificateInfo(record.serNum, info) != 0) {
      fillComplete_ = false;
      continue;
    }
    // Without a described executor, personal entries get the image of other users. With one, an
    // entry gets kImageExecutor when its serial text equals executorName_ and CompareNames on the
    // two issuers returns non-zero; otherwise it gets kImagePersonal.
    int image = kImageOtherUser;
    if (executorDescribed) {
      image = local_text(info.serial) == executorName_ && EngineHelper::CompareNames(info.issuer, executorIssuer) != 0
                  ? kImageExecutor
                  : kImagePersonal;
    }
    ListRow row;
    row.cells = recipient_cells(static_cast<int>(rows.size()) + 1, info, record.profile);
    row.image = image;
    row.data = std::make_unique<RecipientRow>(std::move(record));
    rows.push_back(std::move(row));
  }
  directory_->setUpdatesEnabled(false);
  directory_->rows().appendRows(std::move(rows));
  directory_->setUpdatesEnabled(true);
  directory_->AutoSizeAllColumns();
}

void CRecipientsPage::LoadSavedRecipients() {
  EngineHelper& h = helper();
  std::uint32_t isAuto = 0;
  QStringList saved;
  SavedListState state = SavedListState::Unreadable;
  // A failed read counts as unreadable, whatever state the call left behind.
  if (!h.GetEncryptSettings(isAuto, saved, &state)) state = SavedListState::Unreadable;
  savedReadable_ = state != SavedListState::Unreadable;
  if (!savedReadable_) return;  // nothing is known of the list: it is neither used nor touched

  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(saved.size()));
  for (const QString& name : saved) names.push_back(name.toStdString());
  // Moves every directory row whose entry name matches, so duplicate entries all move. It reports
  // whether at least one matched.
  const auto restore = [this](const std::string& utf8) {
    const QString name = QString::fromStdString(utf8);
    bool found = false;
    for (int r = 0; r < directory_->rows().rowCount();) {
      const OwnerRecord* record = recordOf(*directory_, r);
      if (record == nullptr || record->name != name) {
        ++r;
        continue;
      }
      found = true;
      const int before = directory_->rows().rowCount();
      // moveSelected acts on the selection, so that row alone is selected before the move.
      directory_->setFocus();
      directory_->clearSelection();
      directory_->selectRow(r, true);
      moveSelected(*directory_, *recipients_);
      // The rows after it moved up by one: look at the same position again.
      if (directory_->rows().rowCount() == before) ++r;
    }
    return found;
  };
  // Reports whether the directory still stores a certificate under the name, whether or not it was
  // listed.
  const auto stored = [&h](const std::string& name) {
    QByteArray certificate;
    return h.LoadDirectoryCertificate(QString::fromStdString(name), certificate);
  };
  // The rule for dropping or keeping names, and for whether anything is written, rests with
  // restore_saved_list. The page only writes the kept names when outcome.write is set.
  const platform::reg::SavedListRestore outcome =
      platform::reg::restore_saved_list(names, state, fillComplete_, restore, stored);
  if (outcome.write) {
    QStringList kept;
    for (const std::string& name : outcome.kept) kept.append(QString::fromStdString(name));
    h.SetEncryptUsers(kept);
  }
  // Restoring gave the directory list a selection and the focus, so Add is reset here.
  add_->setEnabled(false);
  clear_->setEnabled(recipients_->rows().rowCount() > 0);
}

void CRecipientsPage::moveSelected(SortableListCtrl& from, SortableListCtrl& to) {
  move_rows(from, to, from.selectedRowList());
}

// Enabled only after a move leaves at least one recipient, Clear follows the recipients' row
// count.
void CRecipientsPage::OnAdd() {
  moveSelected(*directory_, *recipients_);
  add_->setEnabled(false);
  clear_->setEnabled(recipients_->rows().rowCount() > 0);
}

void CRecipientsPage::OnRemove() {
  moveSelected(*recipients_, *directory_);
  remove_->setEnabled(false);
  clear_->setEnabled(recipients_->rows().rowCount() > 0);
}

void CRecipientsPage::OnClear() {
  // Selecting everything lets Clear go through the same move as Remove.
  recipients_->selectAll();
  moveSelected(*recipients_, *directory_);
  remove_->setEnabled(false);
  clear_->setEnabled(false);
}

void CRecipientsPage::OnView() {
  const std::vector<int> selected = recipients_->selectedRowList();
  // Opens the viewer only for exactly one selected recipient. With none, several, or no viewer,
  // the click does nothing.
  if (selected.size() != 1 || !viewer_) return;
  if (const OwnerRecord* record = recordOf(*recipients_, selected.front())) viewer_(record->serNum);
}

// Only one of Add and Remove is ever enabled: the one that belongs to the list being looked at.
void CRecipientsPage::updateButtonsFor(SortableListCtrl* list) {
  const bool has = !list->selectedRowList().empty();
  if (list == directory_) {
    add_->setEnabled(has);
    remove_->setEnabled(false);
  } else {
    remove_->setEnabled(has);
    add_->setEnabled(false);
  }
}

void CRecipientsPage::onFocusChanged(QWidget* old, QWidget* now) {
  if (now == directory_ || now == recipients_) {
    focusDirectory_ = now == directory_;
    updateButtonsFor(static_cast<SortableListCtrl*>(now));
  }
  // Leaving a list disables its button, except when the focus goes to that button itself, so the
  // button's own click still finds it enabled.
  if (old == directory_ && now != add_) add_->setEnabled(false);
  if (old == recipients_ && now != remove_) remove_->setEnabled(false);
}

bool CRecipientsPage::validatePage() {
  const int count = recipients_->rows().rowCount();
  // Two or more recipients always pass.
  if (count > 1) return true;
  if (count == 1) {
    const OwnerRecord* record = recordOf(*recipients_, 0);
    // One recipient who is not the executor: with no executor set the one
    // listed certificate is as good a recipient as any.
    if (record != nullptr && (executorName_.isEmpty() || record->name != executorName_)) return true;
    const int answer = page_message(
        prompts_,
        QStringLiteral("В списке получателей задан только сертификат Исполнителя!\n\nДобавить других получателей?"),
        MB_YESNO | MB_ICONQUESTION);
    // With a single executor recipient, Yes keeps the page open so more can be added, while No
    // accepts the executor alone.
    return answer != IDYES;
  }
  // An empty recipients list never passes.
  page_message(prompts_, QStringLiteral("Не заданы сертификаты получателей!"), MB_OK | MB_ICONSTOP);
  return false;
}

void CRecipientsPage::closePage() {
  results_.clear();
  recipients_->SaveColumnWidths();
  // Rows without a record are left out of the results, and the results follow the list's current
  // row order.
  for (int r = 0; r < recipients_->rows().rowCount(); ++r) {
    if (const OwnerRecord* record = recordOf(*recipients_, r)) results_.append(record->name);
  }
  // Disabling the page stops further edits after the sheet has taken its results.
  setEnabled(false);
}

}  // namespace dsutils::widgets
