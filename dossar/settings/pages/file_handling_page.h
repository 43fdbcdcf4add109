// The file processing page: the recipients to whom files are encrypted
// automatically ("Property\Encript" IsAuto and Users), chosen from the local
// certificate directory.
#pragma once

#include <QDialog>
#include <QStringList>

#include "dossar/settings/pages/page_deps.h"
#include "dsutils/widgets/sortable_list.h"

class QCheckBox;
class QPushButton;

namespace dossar::settings {

using dsutils::widgets::SortableListCtrl;

// The row pictures.
enum FileHandlingImage : int { kImageUser = 0, kImageExecutor = 1, kImageOwner = 2 };

// What a row carries: the entry's name in the directory, its alias and
// certificate.
class DirectoryRow : public dsutils::widgets::RowData {
 public:
  QString name;
  QString alias;
  QByteArray der;
};

// The seven texts of a described certificate's row.
QStringList directory_cells(int number, const CertificateDescription& d, const QString& alias);

class CFileHandlingPage : public QDialog {
 public:
  explicit CFileHandlingPage(PageDeps& deps, QWidget* parent = nullptr);
  ~CFileHandlingPage() override;

  SortableListCtrl* directoryList() const { return directory_; }
  SortableListCtrl* recipientsList() const { return recipients_; }
  QCheckBox* autoBox() const { return auto_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* removeButton() const { return remove_; }
  QPushButton* clearButton() const { return clearAll_; }
  QPushButton* viewButton() const { return view_; }
  QPushButton* okButton() const { return ok_; }
  // Every directory entry was listed (nothing failed to decode).
  bool fillComplete() const { return fillComplete_; }

  void OnAdd();
  void OnRemove();
  void OnClear();
  void OnView();
  void OnOK();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void fill();
  void restoreSaved();
  void moveSelected(SortableListCtrl& from, SortableListCtrl& to);
  void applyAutoRule();
  void onFocusChanged(QWidget* old, QWidget* now);
  void updateButtonsFor(SortableListCtrl* list);
  static const DirectoryRow* rowOf(const SortableListCtrl& list, int row);

  PageDeps& deps_;
  bool fillComplete_ = true;
  std::uint32_t isAuto_ = 1;
  QMetaObject::Connection focusWatch_;
  SortableListCtrl* directory_;
  SortableListCtrl* recipients_;
  QCheckBox* auto_;
  QPushButton* add_;
  QPushButton* remove_;
  QPushButton* clearAll_;
  QPushButton* view_;
  QPushButton* ok_ = nullptr;
};

bool ShowFileSettings(QWidget* parent, PageDeps& deps);

}  // namespace dossar::settings
