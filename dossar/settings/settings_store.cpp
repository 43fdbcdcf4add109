/*
 * Reads and writes the per-user registry tree below kRootKey, one Get/Set pair per settings block,
 * plus lookups and walks over the stored certificates. Every key path goes through
 * SettingsKeyPath, and each call opens its own RegistryKey with Open, or with OpenOrCreate when a
 * missing key should be made. The enumerations instead walk values or subkeys through the
 * platform::reg Store and Key objects. Readers either put a per-value default in place of a
 * missing value through ReadOr, or chain their queries with && so that the first missing value
 * fails the call. Writers chain their setters the same way, and SetText refuses a text that could
 * not be read back.
 */
#include "dossar/settings/settings_store.h"

#include <utility>

#include "dossar/settings/certificate_name.h"
#include "platform/paths.h"
#include "platform/registry/registry_key.h"
#include "platform/user_folders.h"

namespace dossar::settings {
namespace {

using platform::reg::HKEY_CURRENT_USER;
using platform::reg::kMaxStringBytes;
using platform::reg::RegistryKey;

// Paths relative to kRootKey. The Profile and Email keys are subkeys of kUsersKey, so walking the
// values of kUsersKey never meets them.
constexpr const char* kCaKey = "Certificats\\Ca";
constexpr const char* kUsersKey = "Certificats\\Users";
constexpr const char* kUserProfileKey = "Certificats\\Users\\Profile";
constexpr const char* kUserEmailKey = "Certificats\\Users\\Email";
constexpr const char* kOwnerKey = "Certificats\\Owner";
constexpr const char* kCrlKey = "Certificats\\CRL";
constexpr const char* kLdapKey = "Ldap";
constexpr const char* kMailKey = "Property\\Email";
constexpr const char* kLogKey = "Property\\Log";
constexpr const char* kEncryptKey = "Property\\Encript";
// Windows' limit on a subkey name of the personal entries.
constexpr std::size_t kMaxOwnerNameChars = 254;

// Opens an existing key only and never creates it; Set methods that must make a missing key use
// OpenOrCreate.
bool Open(RegistryKey& key, std::string_view subkey) { return key.OpenKey(HKEY_CURRENT_USER, SettingsKeyPath(subkey)); }

// Opens the key, creating it when it cannot be opened; `created` tells which.
bool OpenOrCreate(RegistryKey& key, std::string_view subkey, bool* created = nullptr) {
  // `created` is set to true before CreateKey runs, so it stays true even when the create fails;
  // every caller returns on a false result anyway.
  if (created) *created = false;
  if (Open(key, subkey)) return true;
  if (created) *created = true;
  return key.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath(subkey));
}

// A text too long to be read back is never stored.
bool SetText(RegistryKey& key, std::string_view name, std::string_view text) {
  // The + 1 counts the terminator the stored string carries. A text of kMaxStringBytes - 1 bytes
  // is stored, and one of kMaxStringBytes bytes is refused.
  if (text.size() + 1 > kMaxStringBytes) return false;
  return key.SetString(name, text);
}

// Never fails: a missing or unreadable value becomes `missing`. Passing `out` itself as `missing`
// keeps the caller's value.
void ReadOr(RegistryKey& key, std::string_view name, std::uint32_t& out, std::uint32_t missing) {
  if (!key.QueryDword(name, out)) out = missing;
}

void ReadOr(RegistryKey& key, std::string_view name, std::string& out, std::string_view missing) {
  if (!key.QueryString(name, out)) out = std::string(missing);
}

// The index-th value of a certificate key (see EnumCaCertificate).
bool EnumCertificate(std::string_view subkey, std::uint32_t index, std::vector<std::uint8_t>& out, bool* damaged,
                     std::string* name) {
  using namespace platform::reg;
  // Cleared first, so running past the last value or finding no key reports a plain end, not
  // damage.
  if (damaged) *damaged = false;
  auto store = Store::current_user();
  if (!store) return false;
  Key key;
  if (Key::root(store).open(SettingsKeyPath(subkey), key) != ERROR_SUCCESS) return false;
  std::string valueName;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  // enum_value fails once `index` is past the last value; the walk ends there with damaged false.
  if (store->enum_value(key.id(), index, valueName, &type, &data) != ERROR_SUCCESS) return false;
  // A wrong type, an empty block or an oversized one marks the entry as damaged, so a walker can
  // go on with index + 1.
  if (type != REG_BINARY || data.empty() || data.size() > kMaxCertificateBytes) {
    if (damaged) *damaged = true;
    return false;
  }
  // `out` and `name` are only replaced on success and keep the caller's contents otherwise.
  out = std::move(data);
  if (name) *name = std::move(valueName);
  return true;
}

// Whether a value (REG_SZ) of `subkey` or the value `ownerValue` of a
// personal entry holds `text` exactly. Damaged entries are skipped.
bool TextInUse(std::string_view text, std::string_view subkey, std::string_view ownerValue) {
  using namespace platform::reg;
  // The empty text would match every empty entry, so it is never reported as in use.
  if (text.empty()) return false;
  auto store = Store::current_user();
  if (!store) return false;
  Key key;
  // A missing `subkey` does not end the search; the personal entries are still checked.
  if (Key::root(store).open(SettingsKeyPath(subkey), key) == ERROR_SUCCESS) {
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    for (std::uint32_t i = 0; store->enum_value(key.id(), i, name, &type, &data) == ERROR_SUCCESS; ++i) {
      // A non-string value, or one too long to have been stored by SetText, is skipped and does
      // not stop the walk.
      if (type != REG_SZ || data.size() > kMaxStringBytes) continue;
      std::string value(data.begin(), data.end());
      // The raw bytes carry the terminator, so the text is cut at the first NUL. For example, the
      // bytes 'a' 'b' 0 compare as "ab".
      if (const auto z = value.find('\0'); z != std::string::npos) value.resize(z);
      if (value == text) return true;
    }
  }
  // Second pass: `ownerValue` of each subkey of the Owner key, that is, of each personal entry.
  Key owners;
  if (Key::root(store).open(SettingsKeyPath(kOwnerKey), owners) != ERROR_SUCCESS) return false;
  std::string entry;
  for (std::uint32_t i = 0; store->enum_key(owners.id(), i, entry) == ERROR_SUCCESS; ++i) {
    RegistryKey owner;
    std::string value;
    // An entry whose key or value cannot be read is skipped, not treated as a match.
    if (!Open(owner, std::string(kOwnerKey) + "\\" + entry) || !owner.QueryString(ownerValue, value)) continue;
    if (value == text) return true;
  }
  return false;
}

// A nonzero result from DecodeCertificateName means the block did not decode, and that counts as a
// different issuer.
bool StoredIssuerIs(std::vector<std::uint8_t>& der, const IssuerFields& issuer) {
  CertificateName decoded;
  if (DecodeCertificateName(der, decoded) != 0) return false;
  return CSettingsStore::IsSameCertInfo(decoded.issuer, issuer);
}

}  // namespace

// Joins kRootKey, "\" and `subkey`, then drops the second backslash of each adjacent pair. A
// subkey "\Ca" gives "Root\\Ca", which becomes "Root\Ca". A run of three backslashes keeps two.
std::string SettingsKeyPath(std::string_view subkey) {
  const std::string joined = std::string(kRootKey) + "\\" + std::string(subkey);
  std::string out;
  out.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size(); ++i) {
    out.push_back(joined[i]);
    if (joined[i] == '\\' && i + 1 < joined.size() && joined[i + 1] == '\\') ++i;
  }
  return out;
}

// An empty argument falls back to the per-user data folder. That folder may itself be empty, and
// GetEventLogSettings then sets no default log Path.
CSettingsStore::CSettingsStore(std::string dataFolder)
    : dataFolder_(dataFolder.empty() ? platform::user_data_folder() : std::move(dataFolder)) {}

std::string CSettingsStore::GetUserProfile(std::string_view name) {
  RegistryKey key;
  std::string out;
  // A missing key or value returns the empty text, the same as a stored empty text, so callers
  // cannot tell the two apart.
  if (name.empty() || !Open(key, kUserProfileKey) || !key.QueryString(name, out)) return {};
  return out;
}

std::string CSettingsStore::GetUserEmail(std::string_view name) {
  RegistryKey key;
  std::string out;
  if (name.empty() || !Open(key, kUserEmailKey) || !key.QueryString(name, out)) return {};
  return out;
}

bool CSettingsStore::SetUserProfile(std::string_view name, std::string_view alias) {
  RegistryKey key;
  // Short-circuit order matters: an empty name is refused before the key is created.
  return !name.empty() && OpenOrCreate(key, kUserProfileKey) && SetText(key, name, alias);
}

bool CSettingsStore::SetUserEmail(std::string_view name, std::string_view email) {
  RegistryKey key;
  return !name.empty() && OpenOrCreate(key, kUserEmailKey) && SetText(key, name, email);
}

bool CSettingsStore::LoadDirectoryCertificate(std::string_view name, std::vector<std::uint8_t>& buffer) {
  if (name.empty()) return false;
  {
    RegistryKey key;
    if (Open(key, kUsersKey) && key.QueryBinary(name, buffer)) return true;
  }
  RegistryKey key;
  // Fallback: the personal certificate whose subkey has this name.
  return Open(key, std::string(kOwnerKey) + "\\" + std::string(name)) && key.QueryBinary("SerNum", buffer);
}

bool CSettingsStore::EnumCaCertificate(std::uint32_t index, std::vector<std::uint8_t>& out, bool* damaged,
                                       std::string* name) {
  return EnumCertificate(kCaKey, index, out, damaged, name);
}

bool CSettingsStore::EnumUserCertificate(std::uint32_t index, std::vector<std::uint8_t>& out, bool* damaged,
                                         std::string* name) {
  return EnumCertificate(kUsersKey, index, out, damaged, name);
}

namespace {
bool SetCertificate(std::string_view subkey, std::string_view name, std::span<const std::uint8_t> der) {
  RegistryKey key;
  // The checks come before OpenOrCreate, so a refused block never creates the key. The size bound
  // also makes the uint32 cast below exact.
  if (name.empty() || der.empty() || der.size() > kMaxCertificateBytes || !OpenOrCreate(key, subkey)) return false;
  return key.SetBinary(name, der.data(), static_cast<std::uint32_t>(der.size()));
}
}  // namespace

bool CSettingsStore::SetUserCertificate(std::string_view name, std::span<const std::uint8_t> der) {
  return SetCertificate(kUsersKey, name, der);
}

bool CSettingsStore::SetCaCertificate(std::string_view name, std::span<const std::uint8_t> der) {
  return SetCertificate(kCaKey, name, der);
}

bool CSettingsStore::GetOwnerRecord(OwnerRecord& record) {
  // Works on a copy; record.Name is only replaced once the whole record has been read.
  std::string name = record.Name;
  if (name.empty()) {
    RegistryKey owner;
    // The Owner key is created when missing, and an absent or empty Owner value means no
    // selection.
    if (!OpenOrCreate(owner, kOwnerKey) || !owner.QueryString("Owner", name) || name.empty()) return false;
  }
  RegistryKey key;
  if (!Open(key, std::string(kOwnerKey) + "\\" + name)) return false;
  std::vector<std::uint8_t> der;
  // All six values must exist. A failure part-way leaves the text fields read before it
  // overwritten, while SerNum and Name stay untouched.
  if (!key.QueryString("Email", record.Email) || !key.QueryString("File", record.File) ||
      !key.QueryString("Path", record.Path) || !key.QueryString("Profile", record.Profile) ||
      !key.QueryDword("SCZI", record.SCZI) || !key.QueryBinary("SerNum", der) || key.last_size() > kMaxCertificateBytes)
    return false;
  record.SerNum = std::move(der);
  record.Name = std::move(name);
  return true;
}

bool CSettingsStore::EnumOwnerRecord(std::uint32_t index, OwnerRecord& record, bool* damaged) {
  using namespace platform::reg;
  if (damaged) *damaged = false;
  auto store = Store::current_user();
  if (!store) return false;
  Key owners;
  if (Key::root(store).open(SettingsKeyPath(kOwnerKey), owners) != ERROR_SUCCESS) return false;
  std::string name;
  if (store->enum_key(owners.id(), index, name) != ERROR_SUCCESS) return false;
  OwnerRecord read;
  // Setting Name makes GetOwnerRecord read this subkey instead of the selected one.
  read.Name = name;
  // A name that is too long or a record that cannot be read whole counts as damaged, so a walk can
  // skip it; the caller's record is left unchanged.
  if (name.size() > kMaxOwnerNameChars || !GetOwnerRecord(read)) {
    if (damaged) *damaged = true;
    return false;
  }
  record = std::move(read);
  return true;
}

bool CSettingsStore::SetOwnerRecord(const OwnerRecord& r) {
  RegistryKey key;
  if (r.Name.empty() || !OpenOrCreate(key, std::string(kOwnerKey) + "\\" + r.Name)) return false;
  // The SerNum size is checked only after the four texts and SCZI are written, so an oversized
  // block returns false and leaves those values stored.
  return SetText(key, "Email", r.Email) && SetText(key, "File", r.File) && SetText(key, "Path", r.Path) &&
         SetText(key, "Profile", r.Profile) && key.SetDword("SCZI", r.SCZI) &&
         r.SerNum.size() <= kMaxCertificateBytes &&
         key.SetBinary("SerNum", r.SerNum.data(), static_cast<std::uint32_t>(r.SerNum.size()));
}

bool CSettingsStore::SetSelectedOwner(std::string_view name) {
  RegistryKey key;
  if (!OpenOrCreate(key, kOwnerKey)) return false;
  if (!name.empty()) return SetText(key, "Owner", name);
  // Clearing the selection succeeds whether or not an Owner value existed, because an already
  // missing value (ERROR_FILE_NOT_FOUND) counts as done.
  return key.DeleteValue("Owner") || key.last_error() == platform::reg::ERROR_FILE_NOT_FOUND;
}

bool CSettingsStore::IsProfileInUse(std::string_view alias) { return TextInUse(alias, kUserProfileKey, "Profile"); }

bool CSettingsStore::IsEmailInUse(std::string_view email) { return TextInUse(email, kUserEmailKey, "Email"); }

bool CSettingsStore::IsCertificateStored(std::string_view name, const IssuerFields& issuer, bool personal) {
  if (name.empty()) return false;
  RegistryKey key;
  std::vector<std::uint8_t> der;
  // Personal: SerNum of Certificats\Owner\<name>. Otherwise: the value `name` of
  // Certificats\Users.
  if (personal) {
    if (!Open(key, std::string(kOwnerKey) + "\\" + std::string(name)) || !key.QueryBinary("SerNum", der)) return false;
  } else if (!Open(key, kUsersKey) || !key.QueryBinary(name, der)) {
    return false;
  }
  return StoredIssuerIs(der, issuer);
}

bool CSettingsStore::IsCaCertificateStored(std::string_view name, const IssuerFields& issuer) {
  RegistryKey key;
  std::vector<std::uint8_t> der;
  if (name.empty() || !Open(key, kCaKey) || !key.QueryBinary(name, der)) return false;
  return StoredIssuerIs(der, issuer);
}

// std::array equality compares all eight texts in order and is byte-exact, so case and spacing
// must match.
bool CSettingsStore::IsSameCertInfo(const IssuerFields& a, const IssuerFields& b) { return a == b; }

bool CSettingsStore::GetSortSettings(std::string_view operation, SortingSettings& s) {
  RegistryKey key;
  bool created = false;
  // The subkey is "Sorting\" followed by the operation code, for example "Sorting\SGN".
  if (!OpenOrCreate(key, "Sorting\\" + std::string(operation), &created)) return false;
  // On a key just created, returns defaults (Source 1, all other numbers 0) without writing them.
  // The path texts keep the caller's values.
  if (created) {
    s.Source = 1;
    s.Result = s.ResultExist = s.SourceExist = s.Error = s.ErrorExist = 0;
    return true;
  }
  // On an existing key all nine values must be present; the first missing one fails the call.
  return key.QueryDword("Error", s.Error) && key.QueryDword("ErrorExist", s.ErrorExist) &&
         key.QueryDword("Source", s.Source) && key.QueryDword("SourceExist", s.SourceExist) &&
         key.QueryDword("Result", s.Result) && key.QueryDword("ResultExist", s.ResultExist) &&
         key.QueryString("ResultPath", s.ResultPath) && key.QueryString("SourcePath", s.SourcePath) &&
         key.QueryString("ErrorPath", s.ErrorPath);
}

bool CSettingsStore::SetSortSettings(std::string_view operation, const SortingSettings& s) {
  RegistryKey key;
  if (!OpenOrCreate(key, "Sorting\\" + std::string(operation))) return false;
  return key.SetDword("Error", s.Error) && key.SetDword("ErrorExist", s.ErrorExist) &&
         key.SetDword("Source", s.Source) && key.SetDword("SourceExist", s.SourceExist) &&
         key.SetDword("Result", s.Result) && key.SetDword("ResultExist", s.ResultExist) &&
         SetText(key, "ResultPath", s.ResultPath) && SetText(key, "SourcePath", s.SourcePath) &&
         SetText(key, "ErrorPath", s.ErrorPath);
}

bool CSettingsStore::GetLdapSettings(std::uint32_t& start, std::string& connect, std::string& port,
                                     std::string& search) {
  RegistryKey key;
  bool created = false;
  // No defaults for LDAP: a key just created returns false. Later calls then fail on the first
  // missing value instead.
  if (!OpenOrCreate(key, kLdapKey, &created) || created) return false;
  return key.QueryString("Connect", connect) && key.QueryString("Port", port) && key.QueryString("Search", search) &&
         key.QueryDword("Start", start);
}

bool CSettingsStore::SetLdapSettings(std::uint32_t start, std::string_view connect, std::string_view port,
                                     std::string_view search) {
  RegistryKey key;
  if (!OpenOrCreate(key, kLdapKey)) return false;
  return SetText(key, "Connect", connect) && SetText(key, "Port", port) && SetText(key, "Search", search) &&
         key.SetDword("Start", start);
}

bool CSettingsStore::GetMailSettings(MailSettings& s) {
  RegistryKey key;
  if (!OpenOrCreate(key, kMailKey)) return false;
  // Uses the reader's own defaults, not MailSettings' member defaults. For example, a missing
  // Encript reads as 0.
  ReadOr(key, "LocalAdr", s.LocalAdr, 0);
  ReadOr(key, "GlobalAdr", s.GlobalAdr, 0);
  ReadOr(key, "EnableClient", s.EnableClient, 1);
  ReadOr(key, "EnableQuestion", s.EnableQuestion, 1);
  ReadOr(key, "Encript", s.Encript, 0);
  ReadOr(key, "Signature", s.Signature, 0);
  ReadOr(key, "Result", s.Result, 0);
  ReadOr(key, "Password", s.Password, 0);
  ReadOr(key, "Min", s.Min, 60);
  ReadOr(key, "EncOwner", s.EncOwner, 1);
  // A missing Auto, Sorting or Izvlech keeps the caller's value.
  ReadOr(key, "Auto", s.Auto, s.Auto);
  ReadOr(key, "Sorting", s.Sorting, s.Sorting);
  ReadOr(key, "Izvlech", s.Izvlech, s.Izvlech);
  // True once the key opens, whatever values were missing.
  return true;
}

bool CSettingsStore::SetMailSettings(const MailSettings& s) {
  RegistryKey key;
  if (!OpenOrCreate(key, kMailKey)) return false;
  return key.SetDword("LocalAdr", s.LocalAdr) && key.SetDword("GlobalAdr", s.GlobalAdr) &&
         key.SetDword("EnableClient", s.EnableClient) && key.SetDword("EnableQuestion", s.EnableQuestion) &&
         key.SetDword("Encript", s.Encript) && key.SetDword("Signature", s.Signature) &&
         key.SetDword("Result", s.Result) && key.SetDword("Password", s.Password) && key.SetDword("Min", s.Min) &&
         key.SetDword("EncOwner", s.EncOwner) && key.SetDword("Auto", s.Auto) && key.SetDword("Sorting", s.Sorting) &&
         key.SetDword("Izvlech", s.Izvlech);
}

bool CSettingsStore::GetEventLogSettings(EventLogSettings& s) {
  RegistryKey key;
  if (!OpenOrCreate(key, kLogKey)) return false;
  ReadOr(key, "AutoOpen", s.AutoOpen, 1);
  ReadOr(key, "Evry", s.Evry, 1);
  ReadOr(key, "Limit", s.Limit, 10);
  // A missing FileName or Shablon becomes the empty text.
  ReadOr(key, "FileName", s.FileName, "");
  ReadOr(key, "Path", s.Path, "");
  ReadOr(key, "On", s.On, 1);
  ReadOr(key, "Shablon", s.Shablon, "");
  // Without a data folder (no home) the log has no default folder: "/Log" is nobody's.
  if (s.Path.empty() && !dataFolder_.empty()) s.Path = dataFolder_ + "/Log";
  return true;
}

bool CSettingsStore::SetEventLogSettings(const EventLogSettings& s) {
  RegistryKey key;
  if (!OpenOrCreate(key, kLogKey)) return false;
  return key.SetDword("AutoOpen", s.AutoOpen) && key.SetDword("Evry", s.Evry) && key.SetDword("Limit", s.Limit) &&
         SetText(key, "FileName", s.FileName) && SetText(key, "Path", s.Path) && key.SetDword("On", s.On) &&
         SetText(key, "Shablon", s.Shablon);
}

bool CSettingsStore::GetLogOptions(LogOptions& o) {
  RegistryKey key;
  bool created = false;
  // kLogKey is shared with GetEventLogSettings. If that ran first it created the key, so `created`
  // is false here and the ReadOr defaults apply (IsTime 0, not 1).
  if (!OpenOrCreate(key, kLogKey, &created)) return false;
  // Only three fields are set on a new key; IsOldEnc, UnPackDoc, Algoritm and Format keep the
  // caller's values.
  if (created) {
    o.IsCert = 0;
    o.IsTime = 1;
    o.IsSgn = 1;
    return true;
  }
  ReadOr(key, "IsCert", o.IsCert, 0);
  ReadOr(key, "IsTime", o.IsTime, 0);
  ReadOr(key, "IsSgn", o.IsSgn, 0);
  ReadOr(key, "IsOldEnc", o.IsOldEnc, 1);
  ReadOr(key, "UnPackDoc", o.UnPackDoc, 0);
  ReadOr(key, "Algoritm", o.Algoritm, 0);
  ReadOr(key, "Format", o.Format, 0);
  return true;
}

bool CSettingsStore::SetLogOptions(const LogOptions& o) {
  RegistryKey key;
  if (!OpenOrCreate(key, kLogKey)) return false;
  return key.SetDword("IsCert", o.IsCert) && key.SetDword("IsTime", o.IsTime) && key.SetDword("IsSgn", o.IsSgn) &&
         key.SetDword("IsOldEnc", o.IsOldEnc) && key.SetDword("UnPackDoc", o.UnPackDoc) &&
         key.SetDword("Algoritm", o.Algoritm) && key.SetDword("Format", o.Format);
}

bool CSettingsStore::GetCrlSettings(std::uint32_t& isUse, std::string& path) {
  RegistryKey key;
  if (!OpenOrCreate(key, kCrlKey)) return false;
  // Never fails on missing values: IsUse reads as 0 and Path as empty.
  ReadOr(key, "IsUse", isUse, 0);
  ReadOr(key, "Path", path, "");
  return true;
}

bool CSettingsStore::SetCrlSettings(std::uint32_t isUse, std::string_view path) {
  RegistryKey key;
  return OpenOrCreate(key, kCrlKey) && key.SetDword("IsUse", isUse) && SetText(key, "Path", path);
}

bool CSettingsStore::GetEncryptSettings(std::uint32_t& isAuto, std::vector<std::string>& users) {
  RegistryKey key;
  if (!OpenOrCreate(key, kEncryptKey)) return false;
  // IsAuto defaults to 1; the Users list is read separately below.
  ReadOr(key, "IsAuto", isAuto, 1);
  std::vector<std::string> list;
  // Missing, too long, damaged or not a list: no saved recipients.
  if (key.QueryObject("Users", list) && key.last_type() == platform::reg::REG_BINARY)
    users = std::move(list);
  else
    users.clear();
  return true;
}

bool CSettingsStore::SetEncryptSettings(std::uint32_t isAuto, const std::vector<std::string>& users) {
  RegistryKey key;
  if (!OpenOrCreate(key, kEncryptKey)) return false;
  // The list goes through SetObject, and GetEncryptSettings accepts it back only when its stored
  // type is REG_BINARY.
  return key.SetDword("IsAuto", isAuto) && key.SetObject("Users", users);
}

bool CSettingsStore::ReadTemplateFile(std::string& fileName, std::vector<std::uint8_t>& buffer) {
  EventLogSettings s;
  // GetEventLogSettings may create the log key. Without a Shablon there is no template, and the
  // call returns false.
  if (!GetEventLogSettings(s) || s.Shablon.empty()) return false;
  std::vector<std::uint8_t> bytes;
  // Any result other than kOk fails, and `fileName` and `buffer` are then left unchanged.
  if (platform::ReadRegularFile(s.Shablon, kMaxTemplateBytes, bytes) != platform::ReadFileResult::kOk) return false;
  fileName = GetFileFromName(s.Shablon);
  buffer = std::move(bytes);
  return true;
}

// These helpers only forward to platform/paths.h.
std::string CSettingsStore::GetPathFromName(std::string_view path) { return platform::GetPathFromName(path); }
std::string CSettingsStore::GetFileFromName(std::string_view path) { return platform::GetFileFromName(path); }
bool CSettingsStore::GetDisplayPath(std::string_view name, std::string& path) {
  return platform::GetDisplayPath(name, path);
}
void CSettingsStore::NormalizePath(std::string& path) { platform::NormalizePath(path); }
bool CSettingsStore::CreateDirectoryPath(std::string_view folder) { return platform::CreateDirectoryPath(folder); }
bool CSettingsStore::DeleteDirectoryTree(std::string_view folder) { return platform::DeleteDirectoryTree(folder); }
bool CSettingsStore::RemoveTempDirectory() { return true; }

}  // namespace dossar::settings
