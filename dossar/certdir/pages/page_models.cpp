/*
 * Holds the logic behind the directory pages. Each page model reads its entries from the current
 * user's settings in the registry through its store, describes certificates through the shared
 * DirectorySession, and keeps one list row per entry whose data is an EntryData with the entry's
 * OwnerRecord. Adding reads the chosen file through a locked temporary copy, normalises it with
 * stored_form, writes it and appends a row; removing asks first and then deletes values and rows
 * one by one. The personal page also keeps the executor's name as the Owner key's "Owner" value
 * and marks that row's image. Session work is bracketed by Open and Close: through FillSession
 * while a list fills, and through a local Closer in the personal and user pages' add and change.
 */
#include "dossar/certdir/pages/page_models.h"

#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "dossar/certdir/pages/certdir_texts.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/registry/registry_key.h"
#include "platform/temp_lock.h"
#include "quillon2/ql_certinfo.h"
#include "quillon2/ql_pem.h"

namespace dossar::certdir {

using namespace dsutils;  // the message-box flags and answers

namespace {

using platform::reg::HKEY_CURRENT_USER;
using platform::reg::RegistryKey;
using settings::OwnerRecord;
using settings::SettingsKeyPath;

// These are sub-keys under the program's settings path. Other users' profile and email are values
// named by the certificate's serial under the Profile and Email sub-keys.
constexpr const char* kOwnerKey = "Certificats\\Owner";
constexpr const char* kUsersKey = "Certificats\\Users";
constexpr const char* kUserProfileKey = "Certificats\\Users\\Profile";
constexpr const char* kUserEmailKey = "Certificats\\Users\\Email";
constexpr const char* kCaKey = "Certificats\\Ca";
// What an undecodable stored value is reported as: the toolkit's "does not decode".
constexpr int kUndecodable = 186;

// Opens the key, and creates it only when opening fails.
bool open_or_create(RegistryKey& key, const char* subkey) {
  return key.OpenKey(HKEY_CURRENT_USER, SettingsKeyPath(subkey)) ||
         key.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath(subkey));
}

QByteArray bytes_of(const std::vector<std::uint8_t>& v) {
  return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}
std::vector<std::uint8_t> vector_of(const QByteArray& b) { return std::vector<std::uint8_t>(b.begin(), b.end()); }

// Every row this file appends carries an EntryData, and these casts rely on that.
EntryData* entry(ListRowModel& rows, int row) { return static_cast<EntryData*>(rows.row(row).data.get()); }
const OwnerRecord& entry_record(const ListRowModel& rows, int row) {
  return static_cast<const EntryData*>(rows.row(row).data.get())->record;
}

// A certificate list's six columns (number, owner, issuer, serial,
// validity), as every certificate list of both programs has them, then the
// page's own.
std::vector<ListColumn> certificate_columns(std::vector<ListColumn> own) {
  // Only the first six of the shared columns are kept. For the personal page that gives 6 + 3 = 9
  // columns, so medium, alias and email are cells 6, 7 and 8, the ones change() rewrites.
  std::vector<ListColumn> columns = dsutils::widgets::recipient_columns();
  columns.resize(6);
  columns.insert(columns.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return columns;
}

// For a selection {2, 5}, remove is on and view and export are off. Change is off when it follows
// the selection and on otherwise.
ButtonStates states_for(const std::vector<int>& selection, bool changeFollows) {
  ButtonStates s;
  const bool one = selection.size() == 1;
  s.remove = !selection.empty();
  s.view = one;
  s.exportOrExecutor = one;
  s.change = changeFollows ? one : true;
  return s;
}

// Rows in ascending order, each shifted down by the deletions before it.
template <typename DeleteOne>
void delete_rows(ListRowModel& rows, std::vector<int> selection, DeleteOne deleteOne) {
  // For example, selection {4, 1} sorts to {1, 4}. Row 1 goes and removed becomes 1, so original
  // row 4 is now found at index 3.
  std::sort(selection.begin(), selection.end());
  int removed = 0;
  for (const int original : selection) {
    const int r = original - removed;
    // Rows beyond the list are skipped.
    if (r < 0 || r >= rows.rowCount()) continue;
    // The first failed store deletion stops the walk: rows already deleted stay gone, and later
    // ones stay listed.
    if (!deleteOne(entry(rows, r)->record)) break;
    rows.takeRow(r);
    rows.renumber(0, r);
    ++removed;
  }
}

// The question the engine's import asks when another issuer's certificate
// already has this serial: true to write over it.
bool replace_serial_clash(CertDirDeps& deps, const char* subkey, const QString& serial, const QByteArray& der) {
  RegistryKey key;
  std::vector<std::uint8_t> present;
  // When the key, or a value named by this serial, cannot be read, nothing clashes.
  if (!key.OpenKey(HKEY_CURRENT_USER, SettingsKeyPath(subkey)) || !key.QueryBinary(serial.toStdString(), present))
    return true;
  // The same bytes stored again need no question.
  if (bytes_of(present) == der) return true;
  return ask(deps, QString::fromUtf8(text::kSerialClash).arg(serial), MB_YESNO | MB_ICONQUESTION) == IDYES;
}

// A row of the same name goes when its value is written over.
void drop_row_named(ListRowModel& rows, const std::string& name) {
  // Only the first row with the name is removed, so re-adding a serial replaces its row instead of
  // listing it twice.
  for (int r = 0; r < rows.rowCount(); ++r) {
    if (entry(rows, r)->record.Name == name) {
      rows.takeRow(r);
      rows.renumber(0, r);
      return;
    }
  }
}

// Row numbers are shown one-based, so row 0 shows 1.
QString number(int row) { return QString::number(row + 1); }

// The toolkit kept started while a list fills: each decoding would
// otherwise start and stop the crypto library on its own.
class FillSession {
 public:
  // Members are built before the body runs, so the batch exists before the session is opened.
  explicit FillSession(DirectorySession& session) : session_(session) { session_.Open(); }
  ~FillSession() {
    // The reads are committed before the session closes.
    batch_.Commit();
    session_.Close();
  }
  // Not copyable, so each Open is matched by exactly one Close.
  FillSession(const FillSession&) = delete;
  FillSession& operator=(const FillSession&) = delete;

 private:
  DirectorySession& session_;
  platform::reg::RegistryBatch batch_;  // one transaction for the reads
};

}  // namespace

// Keeps bytes that are exactly one DER certificate; otherwise tries PEM conversion, then the
// toolkit's reader followed by re-encoding. Input that none of these accept is returned unchanged.
QByteArray stored_form(const QByteArray& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  // The bytes count as DER only when parsing consumed every byte. A DER certificate followed by
  // one extra byte fails here and goes on to the later tries.
  const bool der = x != nullptr && p == reinterpret_cast<const unsigned char*>(bytes.constData()) + bytes.size();
  X509_free(x);
  if (der) return bytes;
  const std::string pem = quillon2::PemCertificateToDer(std::string_view(bytes.constData(), bytes.size()));
  if (!pem.empty()) return QByteArray(pem.data(), static_cast<qsizetype>(pem.size()));
  // What the toolkit reads otherwise (a PEM block among other text).
  X509* cert = quillon2::QL_read_certificate(reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size());
  if (!cert) return bytes;
  unsigned char* out = nullptr;
  const int length = i2d_X509(cert, &out);
  X509_free(cert);
  // A failed re-encoding also keeps the original bytes.
  if (length <= 0) return bytes;
  QByteArray encoded(reinterpret_cast<const char*>(out), length);
  OPENSSL_free(out);
  return encoded;
}

int RemoveStaleCertificateCopies() {
  // Without a private temp root there is nothing to clear, and 0 is returned.
  const std::string root = platform::private_temp_root();
  return root.empty() ? 0 : platform::RemoveUnheldTempEntries(root, kCertificateCopyPrefix);
}

std::optional<QByteArray> read_through_copy(CertDirDeps& deps, const QString& path) {
  const std::string root = platform::private_temp_root();
  if (root.empty()) return std::nullopt;
  // Locked while it lives: a copy a killed program left is known at the next start.
  platform::TempLock lock;
  // An empty name means the locked file could not be made.
  const std::string name = platform::MakeLockedTempFile(root, kCertificateCopyPrefix, lock);
  if (name.empty()) return std::nullopt;
  const QString copy = QString::fromStdString(name);
  // Erased on every road out, also when the toolkit could not erase it.
  struct Eraser {
    CertDirDeps& deps;
    const QString& copy;
    const std::string& name;
    platform::TempLock& lock;
    ~Eraser() {
      deps.session->EraseFile(copy);
      ::unlink(name.c_str());
      lock.releaseAndRemove();
    }
  } eraser{deps, copy, name, lock};
  // A failed copy shows the session's code; a failed read below returns nothing without a message.
  if (const int rc = deps.session->CopyFile(path, copy, true); rc != 0) {
    if (deps.showError) deps.showError(rc);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  // Reading is capped at kMaxCertificateBytes.
  if (platform::ReadRegularFile(name, settings::kMaxCertificateBytes, bytes) != platform::ReadFileResult::kOk)
    return std::nullopt;
  return bytes_of(bytes);
}

// ---------------------------------------------------------------- personal

std::vector<ListColumn> OwnerPageModel::columns() {
  return certificate_columns({{QStringLiteral("Ключевой носитель"), Qt::AlignLeft, 100},
                              {QStringLiteral("Псевдоним"), Qt::AlignLeft, 200},
                              {QStringLiteral("E-mail"), Qt::AlignLeft, 200}});
}

ButtonStates OwnerPageModel::buttons(const std::vector<int>& selection) { return states_for(selection, true); }

const OwnerRecord& OwnerPageModel::record(int row) const { return entry_record(rows_, row); }

int OwnerPageModel::appendRow(OwnerRecord record, const CertInfo& info, int image) {
  dsutils::widgets::ListRow row;
  // Cells follow OwnerPageModel::columns: the six certificate columns, then medium, alias and
  // email.
  row.cells = {number(rows_.rowCount()),
               info.ownerText(),
               info.issuerCN,
               info.serial,
               info.notBefore,
               info.notAfter,
               QString::fromStdString(record.Path),
               QString::fromStdString(record.Profile),
               QString::fromStdString(record.Email)};
  row.image = image;
  auto data = std::make_unique<EntryData>();
  data->record = std::move(record);
  row.data = std::move(data);
  // Returns the new row's index.
  return rows_.appendRow(std::move(row));
}

void OwnerPageModel::fill() {
  // Held for the whole walk, including when the Owner key is missing and the list stays empty.
  const FillSession started(*deps_.session);
  RegistryKey owners;
  if (!owners.OpenKey(HKEY_CURRENT_USER, SettingsKeyPath(kOwnerKey))) return;
  std::string executor;
  // A missing value leaves the executor name empty.
  owners.QueryString("Owner", executor);
  const QString executorName = QString::fromStdString(executor);
  for (std::uint32_t i = 0;; ++i) {
    OwnerRecord record;
    bool damaged = false;
    if (!store_.EnumOwnerRecord(i, record, &damaged)) {
      if (damaged) continue;  // left out without a word
      break;
    }
    CertInfo info;
    // A record the session cannot describe is skipped without a message, unlike in
    // walk_certificates.
    if (deps_.session->CertificateInfo(bytes_of(record.SerNum), info) != 0) continue;
    // The executor match ignores case.
    const bool isExecutor = QString::fromStdString(record.Name).compare(executorName, Qt::CaseInsensitive) == 0;
    appendRow(std::move(record), info, isExecutor ? kExecutorImage : kOwnerImage);
  }
}

int OwnerPageModel::init() {
  fill();
  // A single row is made the executor and returned for selection, even when the stored name was
  // different.
  if (rows_.rowCount() == 1) {
    SetExecutor(0);
    return 0;
  }
  for (int r = 0; r < rows_.rowCount(); ++r) {
    // Otherwise the result is the first row marked as executor, or -1.
    if (rows_.row(r).image == kExecutorImage) return r;
  }
  return -1;
}

bool OwnerPageModel::SetExecutor(int row) {
  if (row < 0 || row >= rows_.rowCount()) return false;
  // Every mark is cleared first, so when the write fails no row shows as executor.
  for (int r = 0; r < rows_.rowCount(); ++r) rows_.row(r).image = kOwnerImage;
  RegistryKey owners;
  bool written = open_or_create(owners, kOwnerKey) && owners.SetString("Owner", entry(rows_, row)->record.Name);
  if (written) rows_.row(row).image = kExecutorImage;
  // Column 0 of every row is reported as changed, so that the images repaint.
  if (rows_.rowCount() > 0) emit rows_.dataChanged(rows_.index(0, 0), rows_.index(rows_.rowCount() - 1, 0));
  return written;
}

int OwnerPageModel::add(const std::function<std::optional<OwnerFields>()>& dialog) {
  // The session is open while the dialog runs and is reopened for the work below; Closer closes it
  // on every return.
  deps_.session->Open();
  const std::optional<OwnerFields> fields = dialog();
  deps_.session->Close();
  if (!fields) return -1;
  deps_.session->Open();
  struct Closer {
    DirectorySession* s;
    ~Closer() { s->Close(); }
  } closer{deps_.session};

  CertInfo info;
  // The file is described first; any code other than 0 is shown and nothing is stored.
  if (const int rc = deps_.session->CertificateFileInfo(fields->certFile, info); rc != 0) {
    if (deps_.showError) deps_.showError(rc);
    return -1;
  }
  const std::optional<QByteArray> bytes = read_through_copy(deps_, fields->certFile);
  // An empty or unreadable copy stores nothing.
  if (!bytes || bytes->isEmpty()) return -1;

  OwnerRecord current;
  bool becameExecutor = false;
  // With no executor stored yet, the new certificate's serial is written as the executor before
  // its record is.
  if (!store_.GetOwnerRecord(current)) {
    RegistryKey owners;
    if (!open_or_create(owners, kOwnerKey) || !owners.SetString("Owner", info.serial.toStdString())) return -1;
    becameExecutor = true;
  }
  OwnerRecord record;
  record.Name = info.serial.toStdString();
  // SerNum receives the certificate itself in stored form, and Name receives its serial.
  record.SerNum = vector_of(stored_form(*bytes));
  record.SCZI = fields->container ? 1 : 0;
  record.Email = fields->email.toStdString();
  record.File = fields->keyFile.toStdString();
  record.Path = fields->medium.toStdString();
  record.Profile = fields->alias.toStdString();
  if (!store_.SetOwnerRecord(record)) return -1;
  // Other rows lose the mark, so only the new row carries it.
  if (becameExecutor) {
    for (int r = 0; r < rows_.rowCount(); ++r) rows_.row(r).image = kOwnerImage;
  }
  return appendRow(std::move(record), info, becameExecutor ? kExecutorImage : kOwnerImage);
}

bool OwnerPageModel::change(
    int row, const std::function<std::optional<OwnerFields>(const OwnerView&, const OwnerFields&)>& dialog) {
  if (row < 0 || row >= rows_.rowCount()) return false;
  // This is a reference into the row's record, so the changed fields are written into it before
  // the store is asked to save it.
  OwnerRecord& r = entry(rows_, row)->record;
  deps_.session->Open();
  struct Closer {
    DirectorySession* s;
    ~Closer() { s->Close(); }
  } closer{deps_.session};
  CertInfo info;
  if (const int rc = deps_.session->CertificateInfo(bytes_of(r.SerNum), info); rc != 0) {
    if (deps_.showError) deps_.showError(rc);
    return false;
  }
  OwnerView view{info.ownerText(), info.issuerCN, info.serial,
                 QString::fromUtf8(text::kValidity).arg(info.notBefore, info.notAfter)};
  OwnerFields current;
  current.alias = QString::fromStdString(r.Profile);
  current.medium = QString::fromStdString(r.Path);
  current.container = r.SCZI != 0;
  current.keyFile = QString::fromStdString(r.File);
  current.email = QString::fromStdString(r.Email);
  const std::optional<OwnerFields> changed = dialog(view, current);
  if (!changed) return false;
  r.Profile = changed->alias.toStdString();
  r.Path = changed->medium.toStdString();
  r.SCZI = changed->container ? 1 : 0;
  r.File = changed->keyFile.toStdString();
  r.Email = changed->email.toStdString();
  // On a failed save the user is told, and the cells keep their old text.
  if (!store_.SetOwnerRecord(r)) {
    ask(deps_, QString::fromUtf8(text::kSaveFailed), MB_OK | MB_ICONSTOP);
    return false;
  }
  // Cells 6 to 8 are medium, alias and email, as columns() lays them out.
  rows_.setText(row, 6, changed->medium);
  rows_.setText(row, 7, changed->alias);
  rows_.setText(row, 8, changed->email);
  return true;
}

int OwnerPageModel::remove(const std::vector<int>& selection) {
  if (selection.empty()) return -1;
  // One question covers the whole selection; any answer but Yes deletes nothing.
  if (ask(deps_, QString::fromUtf8(text::kDeleteQuestion), MB_YESNO | MB_ICONQUESTION) != IDYES) return -1;
  delete_rows(rows_, selection, [](const OwnerRecord& r) {
    RegistryKey key;
    const std::string path = SettingsKeyPath(std::string(kOwnerKey) + "\\" + r.Name);
    // Each owner is a sub-key named by the record's Name. It is opened only to check that it
    // exists, and closed before DeleteKey runs.
    return key.OpenKey(HKEY_CURRENT_USER, path) && (key.Close(), key.DeleteKey(HKEY_CURRENT_USER, path));
  });
  // When one row is left, it becomes the executor and 0 is returned for selection.
  if (rows_.rowCount() == 1) {
    SetExecutor(0);
    return 0;
  }
  return -1;
}

void OwnerPageModel::view(int row) {
  // Viewing needs deps.viewDer; without it, or for a row out of range, nothing happens.
  if (row >= 0 && row < rows_.rowCount() && deps_.viewDer) deps_.viewDer(bytes_of(record(row).SerNum));
}

bool OwnerPageModel::validate(int* selectRow) {
  OwnerRecord executor;
  // A stored executor record is enough.
  if (store_.GetOwnerRecord(executor)) return true;
  if (rows_.rowCount() == 1) {
    SetExecutor(0);
    if (selectRow) *selectRow = 0;
    return true;
  }
  // Returns true only on Yes to the missing-executor question.
  return ask(deps_, QString::fromUtf8(text::kNoExecutor), MB_YESNO | MB_ICONSTOP | MB_TOPMOST) == IDYES;
}

// ---------------------------------------------------------------- other users

std::vector<ListColumn> UserPageModel::columns() {
  return certificate_columns(
      {{QStringLiteral("Псевдоним"), Qt::AlignLeft, 200}, {QStringLiteral("E-mail"), Qt::AlignLeft, 200}});
}

ButtonStates UserPageModel::buttons(const std::vector<int>& selection) { return states_for(selection, false); }

const OwnerRecord& UserPageModel::record(int row) const { return entry_record(rows_, row); }

namespace {

int append_user_row(ListRowModel& rows, const CertInfo& info, const QString& alias, const QString& email,
                    const QByteArray& der) {
  dsutils::widgets::ListRow row;
  // Cells follow UserPageModel::columns: the six certificate columns, then alias and email.
  row.cells = {number(rows.rowCount()), info.ownerText(), info.issuerCN, info.serial,
               info.notBefore,          info.notAfter,    alias,         email};
  auto data = std::make_unique<EntryData>();
  // Name is the serial, the same name under which add stores the certificate, profile and email.
  data->record.Name = info.serial.toStdString();
  data->record.Profile = alias.toStdString();
  data->record.Email = email.toStdString();
  data->record.SCZI = 1;
  data->record.SerNum = vector_of(der);
  row.data = std::move(data);
  return rows.appendRow(std::move(row));
}

int append_ca_row(ListRowModel& rows, const CertInfo& info, const QByteArray& der) {
  dsutils::widgets::ListRow row;
  // Five cells, matching CaPageModel::columns.
  row.cells = {number(rows.rowCount()), info.subjectCN, info.notBefore, info.notAfter, info.serial};
  auto data = std::make_unique<EntryData>();
  data->record.Name = info.serial.toStdString();
  data->record.SCZI = 1;
  data->record.SerNum = vector_of(der);
  row.data = std::move(data);
  return rows.appendRow(std::move(row));
}

// Every stored certificate that `enumerate` gives, index by index until it
// has no more, described by the session; an entry that cannot be read or
// does not decode shows its box and is skipped, the walk goes on.
void walk_certificates(CertDirDeps& deps,
                       const std::function<bool(std::uint32_t, std::vector<std::uint8_t>&, bool*)>& enumerate,
                       const std::function<void(const QByteArray&, const CertInfo&)>& each) {
  // One session span covers the whole walk.
  const FillSession started(*deps.session);
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0;; ++i) {
    bool damaged = false;
    // Cleared each round, so a failed read leaves no bytes for the next index.
    bytes.clear();
    if (!enumerate(i, bytes, &damaged)) {
      if (!damaged) break;
      if (deps.showError) deps.showError(kUndecodable);
      continue;
    }
    const QByteArray der = bytes_of(bytes);
    CertInfo info;
    if (const int rc = deps.session->CertificateInfo(der, info); rc != 0) {
      if (deps.showError) deps.showError(rc);
      continue;
    }
    each(der, info);
  }
}

}  // namespace

void UserPageModel::fill() {
  walk_certificates(
      deps_,
      [this](std::uint32_t i, std::vector<std::uint8_t>& out, bool* damaged) {
        return store_.EnumUserCertificate(i, out, damaged);
      },
      [this](const QByteArray& der, const CertInfo& info) {
        const std::string serial = info.serial.toStdString();
        // Profile and email are looked up by the serial the session reports.
        append_user_row(rows_, info, QString::fromStdString(store_.GetUserProfile(serial)),
                        QString::fromStdString(store_.GetUserEmail(serial)), der);
      });
}

int UserPageModel::add(const std::function<std::optional<UserFields>()>& dialog) {
  // Unlike the personal page, the session also stays open while the dialog runs.
  deps_.session->Open();
  struct Closer {
    DirectorySession* s;
    ~Closer() { s->Close(); }
  } closer{deps_.session};
  const std::optional<UserFields> fields = dialog();
  if (!fields) return -1;
  CertInfo info;
  if (const int rc = deps_.session->CertificateFileInfo(fields->certFile, info); rc != 0) {
    if (deps_.showError) deps_.showError(rc);
    return -1;
  }
  const std::optional<QByteArray> bytes = read_through_copy(deps_, fields->certFile);
  if (!bytes || bytes->isEmpty()) return -1;
  const QByteArray der = stored_form(*bytes);
  // An answer of No to the clash question stores nothing.
  if (!replace_serial_clash(deps_, kUsersKey, info.serial, der)) return -1;
  const std::string name = info.serial.toStdString();
  if (!store_.SetUserCertificate(name, vector_of(der))) return -1;
  store_.SetUserProfile(name, fields->alias.toStdString());
  store_.SetUserEmail(name, fields->email.toStdString());
  // An earlier row with this serial is dropped, so a replaced certificate reappears at the end of
  // the list.
  drop_row_named(rows_, name);
  return append_user_row(rows_, info, fields->alias, fields->email, der);
}

bool UserPageModel::change(int row, const std::function<std::optional<std::pair<QString, QString>>(
                                        const OwnerView&, const QString&, const QString&)>& dialog) {
  if (row < 0 || row >= rows_.rowCount()) return false;
  OwnerRecord& r = entry(rows_, row)->record;
  deps_.session->Open();
  struct Closer {
    DirectorySession* s;
    ~Closer() { s->Close(); }
  } closer{deps_.session};
  CertInfo info;
  if (const int rc = deps_.session->CertificateInfo(bytes_of(r.SerNum), info); rc != 0) {
    if (deps_.showError) deps_.showError(rc);
    return false;
  }
  const OwnerView view{info.ownerText(), info.issuerCN, info.serial,
                       QString::fromUtf8(text::kValidity).arg(info.notBefore, info.notAfter)};
  const auto changed = dialog(view, QString::fromStdString(r.Profile), QString::fromStdString(r.Email));
  if (!changed) return false;
  // The store and the in-memory record take each new value, then cells 6 and 7 show the alias and
  // email.
  store_.SetUserProfile(info.serial.toStdString(), changed->first.toStdString());
  r.Profile = changed->first.toStdString();
  store_.SetUserEmail(info.serial.toStdString(), changed->second.toStdString());
  r.Email = changed->second.toStdString();
  rows_.setText(row, 6, changed->first);
  rows_.setText(row, 7, changed->second);
  return true;
}

int UserPageModel::remove(const std::vector<int>& selection) {
  if (selection.empty()) return -1;
  if (ask(deps_, QString::fromUtf8(text::kDeleteQuestion), MB_YESNO | MB_ICONQUESTION) != IDYES) return -1;
  delete_rows(rows_, selection, [](const OwnerRecord& r) {
    RegistryKey users;
    // Failing to delete the certificate value itself stops the walk. The profile and email values
    // are deleted wherever their keys open, and those results do not count.
    if (!users.OpenKey(HKEY_CURRENT_USER, SettingsKeyPath(kUsersKey)) || !users.DeleteValue(r.Name)) return false;
    for (const char* index : {kUserProfileKey, kUserEmailKey}) {
      RegistryKey key;
      if (key.OpenKey(HKEY_CURRENT_USER, SettingsKeyPath(index))) key.DeleteValue(r.Name);
    }
    return true;
  });
  // Nothing is selected afterwards, since -1 is always returned.
  return -1;
}

void UserPageModel::view(int row) {
  if (row >= 0 && row < rows_.rowCount() && deps_.viewDer) deps_.viewDer(bytes_of(record(row).SerNum));
}

bool UserPageModel::exportRow(int row) {
  // False for a row out of range, as well as for a cancelled or failed export.
  return row >= 0 && row < rows_.rowCount() && export_certificate(deps_, bytes_of(record(row).SerNum));
}

// ---------------------------------------------------------------- CA

std::vector<ListColumn> CaPageModel::columns() {
  return {{QStringLiteral("№"), Qt::AlignHCenter, 20},
          {QStringLiteral("Полное имя"), Qt::AlignLeft, 100},
          {QStringLiteral("Начало периода"), Qt::AlignLeft, 100},
          {QStringLiteral("Конец периода"), Qt::AlignLeft, 100},
          {QStringLiteral("Серийный номер"), Qt::AlignLeft, 100}};
}

ButtonStates CaPageModel::buttons(const std::vector<int>& selection) { return states_for(selection, false); }

const OwnerRecord& CaPageModel::record(int row) const { return entry_record(rows_, row); }

void CaPageModel::fill() {
  walk_certificates(
      deps_,
      [this](std::uint32_t i, std::vector<std::uint8_t>& out, bool* damaged) {
        return store_.EnumCaCertificate(i, out, damaged);
      },
      [this](const QByteArray& der, const CertInfo& info) { append_ca_row(rows_, info, der); });
}

// Only the file name comes from the dialog. The rest follows the other pages' add: describe the
// file, read it through a copy, convert it, check the serial, store it and replace the row.
int CaPageModel::add(const std::function<std::optional<QString>()>& dialog) {
  const std::optional<QString> file = dialog();
  if (!file) return -1;
  CertInfo info;
  if (const int rc = deps_.session->CertificateFileInfo(*file, info); rc != 0) {
    if (deps_.showError) deps_.showError(rc);
    return -1;
  }
  const std::optional<QByteArray> bytes = read_through_copy(deps_, *file);
  if (!bytes || bytes->isEmpty()) return -1;
  const QByteArray der = stored_form(*bytes);
  if (!replace_serial_clash(deps_, kCaKey, info.serial, der)) return -1;
  const std::string name = info.serial.toStdString();
  if (!store_.SetCaCertificate(name, vector_of(der))) return -1;
  drop_row_named(rows_, name);
  return append_ca_row(rows_, info, der);
}

int CaPageModel::remove(const std::vector<int>& selection) {
  if (selection.empty()) return -1;
  if (ask(deps_, QString::fromUtf8(text::kCaDeleteQuestion), MB_YESNO | MB_ICONQUESTION) != IDYES) return -1;
  delete_rows(rows_, selection, [](const OwnerRecord& r) {
    RegistryKey cas;
    // CA certificates are values named by serial under the Ca key.
    return cas.OpenKey(HKEY_CURRENT_USER, SettingsKeyPath(kCaKey)) && cas.DeleteValue(r.Name);
  });
  return -1;
}

void CaPageModel::view(int row) {
  if (row >= 0 && row < rows_.rowCount() && deps_.viewDer) deps_.viewDer(bytes_of(record(row).SerNum));
}

bool CaPageModel::exportRow(int row) {
  return row >= 0 && row < rows_.rowCount() && export_certificate(deps_, bytes_of(record(row).SerNum));
}

bool export_certificate(CertDirDeps& deps, const QByteArray& der) {
  dsutils::widgets::FileDialogRequest request;
  request.save = true;
  request.filter = QString::fromUtf8(text::kCertificateFilter);
  request.defaultSuffix = QStringLiteral("pem");
  // Asked once, here, when the name is accepted.
  request.confirmOverwrite = false;
  const std::optional<QString> path = choose_file(deps, request);
  // A cancelled or empty choice writes nothing.
  if (!path || path->isEmpty()) return false;
  if (QFileInfo::exists(*path) &&
      ask(deps, QString::fromUtf8(text::kReplaceFile).arg(*path), MB_YESNO | MB_ICONQUESTION) != IDYES)
    return false;
  // The stored bytes are written unchanged, under the name encoded for the file system.
  return platform::WriteFileAtomic(QFile::encodeName(*path).toStdString(), der.constData(),
                                   static_cast<std::size_t>(der.size()));
}

// ---------------------------------------------------------------- CRL

void CrlPageModel::load() {
  std::uint32_t use = 0;
  std::string path;
  // A failed read keeps the values held before.
  if (!store_.GetCrlSettings(use, path)) return;
  // Any non-zero stored flag counts as on.
  use_ = use != 0;
  folder_ = QString::fromStdString(path);
}

void CrlPageModel::setUse(bool use) {
  // Each setter stores both values at once.
  use_ = use;
  store();
}

void CrlPageModel::setFolder(const QString& folder) {
  folder_ = folder;
  store();
}

void CrlPageModel::store() {
  // Skipped while the page fills its controls from load().
  if (filling_) return;
  store_.SetCrlSettings(use_ ? 1 : 0, folder_.toStdString());
}

}  // namespace dossar::certdir
