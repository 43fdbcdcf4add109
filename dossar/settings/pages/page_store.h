// What the settings pages read and write: the blocks of the settings tree
// each page edits, the local certificate directory the file processing page
// lists, and the folder creation the pages offer. The pages see only this
// interface; RegistryPageStore is the one over the registry store.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>

#include "platform/registry/saved_list.h"

namespace dossar::settings {

using platform::reg::SavedListState;

// One operation's key of "Sorting". Before a read: Source 1, all else 0.
struct SortingValues {
  std::uint32_t Result = 0, ResultExist = 0, Source = 1, SourceExist = 0, Error = 0, ErrorExist = 0;
  QString ResultPath, SourcePath, ErrorPath;
  bool operator==(const SortingValues&) const = default;
};

// "Property\Email", initialised as a caller does before reading it.
struct MailValues {
  std::uint32_t Encript = 1, Signature = 1, LocalAdr = 1, GlobalAdr = 1, EnableClient = 1, EnableQuestion = 1,
                EncOwner = 0, Result = 0, Min = 60, Password = 0, Izvlech = 0, Auto = 1, Sorting = 1;
  bool operator==(const MailValues&) const = default;
};

// The log values of "Property\Log".
struct EventLogValues {
  QString Shablon, Path, FileName;
  std::uint32_t On = 1, AutoOpen = 1, Evry = 1, Limit = 10;
  bool operator==(const EventLogValues&) const = default;
};

// The option values of "Property\Log".
struct LogOptionValues {
  std::uint32_t IsCert = 0, IsTime = 0, IsSgn = 0, IsOldEnc = 0, UnPackDoc = 0, Algoritm = 0, Format = 0;
  bool operator==(const LogOptionValues&) const = default;
};

// "Ldap": the three texts are kept as typed.
struct LdapValues {
  std::uint32_t Start = 0;
  QString Connect, Port = QStringLiteral("389"), Search;
  bool operator==(const LdapValues&) const = default;
};

// One personal entry of the directory (a subkey of "Certificats\Owner").
struct OwnerValues {
  QString Name, Profile, Path, File, Email;
  std::uint32_t SCZI = 0;
  QByteArray SerNum;  // the DER certificate
};

class PageStore {
 public:
  virtual ~PageStore() = default;

  // Readers leave a value that is missing or of another type at the
  // record's own default; false when the block could not be read at all.
  virtual bool GetSortSettings(const QString& operation, SortingValues& v) = 0;
  virtual bool SetSortSettings(const QString& operation, const SortingValues& v) = 0;
  virtual bool GetMailSettings(MailValues& v) = 0;
  virtual bool SetMailSettings(const MailValues& v) = 0;
  virtual bool GetEventLogSettings(EventLogValues& v) = 0;
  virtual bool SetEventLogSettings(const EventLogValues& v) = 0;
  virtual bool GetLogOptions(LogOptionValues& v) = 0;
  virtual bool SetLogOptions(const LogOptionValues& v) = 0;
  virtual bool GetLdapSettings(LdapValues& v) = 0;
  virtual bool SetLdapSettings(const LdapValues& v) = 0;
  // `state` tells an empty list from one that could not be read.
  virtual bool GetEncryptSettings(std::uint32_t& isAuto, QStringList& users, SavedListState& state) = 0;
  virtual bool SetEncryptSettings(std::uint32_t isAuto, const QStringList& users) = 0;
  virtual bool SetEncryptUsers(const QStringList& users) = 0;

  // The directory: other users' certificates in the order they were made
  // (false past the last), their aliases, the personal entries by index,
  // a personal record (an empty Name: the executor's), and whether a name
  // still has a certificate stored (as a user or as a personal entry).
  virtual bool EnumUserCertificate(std::uint32_t index, QString& name, QByteArray& der) = 0;
  virtual QString GetUserProfile(const QString& name) = 0;
  virtual bool EnumOwnerEntry(std::uint32_t index, QString& name) = 0;
  virtual bool GetOwnerRecord(OwnerValues& record) = 0;
  virtual bool LoadDirectoryCertificate(const QString& name, QByteArray& der) = 0;

  // The folder with all its missing parents; true when it exists afterwards.
  virtual bool CreateDirectoryPath(const QString& folder) = 0;
};

// Over the per-user registry store (platform/registry), below the product key.
class RegistryPageStore : public PageStore {
 public:
  bool GetSortSettings(const QString& operation, SortingValues& v) override;
  bool SetSortSettings(const QString& operation, const SortingValues& v) override;
  bool GetMailSettings(MailValues& v) override;
  bool SetMailSettings(const MailValues& v) override;
  bool GetEventLogSettings(EventLogValues& v) override;
  bool SetEventLogSettings(const EventLogValues& v) override;
  bool GetLogOptions(LogOptionValues& v) override;
  bool SetLogOptions(const LogOptionValues& v) override;
  bool GetLdapSettings(LdapValues& v) override;
  bool SetLdapSettings(const LdapValues& v) override;
  bool GetEncryptSettings(std::uint32_t& isAuto, QStringList& users, SavedListState& state) override;
  bool SetEncryptSettings(std::uint32_t isAuto, const QStringList& users) override;
  bool SetEncryptUsers(const QStringList& users) override;
  bool EnumUserCertificate(std::uint32_t index, QString& name, QByteArray& der) override;
  QString GetUserProfile(const QString& name) override;
  bool EnumOwnerEntry(std::uint32_t index, QString& name) override;
  bool GetOwnerRecord(OwnerValues& record) override;
  bool LoadDirectoryCertificate(const QString& name, QByteArray& der) override;
  bool CreateDirectoryPath(const QString& folder) override;
};

// The settings key below the user's registry root.
inline constexpr const char* kSettingsRoot = "SOFTWARE\\VELTRANA\\ORVANTA\\Dossar";

}  // namespace dossar::settings
