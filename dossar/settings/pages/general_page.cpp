/*
 * Runs the general settings dialog, which edits two stored blocks (log options and event log
 * settings) held in a GeneralPageModel. The constructor builds the controls, wires their signals,
 * loads the model and copies its values into the controls, then applies the enable rules. Clicks
 * on the log checkboxes and radios write the model at once, because the enable rules read the
 * model rather than the widgets. OK copies every shown control back into the model; the model then
 * checks the folder, may offer to create it, and writes both blocks. LimitSpin is a read-only spin
 * whose arrows keep the size limit within 1..50.
 */
#include "dossar/settings/pages/general_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "dsutils/kit/outside_start.h"
#include "platform/message_box.h"
#include "platform/user_folders.h"

namespace dossar::settings {

using namespace dsutils;  // the box flags and answers

namespace {
// Help topic id used by both the Help button and F1.
constexpr int kGeneralHelp = 52;

// A folder as the shell would name it, as a file-system path (a name that
// cannot be made one stays as it is).
QString file_system_path(const QString& folder) {
  std::string path;
  // An empty folder skips the store call; if the conversion fails, the input is returned
  // unchanged.
  if (folder.isEmpty() || !CSettingsStore::GetDisplayPath(folder.toStdString(), path)) return folder;
  return QString::fromStdString(path);
}
}  // namespace

int step_limit(long long limit, int steps) {
  // Summing in long long means a large step cannot overflow int. A stored 200 stepped down once
  // gives 199, which clamps to 50, so an out-of-range value jumps to the bound on the first step.
  // A value of 50 stepped up gives 51, which stays at 50.
  return static_cast<int>(std::clamp<long long>(limit + steps, kMinLimit, kMaxLimit));
}

void GeneralPageModel::load(const PageDeps& deps) {
  // Both blocks are reset first, so any field the store calls leave untouched holds its default
  // rather than a value from an earlier load.
  log = EventLogValues{};
  options = LogOptionValues{};
  deps.store->GetLogOptions(options);
  deps.store->GetEventLogSettings(log);
  // QFile::decodeName reads the platform folder string in the local file-name encoding.
  if (log.Path.isEmpty()) log.Path = QFile::decodeName(platform::default_log_folder().c_str());
  if (log.FileName.isEmpty()) {
    // deps.today lets the caller fix the date; without it the current date is used.
    const QDate day = deps.today ? deps.today() : QDate::currentDate();
    log.FileName = QString::fromStdString(platform::daily_log_name(day.day(), day.month(), day.year()));
  }
  // The conversion runs after the defaults are filled in, so a default folder also passes through
  // it.
  log.Path = file_system_path(log.Path);
}

// The order is: empty check, then folder check and creation, and only then the writes. Every early
// false return leaves the store untouched and the page open.
bool GeneralPageModel::accept(const PageDeps& deps) {
  if (log.Path.isEmpty()) {
    ask(deps, QStringLiteral("Необходимо указать каталог журнала событий!"), MB_OK | MB_ICONSTOP);
    return false;
  }
  // The switch handles all four answers; only Exists and Created go on to the writes.
  switch (offer_folder_creation(deps, log.Path)) {
    case FolderAnswer::Exists:
    case FolderAnswer::Created:
      break;
    case FolderAnswer::Declined:
      return false;
    case FolderAnswer::CreationFailed:
      ask(deps, QStringLiteral("Не удалось создать каталог журнала событий!"), MB_OK | MB_ICONSTOP);
      return false;
  }
  // Format is written as 0 whatever value was read.
  options.Format = 0;
  deps.store->SetLogOptions(options);
  deps.store->SetEventLogSettings(log);
  return true;
}

LimitSpin::LimitSpin(QWidget* parent) : QSpinBox(parent) {
  // Read-only: only the arrows change it, and they keep it within 1..50;
  // a stored value outside stays shown as it is until then.
  setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  setReadOnly(true);
}

// stepEnabled always reports both directions, so the arrows stay active at the bounds. step_limit
// then holds the value there, for example 50 stepped up stays 50.
void LimitSpin::stepBy(int steps) { setValue(step_limit(value(), steps)); }

// Widgets are created in the initializer list as children of the dialog. The constructor then lays
// them out, connects signals, fills the controls from the model and finally applies the enable
// rules.
CGeneralPage::CGeneralPage(PageDeps& deps, QWidget* parent)
    : QDialog(parent),
      deps_(deps),
      isCert_(new QCheckBox(QStringLiteral("Включать сертификат в подпись"), this)),
      isTime_(new QCheckBox(QStringLiteral("Включать метку времени  в подпись"), this)),
      isSgn_(new QCheckBox(QStringLiteral("Формировать отсоединенную подпись"), this)),
      unpackDoc_(new QCheckBox(QStringLiteral("Извлекать документ после проверки подписи"), this)),
      gost_(new QRadioButton(QStringLiteral("ГОСТ 28147-89 "), this)),
      des_(new QRadioButton(QStringLiteral("3DES "), this)),
      oldEnc_(new QCheckBox(this)),
      checkOnSign_(new QCheckBox(QStringLiteral("Проверять подписи при формировании"), this)),
      template_(new QLineEdit(this)),
      templateBrowse_(make_browse_button(this)),
      on_(new QCheckBox(QStringLiteral("Вести журнал"), this)),
      autoOpen_(new QCheckBox(QStringLiteral("Автоматически открывать новый файл журнала"), this)),
      daily_(new QRadioButton(QStringLiteral("Ежедневно"), this)),
      bySize_(new QRadioButton(QStringLiteral("Когда размер превысит  заданный"), this)),
      limit_(new LimitSpin(this)),
      folder_(new QLineEdit(this)),
      folderBrowse_(make_browse_button(this)) {
  setWindowTitle(QStringLiteral("Общие настройки"));
  // Removes the title-bar help button, so help is reached only through the Help button and F1.
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // Kept and written back, shown by no control.
  oldEnc_->setVisible(false);
  oldEnc_->setEnabled(false);
  checkOnSign_->setVisible(false);
  checkOnSign_->setEnabled(false);

  auto* crypto = new QGroupBox(QStringLiteral(" Опции криптообработки "), this);
  auto* cryptoLayout = new QVBoxLayout(crypto);
  for (QCheckBox* c : {isCert_, isTime_, isSgn_, unpackDoc_}) cryptoLayout->addWidget(c);
  auto* algorithmRow = new QHBoxLayout();
  algorithmRow->addWidget(new QLabel(QStringLiteral("Алгоритм шифрования"), crypto));
  // The group makes the two radios exclusive; its ids match the Algoritm values 0 and 1.
  auto* algorithms = new QButtonGroup(this);
  algorithms->addButton(gost_, 0);
  algorithms->addButton(des_, 1);
  algorithmRow->addWidget(gost_);
  algorithmRow->addWidget(des_);
  algorithmRow->addStretch(1);
  cryptoLayout->addLayout(algorithmRow);

  auto* templ = new QGroupBox(QStringLiteral(" Шаблон для печати заключения о проверке ЭЦП "), this);
  auto* templLayout = new QHBoxLayout(templ);
  templLayout->addWidget(template_, 1);
  templLayout->addWidget(templateBrowse_);

  auto* logBox = new QGroupBox(QStringLiteral(" Настройка журнала событий  "), this);
  auto* logLayout = new QVBoxLayout(logBox);
  logLayout->addWidget(on_);
  logLayout->addWidget(autoOpen_);
  // Same as the algorithm group, with ids matching the Evry values.
  auto* every = new QButtonGroup(this);
  every->addButton(daily_, 0);
  every->addButton(bySize_, 1);
  logLayout->addWidget(daily_);
  auto* sizeRow = new QHBoxLayout();
  sizeRow->addWidget(bySize_);
  sizeRow->addWidget(limit_);
  sizeRow->addWidget(new QLabel(QStringLiteral("МБ"), logBox));
  sizeRow->addStretch(1);
  logLayout->addLayout(sizeRow);
  logLayout->addWidget(new QLabel(QStringLiteral("Каталог журнала событий"), logBox));
  auto* folderRow = new QHBoxLayout();
  folderRow->addWidget(folder_, 1);
  folderRow->addWidget(folderBrowse_);
  logLayout->addLayout(folderRow);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(crypto);
  // The hidden boxes still sit in the layout; being invisible, they take no space.
  layout->addWidget(oldEnc_);
  layout->addWidget(checkOnSign_);
  layout->addWidget(templ);
  layout->addWidget(logBox);
  const ButtonRow buttons = make_button_row(this, QStringLiteral("Отменить"));
  ok_ = buttons.ok;
  layout->addLayout(buttons.layout);
  // OK goes through OnOK instead of accept(), so a failed check keeps the dialog open.
  connect(buttons.ok, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(buttons.cancel, &QPushButton::clicked, this, [this] { reject(); });
  connect(buttons.help, &QPushButton::clicked, this, [this] {
    if (deps_.help) dsutils::widgets::show_help_over(this, kGeneralHelp, deps_.help);
  });
  connect(templateBrowse_, &QToolButton::clicked, this, [this] { OnTemplateBrowse(); });
  connect(folderBrowse_, &QToolButton::clicked, this, [this] { OnFolderBrowse(); });
  // clicked fires only on user action, not on the setChecked calls below, so loading does not run
  // these handlers.
  connect(on_, &QCheckBox::clicked, this, [this](bool checked) {
    model_.log.On = checked ? 1 : 0;
    applyEnabled();
  });
  connect(autoOpen_, &QCheckBox::clicked, this, [this](bool checked) {
    model_.log.AutoOpen = checked ? 1 : 0;
    applyEnabled();
  });
  // These handlers set only the spin's enabled state; the next applyEnabled resets it from
  // detailEnabled.
  connect(daily_, &QRadioButton::clicked, this, [this] {
    model_.log.Evry = 0;
    limit_->setEnabled(false);
  });
  connect(bySize_, &QRadioButton::clicked, this, [this] {
    model_.log.Evry = 1;
    limit_->setEnabled(true);
  });

  // Runs after the widgets exist, because their values are filled in straight from the model.
  model_.load(deps_);
  const LogOptionValues& o = model_.options;
  isCert_->setChecked(o.IsCert != 0);
  isTime_->setChecked(o.IsTime != 0);
  isSgn_->setChecked(o.IsSgn != 0);
  unpackDoc_->setChecked(o.UnPackDoc != 0);
  // If Algoritm is neither 0 nor 1, both radios stay clear and takeValues keeps the stored value.
  gost_->setChecked(o.Algoritm == 0);
  des_->setChecked(o.Algoritm == 1);
  oldEnc_->setChecked(o.IsOldEnc != 0);
  const EventLogValues& l = model_.log;
  template_->setText(l.Shablon);
  on_->setChecked(l.On != 0);
  autoOpen_->setChecked(l.AutoOpen != 0);
  // An Evry other than 0 or 1 likewise leaves both radios clear and keeps the stored value.
  daily_->setChecked(l.Evry == 0);
  bySize_->setChecked(l.Evry == 1);
  // Limit is unsigned; a value above INT_MAX is shown as INT_MAX. The spin's full int range shows
  // any other stored value unchanged, for example 200.
  limit_->setValue(static_cast<int>(std::min<std::uint32_t>(l.Limit, std::numeric_limits<int>::max())));
  folder_->setText(l.Path);
  applyEnabled();
}

// autoOpen_ and the folder browse button need only On. The radios, the spin and the folder edit
// need both On and AutoOpen. For example, On=1 with AutoOpen=0 enables the browse button but
// disables the folder edit.
void CGeneralPage::applyEnabled() {
  autoOpen_->setEnabled(model_.autoOpenEnabled());
  folderBrowse_->setEnabled(model_.folderBrowseEnabled());
  const bool detail = model_.detailEnabled();
  for (QWidget* w : std::initializer_list<QWidget*>{daily_, bySize_, limit_, folder_}) w->setEnabled(detail);
}

// Reads only the shown controls. The hidden oldEnc_ and checkOnSign_ are never read, so IsOldEnc
// keeps the value that was loaded.
void CGeneralPage::takeValues() {
  LogOptionValues& o = model_.options;
  o.IsCert = isCert_->isChecked() ? 1 : 0;
  o.IsTime = isTime_->isChecked() ? 1 : 0;
  o.IsSgn = isSgn_->isChecked() ? 1 : 0;
  o.UnPackDoc = unpackDoc_->isChecked() ? 1 : 0;
  // When neither radio is checked, Algoritm keeps its loaded value; Evry below follows the same
  // rule.
  if (gost_->isChecked()) o.Algoritm = 0;
  if (des_->isChecked()) o.Algoritm = 1;
  EventLogValues& l = model_.log;
  l.Shablon = template_->text();
  l.On = on_->isChecked() ? 1 : 0;
  l.AutoOpen = autoOpen_->isChecked() ? 1 : 0;
  if (daily_->isChecked()) l.Evry = 0;
  if (bySize_->isChecked()) l.Evry = 1;
  // max with 0 keeps a negative value from wrapping to a huge unsigned number.
  l.Limit = static_cast<std::uint32_t>(std::max(limit_->value(), 0));
  // The edited text replaces the converted path, and accept checks exactly this text.
  l.Path = folder_->text();
}

void CGeneralPage::OnOK() {
  // Values must be taken before accept so that the checks see the user's edits.
  takeValues();
  if (model_.accept(deps_)) accept();
}

void CGeneralPage::OnTemplateBrowse() {
  dsutils::widgets::FileDialogRequest request;
  request.caption = QString();
  request.initialPath = template_->text();
  request.filter = kTemplateFilter;
  // The first of the default extensions, as the open dialog uses it.
  request.defaultSuffix = kTemplateDefaultExtension.section(QLatin1Char(';'), 0, 0).mid(1);
  // nullopt (dialog cancelled or no file service) leaves the current text unchanged.
  if (const std::optional<QString> chosen = choose_file(deps_, request)) template_->setText(*chosen);
}

void CGeneralPage::OnFolderBrowse() {
  // Without a folder chooser the browse button does nothing.
  if (!deps_.chooseFolder) return;
  const std::optional<QString> chosen =
      deps_.chooseFolder(this, QStringLiteral("Укажите каталог журнала событий"), folder_->text());
  if (chosen) folder_->setText(*chosen);
}

void CGeneralPage::keyPressEvent(QKeyEvent* event) {
  // Only a plain F1 is taken here and consumed. Every other key goes to QDialog, which handles Esc
  // and the default button.
  if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
    if (deps_.help) dsutils::widgets::show_help_over(this, kGeneralHelp, deps_.help);
    return;
  }
  QDialog::keyPressEvent(event);
}

bool ShowGeneralSettings(QWidget* parent, PageDeps& deps) {
  // The dialog lives on the stack for the call. The result is true only after OnOK's checks have
  // passed and accept() has run.
  CGeneralPage page(deps, parent);
  return page.exec() == QDialog::Accepted;
}

}  // namespace dossar::settings
