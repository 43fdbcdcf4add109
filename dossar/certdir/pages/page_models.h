// The rows and actions of the directory's four pages, without their windows:
// each list page keeps its rows in a ListRowModel (one record per row as
// its data) and writes the registry at the moment of each change; the
// windows (directory_pages.h) show the rows and hand over the selection.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "dossar/certdir/pages/certdir_services.h"
#include "dossar/certdir/pages/dialog_models.h"
#include "dsutils/kit/sortable_list.h"

namespace dossar::certdir {

using dsutils::widgets::ListColumn;
using dsutils::widgets::ListRowModel;

// A row's entry: the personal certificate's record, or another user's or a
// CA's certificate in the same record (Name = serial text, SerNum = DER).
struct EntryData : dsutils::widgets::RowData {
  settings::OwnerRecord record;
};

// The images of the personal list.
inline constexpr int kExecutorImage = 1;
inline constexpr int kOwnerImage = 2;

// The list names under "ColumnWidths".
inline constexpr const char* kOwnerListName = "ViewCertOwner";
inline constexpr const char* kUserListName = "ViewCertUser";

// What a page's buttons may do for a selection.
struct ButtonStates {
  bool change = true, remove = false, view = false, exportOrExecutor = false;
};

// The start-up clean-up of the copies killed programs left: those no live
// process holds. The number removed.
int RemoveStaleCertificateCopies();

// The temporary copy through which a picked certificate is read: any medium
// the toolkit can copy from, into the private temporary folder, erased on
// every road. The bytes, or nothing (a toolkit failure already shown).
std::optional<QByteArray> read_through_copy(CertDirDeps& deps, const QString& path);
// What the directory stores of certificate bytes: DER, also for a PEM file.
QByteArray stored_form(const QByteArray& bytes);

class OwnerPageModel {
 public:
  OwnerPageModel(CertDirDeps& deps, ListRowModel& rows) : deps_(deps), rows_(rows) {}
  static std::vector<ListColumn> columns();

  // Fills the list; the row to select (the executor's, or the only one made
  // executor), -1 for none.
  int init();
  void fill();
  static ButtonStates buttons(const std::vector<int>& selection);

  bool SetExecutor(int row);
  // Runs the add dialog through `dialog`; the new row, or -1.
  int add(const std::function<std::optional<OwnerFields>()>& dialog);
  // The change dialog through `dialog` (given the fixed texts and the
  // current values); true when stored.
  bool change(int row, const std::function<std::optional<OwnerFields>(const OwnerView&, const OwnerFields&)>& dialog);
  // Deletes after the question; the row to select afterwards, or -1.
  int remove(const std::vector<int>& selection);
  void view(int row);
  // The close protocol: true accepts; a row made executor goes to `selectRow`.
  bool validate(int* selectRow = nullptr);

  const settings::OwnerRecord& record(int row) const;

 private:
  int appendRow(settings::OwnerRecord record, const CertInfo& info, int image);
  CertDirDeps& deps_;
  ListRowModel& rows_;
  settings::CSettingsStore store_;
};

// Another user's and a CA's list share the way certificates come in and go out.
class UserPageModel {
 public:
  UserPageModel(CertDirDeps& deps, ListRowModel& rows) : deps_(deps), rows_(rows) {}
  static std::vector<ListColumn> columns();
  void fill();
  static ButtonStates buttons(const std::vector<int>& selection);
  int add(const std::function<std::optional<UserFields>()>& dialog);
  bool change(int row,
              const std::function<std::optional<std::pair<QString, QString>>(const OwnerView&, const QString& alias,
                                                                             const QString& email)>& dialog);
  int remove(const std::vector<int>& selection);
  void view(int row);
  // Writes the row's DER to the file chosen in the save dialog.
  bool exportRow(int row);
  const settings::OwnerRecord& record(int row) const;

 private:
  CertDirDeps& deps_;
  ListRowModel& rows_;
  settings::CSettingsStore store_;
};

class CaPageModel {
 public:
  CaPageModel(CertDirDeps& deps, ListRowModel& rows) : deps_(deps), rows_(rows) {}
  static std::vector<ListColumn> columns();
  void fill();
  static ButtonStates buttons(const std::vector<int>& selection);
  int add(const std::function<std::optional<QString>()>& dialog);
  int remove(const std::vector<int>& selection);
  void view(int row);
  bool exportRow(int row);
  const settings::OwnerRecord& record(int row) const;

 private:
  CertDirDeps& deps_;
  ListRowModel& rows_;
  settings::CSettingsStore store_;
};

// Writes DER bytes to the file the save dialog gives: an existing file is
// replaced only after the question, through a temporary name.
bool export_certificate(CertDirDeps& deps, const QByteArray& der);

// The CRL settings: both values stored at each change, never while the
// controls are being filled.
class CrlPageModel {
 public:
  // The stored values (a missing key is created).
  void load();
  bool use() const { return use_; }
  const QString& folder() const { return folder_; }
  // The check box clicked: the flag taken and both values stored.
  void setUse(bool use);
  // The folder edited (typing, a chosen folder, "Очистить").
  void setFolder(const QString& folder);
  // While the window fills its controls nothing is stored.
  void setFilling(bool filling) { filling_ = filling; }

 private:
  void store();
  settings::CSettingsStore store_;
  bool use_ = false;
  QString folder_;
  bool filling_ = false;
};

}  // namespace dossar::certdir
