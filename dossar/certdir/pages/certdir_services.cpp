#include "dossar/certdir/pages/certdir_services.h"

#include <unistd.h>

#include <QFile>
#include <cstdint>
#include <optional>
#include <vector>

#include "dossar/settings/pages/column_width_profile.h"
#include "dsutils/kit/certificate_viewer_loader.h"
#include "dsutils/kit/error_text_loader.h"
#include "dsutils/kit/folder_browser.h"
#include "dsutils/kit/key_file_dialog.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/kit/sortable_list.h"
#include "dsutils/kit/ui_bridge.h"
#include "platform/codepage/codepage.h"
#include "platform/codepage/native_path.h"
#include "platform/paths.h"
#include "platform/registry/registry_key.h"
#include "platform/temp_lock.h"
#include "quillon2/medium/ql_medium.h"
#include "quillon2/ql_certinfo.h"
#include "quillon2/ql_frame.h"
#include "quillon2/ql_keys.h"
#include "quillon2/ql_last_error.h"

namespace dossar::certdir {

namespace {

using namespace quillon2;

std::string ansi(const QString& text) { return platform::utf8_to_ansi(text.toStdString()); }
QString from_ansi(const char* text) { return text ? QString::fromStdString(platform::ansi_to_utf8(text)) : QString(); }

// A certificate file as the toolkit is to read it. A file chosen in the file
// dialog is a Linux path, while the toolkit takes path texts in the local
// code page where "\" is a separator and a control character makes no path
// (platform/codepage/native_path.h): a name such a text cannot carry (a
// newline, a "\", a character outside the code page) would be read under
// another name, or not at all. Such a file is read here by its exact name
// and handed over as a private copy of its bytes (erased when this goes);
// a text that names its file exactly, or a medium's path ("vexil:\...",
// "C:\..."), is passed on as it is.
class CertificateFileText {
 public:
  explicit CertificateFileText(const QString& path) : text_(ansi(path)) {
    const std::string exact = QFile::encodeName(path).toStdString();
    if (exact.empty() || exact.front() != '/') return;
    const std::optional<std::string> native = platform::native_path(text_);
    if (native && *native == exact) return;
    text_.clear();
    std::vector<std::uint8_t> bytes;
    if (platform::ReadRegularFile(exact, QL_CERT_FILE_MAX_BYTES, bytes) != platform::ReadFileResult::kOk) return;
    const std::string root = platform::private_temp_root();
    if (root.empty()) return;
    const std::string copy = platform::MakeLockedTempFile(root, kCertificateCopyPrefix, lock_);
    if (copy.empty()) return;
    copy_ = copy;
    // The name is ours now; the bytes go in through the one writer of files.
    if (platform::WriteFileAtomic(copy, bytes.data(), bytes.size(), 0600)) text_ = copy;
  }
  ~CertificateFileText() {
    if (!copy_.empty()) ::unlink(copy_.c_str());
    lock_.releaseAndRemove();
  }
  CertificateFileText(const CertificateFileText&) = delete;
  CertificateFileText& operator=(const CertificateFileText&) = delete;

  // Empty when the file could not be read by its name: nothing is read then.
  bool usable() const { return !text_.empty(); }
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
  std::string copy_;
  platform::TempLock lock_;
};

void copy_info(const QL_CERT_INFO& info, CertInfo& out) {
  out.serial = from_ansi(info.serial);
  out.notBefore = from_ansi(info.not_before);
  out.notAfter = from_ansi(info.not_after);
  out.subjectCN = from_ansi(info.subject.CN);
  out.subjectEmail = from_ansi(info.subject.Email);
  out.issuerCN = from_ansi(info.issuer.CN);
  const char* const* fields = QL_DN_fields(&info.issuer);
  for (std::size_t i = 0; i < out.issuer.size(); ++i) out.issuer[i] = fields[i] ? fields[i] : "";
}

// The toolkit's last code of a check that answered 0 is not shown: only
// whether the key matched counts.
bool matched(int result) { return result == 1; }

// A registry text is UTF-8; the store's reader takes it as it stands.
std::string utf8(const QString& text) { return text.toStdString(); }

}  // namespace

QString CertInfo::ownerText() const {
  if (subjectEmail.isEmpty()) return subjectCN;
  return QStringLiteral("%1 <%2>").arg(subjectCN, subjectEmail);
}

void ToolkitDirectorySession::Open() {
  if (QL_init(nullptr, 0) == 0) ++opened_;
}

void ToolkitDirectorySession::Close() {
  if (opened_ > 0) {
    --opened_;
    QL_cleanup();
  }
}

bool ToolkitDirectorySession::HasContainer(const QString& medium) {
  // Format 3.1 first; the old format is what a session opened with the
  // medium's path would also take.
  const std::string path = ansi(medium);
  if (QL_check_medium_pse(path.c_str(), 0) == 1) return true;
  // A started toolkit answers a reopen at once without opening anything.
  if (QL_is_initialized() != 0) return false;
  if (QL_init(path.c_str(), 0) != 0) return false;
  QL_cleanup();
  return true;
}

int ToolkitDirectorySession::CertificateFileInfo(const QString& path, CertInfo& out) {
  const CertificateFileText file(path);
  if (!file.usable()) return QL_ERR_CERT_FILE;
  QL_CERT_INFO info{};
  const int rc = QL_get_cert_info_file(file.c_str(), &info);
  if (rc == 0) copy_info(info, out);
  QL_CERT_INFO_clear(&info);
  return rc;
}

int ToolkitDirectorySession::CertificateInfo(const QByteArray& der, CertInfo& out) {
  QL_CERT_INFO info{};
  const int rc = QL_get_cert_info(reinterpret_cast<const unsigned char*>(der.constData()), der.size(), &info);
  if (rc == 0) copy_info(info, out);
  QL_CERT_INFO_clear(&info);
  return rc;
}

int ToolkitDirectorySession::CopyFile(const QString& from, const QString& to, bool overwrite) {
  const CertificateFileText file(from);
  if (!file.usable()) return QL_ERR_COPY;
  return QL_copy_file(file.c_str(), ansi(to).c_str(), overwrite ? 0 : 1);
}

int ToolkitDirectorySession::EraseFile(const QString& path) { return QL_erase_file(ansi(path).c_str()); }

bool ToolkitDirectorySession::FindKeyForCertFile(const QString& certFile, const QString& medium) {
  const CertificateFileText file(certFile);
  char name[QL_KEY_NAME_BYTES] = {};
  return file.usable() && matched(QL_find_key_for_cert_file(file.c_str(), ansi(medium).c_str(), name));
}

bool ToolkitDirectorySession::CheckPseKeyForCertFile(const QString& certFile, const QString& medium,
                                                     const QString& keyFile) {
  const CertificateFileText file(certFile);
  return file.usable() &&
         matched(QL_check_pse_key_for_cert_file(file.c_str(), ansi(medium).c_str(), ansi(keyFile).c_str()));
}

bool ToolkitDirectorySession::CheckKeyFileForCertFile(const QString& certFile, const QString& keyFile,
                                                      const QString& password, const QString& medium) {
  const CertificateFileText file(certFile);
  const std::string m = ansi(medium);
  return file.usable() &&
         matched(QL_check_key_file_for_cert_file(file.c_str(), ansi(keyFile).c_str(), ansi(password).c_str(),
                                                 m.empty() ? nullptr : m.c_str()));
}

bool ToolkitDirectorySession::FindKeyForCert(const QByteArray& der, const QString& medium) {
  char name[QL_KEY_NAME_BYTES] = {};
  return matched(QL_find_key_for_cert(reinterpret_cast<const unsigned char*>(der.constData()), der.size(),
                                      ansi(medium).c_str(), name));
}

bool ToolkitDirectorySession::CheckKeyForCert(const QByteArray& der, const QString& medium, const QByteArray& key) {
  return matched(QL_check_key_for_cert(
      reinterpret_cast<const unsigned char*>(der.constData()), der.size(), ansi(medium).c_str(), 0,
      key.isEmpty() ? nullptr : reinterpret_cast<const unsigned char*>(key.constData()), key.size(), nullptr));
}

bool ToolkitDirectorySession::CheckKeyFileForCert(const QByteArray& der, const QString& keyFile,
                                                  const QString& medium) {
  const std::string m = ansi(medium);
  return matched(QL_check_key_file_for_cert(reinterpret_cast<const unsigned char*>(der.constData()), der.size(),
                                            ansi(keyFile).c_str(), "", m.empty() ? nullptr : m.c_str()));
}

int ToolkitDirectorySession::CreateMediumPse(const QString& medium, bool keep) {
  return QL_create_medium_pse(ansi(medium).c_str(), 0, 0, keep ? QL_PSE_KEEP : 0);
}

bool ToolkitDirectorySession::MediumPresent(const QString& path) { return QL_medium_present(ansi(path).c_str()) == 1; }
bool ToolkitDirectorySession::TokenPresent(const QString& path) { return QL_token_present(ansi(path).c_str()) == 1; }

bool StoreLookups::IsProfileInUse(const QString& alias) { return store_.IsProfileInUse(utf8(alias)); }
bool StoreLookups::IsEmailInUse(const QString& email) { return store_.IsEmailInUse(utf8(email)); }
bool StoreLookups::IsUserStored(const QString& serial, const settings::IssuerFields& issuer) {
  return store_.IsCertificateStored(utf8(serial), issuer, false);
}
bool StoreLookups::IsOwnerStored(const QString& serial, const settings::IssuerFields& issuer) {
  return store_.IsCertificateStored(utf8(serial), issuer, true);
}
bool StoreLookups::IsCaStored(const QString& serial, const settings::IssuerFields& issuer) {
  return store_.IsCaCertificateStored(utf8(serial), issuer);
}
bool StoreLookups::LoadDirectoryCertificate(const QString& name, QByteArray& der) {
  std::vector<std::uint8_t> bytes;
  if (!store_.LoadDirectoryCertificate(utf8(name), bytes)) return false;
  der = QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  return true;
}

CertDirDeps& program_certdir_deps() {
  static ToolkitDirectorySession session;
  static StoreLookups lookups;
  static DirectoryMediumProbe probe(session);
  static dsutils::widgets::BoxPromptService prompts;
  static dsutils::widgets::QtFileDialogService files;
  static dsutils::widgets::ErrorTextLoader errors(prompts);
  static CertDirDeps deps = [] {
    CertDirDeps d;
    d.session = &session;
    d.lookups = &lookups;
    d.probe = &probe;
    d.prompts = &prompts;
    d.files = &files;
    d.chooseFolder = [](QWidget* owner, const QString& title, const QString& initial) -> std::optional<QString> {
      dsutils::widgets::InitialFolderBrowser browser(owner, title);
      browser.SetFlags(dsutils::widgets::BIF_RETURNONLYFSDIRS | dsutils::widgets::BIF_STATUSTEXT);
      browser.SetInitialFolder(initial);
      if (!browser.Browse()) return std::nullopt;
      return browser.GetFolderPath();
    };
    d.chooseKeyFile = [](QWidget* owner, const QString& medium, const QString& keyFile) -> std::optional<QString> {
      dsutils::widgets::CKeyFileDlg dialog(files, owner);
      dialog.setMediumFolder(medium);
      dialog.setKeyFile(keyFile);
      if (dialog.exec() != QDialog::Accepted) return std::nullopt;
      return dialog.keyFile();
    };
    // The process's one viewer loader: a viewer window may outlive the call
    // that opened it, so the library is never freed under it.
    // The viewer reads the file during the call: a copy made for a name that
    // its text cannot carry lives long enough.
    d.viewFile = [](const QString& path) {
      const CertificateFileText file(path);
      if (file.usable()) dsutils::widgets::library_certificate_viewer_loader().ShowFile(file.c_str());
    };
    d.viewDer = [](const QByteArray& der) { dsutils::widgets::library_certificate_viewer_loader().ShowBuffer(der); };
    d.showError = [](int code) { errors.ShowError(code); };
    d.help = dsutils::widgets::library_help();
    // The widths of the directory's lists ("ViewCertOwner", "ViewCertUser") beside the settings' lists.
    d.profile = &settings::program_column_profile();
    return d;
  }();
  return deps;
}

int ask(const CertDirDeps& deps, const QString& text, unsigned flags) {
  return dsutils::widgets::page_message(*deps.prompts, text, flags);
}

std::optional<QString> choose_file(const CertDirDeps& deps, const dsutils::widgets::FileDialogRequest& request) {
  std::optional<QString> chosen;
  dsutils::widgets::UiBridge::runUntilDone([&](std::function<void()> done) {
    deps.files->open(request, [&chosen, done = std::move(done)](std::optional<QString> path) {
      chosen = std::move(path);
      done();
    });
  });
  return chosen;
}

}  // namespace dossar::certdir
