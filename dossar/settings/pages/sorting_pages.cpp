/*
 * Builds the sorting pages. A SortingPageModel per operation holds its SortingValues and rules,
 * and CSortingPage lays out three groups of controls whose clicks and edits write straight into
 * the model and toggle the folder controls. A sheet (one tab per operation) or a single-page
 * dialog drives each page: initPage loads the operation's key once and shows it, and validatePage
 * first copies the folder fields into the model, then lets the model check the groups that move
 * files and write the key.
 */
#include "dossar/settings/pages/sorting_pages.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "dsutils/kit/outside_start.h"
#include "platform/message_box.h"

namespace dossar::settings {

using namespace dsutils;  // the box flags and answers

namespace {
// The help context used by the sheet, the single-page dialog and its F1 key.
constexpr int kSortingHelp = 58;
constexpr int kFileTemplate = 137;
constexpr int kMailTemplate = 223;

struct SheetTab {
  const char* operation;
  QString title;
};

// Each operation code names the key its tab reads and writes; the vector's order is the tab order,
// five file operations or three mail ones.
std::vector<SheetTab> sheet_tabs(SortingKind kind) {
  if (kind == SortingKind::File) {
    return {{"SGN", QStringLiteral(" Подписать ")},
            {"ENC", QStringLiteral(" Зашифровать ")},
            {"UNENC", QStringLiteral(" Расшифровать ")},
            {"CHEK", QStringLiteral(" Проверить подпись ")},
            {"DOC", QStringLiteral(" Извлечь документ ")}};
  }
  return {{"E_UNENC", QStringLiteral(" Расшифровать ")},
          {"E_CHEK", QStringLiteral(" Проверить подпись ")},
          {"E_DOC", QStringLiteral(" Извлечь документ ")}};
}
}  // namespace

bool SortingPageModel::moves(SortGroup group) const {
  // Reads through the non-const accessor without writing. A mail page moves when its box is
  // checked (1); a file page's Source moves at 2 (0 delete, 1 keep), its other groups at 1, so
  // Source 1 shows no folder field.
  const std::uint32_t a = const_cast<SortingPageModel*>(this)->action(group);
  if (kind_ == SortingKind::Mail) return a == 1;
  return group == SortGroup::Source ? a == 2 : a == 1;
}

// Error leaves the switch and takes the final return, so any value that is neither Result nor
// Source also maps to Error.
std::uint32_t& SortingPageModel::action(SortGroup group) {
  switch (group) {
    case SortGroup::Result:
      return values_.Result;
    case SortGroup::Source:
      return values_.Source;
    case SortGroup::Error:
      break;
  }
  return values_.Error;
}

std::uint32_t& SortingPageModel::clash(SortGroup group) {
  switch (group) {
    case SortGroup::Result:
      return values_.ResultExist;
    case SortGroup::Source:
      return values_.SourceExist;
    case SortGroup::Error:
      break;
  }
  return values_.ErrorExist;
}

QString& SortingPageModel::folder(SortGroup group) {
  switch (group) {
    case SortGroup::Result:
      return values_.ResultPath;
    case SortGroup::Source:
      return values_.SourcePath;
    case SortGroup::Error:
      break;
  }
  return values_.ErrorPath;
}

QString SortingPageModel::browseTitle(SortGroup group) {
  switch (group) {
    case SortGroup::Result:
      return QStringLiteral("Укажите путь к каталогу с результирующими файлами");
    case SortGroup::Source:
      return QStringLiteral("Укажите путь к каталогу с исходными файлами");
    case SortGroup::Error:
      break;
  }
  return QStringLiteral("Укажите путь к каталогу с ошибочными файлами");
}

void SortingPageModel::load(PageStore& store) {
  // Reset first so a value missing from the key shows the record's default rather than an earlier
  // load's; the store's result is ignored, so an unreadable key shows defaults.
  values_ = SortingValues{};
  store.GetSortSettings(operation_, values_);
}

bool SortingPageModel::validate(const PageDeps& deps) {
  // Groups are checked failed files first; the first moving group with an empty folder shows the
  // stop box and returns false with nothing written. Example: a file page with Result 1 and no
  // ResultPath stops, while Result 0 with no path is skipped.
  for (SortGroup g : {SortGroup::Error, SortGroup::Result, SortGroup::Source}) {
    if (!moves(g)) continue;
    const QString& f = folder(g);
    if (f.isEmpty()) {
      ask(deps, QStringLiteral("Необходимо указать каталог!"), MB_OK | MB_ICONSTOP);
      return false;
    }
    // Neither No nor a failed creation keeps the page open: the engine
    // offers the folder again when it sorts.
    if (offer_folder_creation(deps, f) == FolderAnswer::CreationFailed) {
      ask(deps, QStringLiteral("Не удалось создать каталог!"), MB_OK | MB_ICONSTOP);
    }
  }
  // The write's result is not checked; an accepted page returns true either way.
  deps.store->SetSortSettings(operation_, values_);
  return true;
}

CSortingPage::CSortingPage(SortingKind kind, const QString& operation, PageDeps& deps, QWidget* parent)
    : SheetPage(parent), model_(kind, operation), deps_(deps) {
  auto* layout = new QVBoxLayout(this);
  if (kind == SortingKind::File) {
    const QString keep = QStringLiteral("Оставлять в текущем каталоге");
    const QString move = QStringLiteral("Поместить в другой каталог");
    layout->addWidget(makeGroup(SortGroup::Result, QStringLiteral(" Результирующие файлы "), {keep, move}));
    layout->addWidget(
        makeGroup(SortGroup::Source, QStringLiteral(" Исходные файлы "), {QStringLiteral("Удалить"), keep, move}));
    layout->addWidget(makeGroup(SortGroup::Error, QStringLiteral(" Файлы с ошибками "), {keep, move}));
  } else {
    const QStringList box{QStringLiteral("Поместить в каталог")};
    layout->addWidget(makeGroup(SortGroup::Result, QStringLiteral(" Результирующие файлы "), box));
    layout->addWidget(makeGroup(SortGroup::Source, QStringLiteral(" Исходные файлы "), box));
    layout->addWidget(makeGroup(SortGroup::Error, QStringLiteral(" Файлы с ошибками "), box));
  }
  layout->addStretch(1);
}

// A file page's radio button index is the value stored, so Source's three buttons give 0 delete, 1
// keep, 2 move; a mail page's single check box stores 1 when checked, 0 when not. Each click
// writes the model and then shows or hides the folder row.
QWidget* CSortingPage::makeGroup(SortGroup group, const QString& title, const QStringList& actions) {
  GroupControls& c = groups_[idx(group)];
  auto* box = new QGroupBox(title, this);
  auto* actionBox = new QGroupBox(QStringLiteral(" Действие "), box);
  auto* actionLayout = new QVBoxLayout(actionBox);
  for (int i = 0; i < actions.size(); ++i) {
    QAbstractButton* b = nullptr;
    if (model_.kind() == SortingKind::File) {
      b = new QRadioButton(actions[i], actionBox);
    } else {
      b = new QCheckBox(actions[i], actionBox);
    }
    actionLayout->addWidget(b);
    c.action.push_back(b);
    const auto value = static_cast<std::uint32_t>(i);
    connect(b, &QAbstractButton::clicked, this, [this, group, value, b] {
      model_.action(group) = model_.kind() == SortingKind::File ? value : (b->isChecked() ? 1U : 0U);
      updateFolderControls(group);
    });
  }
  actionLayout->addStretch(1);
  auto* clashBox = new QGroupBox(QStringLiteral(" При совпадении имен файлов "), box);
  auto* clashLayout = new QVBoxLayout(clashBox);
  c.clash[0] = new QRadioButton(QStringLiteral("Переписать существующий файл"), clashBox);
  c.clash[1] = new QRadioButton(QStringLiteral("Поместить в файл с уникальным именем"), clashBox);
  for (std::uint32_t v = 0; v < 2; ++v) {
    clashLayout->addWidget(c.clash[v]);
    connect(c.clash[v], &QAbstractButton::clicked, this, [this, group, v] { model_.clash(group) = v; });
  }
  auto* row = new QHBoxLayout();
  row->addWidget(actionBox, 1);
  row->addWidget(clashBox, 1);
  c.folder = new QLineEdit(box);
  c.browse = make_browse_button(box);
  connect(c.browse, &QToolButton::clicked, this, [this, group] { OnBrowse(group); });
  // textEdited fires only on typing, not on setText, so showValues and OnBrowse do not loop back
  // here; OnBrowse writes the model itself.
  connect(c.folder, &QLineEdit::textEdited, this, [this, group](const QString& t) { model_.folder(group) = t; });
  auto* folderRow = new QHBoxLayout();
  folderRow->addWidget(c.folder, 1);
  folderRow->addWidget(c.browse);
  auto* layout = new QVBoxLayout(box);
  layout->addLayout(row);
  layout->addLayout(folderRow);
  return box;
}

void CSortingPage::initPage() {
  // The guard keeps a second call from reloading the key and wiping edits made since the first.
  if (initialised_) return;
  initialised_ = true;
  if (!caption_.isEmpty()) setWindowTitle(caption_);
  model_.load(*deps_.store);
  showValues();
}

// A stored value out of range checks no radio button, e.g. Source 5 on a file page; a mail box is
// checked only at exactly 1, and a clash value other than 0 or 1 checks neither button.
void CSortingPage::showValues() {
  for (SortGroup g : {SortGroup::Result, SortGroup::Source, SortGroup::Error}) {
    GroupControls& c = groups_[idx(g)];
    const std::uint32_t a = model_.action(g);
    if (model_.kind() == SortingKind::File) {
      for (std::size_t i = 0; i < c.action.size(); ++i) c.action[i]->setChecked(i == a);
    } else {
      c.action.front()->setChecked(a == 1);
    }
    const std::uint32_t clash = model_.clash(g);
    c.clash[0]->setChecked(clash == 0);
    c.clash[1]->setChecked(clash == 1);
    c.folder->setText(model_.folder(g));
    updateFolderControls(g);
  }
}

// Copies every field, hidden ones too, so the text shown is what validate checks and writes.
void CSortingPage::takeValues() {
  for (SortGroup g : {SortGroup::Result, SortGroup::Source, SortGroup::Error}) {
    model_.folder(g) = groups_[idx(g)].folder->text();
  }
}

// Only hides the field and its button; the text stays in the model and is saved with the key.
void CSortingPage::updateFolderControls(SortGroup group) {
  const bool shown = model_.moves(group);
  GroupControls& c = groups_[idx(group)];
  c.folder->setVisible(shown);
  c.browse->setVisible(shown);
}

// Without a chooser this does nothing; cancelling leaves field and model as they were, and the
// chooser opens at the field's current text.
void CSortingPage::OnBrowse(SortGroup group) {
  if (!deps_.chooseFolder) return;
  GroupControls& c = groups_[idx(group)];
  const std::optional<QString> chosen =
      deps_.chooseFolder(this, SortingPageModel::browseTitle(group), c.folder->text());
  if (!chosen) return;
  c.folder->setText(*chosen);
  model_.folder(group) = *chosen;
}

bool CSortingPage::validatePage() {
  takeValues();
  return model_.validate(deps_);
}

CSortingSheet::CSortingSheet(SortingKind kind, PageDeps& deps, QWidget* parent) : COperationSheet(parent, deps.help) {
  setWindowTitle(QStringLiteral("Настройки Dossar"));
  setTitle(kind == SortingKind::File ? kFileSortingCaption : kMailSortingCaption);
  setHelpContext(kSortingHelp);
  // The pages are asked from the last tab to the first, so a failure on a later tab stops OK
  // before earlier tabs write.
  setValidationOrder(ValidationOrder::LastToFirst);
  setStaysOnTop(false);
  okButton()->setText(QStringLiteral("Применить"));
  // Every operation's tab in view at once.
  tabs()->setUsesScrollButtons(false);
  // Every page of one sheet shares its kind's template.
  const int templ = kind == SortingKind::File ? kFileTemplate : kMailTemplate;
  for (const SheetTab& tab : sheet_tabs(kind)) {
    AddPage(new CSortingPage(kind, QString::fromLatin1(tab.operation), deps), tab.title, templ);
  }
}

// The cast holds because the constructor adds only CSortingPage pages.
CSortingPage* CSortingSheet::sortingPage(int index) const { return static_cast<CSortingPage*>(page(index)); }

// Always a file page. The caption is set before initPage so the page takes it as its title, and
// the key is loaded here, before the dialog is shown.
CSortingPageDialog::CSortingPageDialog(const QString& operation, const QString& caption, PageDeps& deps,
                                       QWidget* parent)
    : QDialog(parent), deps_(deps), page_(new CFileSortingPage(operation, deps, this)) {
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  page_->setCaption(caption);
  page_->initPage();
  setWindowTitle(caption);
  const ButtonRow buttons = make_button_row(this, QStringLiteral("Отмена"));
  ok_ = buttons.ok;
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(page_, 1);
  layout->addLayout(buttons.layout);
  connect(buttons.ok, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(buttons.cancel, &QPushButton::clicked, this, [this] { reject(); });
  connect(buttons.help, &QPushButton::clicked, this, [this] {
    if (deps_.help) dsutils::widgets::show_help_over(this, kSortingHelp, deps_.help);
  });
}

// Validation runs through the page's command, which fills accepted; on false the dialog stays open
// with the person's values.
void CSortingPageDialog::OnOK() {
  bool accepted = false;
  page_->command(dsutils::widgets::ID_PAGE_VALIDATE, &accepted);
  if (accepted) accept();
}

void CSortingPageDialog::keyPressEvent(QKeyEvent* event) {
  // Only plain F1 opens help; F1 with modifiers and every other key, Esc among them, go to
  // QDialog.
  if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
    if (deps_.help) dsutils::widgets::show_help_over(this, kSortingHelp, deps_.help);
    return;
  }
  QDialog::keyPressEvent(event);
}

bool ShowFileSorting(QWidget* parent, PageDeps& deps) {
  CSortingSheet sheet(SortingKind::File, deps, parent);
  return sheet.exec() == QDialog::Accepted;
}

bool ShowMailSorting(QWidget* parent, PageDeps& deps) {
  CSortingSheet sheet(SortingKind::Mail, deps, parent);
  return sheet.exec() == QDialog::Accepted;
}

// "DOC" and any unknown code give an empty caption, so the page keeps no window title of its own
// and the dialog's title is empty.
QString sorting_page_caption(const QString& operation) {
  if (operation == QLatin1String("SGN")) return QStringLiteral("Параметры сортировки при подписывании");
  if (operation == QLatin1String("ENC")) return QStringLiteral("Параметры сортировки при шифровании");
  if (operation == QLatin1String("CHEK")) return QStringLiteral("Параметры сортировки при проверке подписей");
  if (operation == QLatin1String("UNENC")) return QStringLiteral("Параметры сортировки при расшифровании");
  return {};
}

// Any operation code opens a page, including one without a caption.
bool ShowSortingPage(QWidget* parent, PageDeps& deps, const QString& operation) {
  CSortingPageDialog dialog(operation, sorting_page_caption(operation), deps, parent);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace dossar::settings
