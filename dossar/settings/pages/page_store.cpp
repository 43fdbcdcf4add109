/*
 * Translates between the pages' Qt records and the registry store's UTF-8 records. Each getter
 * seeds a store record from the page's record, lets store_ fill it, and copies the result back, so
 * a value the store leaves alone keeps the page's default. Setters copy the other way and return
 * the store's answer. The encrypt list read also opens "Property\Encript" itself to tell a missing
 * list from one it cannot read. The directory readers touch their outputs only when the store
 * succeeds.
 */
#include "dossar/settings/pages/page_store.h"

#include <QFileInfo>
#include <string>
#include <vector>

#include "platform/registry/registry_key.h"

namespace dossar::settings {
namespace {

using platform::reg::HKEY_CURRENT_USER;
using platform::reg::RegistryKey;

// Texts cross to the store as UTF-8 and come back through fromStdString, so non-Latin names such
// as folder paths survive a round trip.
std::string utf8(const QString& s) { return s.toStdString(); }
QString text(const std::string& s) { return QString::fromStdString(s); }
// An empty vector gives an empty QByteArray, so a record without certificate bytes yields an empty
// SerNum or der.
QByteArray bytes(const std::vector<std::uint8_t>& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

// Every field is rebuilt from the store's record, so nothing the caller held before survives;
// SerNum carries the DER bytes.
OwnerValues owner_values(const OwnerRecord& r) {
  OwnerValues v;
  v.Name = text(r.Name);
  v.Profile = text(r.Profile);
  v.Path = text(r.Path);
  v.File = text(r.File);
  v.Email = text(r.Email);
  v.SCZI = r.SCZI;
  v.SerNum = bytes(r.SerNum);
  return v;
}

// Opening is tried first and creation only when it fails, so the Users list can be probed or
// written on a first run; false only when both fail.
bool open_encrypt_key(RegistryKey& key) {
  const std::string path = SettingsKeyPath("Property\\Encript");
  return key.OpenKey(HKEY_CURRENT_USER, path) || key.CreateKey(HKEY_CURRENT_USER, path);
}

}  // namespace

// The store record is seeded from v so that a value missing from the key keeps v's own, e.g.
// Source 1 from a fresh SortingValues; v is copied back even when the store returns false.
bool RegistryPageStore::GetSortSettings(const QString& operation, SortingValues& v) {
  SortingSettings s;
  s.Result = v.Result;
  s.ResultExist = v.ResultExist;
  s.Source = v.Source;
  s.SourceExist = v.SourceExist;
  s.Error = v.Error;
  s.ErrorExist = v.ErrorExist;
  s.ResultPath = utf8(v.ResultPath);
  s.SourcePath = utf8(v.SourcePath);
  s.ErrorPath = utf8(v.ErrorPath);
  const bool ok = store_.GetSortSettings(utf8(operation), s);
  v.Result = s.Result;
  v.ResultExist = s.ResultExist;
  v.Source = s.Source;
  v.SourceExist = s.SourceExist;
  v.Error = s.Error;
  v.ErrorExist = s.ErrorExist;
  v.ResultPath = text(s.ResultPath);
  v.SourcePath = text(s.SourcePath);
  v.ErrorPath = text(s.ErrorPath);
  return ok;
}

bool RegistryPageStore::SetSortSettings(const QString& operation, const SortingValues& v) {
  SortingSettings s;
  s.Result = v.Result;
  s.ResultExist = v.ResultExist;
  s.Source = v.Source;
  s.SourceExist = v.SourceExist;
  s.Error = v.Error;
  s.ErrorExist = v.ErrorExist;
  s.ResultPath = utf8(v.ResultPath);
  s.SourcePath = utf8(v.SourcePath);
  s.ErrorPath = utf8(v.ErrorPath);
  return store_.SetSortSettings(utf8(operation), s);
}

namespace {
// Used in both directions because MailValues and MailSettings share field names; a field added to
// one record must be added here too, or it is silently dropped both ways.
template <class A, class B>
void copy_mail(const A& from, B& to) {
  to.Encript = from.Encript;
  to.Signature = from.Signature;
  to.LocalAdr = from.LocalAdr;
  to.GlobalAdr = from.GlobalAdr;
  to.EnableClient = from.EnableClient;
  to.EnableQuestion = from.EnableQuestion;
  to.EncOwner = from.EncOwner;
  to.Result = from.Result;
  to.Min = from.Min;
  to.Password = from.Password;
  to.Izvlech = from.Izvlech;
  to.Auto = from.Auto;
  to.Sorting = from.Sorting;
}
template <class A, class B>
void copy_options(const A& from, B& to) {
  to.IsCert = from.IsCert;
  to.IsTime = from.IsTime;
  to.IsSgn = from.IsSgn;
  to.IsOldEnc = from.IsOldEnc;
  to.UnPackDoc = from.UnPackDoc;
  to.Algoritm = from.Algoritm;
  to.Format = from.Format;
}

// The store's record of the page's log values (the store keeps UTF-8).
EventLogSettings event_log_record(const EventLogValues& v) {
  EventLogSettings s;
  s.Shablon = utf8(v.Shablon);
  s.Path = utf8(v.Path);
  s.FileName = utf8(v.FileName);
  s.On = v.On;
  s.AutoOpen = v.AutoOpen;
  s.Evry = v.Evry;
  s.Limit = v.Limit;
  return s;
}
}  // namespace

bool RegistryPageStore::GetMailSettings(MailValues& v) {
  MailSettings s;
  copy_mail(v, s);
  const bool ok = store_.GetMailSettings(s);
  copy_mail(s, v);
  return ok;
}

bool RegistryPageStore::SetMailSettings(const MailValues& v) {
  MailSettings s;
  copy_mail(v, s);
  return store_.SetMailSettings(s);
}

// The store record starts from v's values through event_log_record, so missing values keep the
// page's defaults (On 1, Limit 10).
bool RegistryPageStore::GetEventLogSettings(EventLogValues& v) {
  EventLogSettings s = event_log_record(v);
  const bool ok = store_.GetEventLogSettings(s);
  v.Shablon = text(s.Shablon);
  v.Path = text(s.Path);
  v.FileName = text(s.FileName);
  v.On = s.On;
  v.AutoOpen = s.AutoOpen;
  v.Evry = s.Evry;
  v.Limit = s.Limit;
  return ok;
}

bool RegistryPageStore::SetEventLogSettings(const EventLogValues& v) {
  return store_.SetEventLogSettings(event_log_record(v));
}

bool RegistryPageStore::GetLogOptions(LogOptionValues& v) {
  LogOptions o;
  copy_options(v, o);
  const bool ok = store_.GetLogOptions(o);
  copy_options(o, v);
  return ok;
}

bool RegistryPageStore::SetLogOptions(const LogOptionValues& v) {
  LogOptions o;
  copy_options(v, o);
  return store_.SetLogOptions(o);
}

// Reads go through locals seeded from v, so a missing Port keeps "389".
bool RegistryPageStore::GetLdapSettings(LdapValues& v) {
  std::uint32_t start = v.Start;
  std::string connect = utf8(v.Connect), port = utf8(v.Port), search = utf8(v.Search);
  const bool ok = store_.GetLdapSettings(start, connect, port, search);
  v.Start = start;
  v.Connect = text(connect);
  v.Port = text(port);
  v.Search = text(search);
  return ok;
}

bool RegistryPageStore::SetLdapSettings(const LdapValues& v) {
  return store_.SetLdapSettings(v.Start, utf8(v.Connect), utf8(v.Port), utf8(v.Search));
}

// State starts Unreadable, so every early false return leaves it so. A Users value of REG_BINARY
// gives Read; no value with ERROR_FILE_NOT_FOUND gives Missing; any other type or error keeps
// Unreadable while the call still returns true.
bool RegistryPageStore::GetEncryptSettings(std::uint32_t& isAuto, QStringList& users, SavedListState& state) {
  state = SavedListState::Unreadable;
  std::vector<std::string> list;
  if (!store_.GetEncryptSettings(isAuto, list)) return false;
  // The store empties a list it could not read; whether there was one is
  // asked of the key itself.
  RegistryKey key;
  if (!open_encrypt_key(key)) return false;
  std::vector<std::string> probe;
  if (!key.QueryObject("Users", probe)) {
    if (key.last_error() == platform::reg::ERROR_FILE_NOT_FOUND) state = SavedListState::Missing;
  } else if (key.last_type() == platform::reg::REG_BINARY) {
    state = SavedListState::Read;
  }
  // Users is filled only when the probe found a binary list; otherwise it comes back empty
  // whatever the store returned.
  users.clear();
  if (state == SavedListState::Read) {
    for (const std::string& u : list) users.append(text(u));
  }
  return true;
}

bool RegistryPageStore::SetEncryptSettings(std::uint32_t isAuto, const QStringList& users) {
  std::vector<std::string> list;
  list.reserve(static_cast<std::size_t>(users.size()));
  for (const QString& u : users) list.push_back(utf8(u));
  return store_.SetEncryptSettings(isAuto, list);
}

// Writes only the Users value through the key, unlike SetEncryptSettings, which hands isAuto to
// the store as well.
bool RegistryPageStore::SetEncryptUsers(const QStringList& users) {
  // IsAuto stays as the person left it.
  RegistryKey key;
  if (!open_encrypt_key(key)) return false;
  std::vector<std::string> list;
  list.reserve(static_cast<std::size_t>(users.size()));
  for (const QString& u : users) list.push_back(utf8(u));
  return key.SetObject("Users", list);
}

bool RegistryPageStore::EnumUserCertificate(std::uint32_t index, QString& name, QByteArray& der, bool& damaged) {
  std::vector<std::uint8_t> out;
  std::string n;
  // Reset first, so a failed call reports false and leaves name and der untouched.
  damaged = false;
  if (!store_.EnumUserCertificate(index, out, &damaged, &n)) return false;
  name = text(n);
  der = bytes(out);
  return true;
}

QString RegistryPageStore::GetUserProfile(const QString& name) { return text(store_.GetUserProfile(utf8(name))); }

bool RegistryPageStore::EnumOwnerRecord(std::uint32_t index, OwnerValues& record, bool& damaged) {
  OwnerRecord r;
  damaged = false;
  if (!store_.EnumOwnerRecord(index, r, &damaged)) return false;
  record = owner_values(r);
  return true;
}

bool RegistryPageStore::GetOwnerRecord(OwnerValues& record) {
  OwnerRecord r;
  // Only Name is sent in; the record is replaced whole on success and left as given on failure.
  r.Name = utf8(record.Name);
  if (!store_.GetOwnerRecord(r)) return false;
  record = owner_values(r);
  return true;
}

bool RegistryPageStore::LoadDirectoryCertificate(const QString& name, QByteArray& der) {
  std::vector<std::uint8_t> out;
  if (!store_.LoadDirectoryCertificate(utf8(name), out)) return false;
  der = bytes(out);
  return true;
}

bool RegistryPageStore::CreateDirectoryPath(const QString& folder) {
  // An empty folder is refused before the store is asked, so "" always returns false.
  return !folder.isEmpty() && CSettingsStore::CreateDirectoryPath(utf8(folder));
}

}  // namespace dossar::settings
