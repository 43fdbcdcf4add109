// The windows of the certificate directory: its four pages over the models
// of page_models.h and the sheet that holds them. ShowCertificateDirectory is
// what the tray frame's "Локальный справочник" runs.
#pragma once

#include <memory>

#include "dossar/certdir/pages/page_models.h"
#include "dsutils/kit/operation_sheet.h"
#include "dsutils/kit/sortable_list.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace dossar::certdir {

// The directory's help topic, from every tab.
inline constexpr int kDirectoryHelpTopic = 41;

// A list page: the list and its buttons.
class CertListPage : public dsutils::widgets::SheetPage {
 public:
  CertListPage(CertDirDeps& deps, const char* listName, QWidget* parent);
  ~CertListPage() override;
  dsutils::widgets::SortableListCtrl* list() const { return list_; }
  QPushButton* button(int id) const;
  std::vector<int> selection() const { return list_->selectedRowList(); }
  void selectOnly(int row);
  // The buttons' states for the current selection.
  virtual void updateButtons() = 0;
  void closePage() override {}

 protected:
  QPushButton* addButton(int id, const QString& text);
  void startList(std::vector<ListColumn> columns);
  void finishList(int selectRow);
  CertDirDeps& deps_;
  dsutils::widgets::SortableListCtrl* list_;
  std::vector<std::pair<int, QPushButton*>> buttons_;
};

// Button ids of the pages' templates.
inline constexpr int kAddButton = 1001;
inline constexpr int kDeleteButton = 1002;
inline constexpr int kViewButton = 1003;
inline constexpr int kExportOrExecutorButton = 1004;
inline constexpr int kChangeButton = 1008;

class COwnerCertPage : public CertListPage {
 public:
  COwnerCertPage(CertDirDeps& deps, QWidget* parent = nullptr);
  OwnerPageModel& model() { return model_; }
  void initPage() override;
  bool validatePage() override;
  void updateButtons() override;
  void OnAdd();
  void OnChange();
  void OnDelete();
  void OnView();
  void OnExecutor();
  // Test seams: what the add and change dialogs would answer (unset: the windows).
  std::function<std::optional<OwnerFields>()> addDialog;
  std::function<std::optional<OwnerFields>(const OwnerView&, const OwnerFields&)> changeDialog;

 private:
  OwnerPageModel model_;
};

class CUserCertPage : public CertListPage {
 public:
  CUserCertPage(CertDirDeps& deps, QWidget* parent = nullptr);
  UserPageModel& model() { return model_; }
  void initPage() override;
  bool validatePage() override { return true; }
  void updateButtons() override;
  void OnAdd();
  void OnChange();
  void OnDelete();
  void OnView();
  void OnExport();
  std::function<std::optional<UserFields>()> addDialog;

 private:
  UserPageModel model_;
};

class CCaCertPage : public CertListPage {
 public:
  CCaCertPage(CertDirDeps& deps, QWidget* parent = nullptr);
  CaPageModel& model() { return model_; }
  void initPage() override;
  bool validatePage() override { return true; }
  void updateButtons() override;
  void OnAdd();
  void OnDelete();
  void OnView();
  void OnExport();
  std::function<std::optional<QString>()> addDialog;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  CaPageModel model_;
};

class CCrlPage : public dsutils::widgets::SheetPage {
 public:
  CCrlPage(CertDirDeps& deps, QWidget* parent = nullptr);
  CrlPageModel& model() { return model_; }
  void initPage() override;
  bool validatePage() override { return true; }
  void closePage() override {}
  void OnBrowse();
  void OnClear();
  QCheckBox* useBox() const { return use_; }
  QLineEdit* folderEdit() const { return folder_; }
  QToolButton* browseButton() const { return browse_; }
  QPushButton* clearButton() const { return clear_; }

 private:
  void enableByFlag();
  CertDirDeps& deps_;
  CrlPageModel model_;
  QCheckBox* use_;
  QLineEdit* folder_;
  QToolButton* browse_;
  QPushButton* clear_;
};

class CCertDirSheet : public dsutils::widgets::COperationSheet {
 public:
  explicit CCertDirSheet(CertDirDeps& deps, QWidget* parent = nullptr);
};

// The pages of one run, made in the order other users, personal, CA, CRL
// and added in tab order.
struct CertDirPages {
  std::unique_ptr<CUserCertPage> users;
  std::unique_ptr<COwnerCertPage> owners;
  std::unique_ptr<CCaCertPage> cas;
  std::unique_ptr<CCrlPage> crl;
};
void add_directory_pages(CCertDirSheet& sheet, CertDirPages& pages, CertDirDeps& deps);

// Builds the sheet with its four pages, runs it modally and deletes the pages.
int ShowCertificateDirectory(QWidget* parent, CertDirDeps& deps);
// The same over the program's own services.
int ShowCertificateDirectory(QWidget* parent);

}  // namespace dossar::certdir
