/*
 * Decides the OK of the directory's add and change dialogs for owners, other users and CAs, and
 * reads a chosen certificate file into them. Each model's accept runs its checks in a fixed order
 * and stops at the first one that fails, showing that refusal itself, so the window only learns
 * true or false. The owner checks run inside a directory session held by SessionHold, which closes
 * it on early returns and is released before later refusals. finish_owner_dialog then ends both
 * owner dialogs.
 */
#include "dossar/certdir/pages/dialog_models.h"

#include <QFile>

#include "dossar/certdir/pages/certdir_texts.h"
#include "platform/message_box.h"

namespace dossar::certdir {

using namespace dsutils;  // the message-box flags and answers

namespace {

using dsutils::widgets::AcceptMediumNow;
using dsutils::widgets::KeywordCase;

// Shows the text as a stop box with only OK and drops the answer. Callers write `return
// refuse(...), false;`, so the comma yields false after the box is closed.
void refuse(const CertDirDeps& deps, const char* text) { ask(deps, QString::fromUtf8(text), MB_OK | MB_ICONSTOP); }

// A session opened for the checks and closed once on every road out.
class SessionHold {
 public:
  // Opens the session at once; open_ starts true to match, so the destructor closes it even if
  // release is never called.
  explicit SessionHold(DirectorySession& session) : session_(session) { session_.Open(); }
  ~SessionHold() { release(); }
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
  // Closes at most once: a second call, or the destructor after an explicit release, finds open_
  // false and does nothing.
  void release() {
    if (open_) session_.Close();
    open_ = false;
  }

 private:
  DirectorySession& session_;
  bool open_ = true;
};

// 1: read; 0: missing or unreadable; -1: too large to hold.
int read_key_file(const QString& path, QByteArray& out) {
  QFile file(path);
  // An empty path and a file that will not open both give 0 and leave out untouched.
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return 0;
  if (file.size() > kMaxKeyFileBytes) return -1;
  // Reads one byte past the limit so a file that grew after the size check still gives -1: with
  // the 65536-byte limit, a 65537-byte result is too large.
  out = file.read(kMaxKeyFileBytes + 1);
  return out.size() > kMaxKeyFileBytes ? -1 : 1;
}

}  // namespace

QStringList medium_entries() {
  QStringList entries = {QStringLiteral("A:\\"), QStringLiteral("C:\\"), QStringLiteral("vexil:\\"),
                         QStringLiteral("ibutton:\\")};
  // QStringList::sort is case sensitive, so the upper-case drive letters come first: A:\, C:\,
  // ibutton:\, vexil:\.
  entries.sort();
  return entries;
}

bool medium_browse_visible(const QString& medium) {
  const auto kind = dsutils::widgets::ClassifyMedium(medium, KeywordCase::Insensitive);
  return kind != dsutils::widgets::MediumClass::Token && kind != dsutils::widgets::MediumClass::IButton;
}

bool AddOwnerModel::readCertificate(OwnerFields& fields, ReadSource source) {
  CertInfo info;
  // An empty name fails without asking the toolkit; any nonzero result from CertificateFileInfo is
  // a failure.
  if (fields.certFile.isEmpty() || deps_.session->CertificateFileInfo(fields.certFile, info) != 0) {
    // Typed text is read on every edit, so only a browse reports the failure and a half-typed path
    // stays silent.
    if (source == ReadSource::Browse) refuse(deps_, text::kReadError);
    return false;
  }
  // Replaces any alias and e-mail already typed with the certificate's subject values.
  fields.alias = info.subjectCN;
  fields.email = info.subjectEmail;
  if (deps_.viewFile) deps_.viewFile(fields.certFile);
  return true;
}

bool AddOwnerModel::accept(OwnerFields& f) {
  if (f.medium.isEmpty()) return refuse(deps_, text::kNoMedium), false;
  if (!f.container && f.keyFile.isEmpty()) return refuse(deps_, text::kNoKeyFile), false;
  if (f.certFile.isEmpty()) return refuse(deps_, text::kNoCertificateFile), false;
  // AcceptMediumNow does its own prompting, so its refusal returns here without a further message.
  if (!AcceptMediumNow(f.medium, *deps_.probe, *deps_.prompts, KeywordCase::Insensitive)) return false;

  SessionHold session(*deps_.session);
  bool keyMatches = false;
  // Three ways to match the key: a container without a named key is searched on the medium, a
  // container with a named key is checked, and a key file is checked against the certificate file.
  if (f.container && f.keyFile.isEmpty()) {
    keyMatches = deps_.session->FindKeyForCertFile(f.certFile, f.medium);
    f.keyFile.clear();
  } else if (f.container) {
    keyMatches = deps_.session->CheckPseKeyForCertFile(f.certFile, f.medium, f.keyFile);
  } else {
    keyMatches = deps_.session->CheckKeyFileForCertFile(f.certFile, f.keyFile, QString(), f.medium);
  }
  // The hold's destructor closes the session here, after the refusal box has been closed.
  if (!keyMatches) return refuse(deps_, text::kKeyMismatch), false;

  // From here on the session is released before each refusal, so it is closed while the message
  // box waits.
  if (deps_.lookups->IsProfileInUse(f.alias)) {
    session.release();
    return refuse(deps_, text::kAliasInUse), false;
  }
  CertInfo info;
  if (deps_.session->CertificateFileInfo(f.certFile, info) != 0) {
    session.release();
    return refuse(deps_, text::kReadError), false;
  }
  const char* stored = nullptr;
  // The first list holding the same serial and issuer picks the text. A certificate found in
  // several lists gets the user text first, then owner, then CA.
  if (deps_.lookups->IsUserStored(info.serial, info.issuer))
    stored = text::kOwnerIsUser;
  else if (deps_.lookups->IsOwnerStored(info.serial, info.issuer))
    stored = text::kOwnerIsOwner;
  else if (deps_.lookups->IsCaStored(info.serial, info.issuer))
    stored = text::kOwnerIsCa;
  if (stored) {
    session.release();
    return refuse(deps_, stored), false;
  }
  if (deps_.lookups->IsEmailInUse(f.email)) {
    session.release();
    return refuse(deps_, text::kEmailInUse), false;
  }
  // Closed before finish_owner_dialog, which opens the session again itself when it must offer a
  // PSE.
  session.release();
  return finish_owner_dialog(deps_, f);
}

bool finish_owner_dialog(CertDirDeps& deps, const OwnerFields& f) {
  if (f.container) return true;
  // Key files need a container on their medium for the key numbers. Its
  // presence is tested directly: a session reopened with the medium's path
  // answers at once while any other reference keeps the toolkit started,
  // so it could not tell a missing container.
  if (deps.session->HasContainer(f.medium)) return true;
  // Either answer, and whatever CreateMediumPse does, still ends the dialog with OK; the question
  // only offers to create the structure.
  deps.session->Open();
  if (ask(deps, QString::fromUtf8(text::kCreatePse), MB_YESNO | MB_ICONQUESTION) == IDYES)
    deps.session->CreateMediumPse(f.medium, true);
  deps.session->Close();
  return true;
}

bool ChangeOwnerModel::accept(OwnerFields& f) {
  QByteArray der;
  // The change dialog has no certificate file: the certificate is loaded from the directory by the
  // serial given at construction, before the medium is asked for.
  if (!deps_.lookups->LoadDirectoryCertificate(serial_, der)) return refuse(deps_, text::kCertificateNotFound), false;
  if (!AcceptMediumNow(f.medium, *deps_.probe, *deps_.prompts, KeywordCase::Insensitive)) return false;

  SessionHold session(*deps_.session);
  bool keyMatches = false;
  if (f.container && f.keyFile.isEmpty()) {
    keyMatches = deps_.session->FindKeyForCert(der, f.medium);
  } else if (f.container) {
    QByteArray key;
    read_key_file(f.keyFile, key);  // an unreadable file gives no bytes
    keyMatches = deps_.session->CheckKeyForCert(der, f.medium, key);
  } else {
    QByteArray key;
    // With the key-file format, 0 refuses with kKeyFileNotFound and -1 (over kMaxKeyFileBytes)
    // with kNoMemory, before the match is tried by path.
    const int read = read_key_file(f.keyFile, key);
    if (read == 0) return refuse(deps_, text::kKeyFileNotFound), false;
    if (read < 0) return refuse(deps_, text::kNoMemory), false;
    keyMatches = deps_.session->CheckKeyFileForCert(der, f.keyFile, f.medium);
  }
  if (!keyMatches) return refuse(deps_, text::kKeyMismatch), false;
  // Released before the alias and e-mail checks, which need no session.
  session.release();

  // A value in use passes when it equals the opened one ignoring case, so keeping "ALIAS" or
  // retyping it as "alias" is accepted.
  if (deps_.lookups->IsProfileInUse(f.alias) && f.alias.compare(openedAlias_, Qt::CaseInsensitive) != 0)
    return refuse(deps_, text::kAliasInUse), false;
  if (deps_.lookups->IsEmailInUse(f.email) && f.email.compare(openedEmail_, Qt::CaseInsensitive) != 0)
    return refuse(deps_, text::kEmailInUse), false;
  return finish_owner_dialog(deps_, f);
}

bool AddUserModel::readCertificate(UserFields& fields, ReadSource source) {
  CertInfo info;
  // An empty path skips the toolkit and takes the code 159 down the same road as a failing read.
  const int rc = fields.certFile.isEmpty() ? 159 : deps_.session->CertificateFileInfo(fields.certFile, info);
  if (rc != 0) {
    if (source == ReadSource::Browse && deps_.showError) deps_.showError(rc);
    return false;
  }
  fields.alias = info.subjectCN;
  fields.email = info.subjectEmail;
  if (deps_.viewFile) deps_.viewFile(fields.certFile);
  return true;
}

bool AddUserModel::accept(UserFields& f) {
  if (f.certFile.isEmpty()) return refuse(deps_, text::kMustGiveFile), false;
  CertInfo info;
  if (deps_.session->CertificateFileInfo(f.certFile, info) != 0) return refuse(deps_, text::kReadError), false;
  if (deps_.lookups->IsUserStored(info.serial, info.issuer)) return refuse(deps_, text::kUserIsUser), false;
  if (deps_.lookups->IsOwnerStored(info.serial, info.issuer)) return refuse(deps_, text::kUserIsOwner), false;
  if (deps_.lookups->IsCaStored(info.serial, info.issuer)) return refuse(deps_, text::kUserIsCa), false;
  // Only the alias is checked for reuse; the e-mail is taken as it stands.
  if (deps_.lookups->IsProfileInUse(f.alias)) return refuse(deps_, text::kAliasInUse), false;
  return true;
}

bool ChangeUserModel::accept(const QString& alias, const QString& email) {
  // Compared case-sensitively here, so an alias in use that differs from the opened one only in
  // case is refused.
  if (deps_.lookups->IsProfileInUse(alias) && alias != openedAlias_) return refuse(deps_, text::kAliasInUse), false;
  if (deps_.lookups->IsEmailInUse(email) && email != openedEmail_) return refuse(deps_, text::kEmailInUse), false;
  return true;
}

bool AddCaModel::readCertificate(const QString& path, ReadSource source) {
  CertInfo info;
  if (path.isEmpty() || deps_.session->CertificateFileInfo(path, info) != 0) {
    if (source == ReadSource::Browse) refuse(deps_, text::kCaReadError);
    return false;
  }
  if (deps_.viewFile) deps_.viewFile(path);
  return true;
}

bool AddCaModel::accept(const QString& certFile) {
  if (certFile.isEmpty()) return refuse(deps_, text::kCaMustGiveFile), false;
  CertInfo info;
  if (deps_.session->CertificateFileInfo(certFile, info) != 0) return refuse(deps_, text::kCaReadError), false;
  // The CA list is looked at first, then owners, then users.
  if (deps_.lookups->IsCaStored(info.serial, info.issuer)) return refuse(deps_, text::kCaIsCa), false;
  if (deps_.lookups->IsOwnerStored(info.serial, info.issuer)) return refuse(deps_, text::kCaIsOwner), false;
  if (deps_.lookups->IsUserStored(info.serial, info.issuer)) return refuse(deps_, text::kCaIsUser), false;
  return true;
}

}  // namespace dossar::certdir
