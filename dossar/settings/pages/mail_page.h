// The mail settings: how the mail client integration treats messages, the
// thirteen values of "Property\Email".
#pragma once

#include <QDialog>
#include <QSpinBox>
#include <array>
#include <vector>

#include "dossar/settings/pages/page_deps.h"

class QCheckBox;
class QPushButton;

namespace dossar::settings {

// The minutes a password is kept: 1 to 1440.
inline constexpr int kMinMinutes = 1;
inline constexpr int kMaxMinutes = 1440;
// The minutes `steps` spin steps (up positive) from `minutes`: ten a step,
// kept within 1..1440.
int step_minutes(int minutes, int steps);
// A typed number of minutes as it is stored.
int clamp_minutes(long long minutes);

// The boxes of the page, in the order of MailValues' fields they show.
enum MailBox : int {
  kEnableClient,
  kEnableQuestion,
  kPassword,
  kEncript,
  kSignature,
  kLocalAdr,
  kGlobalAdr,
  kEncOwner,
  kAuto,
  kSorting,
  kIzvlech,
  kResult,
  kMailBoxCount
};

// The values and enable rules without widgets.
class MailPageModel {
 public:
  MailValues values;
  std::uint32_t& box(MailBox b);
  // The client rule: every box but the client box follows it.
  bool boxEnabled(MailBox b) const;
  bool minutesEnabled() const { return minutesEnabled_; }
  // Opening: the client rule, then the password rule.
  void open();
  void clickClient(bool checked);
  void clickPassword(bool checked);

 private:
  bool minutesEnabled_ = false;
};

class MinutesSpin : public QSpinBox {
 public:
  explicit MinutesSpin(QWidget* parent = nullptr);
  void stepBy(int steps) override;
  // Shows the minutes as they are stored: a number beyond 1..1440 becomes
  // the bound it is stored as.
  void keepWithinTheDay();
  // The field the minutes are typed into.
  QLineEdit* editor() const { return lineEdit(); }

 protected:
  StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }
};

class CMailPage : public QDialog {
 public:
  explicit CMailPage(PageDeps& deps, QWidget* parent = nullptr);

  MailPageModel& model() { return model_; }
  QCheckBox* box(MailBox b) const { return boxes_[static_cast<std::size_t>(b)]; }
  MinutesSpin* minutes() const { return minutes_; }
  QPushButton* okButton() const { return ok_; }
  void OnOK();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void applyEnabled();
  PageDeps& deps_;
  MailPageModel model_;
  std::array<QCheckBox*, kMailBoxCount> boxes_{};
  MinutesSpin* minutes_;
  std::vector<QWidget*> minutesLabels_;
  QPushButton* ok_ = nullptr;
};

bool ShowMailSettings(QWidget* parent, PageDeps& deps);

}  // namespace dossar::settings
