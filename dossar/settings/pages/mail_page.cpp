/*
 * Runs the mail settings dialog: twelve checkboxes, one per MailBox value, plus a minutes spin,
 * all over MailPageModel. Each box's click updates the model, either through box() or through the
 * client and password handlers, and then reapplies the enable rules. All boxes except the client
 * box follow the client box; the minutes follow the password rule. OK commits any typed minutes,
 * clamps them to 1..1440 and writes the whole block with no further checks.
 */
#include "dossar/settings/pages/mail_page.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "dsutils/kit/outside_start.h"

namespace dossar::settings {

namespace {
// Help topic id used by both the Help button and F1.
constexpr int kMailHelp = 54;
// Each arrow step moves ten minutes.
constexpr int kMinutesStep = 10;
}  // namespace

int clamp_minutes(long long minutes) {
  // Examples: 0 gives 1, 2000 gives 1440, and 90 stays 90.
  return static_cast<int>(std::clamp<long long>(minutes, kMinMinutes, kMaxMinutes));
}

int step_minutes(int minutes, int steps) {
  // The product is taken in long long, so a large step count cannot overflow. For example, 1435
  // plus one step is 1445, which clamps to 1440; 5 minus one step is -5, which clamps to 1.
  return clamp_minutes(static_cast<long long>(minutes) + static_cast<long long>(steps) * kMinutesStep);
}

// Returns a reference, so callers can write the field directly. kResult and the kMailBoxCount
// sentinel both fall through to values.Result.
std::uint32_t& MailPageModel::box(MailBox b) {
  switch (b) {
    case kEnableClient:
      return values.EnableClient;
    case kEnableQuestion:
      return values.EnableQuestion;
    case kPassword:
      return values.Password;
    case kEncript:
      return values.Encript;
    case kSignature:
      return values.Signature;
    case kLocalAdr:
      return values.LocalAdr;
    case kGlobalAdr:
      return values.GlobalAdr;
    case kEncOwner:
      return values.EncOwner;
    case kAuto:
      return values.Auto;
    case kSorting:
      return values.Sorting;
    case kIzvlech:
      return values.Izvlech;
    case kResult:
    case kMailBoxCount:
      break;
  }
  return values.Result;
}

// The client box itself is always enabled; every other box needs EnableClient to be nonzero.
bool MailPageModel::boxEnabled(MailBox b) const { return b == kEnableClient || values.EnableClient != 0; }

void MailPageModel::open() {
  // The password rule alone decides the minutes at opening, even with the
  // client box clear (its remember box is then disabled, checked or not).
  minutesEnabled_ = values.Password != 0;
}

void MailPageModel::clickClient(bool checked) {
  values.EnableClient = checked ? 1 : 0;
  // Clearing the client box turns the minutes off even when Password is set. Checking it turns
  // them back on only if Password is set.
  minutesEnabled_ = checked && values.Password != 0;
}

void MailPageModel::clickPassword(bool checked) {
  values.Password = checked ? 1 : 0;
  // While the client box is clear, the password box is disabled, so a click here only happens with
  // the client on.
  minutesEnabled_ = checked;
}

MinutesSpin::MinutesSpin(QWidget* parent) : QSpinBox(parent) {
  // Any number may be typed (a range of 1..1440 would refuse the keystroke
  // that goes past it and leave another number standing); once the typing
  // ends the field shows the number within 1..1440 that OK stores.
  setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  // The unit is shown by the label beside the spin.
  setSuffix(QString());
  // editingFinished fires on Enter or when focus leaves, and that is when the typed number is
  // clamped.
  connect(this, &QAbstractSpinBox::editingFinished, this, [this] { keepWithinTheDay(); });
}

void MinutesSpin::keepWithinTheDay() {
  // Example: a typed 5000 becomes 1440 and a typed 0 becomes 1.
  const int minutes = clamp_minutes(value());
  if (minutes != value()) setValue(minutes);
}

void MinutesSpin::stepBy(int steps) { setValue(step_minutes(value(), steps)); }

CMailPage::CMailPage(PageDeps& deps, QWidget* parent) : QDialog(parent), deps_(deps), minutes_(new MinutesSpin(this)) {
  setWindowTitle(QStringLiteral("Обработка почты"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // Each box is stored at its enum index, so box(b) and the kMailBoxCount loops find it. The three
  // top boxes plus five sending and four receiving boxes fill all twelve slots.
  const auto make = [this](MailBox b, const QString& text) {
    auto* c = new QCheckBox(text, this);
    boxes_[static_cast<std::size_t>(b)] = c;
    return c;
  };
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(make(kEnableClient, QStringLiteral("Использовать Dossar Mail Client")));
  layout->addWidget(make(kEnableQuestion, QStringLiteral("уведомлять об операциях")));
  layout->addWidget(make(kPassword, QStringLiteral("запоминать пароль к секретному ключу Исполнителя")));
  auto* minutesRow = new QHBoxLayout();
  minutesRow->addSpacing(24);
  // Both labels are kept so that applyEnabled can grey them together with the spin.
  minutesLabels_ = {new QLabel(QStringLiteral("время хранения пароля"), this),
                    new QLabel(QStringLiteral("мин."), this)};
  minutesRow->addWidget(minutesLabels_[0]);
  minutesRow->addWidget(minutes_);
  minutesRow->addWidget(minutesLabels_[1]);
  minutesRow->addStretch(1);
  layout->addLayout(minutesRow);
  auto* sending = new QGroupBox(QStringLiteral(" Перед отправкой почты  "), this);
  auto* sendingLayout = new QVBoxLayout(sending);
  for (auto [b, text] : {std::pair{kEncript, "шифровать присоединенные файлы"},
                         {kSignature, "подписывать присоединенные файлы"},
                         {kLocalAdr, "использовать локальную адресную книгу"},
                         {kGlobalAdr, "использовать глобальную адресную книгу"},
                         {kEncOwner, "шифровать на Исполнителя"}}) {
    // The literals are narrow strings and are read as UTF-8.
    sendingLayout->addWidget(make(b, QString::fromUtf8(text)));
  }
  layout->addWidget(sending);
  auto* receiving = new QGroupBox(QStringLiteral(" При приеме и чтении письма "), this);
  auto* receivingLayout = new QVBoxLayout(receiving);
  for (auto [b, text] : {std::pair{kAuto, "выполнять автоматическую обработку писем"},
                         {kSorting, "сортировать присоединенные файлы после криптообработки"},
                         {kIzvlech, "извлекать документ после проверки подписи"},
                         {kResult, "замещать присоединенные файлы на распакованные"}}) {
    receivingLayout->addWidget(make(b, QString::fromUtf8(text)));
  }
  layout->addWidget(receiving);
  const ButtonRow buttons = make_button_row(this, QStringLiteral("Отменить"));
  ok_ = buttons.ok;
  layout->addLayout(buttons.layout);
  connect(buttons.ok, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(buttons.cancel, &QPushButton::clicked, this, [this] { reject(); });
  connect(buttons.help, &QPushButton::clicked, this, [this] {
    if (deps_.help) dsutils::widgets::show_help_over(this, kMailHelp, deps_.help);
  });

  deps_.store->GetMailSettings(model_.values);
  for (int b = 0; b < kMailBoxCount; ++b) {
    QCheckBox* c = box(static_cast<MailBox>(b));
    // setChecked does not emit clicked, so filling the boxes does not call the handlers connected
    // next.
    c->setChecked(model_.box(static_cast<MailBox>(b)) != 0);
    connect(c, &QCheckBox::clicked, this, [this, b](bool checked) {
      if (b == kEnableClient) {
        model_.clickClient(checked);
      } else if (b == kPassword) {
        model_.clickPassword(checked);
      } else {
        // Every other box writes its field through the reference that box() returns.
        model_.box(static_cast<MailBox>(b)) = checked ? 1 : 0;
      }
      applyEnabled();
    });
  }
  // Min is unsigned and is capped at INT_MAX for setValue. A stored value outside 1..1440 is shown
  // as it is until typing ends or OK is pressed.
  minutes_->setValue(static_cast<int>(std::min<std::uint32_t>(model_.values.Min, std::numeric_limits<int>::max())));
  // Must follow the load, since it reads Password, and must come before applyEnabled, which reads
  // the result.
  model_.open();
  applyEnabled();
}

void CMailPage::applyEnabled() {
  for (int b = 0; b < kMailBoxCount; ++b)
    box(static_cast<MailBox>(b))->setEnabled(model_.boxEnabled(static_cast<MailBox>(b)));
  minutes_->setEnabled(model_.minutesEnabled());
  // The labels follow the same rule as the spin.
  for (QWidget* label : minutesLabels_) label->setEnabled(model_.minutesEnabled());
}

void CMailPage::OnOK() {
  // interpretText parses text still in the editor, for example when OK is pressed without leaving
  // the field. keepWithinTheDay then brings it into 1..1440 before it is stored.
  minutes_->interpretText();
  minutes_->keepWithinTheDay();
  model_.values.Min = static_cast<std::uint32_t>(minutes_->value());
  deps_.store->SetMailSettings(model_.values);
  accept();
}

void CMailPage::keyPressEvent(QKeyEvent* event) {
  // A plain F1 shows help and is consumed; other keys go to QDialog.
  if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
    if (deps_.help) dsutils::widgets::show_help_over(this, kMailHelp, deps_.help);
    return;
  }
  QDialog::keyPressEvent(event);
}

bool ShowMailSettings(QWidget* parent, PageDeps& deps) {
  CMailPage page(deps, parent);
  return page.exec() == QDialog::Accepted;
}

}  // namespace dossar::settings
