#include "dossar/settings/config_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include "dossar/settings/certificate_name.h"
#include "platform/paths.h"
#include "platform/registry/registry_key.h"

namespace dossar::settings {
namespace {

using platform::reg::HKEY_CURRENT_USER;
using platform::reg::RegistryKey;

// The keys a load replaces; the root's own values (IsDebug) stay.
constexpr const char* kReplacedKeys[] = {"Certificats", "Ldap", "Property", "Sorting"};

// A folder value that Windows-1251 cannot carry would load as another path.
bool CheckPath(const std::string& where, const std::string& value, std::string* badValue, std::string* badText) {
  if (FitsWindows1251(value)) return true;
  if (badValue) *badValue = where;
  if (badText) *badText = value;
  return false;
}

// The template's name as the file gives it, without any folder ("/" or
// "\"); empty when nothing is left to name a file by.
std::string TemplateBaseName(const std::string& name) {
  const std::size_t cut = name.find_last_of("/\\");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  if (base == "." || base == "..") base.clear();
  return base;
}

struct CheckedUser {
  std::string serial;
  const ConfigUser* item;
};

struct CheckedFile {
  std::vector<std::pair<std::string, const std::vector<std::uint8_t>*>> cas;  // serial, DER
  std::vector<CheckedUser> users;
  std::string templateTarget;  // empty: the template is skipped
};

// Every check of the file's contents, every question and dialog: all of it
// before the settings change. False: the load fails.
bool CheckFile(CSettingsStore& store, const ConfigRecord& rec, ConfigUi& ui, CheckedFile& out) {
  const CertificateDecoding decoding;
  std::set<std::string> caSerials;
  for (const auto& der : rec.cas) {
    CertificateName name;
    if (const int code = DecodeCertificateName(der, name); code != 0) {
      ui.ShowError(code);
      return false;
    }
    // Stored under the serial: a second certificate of that serial, from the
    // same issuer or another, would replace the first.
    if (!caSerials.insert(name.serial).second) return false;
    out.cas.emplace_back(name.serial, &der);
  }
  std::map<std::string, std::pair<IssuerFields, std::size_t>> userSerials;
  for (const auto& u : rec.users) {
    CertificateName name;
    if (const int code = DecodeCertificateName(u.certificate, name); code != 0) {
      ui.ShowError(code);
      continue;
    }
    const auto seen = userSerials.find(name.serial);
    if (seen == userSerials.end()) {
      userSerials.emplace(name.serial, std::make_pair(name.issuer, out.users.size()));
      out.users.push_back({name.serial, &u});
    } else if (CSettingsStore::IsSameCertInfo(seen->second.first, name.issuer)) {
      out.users[seen->second.second].item = &u;  // the same certificate again: the later one
    } else {
      ui.ShowErrorText(FormatText(kUserSerialClashText, name.serial));
    }
  }
  if (rec.templ) {
    const std::string base = TemplateBaseName(rec.templ->name);
    if (!base.empty()) {
      // Without a data folder (a start without a home) the person chooses
      // where it goes: "/" + name is nobody's folder.
      std::string target;
      if (!store.DataFolder().empty()) {
        target = store.DataFolder() + "/" + base;
        platform::NormalizePath(target);
      }
      struct stat st {};
      if (target.empty() ||
          (::lstat(target.c_str(), &st) == 0 && !ui.AskYesNo(FormatText(kTemplateExistsText, target)))) {
        ConfigUi::FileDialog d;
        d.save = true;
        d.defaultExtension = kTemplateExtension;
        d.proposedName = base;
        d.filter = kTemplateFileFilter;
        d.overwritePrompt = true;
        target = ui.ChooseFile(d);
      }
      out.templateTarget = target;
    }
  }
  return true;
}

bool WriteSettings(CSettingsStore& store, const ConfigRecord& rec, const CheckedFile& checked) {
  RegistryKey root;
  for (const char* key : kReplacedKeys) {
    if (!root.DeleteTree(HKEY_CURRENT_USER, SettingsKeyPath(key)) &&
        root.last_error() != platform::reg::ERROR_FILE_NOT_FOUND)
      return false;
  }
  if (!checked.cas.empty()) {
    RegistryKey ca;
    if (!ca.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\Ca"))) return false;
    for (const auto& [serial, der] : checked.cas) {
      if (!ca.SetBinary(serial, der->data(), static_cast<std::uint32_t>(der->size()))) return false;
    }
  }
  if (!checked.users.empty()) {
    RegistryKey users;
    if (!users.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\Users"))) return false;
    for (const auto& u : checked.users) {
      const auto& der = u.item->certificate;
      if (!users.SetBinary(u.serial, der.data(), static_cast<std::uint32_t>(der.size())) ||
          !store.SetUserProfile(u.serial, u.item->Profile) || !store.SetUserEmail(u.serial, u.item->Email))
        return false;
    }
  }
  if (rec.selectedOwner && !rec.selectedOwner->empty() && !store.SetSelectedOwner(*rec.selectedOwner)) return false;
  for (const auto& o : rec.owners) {
    if (!store.SetOwnerRecord(o)) return false;
  }
  if (rec.log) {
    EventLogSettings s = *rec.log;
    s.Shablon.clear();  // a file without a template clears it
    if (!store.SetEventLogSettings(s)) return false;
  }
  if (rec.options && !store.SetLogOptions(*rec.options)) return false;
  if (rec.mail && !store.SetMailSettings(*rec.mail)) return false;
  for (const auto& [code, s] : rec.sorting) {
    if (!store.SetSortSettings(code, s)) return false;
  }
  if (rec.encrypt && !store.SetEncryptSettings(rec.encrypt->IsAuto, rec.encrypt->Users)) return false;
  if (rec.ldap && !store.SetLdapSettings(rec.ldap->Start, rec.ldap->Connect, rec.ldap->Port, rec.ldap->Search))
    return false;
  if (rec.templ && !checked.templateTarget.empty()) {
    const std::string& target = checked.templateTarget;
    const std::string folder = platform::GetPathFromNameKeepRoot(target);
    if (!folder.empty()) platform::CreateDirectoryPath(folder);
    // A template that cannot be written is skipped, as a refused one is.
    if (platform::WriteFileAtomic(target, rec.templ->bytes.data(), rec.templ->bytes.size())) {
      RegistryKey log;
      if (!log.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath("Property\\Log")) ||
          target.size() + 1 > platform::reg::kMaxStringBytes || !log.SetString("Shablon", target))
        return false;
    }
  }
  return true;
}

}  // namespace

std::string FormatText(const char* format, const std::string& a, const std::string& b) {
  std::string out(format);
  std::size_t at = out.find("%s");
  if (at != std::string::npos) {
    out.replace(at, 2, a);
    at = out.find("%s", at + a.size());
    if (at != std::string::npos) out.replace(at, 2, b);
  }
  return out;
}

bool ReadConfigRecord(CSettingsStore& store, ConfigRecord& rec, std::string* badValue, std::string* badText) {
  rec = ConfigRecord{};
  const CertificateDecoding decoding;
  std::vector<std::uint8_t> der;
  bool damaged = false;
  // A damaged entry is skipped, never the end of the walk.
  for (std::uint32_t i = 0; store.EnumCaCertificate(i, der, &damaged) || damaged; ++i) {
    if (!damaged) rec.cas.push_back(der);
  }
  for (std::uint32_t i = 0; store.EnumUserCertificate(i, der, &damaged) || damaged; ++i) {
    CertificateName name;
    if (damaged || DecodeCertificateName(der, name) != 0) continue;
    rec.users.push_back({der, store.GetUserProfile(name.serial), store.GetUserEmail(name.serial)});
  }
  OwnerRecord selected;
  if (store.GetOwnerRecord(selected)) rec.selectedOwner = selected.Name;
  OwnerRecord owner;
  for (std::uint32_t i = 0; store.EnumOwnerRecord(i, owner, &damaged) || damaged; ++i) {
    if (!damaged) rec.owners.push_back(owner);
  }
  // Each block as its reader left it, also when the reader failed; what it
  // did not fill is zero (the mail record starts as its callers set it).
  EventLogSettings log;
  store.GetEventLogSettings(log);
  log.Shablon.clear();
  rec.log = log;
  LogOptions options;
  store.GetLogOptions(options);
  rec.options = options;
  MailSettings mail;
  store.GetMailSettings(mail);
  rec.mail = mail;
  for (const char* code : kSortingCodes) {
    SortingSettings s;
    store.GetSortSettings(code, s);
    rec.sorting[code] = s;
  }
  ConfigEncrypt encrypt;
  store.GetEncryptSettings(encrypt.IsAuto, encrypt.Users);
  rec.encrypt = encrypt;
  ConfigLdap ldap;
  store.GetLdapSettings(ldap.Start, ldap.Connect, ldap.Port, ldap.Search);
  rec.ldap = ldap;
  ConfigTemplate templ;
  if (store.ReadTemplateFile(templ.name, templ.bytes)) rec.templ = std::move(templ);

  if (!CheckPath("Property\\Log\\Path", rec.log->Path, badValue, badText)) return false;
  for (const auto& [code, s] : rec.sorting) {
    const std::string key = "Sorting\\" + code + "\\";
    if (!CheckPath(key + "ResultPath", s.ResultPath, badValue, badText) ||
        !CheckPath(key + "SourcePath", s.SourcePath, badValue, badText) ||
        !CheckPath(key + "ErrorPath", s.ErrorPath, badValue, badText))
      return false;
  }
  for (const auto& o : rec.owners) {
    const std::string key = "Certificats\\Owner\\" + o.Name + "\\";
    if (!CheckPath(key + "Path", o.Path, badValue, badText) || !CheckPath(key + "File", o.File, badValue, badText))
      return false;
  }
  return true;
}

bool SaveConfig(CSettingsStore& store, const std::string& path, bool showMessage, ConfigUi* ui) {
  ConfigRecord rec;
  std::string badValue, badText;
  if (!ReadConfigRecord(store, rec, &badValue, &badText)) {
    if (ui) ui->ShowMessage(FormatText(kPathNotSavableText, badValue, badText), ConfigUi::Icon::kStop, false);
    return false;
  }
  const std::vector<std::uint8_t> bytes = EncodeConfig(rec);
  // The file holds the user's certificates and folders: for the user only.
  if (!platform::WriteFileAtomic(path, bytes.data(), bytes.size(), 0600)) return false;
  if (showMessage && ui) ui->ShowMessage(FormatText(kSaveConfigDoneText, path), ConfigUi::Icon::kInformation, false);
  return true;
}

bool LoadConfig(CSettingsStore& store, const std::string& path, bool showMessage, ConfigUi& ui) {
  std::vector<std::uint8_t> bytes;
  const platform::ReadFileResult read = platform::ReadRegularFile(path, kMaxConfigFileBytes, bytes);
  if (read == platform::ReadFileResult::kMissing || read == platform::ReadFileResult::kReadError ||
      read == platform::ReadFileResult::kNotRegular)
    return false;
  ConfigRecord rec;
  const ConfigDecode decoded =
      read == platform::ReadFileResult::kOk ? DecodeConfig(bytes, rec) : ConfigDecode::kNotConfig;
  if (decoded != ConfigDecode::kOk) {
    ui.ShowMessage(FormatText(decoded == ConfigDecode::kOldVersion ? kOldConfigVersionText : kNotConfigFileText, path),
                   ConfigUi::Icon::kStop, true);
    return false;
  }
  CheckedFile checked;
  if (!CheckFile(store, rec, ui, checked)) return false;

  platform::reg::RegistryBatch batch;
  if (!batch.ok() || !WriteSettings(store, rec, checked) || !batch.Commit()) return false;
  if (showMessage) ui.ShowMessage(FormatText(kLoadConfigDoneText, path), ConfigUi::Icon::kInformation, true);
  return true;
}

void OnSaveConfig(CSettingsStore& store, ConfigUi& ui) {
  ConfigUi::FileDialog d;
  d.save = true;
  d.defaultExtension = kConfigExtension;
  d.proposedName = kConfigDefaultName;
  d.filter = kConfigFileFilter;
  d.overwritePrompt = true;
  const std::string path = ui.ChooseFile(d);
  if (!path.empty()) SaveConfig(store, path, true, &ui);
}

bool OnLoadConfig(CSettingsStore& store, ConfigUi& ui) {
  ConfigUi::FileDialog d;
  d.defaultExtension = kConfigExtension;
  d.filter = kConfigFileFilter;
  const std::string path = ui.ChooseFile(d);
  if (path.empty()) return false;
  // The current settings first, in the user's private temporary root; the
  // load's transaction is what puts them back on a failure, the copy is for
  // the user's sake.
  const std::string root = platform::private_temp_root();
  std::string backup = root.empty() ? std::string() : root + "/~Log-XXXXXX";
  int fd = backup.empty() ? -1 : ::mkstemp(backup.data());
  if (fd >= 0) ::close(fd);
  // Written also when a folder value cannot be carried faithfully: the copy
  // is never loaded back, and refusing it would refuse every load.
  ConfigRecord current;
  ReadConfigRecord(store, current);
  const std::vector<std::uint8_t> bytes = EncodeConfig(current);
  if (fd < 0 || !platform::WriteFileAtomic(backup, bytes.data(), bytes.size(), 0600)) {
    if (fd >= 0) ::unlink(backup.c_str());
    ui.ShowMessage(kBackupFailedText, ConfigUi::Icon::kStop, true);
    return false;
  }
  const bool loaded = LoadConfig(store, path, true, ui);
  ::unlink(backup.c_str());
  return loaded;
}

}  // namespace dossar::settings
