// The general settings: the processing options and the event log of
// "Property\Log", read and written through the store's two blocks (the
// template, cipher and format values included).
#pragma once

#include <QDialog>
#include <QSpinBox>

#include "dossar/settings/pages/page_deps.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QToolButton;

namespace dossar::settings {

inline constexpr int kMinLimit = 1;
inline constexpr int kMaxLimit = 50;
// The log size limit `steps` spin steps (up positive) from `limit`, kept
// within 1..50.
int step_limit(long long limit, int steps);

// The template's open dialog. Its first filter shows the stamp template the
// package ships (stamp.txt) as well as the ".tpl" files.
inline const QString kTemplateFilter =
    QStringLiteral("Шаблон заключения (*.tpl;*.txt)|*.tpl;*.txt|Все файлы (*.*)|*.*|");
inline const QString kTemplateDefaultExtension = QStringLiteral(".tpl;.der;.*");

class GeneralPageModel {
 public:
  LogOptionValues options;
  EventLogValues log;

  // Reads both blocks; an empty folder becomes the default log folder, an
  // empty file name today's daily name.
  void load(const PageDeps& deps);
  // What the enable rules give.
  bool autoOpenEnabled() const { return log.On != 0; }
  bool folderBrowseEnabled() const { return log.On != 0; }
  bool detailEnabled() const { return log.On != 0 && log.AutoOpen != 0; }  // radios, spin, folder edit
  // OK: the folder checks, then both blocks written (Format 0). False when
  // the page stays open.
  bool accept(const PageDeps& deps);
};

class LimitSpin : public QSpinBox {
 public:
  explicit LimitSpin(QWidget* parent = nullptr);
  void stepBy(int steps) override;

 protected:
  StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }
};

class CGeneralPage : public QDialog {
 public:
  explicit CGeneralPage(PageDeps& deps, QWidget* parent = nullptr);

  GeneralPageModel& model() { return model_; }
  QCheckBox* isCert() const { return isCert_; }
  QCheckBox* isTime() const { return isTime_; }
  QCheckBox* isSgn() const { return isSgn_; }
  QCheckBox* unpackDoc() const { return unpackDoc_; }
  QRadioButton* algorithm(int v) const { return v == 0 ? gost_ : des_; }
  QCheckBox* oldEnc() const { return oldEnc_; }
  QCheckBox* checkOnSign() const { return checkOnSign_; }
  QLineEdit* templateEdit() const { return template_; }
  QToolButton* templateBrowse() const { return templateBrowse_; }
  QCheckBox* on() const { return on_; }
  QCheckBox* autoOpen() const { return autoOpen_; }
  QRadioButton* every(int v) const { return v == 0 ? daily_ : bySize_; }
  LimitSpin* limit() const { return limit_; }
  QLineEdit* folderEdit() const { return folder_; }
  QToolButton* folderBrowse() const { return folderBrowse_; }
  QPushButton* okButton() const { return ok_; }

  void OnOK();
  void OnTemplateBrowse();
  void OnFolderBrowse();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void applyEnabled();
  void takeValues();

  PageDeps& deps_;
  GeneralPageModel model_;
  QCheckBox* isCert_;
  QCheckBox* isTime_;
  QCheckBox* isSgn_;
  QCheckBox* unpackDoc_;
  QRadioButton* gost_;
  QRadioButton* des_;
  QCheckBox* oldEnc_;
  QCheckBox* checkOnSign_;
  QLineEdit* template_;
  QToolButton* templateBrowse_;
  QCheckBox* on_;
  QCheckBox* autoOpen_;
  QRadioButton* daily_;
  QRadioButton* bySize_;
  LimitSpin* limit_;
  QLineEdit* folder_;
  QToolButton* folderBrowse_;
  QPushButton* ok_ = nullptr;
};

bool ShowGeneralSettings(QWidget* parent, PageDeps& deps);

}  // namespace dossar::settings
