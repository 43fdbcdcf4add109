// The sorting settings: where the engine moves the results, the sources and
// the failed files of each operation. A file page (five file operations)
// and a mail page (three mail operations), each over its operation's key of
// "Sorting"; the sheets hold one page per operation, and a file page also
// runs alone with its own caption.
#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <vector>

#include "dossar/settings/pages/page_deps.h"
#include "dsutils/widgets/operation_sheet.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QWidget;

namespace dossar::settings {

enum class SortingKind { File, Mail };
// The groups of a page, in the order of their controls.
enum class SortGroup { Result = 0, Source = 1, Error = 2 };

// The values and rules of one page, without widgets. A file page's Source
// is 0 delete, 1 keep, 2 move; a mail page's 0 keep, 1 move.
class SortingPageModel {
 public:
  SortingPageModel(SortingKind kind, QString operation) : kind_(kind), operation_(std::move(operation)) {}

  SortingKind kind() const { return kind_; }
  const QString& operation() const { return operation_; }
  SortingValues& values() { return values_; }
  const SortingValues& values() const { return values_; }

  // The group's action moves its files into a folder.
  bool moves(SortGroup group) const;
  std::uint32_t& action(SortGroup group);
  std::uint32_t& clash(SortGroup group);
  QString& folder(SortGroup group);
  static QString browseTitle(SortGroup group);

  void load(PageStore& store);
  // The checks of OK (failed files, results, sources; only groups that move
  // files), then the write. False when a folder is missing from its field.
  bool validate(const PageDeps& deps);

 private:
  SortingKind kind_;
  QString operation_;
  SortingValues values_;
};

class CSortingPage : public dsutils::widgets::SheetPage {
 public:
  CSortingPage(SortingKind kind, const QString& operation, PageDeps& deps, QWidget* parent = nullptr);

  // Before the page is first shown.
  void setCaption(const QString& caption) { caption_ = caption; }
  SortingPageModel& model() { return model_; }

  void initPage() override;
  // Writes the page's key when it accepts.
  bool validatePage() override;
  void closePage() override {}

  // The controls of a group: the action's buttons (radio buttons of a file
  // page in value order, the one check box of a mail page), the clash pair,
  // the folder field and its "...".
  const std::vector<QAbstractButton*>& actionButtons(SortGroup g) const { return groups_[idx(g)].action; }
  QRadioButton* clashButton(SortGroup g, int value) const { return groups_[idx(g)].clash[value]; }
  QLineEdit* folderEdit(SortGroup g) const { return groups_[idx(g)].folder; }
  QPushButton* browseButton(SortGroup g) const { return groups_[idx(g)].browse; }
  void OnBrowse(SortGroup group);

 private:
  struct GroupControls {
    std::vector<QAbstractButton*> action;
    std::array<QRadioButton*, 2> clash{};
    QLineEdit* folder = nullptr;
    QPushButton* browse = nullptr;
  };
  static std::size_t idx(SortGroup g) { return static_cast<std::size_t>(g); }
  QWidget* makeGroup(SortGroup group, const QString& title, const QStringList& actions);
  void showValues();
  void takeValues();
  void updateFolderControls(SortGroup group);

  SortingPageModel model_;
  PageDeps& deps_;
  QString caption_;
  bool initialised_ = false;
  std::array<GroupControls, 3> groups_;
};

class CFileSortingPage : public CSortingPage {
 public:
  CFileSortingPage(const QString& operation, PageDeps& deps, QWidget* parent = nullptr)
      : CSortingPage(SortingKind::File, operation, deps, parent) {}
};

class CMailSortingPage : public CSortingPage {
 public:
  CMailSortingPage(const QString& operation, PageDeps& deps, QWidget* parent = nullptr)
      : CSortingPage(SortingKind::Mail, operation, deps, parent) {}
};

// The sheet of one kind's operations: tabs in the commands' order, OK asks
// the pages from the last tab to the first, not a topmost window, help
// topic 58.
class CSortingSheet : public dsutils::widgets::COperationSheet {
 public:
  CSortingSheet(SortingKind kind, PageDeps& deps, QWidget* parent = nullptr);
  CSortingPage* sortingPage(int index) const;
};

// One file operation's page as a dialog of its own ("Применить", "Отмена",
// "Справка"), with its caption.
class CSortingPageDialog : public QDialog {
 public:
  CSortingPageDialog(const QString& operation, const QString& caption, PageDeps& deps, QWidget* parent = nullptr);
  CSortingPage* page() const { return page_; }
  QPushButton* okButton() const { return ok_; }
  void OnOK();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  PageDeps& deps_;
  CSortingPage* page_;
  QPushButton* ok_;
};

// The sheet captions and the single pages' captions of the tray commands.
inline const QString kFileSortingCaption = QStringLiteral("Сортировка в криптооперациях с файлами");
inline const QString kMailSortingCaption = QStringLiteral("Сортировка в криптооперациях c почтой");  // Latin c

// Entry functions of the tray frame: true when the person confirmed.
bool ShowFileSorting(QWidget* parent, PageDeps& deps);
bool ShowMailSorting(QWidget* parent, PageDeps& deps);
// "SGN", "ENC", "CHEK", "UNENC" alone, with the command's caption.
bool ShowSortingPage(QWidget* parent, PageDeps& deps, const QString& operation);
QString sorting_page_caption(const QString& operation);

}  // namespace dossar::settings
