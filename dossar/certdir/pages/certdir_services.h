// What the certificate directory's pages and dialogs are built over: the
// toolkit session of the main program, the directory look-ups of the
// settings store, message boxes, file and folder choosers, the outside
// certificate viewer, the error box of a toolkit code, help and the lists'
// column profile. The program passes its own; tests pass fakes.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

#include "dossar/settings/settings_store.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/key_medium.h"
#include "dsutils/kit/operation_sheet.h"

class QWidget;

namespace dsutils::widgets {
class ColumnWidthProfile;
class FileDialogService;
class PromptService;
}  // namespace dsutils::widgets

namespace dossar::certdir {

// The private copies of certificate files ("vt_XXXXXX" in the private
// temporary root), each locked while it lives (platform/temp_lock.h), so
// the copies a killed program left are known at the next start.
inline constexpr char kCertificateCopyPrefix[] = "vt_";

// The certificate-info record's texts the directory shows and compares.
struct CertInfo {
  QString serial;  // upper-case hex, the entry's name
  QString notBefore, notAfter;
  QString subjectCN, subjectEmail;
  QString issuerCN;
  settings::IssuerFields issuer;  // as the store compares them
  // "CN", or "CN <Email>" when the subject has an e-mail.
  QString ownerText() const;
};

// The toolkit calls of the directory. Paths are the person's texts (UTF-8);
// the session turns them into the toolkit's code page. Every "Open" is
// balanced by one "Close".
class DirectorySession {
 public:
  virtual ~DirectorySession() = default;
  virtual void Open() = 0;
  virtual void Close() = 0;
  // Whether the medium holds a key container (of format 3.1 or the old one).
  virtual bool HasContainer(const QString& medium) = 0;
  // 0 and the record, or the toolkit code.
  virtual int CertificateFileInfo(const QString& path, CertInfo& out) = 0;
  virtual int CertificateInfo(const QByteArray& der, CertInfo& out) = 0;
  virtual int CopyFile(const QString& from, const QString& to, bool overwrite) = 0;
  virtual int EraseFile(const QString& path) = 0;
  // Key checks (true: the key is the certificate's).
  virtual bool FindKeyForCertFile(const QString& certFile, const QString& medium) = 0;
  virtual bool CheckPseKeyForCertFile(const QString& certFile, const QString& medium, const QString& keyFile) = 0;
  // A key file of its own; the medium's container (when it has one) serves
  // keys whose numbers it protects.
  virtual bool CheckKeyFileForCertFile(const QString& certFile, const QString& keyFile, const QString& password,
                                       const QString& medium) = 0;
  virtual bool FindKeyForCert(const QByteArray& der, const QString& medium) = 0;
  // `key` empty: the container's first key. The password prompt asks.
  virtual bool CheckKeyForCert(const QByteArray& der, const QString& medium, const QByteArray& key) = 0;
  virtual bool CheckKeyFileForCert(const QByteArray& der, const QString& keyFile, const QString& medium) = 0;
  // A key container on the medium; an existing one kept when `keep`.
  virtual int CreateMediumPse(const QString& medium, bool keep) = 0;
  virtual bool MediumPresent(const QString& path) = 0;
  virtual bool TokenPresent(const QString& path) = 0;
};

// The toolkit itself (quillon2 and its medium functions), for the program
// until its crypto session serves the directory.
class ToolkitDirectorySession : public DirectorySession {
 public:
  void Open() override;
  void Close() override;
  bool HasContainer(const QString& medium) override;
  int CertificateFileInfo(const QString& path, CertInfo& out) override;
  int CertificateInfo(const QByteArray& der, CertInfo& out) override;
  int CopyFile(const QString& from, const QString& to, bool overwrite) override;
  int EraseFile(const QString& path) override;
  bool FindKeyForCertFile(const QString& certFile, const QString& medium) override;
  bool CheckPseKeyForCertFile(const QString& certFile, const QString& medium, const QString& keyFile) override;
  bool CheckKeyFileForCertFile(const QString& certFile, const QString& keyFile, const QString& password,
                               const QString& medium) override;
  bool FindKeyForCert(const QByteArray& der, const QString& medium) override;
  bool CheckKeyForCert(const QByteArray& der, const QString& medium, const QByteArray& key) override;
  bool CheckKeyFileForCert(const QByteArray& der, const QString& keyFile, const QString& medium) override;
  int CreateMediumPse(const QString& medium, bool keep) override;
  bool MediumPresent(const QString& path) override;
  bool TokenPresent(const QString& path) override;

 private:
  int opened_ = 0;
};

// The medium tests of the owner dialogs over the directory's session.
class DirectoryMediumProbe : public dsutils::widgets::MediumProbe {
 public:
  explicit DirectoryMediumProbe(DirectorySession& session) : session_(session) {}
  bool mediumPresent(const QString& path) override { return session_.MediumPresent(path); }
  void openToolkit() override { session_.Open(); }
  bool tokenPresent(const QString& path) override { return session_.TokenPresent(path); }
  void closeToolkit() override { session_.Close(); }
  bool removablePresent() override { return dsutils::widgets::removable_medium_present(); }

 private:
  DirectorySession& session_;
};

// The look-ups of the dialogs' refusals.
class DirectoryLookups {
 public:
  virtual ~DirectoryLookups() = default;
  virtual bool IsProfileInUse(const QString& alias) = 0;
  virtual bool IsEmailInUse(const QString& email) = 0;
  virtual bool IsUserStored(const QString& serial, const settings::IssuerFields& issuer) = 0;
  virtual bool IsOwnerStored(const QString& serial, const settings::IssuerFields& issuer) = 0;
  virtual bool IsCaStored(const QString& serial, const settings::IssuerFields& issuer) = 0;
  virtual bool LoadDirectoryCertificate(const QString& name, QByteArray& der) = 0;
};

// The settings store's.
class StoreLookups : public DirectoryLookups {
 public:
  bool IsProfileInUse(const QString& alias) override;
  bool IsEmailInUse(const QString& email) override;
  bool IsUserStored(const QString& serial, const settings::IssuerFields& issuer) override;
  bool IsOwnerStored(const QString& serial, const settings::IssuerFields& issuer) override;
  bool IsCaStored(const QString& serial, const settings::IssuerFields& issuer) override;
  bool LoadDirectoryCertificate(const QString& name, QByteArray& der) override;

 private:
  settings::CSettingsStore store_;
};

using FolderChooser =
    std::function<std::optional<QString>(QWidget* owner, const QString& title, const QString& initialFolder)>;
// The "Секретный ключ" dialog: the key file chosen, nothing on cancel.
using KeyFileChooser =
    std::function<std::optional<QString>(QWidget* owner, const QString& medium, const QString& keyFile)>;

struct CertDirDeps {
  DirectorySession* session = nullptr;
  DirectoryLookups* lookups = nullptr;
  dsutils::widgets::MediumProbe* probe = nullptr;
  dsutils::widgets::PromptService* prompts = nullptr;
  dsutils::widgets::FileDialogService* files = nullptr;
  FolderChooser chooseFolder;
  KeyFileChooser chooseKeyFile;
  std::function<void(const QString& path)> viewFile;   // "SetDataFromFile"
  std::function<void(const QByteArray& der)> viewDer;  // "SetDataFromBuffer"
  std::function<void(int code)> showError;             // the toolkit code's box
  dsutils::widgets::HelpFunction help;
  dsutils::widgets::ColumnWidthProfile* profile = nullptr;
};

// The program's own: the toolkit session, the store, boxes, Qt's file
// dialogs, the folder browser, CKeyFileDlg, the viewer loader, the error
// box, the help pages and the registry profile of the lists.
CertDirDeps& program_certdir_deps();

// A box of the directory (caption "Dossar"), answered before it returns.
int ask(const CertDirDeps& deps, const QString& text, unsigned flags);
// An open or save dialog answered before it returns.
std::optional<QString> choose_file(const CertDirDeps& deps, const dsutils::widgets::FileDialogRequest& request);

}  // namespace dossar::certdir
