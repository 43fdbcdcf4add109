#include "dossar/settings/pages/page_store.h"

#include <QDir>
#include <QFileInfo>
#include <string>
#include <vector>

#include "platform/registry/registry_key.h"

namespace dossar::settings {
namespace {

using platform::reg::HKEY_CURRENT_USER;
using platform::reg::Key;
using platform::reg::RegistryKey;
using platform::reg::Store;

enum class Opened { Failed, Existing, Created };

std::string key_path(const QString& tail) { return std::string(kSettingsRoot) + "\\" + tail.toStdString(); }

Opened open_or_create(RegistryKey& key, const std::string& path) {
  if (key.OpenKey(HKEY_CURRENT_USER, path)) return Opened::Existing;
  return key.CreateKey(HKEY_CURRENT_USER, path) ? Opened::Created : Opened::Failed;
}

void read_dword(RegistryKey& key, const char* name, std::uint32_t& out) {
  std::uint32_t v = 0;
  if (key.QueryDword(name, v)) out = v;
}

void read_text(RegistryKey& key, const char* name, QString& out) {
  std::string s;
  if (key.QueryString(name, s)) out = QString::fromStdString(s);
}

bool write_text(RegistryKey& key, const char* name, const QString& text) {
  return key.SetString(name, text.toStdString());
}

// A name that stands for one key: "\" would walk into another.
bool usable_entry_name(const QString& name) { return !name.isEmpty() && !name.contains(QLatin1Char('\\')); }

bool read_binary(RegistryKey& key, std::string_view name, QByteArray& out) {
  std::vector<std::uint8_t> buffer;
  if (!key.QueryBinary(name, buffer)) return false;
  out = QByteArray(reinterpret_cast<const char*>(buffer.data()), static_cast<qsizetype>(key.last_size()));
  return true;
}

// A key opened for enumeration, which RegistryKey does not offer.
struct EnumKey {
  std::shared_ptr<Store> store;
  Key key;
  bool open(const std::string& path) {
    store = Store::current_user();
    return store && Key::root(store).open(path, key) == platform::reg::ERROR_SUCCESS;
  }
};

}  // namespace

bool RegistryPageStore::GetSortSettings(const QString& operation, SortingValues& v) {
  RegistryKey key;
  const Opened opened = open_or_create(key, key_path(QStringLiteral("Sorting\\") + operation));
  if (opened == Opened::Failed) return false;
  if (opened == Opened::Created) {
    v.Source = 1;
    v.Result = v.ResultExist = v.SourceExist = v.Error = v.ErrorExist = 0;
    return true;
  }
  read_dword(key, "Error", v.Error);
  read_dword(key, "ErrorExist", v.ErrorExist);
  read_dword(key, "Source", v.Source);
  read_dword(key, "SourceExist", v.SourceExist);
  read_dword(key, "Result", v.Result);
  read_dword(key, "ResultExist", v.ResultExist);
  read_text(key, "ResultPath", v.ResultPath);
  read_text(key, "SourcePath", v.SourcePath);
  read_text(key, "ErrorPath", v.ErrorPath);
  return true;
}

bool RegistryPageStore::SetSortSettings(const QString& operation, const SortingValues& v) {
  RegistryKey key;
  if (open_or_create(key, key_path(QStringLiteral("Sorting\\") + operation)) == Opened::Failed) return false;
  return key.SetDword("Error", v.Error) && key.SetDword("ErrorExist", v.ErrorExist) &&
         key.SetDword("Source", v.Source) && key.SetDword("SourceExist", v.SourceExist) &&
         key.SetDword("Result", v.Result) && key.SetDword("ResultExist", v.ResultExist) &&
         write_text(key, "ResultPath", v.ResultPath) && write_text(key, "SourcePath", v.SourcePath) &&
         write_text(key, "ErrorPath", v.ErrorPath);
}

bool RegistryPageStore::GetMailSettings(MailValues& v) {
  RegistryKey key;
  if (open_or_create(key, key_path(QStringLiteral("Property\\Email"))) == Opened::Failed) return false;
  // A missing value takes the reader's default; Auto, Sorting and Izvlech
  // stay as the caller set them.
  v.LocalAdr = 0;
  v.GlobalAdr = 0;
  v.EnableClient = 1;
  v.EnableQuestion = 1;
  v.Encript = 0;
  v.Signature = 0;
  v.Result = 0;
  v.Password = 0;
  v.Min = 60;
  v.EncOwner = 1;
  read_dword(key, "LocalAdr", v.LocalAdr);
  read_dword(key, "GlobalAdr", v.GlobalAdr);
  read_dword(key, "EnableClient", v.EnableClient);
  read_dword(key, "EnableQuestion", v.EnableQuestion);
  read_dword(key, "Encript", v.Encript);
  read_dword(key, "Signature", v.Signature);
  read_dword(key, "Result", v.Result);
  read_dword(key, "Password", v.Password);
  read_dword(key, "Min", v.Min);
  read_dword(key, "EncOwner", v.EncOwner);
  read_dword(key, "Auto", v.Auto);
  read_dword(key, "Sorting", v.Sorting);
  read_dword(key, "Izvlech", v.Izvlech);
  return true;
}

bool RegistryPageStore::SetMailSettings(const MailValues& v) {
  RegistryKey key;
  if (open_or_create(key, key_path(QStringLiteral("Property\\Email"))) == Opened::Failed) return false;
  return key.SetDword("LocalAdr", v.LocalAdr) && key.SetDword("GlobalAdr", v.GlobalAdr) &&
         key.SetDword("EnableClient", v.EnableClient) && key.SetDword("EnableQuestion", v.EnableQuestion) &&
         key.SetDword("Encript", v.Encript) && key.SetDword("Signature", v.Signature) &&
         key.SetDword("Result", v.Result) && key.SetDword("Password", v.Password) && key.SetDword("Min", v.Min) &&
         key.SetDword("EncOwner", v.EncOwner) && key.SetDword("Auto", v.Auto) && key.SetDword("Sorting", v.Sorting) &&
         key.SetDword("Izvlech", v.Izvlech);
}

bool RegistryPageStore::GetEventLogSettings(EventLogValues& v) {
  RegistryKey key;
  if (open_or_create(key, key_path(QStringLiteral("Property\\Log"))) == Opened::Failed) return false;
  read_dword(key, "AutoOpen", v.AutoOpen);
  read_dword(key, "Evry", v.Evry);
  read_dword(key, "Limit", v.Limit);
  read_text(key, "FileName", v.FileName);
  read_text(key, "Path", v.Path);
  read_dword(key, "On", v.On);
  read_text(key, "Shablon", v.Shablon);
  return true;
}

bool RegistryPageStore::SetEventLogSettings(const EventLogValues& v) {
  RegistryKey key;
  if (open_or_create(key, key_path(QStringLiteral("Property\\Log"))) == Opened::Failed) return false;
  return key.SetDword("AutoOpen", v.AutoOpen) && key.SetDword("Evry", v.Evry) && key.SetDword("Limit", v.Limit) &&
         write_text(key, "FileName", v.FileName) && write_text(key, "Path", v.Path) && key.SetDword("On", v.On) &&
         write_text(key, "Shablon", v.Shablon);
}

bool RegistryPageStore::GetLogOptions(LogOptionValues& v) {
  RegistryKey key;
  const Opened opened = open_or_create(key, key_path(QStringLiteral("Property\\Log")));
  if (opened == Opened::Failed) return false;
  if (opened == Opened::Created) {
    v.IsCert = 0;
    v.IsTime = 1;
    v.IsSgn = 1;
    return true;
  }
  v = LogOptionValues{};
  v.IsOldEnc = 1;
  read_dword(key, "IsCert", v.IsCert);
  read_dword(key, "IsTime", v.IsTime);
  read_dword(key, "IsSgn", v.IsSgn);
  read_dword(key, "IsOldEnc", v.IsOldEnc);
  read_dword(key, "UnPackDoc", v.UnPackDoc);
  read_dword(key, "Algoritm", v.Algoritm);
  read_dword(key, "Format", v.Format);
  return true;
}

bool RegistryPageStore::SetLogOptions(const LogOptionValues& v) {
  RegistryKey key;
  if (open_or_create(key, key_path(QStringLiteral("Property\\Log"))) == Opened::Failed) return false;
  return key.SetDword("IsCert", v.IsCert) && key.SetDword("IsTime", v.IsTime) && key.SetDword("IsSgn", v.IsSgn) &&
         key.SetDword("IsOldEnc", v.IsOldEnc) && key.SetDword("UnPackDoc", v.UnPackDoc) &&
         key.SetDword("Algoritm", v.Algoritm) && key.SetDword("Format", v.Format);
}

bool RegistryPageStore::GetLdapSettings(LdapValues& v) {
  RegistryKey key;
  // A key made just now holds nothing: the caller's values stand.
  if (open_or_create(key, key_path(QStringLiteral("Ldap"))) != Opened::Existing) return false;
  read_text(key, "Connect", v.Connect);
  read_text(key, "Port", v.Port);
  read_text(key, "Search", v.Search);
  read_dword(key, "Start", v.Start);
  return true;
}

bool RegistryPageStore::SetLdapSettings(const LdapValues& v) {
  RegistryKey key;
  if (open_or_create(key, key_path(QStringLiteral("Ldap"))) == Opened::Failed) return false;
  return write_text(key, "Connect", v.Connect) && write_text(key, "Port", v.Port) &&
         write_text(key, "Search", v.Search) && key.SetDword("Start", v.Start);
}

bool RegistryPageStore::GetEncryptSettings(std::uint32_t& isAuto, QStringList& users, SavedListState& state) {
  state = SavedListState::Unreadable;
  RegistryKey key;
  if (open_or_create(key, key_path(QStringLiteral("Property\\Encript"))) == Opened::Failed) return false;
  isAuto = 1;
  read_dword(key, "IsAuto", isAuto);
  users.clear();
  std::vector<std::string> list;
  if (!key.QueryObject("Users", list)) {
    if (key.last_error() == platform::reg::ERROR_FILE_NOT_FOUND) state = SavedListState::Missing;
    return true;
  }
  if (key.last_type() != platform::reg::REG_BINARY) return true;
  state = SavedListState::Read;
  for (const std::string& u : list) users.append(QString::fromStdString(u));
  return true;
}

bool RegistryPageStore::SetEncryptSettings(std::uint32_t isAuto, const QStringList& users) {
  RegistryKey key;
  if (open_or_create(key, key_path(QStringLiteral("Property\\Encript"))) == Opened::Failed) return false;
  return key.SetDword("IsAuto", isAuto) && SetEncryptUsers(users);
}

bool RegistryPageStore::SetEncryptUsers(const QStringList& users) {
  RegistryKey key;
  if (open_or_create(key, key_path(QStringLiteral("Property\\Encript"))) == Opened::Failed) return false;
  std::vector<std::string> list;
  list.reserve(static_cast<std::size_t>(users.size()));
  for (const QString& u : users) list.push_back(u.toStdString());
  return key.SetObject("Users", list);
}

bool RegistryPageStore::EnumUserCertificate(std::uint32_t index, QString& name, QByteArray& der) {
  EnumKey users;
  if (!users.open(key_path(QStringLiteral("Certificats\\Users")))) return false;
  std::string n;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  if (users.store->enum_value(users.key.id(), index, n, &type, &data) != platform::reg::ERROR_SUCCESS) return false;
  name = QString::fromStdString(n);
  der = QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
  return true;
}

QString RegistryPageStore::GetUserProfile(const QString& name) {
  RegistryKey key;
  QString alias;
  if (name.isEmpty() || !key.OpenKey(HKEY_CURRENT_USER, key_path(QStringLiteral("Certificats\\Users\\Profile"))))
    return {};
  read_text(key, name.toStdString().c_str(), alias);
  return alias;
}

bool RegistryPageStore::EnumOwnerEntry(std::uint32_t index, QString& name) {
  EnumKey owners;
  if (!owners.open(key_path(QStringLiteral("Certificats\\Owner")))) return false;
  std::string n;
  if (owners.store->enum_key(owners.key.id(), index, n) != platform::reg::ERROR_SUCCESS) return false;
  name = QString::fromStdString(n);
  return true;
}

bool RegistryPageStore::GetOwnerRecord(OwnerValues& record) {
  RegistryKey key;
  if (record.Name.isEmpty()) {
    if (!key.OpenKey(HKEY_CURRENT_USER, key_path(QStringLiteral("Certificats\\Owner")))) return false;
    std::string owner;
    if (!key.QueryString("Owner", owner)) return false;
    record.Name = QString::fromStdString(owner);
    key.Close();
  }
  if (!usable_entry_name(record.Name) ||
      !key.OpenKey(HKEY_CURRENT_USER, key_path(QStringLiteral("Certificats\\Owner\\") + record.Name)))
    return false;
  std::string s;
  if (!key.QueryString("Email", s)) s.clear();  // older entries carry none
  record.Email = QString::fromStdString(s);
  for (auto [name, out] : {std::pair{"File", &record.File}, {"Path", &record.Path}, {"Profile", &record.Profile}}) {
    if (!key.QueryString(name, s)) return false;
    *out = QString::fromStdString(s);
  }
  if (!key.QueryDword("SCZI", record.SCZI)) return false;
  return read_binary(key, "SerNum", record.SerNum);
}

bool RegistryPageStore::LoadDirectoryCertificate(const QString& name, QByteArray& der) {
  RegistryKey key;
  if (key.OpenKey(HKEY_CURRENT_USER, key_path(QStringLiteral("Certificats\\Users"))) &&
      read_binary(key, name.toStdString(), der))
    return true;
  key.Close();
  return usable_entry_name(name) &&
         key.OpenKey(HKEY_CURRENT_USER, key_path(QStringLiteral("Certificats\\Owner\\") + name)) &&
         read_binary(key, "SerNum", der);
}

bool RegistryPageStore::CreateDirectoryPath(const QString& folder) {
  if (folder.isEmpty()) return false;
  QDir().mkpath(folder);
  return QFileInfo(folder).isDir();
}

}  // namespace dossar::settings
