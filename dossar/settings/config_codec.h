// The configuration file's bytes and the plain record they hold; no store,
// no files. All integers are 32-bit little-endian; a counted string is its
// length with the terminating zero, then its Windows-1251 bytes and the
// zero; a byte block is its length, then the bytes.
//
// Texts of the record are UTF-8, as the settings tree keeps them; a
// character Windows-1251 lacks is written as "?".
//
// Every length is checked against its bound and against what is left before
// anything is allocated, so a hostile file costs no more than its own size.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dossar/settings/settings_store.h"

namespace dossar::settings {

inline constexpr const char* kConfigHeader = "<<< VELTRANA. Dossar config file >>>";
inline constexpr std::uint32_t kConfigVersion = 2;
inline constexpr std::uint32_t kConfigEndMark = 0xFFFFFFFFu;
// A counted string's length, its terminator included (the store's read bound).
inline constexpr std::uint32_t kMaxConfigStringBytes = 4096;

// The file's sections in the order they are written, with their ids.
enum ConfigSection : std::uint32_t {
  kSectionCa = 1,
  kSectionUsers = 2,
  kSectionOwners = 3,
  kSectionLog = 4,
  kSectionOptions = 5,
  kSectionMail = 6,
  kSectionEncrypt = 12,
  kSectionLdap = 16,
  kSectionTemplate = 17,
};
// The operation code of a sorting section (7-11, 13-15), else null.
const char* SortingCodeOfSection(std::uint32_t id);

struct ConfigUser {
  std::vector<std::uint8_t> certificate;
  std::string Profile, Email;
};

struct ConfigLdap {
  std::uint32_t Start = 0;
  std::string Connect, Port, Search;
};

struct ConfigEncrypt {
  std::uint32_t IsAuto = 0;
  std::vector<std::string> Users;
};

struct ConfigTemplate {
  std::string name;  // as the file gives it; the load keeps its base name only
  std::vector<std::uint8_t> bytes;
};

// All sections of one file. A block section that the file does not hold is
// empty (std::nullopt); one that occurs more than once keeps its last item.
struct ConfigRecord {
  std::uint32_t version = kConfigVersion;
  std::vector<std::vector<std::uint8_t>> cas;
  std::vector<ConfigUser> users;
  // The selected personal certificate; nullopt: none selected.
  std::optional<std::string> selectedOwner;
  std::vector<OwnerRecord> owners;      // Name, Profile, Path, File, Email, SCZI, SerNum
  std::optional<EventLogSettings> log;  // AutoOpen, Evry, On, Limit, FileName, Path (no Shablon)
  std::optional<LogOptions> options;
  std::optional<MailSettings> mail;
  std::map<std::string, SortingSettings> sorting;  // by operation code
  std::optional<ConfigEncrypt> encrypt;
  std::optional<ConfigLdap> ldap;
  std::optional<ConfigTemplate> templ;
};

enum class ConfigDecode {
  kOk,
  kNotConfig,   // wrong header, version 0, damaged or truncated contents
  kOldVersion,  // version 1
};

ConfigDecode DecodeConfig(std::span<const std::uint8_t> bytes, ConfigRecord& out);
std::vector<std::uint8_t> EncodeConfig(const ConfigRecord& record);

// Whether every character of the UTF-8 text has a Windows-1251 byte.
bool FitsWindows1251(std::string_view text);

// Whether `name` (UTF-8) can name one entry under Certificats\Owner as the
// store keeps it: not empty, no "\" (which would reach into another key),
// within the store's bound on a key name. Any such name loads back, as the
// save wrote it: entries are not always named by a serial number.
bool IsOwnerEntryName(std::string_view name);

}  // namespace dossar::settings
