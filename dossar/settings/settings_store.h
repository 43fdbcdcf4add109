// CSettingsStore: the main program's reader and writer of each block of the
// settings tree below "SOFTWARE\VELTRANA\ORVANTA\Dossar". It holds no data
// of the tree: every call opens its keys through RegistryKey, does its work
// and closes them again, so what the engine in other processes wrote is
// always what is read.
//
// Texts in the tree are UTF-8 (as the engine keeps them) and at most
// platform::reg::kMaxStringBytes long with their terminator: a longer text
// reads as missing, and a writer refuses to store one (it could not be read
// back). Certificates are DER byte blocks, stored under their serial text.
//
// Readers create a missing key of their block, as the engine's readers
// expect to find it afterwards. A reader that fails leaves the fields it did
// not reach as the caller set them; a writer stops at the first value it
// cannot write and leaves the values before it written.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dossar::settings {

// The product's key below the user's registry root.
inline constexpr const char* kRootKey = "SOFTWARE\\VELTRANA\\ORVANTA\\Dossar";

// The operation codes of the "Sorting" keys.
inline constexpr std::array<const char*, 8> kSortingCodes = {"SGN", "ENC",     "CHEK",   "UNENC",
                                                             "DOC", "E_UNENC", "E_CHEK", "E_DOC"};

// Certificates larger than this are neither stored nor read back.
inline constexpr std::size_t kMaxCertificateBytes = 1u << 20;

// One key "Sorting\<op>".
struct SortingSettings {
  std::uint32_t Result = 0, ResultExist = 0, Source = 0, SourceExist = 0, Error = 0, ErrorExist = 0;
  std::string ResultPath, SourcePath, ErrorPath;
};

// "Property\Email". The default member values are what a caller sets before
// a read (InitMailSettings); the reader replaces missing values by its own.
struct MailSettings {
  std::uint32_t Encript = 1, Signature = 1, LocalAdr = 1, GlobalAdr = 1, EnableClient = 1, EnableQuestion = 1,
                EncOwner = 0, Result = 0, Min = 60, Password = 0, Izvlech = 0, Auto = 1, Sorting = 1;
};

// The log values of "Property\Log", as a caller sets them before a read.
struct EventLogSettings {
  std::string Shablon, Path, FileName;
  std::uint32_t On = 1, AutoOpen = 1, Evry = 1, Limit = 10;
};

// The processing options of "Property\Log".
struct LogOptions {
  std::uint32_t IsCert = 0, IsTime = 0, IsSgn = 0, IsOldEnc = 0, UnPackDoc = 0, Algoritm = 0, Format = 0;
};

// One personal certificate: the subkey "Certificats\Owner\<Name>".
struct OwnerRecord {
  std::string Name;  // the subkey name: the certificate's serial text
  std::string Profile, Path, File, Email;
  std::uint32_t SCZI = 0;
  std::vector<std::uint8_t> SerNum;  // the DER certificate
};

// The eight issuer-name texts of a certificate as the toolkit gives them
// (local code page), in the order C, SP, L, O, OU, T, CN, Email; an absent
// field is the empty text.
using IssuerFields = std::array<std::string, 8>;

class CSettingsStore {
 public:
  // `dataFolder` is the program's folder of the log and the report
  // templates; empty: the per-user data folder (platform::user_data_folder()),
  // itself empty without a home folder, and then there is none.
  explicit CSettingsStore(std::string dataFolder = {});
  virtual ~CSettingsStore() = default;

  const std::string& DataFolder() const { return dataFolder_; }

  // --- other users' aliases and e-mail addresses (Certificats\Users\Profile, \Email)
  std::string GetUserProfile(std::string_view name);
  std::string GetUserEmail(std::string_view name);
  bool SetUserProfile(std::string_view name, std::string_view alias);
  bool SetUserEmail(std::string_view name, std::string_view email);

  // --- certificates
  // The value `name` of Certificats\Users, else SerNum of Certificats\Owner\<name>.
  // An empty `buffer` is sized to the value; a non-empty one is the limit.
  bool LoadDirectoryCertificate(std::string_view name, std::vector<std::uint8_t>& buffer);
  // The index-th value of Certificats\Ca / Certificats\Users (their subkeys
  // are not values). False past the last value, and for a damaged value
  // (empty or not binary), which `damaged` then tells apart so that a walk
  // can skip it and go on. `name` (when given) receives the value's name.
  bool EnumCaCertificate(std::uint32_t index, std::vector<std::uint8_t>& out, bool* damaged = nullptr,
                         std::string* name = nullptr);
  bool EnumUserCertificate(std::uint32_t index, std::vector<std::uint8_t>& out, bool* damaged = nullptr,
                           std::string* name = nullptr);
  // Stores `der` as the value `name` of Certificats\Users / Certificats\Ca
  // (the directory names it by the certificate's serial text). False for an
  // empty block or one larger than kMaxCertificateBytes.
  bool SetUserCertificate(std::string_view name, std::span<const std::uint8_t> der);
  bool SetCaCertificate(std::string_view name, std::span<const std::uint8_t> der);

  // --- personal certificates (Certificats\Owner)
  // With an empty Name: the selected one (value Owner); false when none is
  // selected or its record cannot be read whole.
  bool GetOwnerRecord(OwnerRecord& record);
  // The index-th subkey read with GetOwnerRecord. False past the last one
  // and for a damaged entry, which `damaged` then tells apart.
  bool EnumOwnerRecord(std::uint32_t index, OwnerRecord& record, bool* damaged = nullptr);
  bool SetOwnerRecord(const OwnerRecord& record);
  // The selected personal certificate's subkey name (value Owner); an empty
  // name selects none (the value is removed).
  bool SetSelectedOwner(std::string_view name);

  // An alias / e-mail address already given to another user's or a personal
  // certificate. The empty text is never in use; a damaged entry is skipped.
  bool IsProfileInUse(std::string_view alias);
  bool IsEmailInUse(std::string_view email);

  // Whether the certificate stored under `name` decodes and has this issuer.
  bool IsCertificateStored(std::string_view name, const IssuerFields& issuer, bool personal);
  bool IsCaCertificateStored(std::string_view name, const IssuerFields& issuer);
  static bool IsSameCertInfo(const IssuerFields& a, const IssuerFields& b);

  // --- blocks
  bool GetSortSettings(std::string_view operation, SortingSettings& s);
  bool SetSortSettings(std::string_view operation, const SortingSettings& s);
  bool GetLdapSettings(std::uint32_t& start, std::string& connect, std::string& port, std::string& search);
  bool SetLdapSettings(std::uint32_t start, std::string_view connect, std::string_view port, std::string_view search);
  bool GetMailSettings(MailSettings& s);
  bool SetMailSettings(const MailSettings& s);
  bool GetEventLogSettings(EventLogSettings& s);
  bool SetEventLogSettings(const EventLogSettings& s);
  bool GetLogOptions(LogOptions& o);
  bool SetLogOptions(const LogOptions& o);
  // "Certificats\CRL": whether revocation lists are used and their folder.
  bool GetCrlSettings(std::uint32_t& isUse, std::string& path);
  bool SetCrlSettings(std::uint32_t isUse, std::string_view path);
  bool GetEncryptSettings(std::uint32_t& isAuto, std::vector<std::string>& users);
  bool SetEncryptSettings(std::uint32_t isAuto, const std::vector<std::string>& users);

  // The report template named by Shablon: a non-empty regular file of at
  // most kMaxTemplateBytes; `fileName` is its name without the folder.
  bool ReadTemplateFile(std::string& fileName, std::vector<std::uint8_t>& buffer);
  static constexpr std::size_t kMaxTemplateBytes = 16u << 20;

  // --- path helpers (platform/paths.h), kept here for the callers of the store
  static std::string GetPathFromName(std::string_view path);
  static std::string GetFileFromName(std::string_view path);
  static bool GetDisplayPath(std::string_view name, std::string& path);
  static void NormalizePath(std::string& path);
  static bool CreateDirectoryPath(std::string_view folder);
  static bool DeleteDirectoryTree(std::string_view folder);
  // The program's temporary folder is the engine's working root, which the
  // engine clears itself at start without touching live operations'
  // folders: nothing is deleted here. Always true.
  static bool RemoveTempDirectory();

 private:
  std::string dataFolder_;
};

// The full key path of a subkey of the product's key, doubled "\" collapsed.
std::string SettingsKeyPath(std::string_view subkey);

}  // namespace dossar::settings
