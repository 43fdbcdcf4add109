/*
 * Gathers the steps every file operation shares. An OperationKit binds one run's job to the global
 * session and helper, a session hold and the thread's progress display. The operation calls the
 * kit's key and certificate steps, then ends each file with placeResult or sortFailed. Its
 * destructor folds kept sources into the job's result and shows their warning, so it must outlive
 * the run's own boxes. The free functions take the session and helper as arguments and need no
 * kit.
 */
#include "dsutils/engine/core/operation_kit.h"

#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>

#include "dsutils/engine/files/source_keeping.h"
#include "dsutils/engine/ui/ui_console.h"
#include "quillon2/ql_dn.h"

namespace dsutils {
namespace {

namespace ql = quillon2;

// Whoever runs an operation installs its interface; without one the
// operation still runs, its questions answered with their safe answer.
EngineUi& ui_of_thread() {
  // The fallback is built on first need and shared by every thread without an installed interface.
  if (EngineUi* ui = operation_ui()) return *ui;
  static ConsoleUi* fallback = [] {
    ConsoleUiOptions options;
    options.showProgress = false;
    return new ConsoleUi(options);  // kept for the process
  }();
  return *fallback;
}

// The part before the last slash: "/data/x.sga" gives "/data", while "/x.sga" gives "/" since its
// slash sits at index 0.
QString folder_of(const QString& path) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

}  // namespace

int ReadArchiveSigners(CryptoSession& session, const QString& archive, const QStringList& signatures,
                       QList<ArchiveSignerRecord>& out) {
  const QString folder = folder_of(archive);
  for (const QString& name : signatures) {
    const QString file = folder + QLatin1Char('/') + name;
    // A missing file returns 0 before any message is opened.
    if (!engine_helper().FileExists(file)) return 0;
    QL_MESSAGE* message = nullptr;
    const int kind = session.ReadMessageFileKind(file, &message);
    // An enveloped message, or one with two signers, fails the whole archive.
    const bool one = kind == ql::QL_KIND_SIGNED && session.GetSignerCount(message) == 1;
    if (one) {
      ArchiveSignerRecord record;
      record.file = name;
      record.serial = session.GetSignerSerial(message, 0);
      QL_DN dn{};
      session.GetSignerIssuer(message, 0, &dn);
      record.issuer = ToDistinguishedName(dn);
      // Copied out first, so the toolkit's structure can be cleared at once.
      ql::QL_DN_clear(&dn);
      record.signingTime = session.GetSignerSigningTime(message, 0);
      out.append(record);
    }
    // Freed before the check, so a message that fails the read is released too.
    session.FreeMessage(message);
    if (!one) return 0;
  }
  return 1;
}

int DescribeCertificate(CryptoSession& session, const QByteArray& certificate, QString& text, QString* serial,
                        DistinguishedName* issuer) {
  CertificateInfo info;
  const int code = session.GetCertificateInfo(certificate, info);
  if (code != 0) return code;
  const QString email = info.subject.Email.isEmpty() ? QStringLiteral(" none ") : QString::fromUtf8(info.subject.Email);
  // E.g. CN "Test", no e-mail and serial "01AB" give "Test < none >, сертификат: 01AB".
  text = QStringLiteral("%1 <%2>, сертификат: %3")
             .arg(QString::fromUtf8(info.subject.CN), email, QString::fromUtf8(info.serial));
  if (serial != nullptr) *serial = QString::fromUtf8(info.serial);
  if (issuer != nullptr) *issuer = info.issuer;
  return 0;
}

// session_ is declared before hold_, so it is already bound when hold_ takes it. Only an
// interactive job of at most one file asks about a taken output name.
OperationKit::OperationKit(OperationJob& job, const QString& title, const QString& code)
    : job_(job),
      code_(code),
      helper_(engine_helper()),
      session_(global_crypto_session()),
      log_(error_text_loader()),
      hold_(session_),
      progress_(ui_of_thread(), title),
      outputs_(!job.automatic && job.files.size() <= 1 ? ExistingOutput::kAsk : ExistingOutput::kFreeName),
      sourcesLeft_() {}

OperationKit::~OperationKit() {
  job_.result = sourcesLeft_.resultFor(job_.result);
  // After the run's own boxes: a success box never stands alone when a
  // source stayed.
  progress_.stop();
  sourcesLeft_.tell(helper_);
}

bool OperationKit::fail(int code) {
  job_.result = code;
  return false;
}

bool OperationKit::askKeyMedium(OwnerRecord& author) {
  // Only an answer of exactly 1 skips the dialog; any other value asks.
  if (session_.IsKeyMediumPresent(author.path) == 1) return true;
  const bool shown = progress_.shown();
  // Hidden only if it was shown, and shown again even after a cancel.
  if (shown) progress_.stop();
  const KeyMediumAnswer answer = ui_of_thread().askKeyMedium(
      KeyMediumRequest{author.profile, author.path, author.file, author.sczi != 0, author.serNum});
  if (shown) progress_.start();
  if (!answer.accepted) return fail(kOpKeyMediumCancelled);
  // Empty answers keep the path and file; the key-format word is always replaced.
  if (!answer.mediumPath.isEmpty()) author.path = answer.mediumPath;
  if (!answer.keyFile.isEmpty()) author.file = answer.keyFile;
  author.sczi = answer.keyFormat31 ? 1 : 0;
  return true;
}

int LoadTrustedCertificates(EngineHelper& helper, CryptoSession& session) {
  QByteArray certificate;
  // Enumerates from index 0 until the helper reports none; a refusal stops the loop, and the
  // certificates added before it stay trusted.
  for (std::uint32_t i = 0; helper.EnumCaCertificate(i, certificate); ++i) {
    const int code = session.AddTrustedCertificate(reinterpret_cast<const unsigned char*>(certificate.constData()),
                                                   static_cast<long>(certificate.size()));
    if (code != 0) return code;
  }
  return 0;
}

int LoadOwnerKey(CryptoSession& session, const OwnerRecord& key, std::string_view password) {
  if (key.sczi == 0) return session.LoadKeyFile(key.file, password);
  // The second argument is a key folder: the medium's own.
  if (key.file.isEmpty()) return session.LoadKeysFromMedium(key.path, QString());
  return session.LoadKeyFromMedium(key.path, key.file);
}

int OperationKit::loadAuthorKey(const OwnerRecord& author) {
  // The session runs with the author's container whatever the key's form:
  // the container also seeds the toolkit's generator.
  hold_.OpenWithPath(author.path);
  return LoadOwnerKey(session_, author);
}

int OperationKit::loadTrustedCertificates() { return LoadTrustedCertificates(helper_, session_); }

int OperationKit::loadCrlFolder() {
  const QString folder = helper_.GetCrlSettings();
  return folder.isEmpty() ? 0 : session_.LoadCrlFolder(folder);
}

bool OperationKit::regularFile(const QString& path, std::int64_t& size) {
  struct stat st {};
  // stat follows links, so a link to a regular file passes.
  if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = st.st_size;
  return true;
}

void OperationKit::sortFailed(const QString& source, const QString& work) {
  // A copy: the failure sorting may rewrite its path, while the next call needs the working copy's
  // own path.
  QString failed = work;
  helper_.GroupSortFile(source, failed, code_, true, &progress_);
  helper_.GroupSortFileEx(source, work, work, code_, &progress_);
  // Nothing was placed: the source stays where it is, whatever the sorting
  // said.
  helper_.RemoveTmp(source, work, true);
}

bool OperationKit::placeResult(const QString& source, const QString& work, QString& result) {
  // A failed result sort returns before the source is touched, leaving the working folder for
  // sortFailed.
  if (helper_.GroupSortFile(source, result, code_, false, &progress_) == 0) return false;
  return finish(source, work, result);
}

bool OperationKit::finish(const QString& source, const QString& work, const QString& result) {
  // The source is sorted; a sorting that failed leaves it where it is.
  const bool sourcePlaced = helper_.GroupSortFileEx(source, work, result, code_, &progress_) != 0;
  // The source is restored from the working folder only when its sorting failed and it is not the
  // result itself.
  helper_.RemoveTmp(source, work, !sourcePlaced && source != result);
  return true;
}

QString InFolderOf(const QString& anchor, const QString& name) {
  QString target = GetPathFromName(anchor) + QLatin1Char('/') + GetFileFromName(name);
  NetStr(target);
  return target;
}

QString PersonsPath(const QString& source, const QString& work, const QString& path) {
  if (work.isEmpty() || path.isEmpty()) return path;
  // With source "/docs/a.txt" and work "/tmp/w1/a.txt", the work path reads "/docs/a.txt" and
  // "/tmp/w1/a.txt.sig" reads "/docs/a.txt.sig".
  if (path == work) return source;
  if (!path.startsWith(GetPathFromName(work) + QLatin1Char('/'))) return path;
  // A source named relative to the current folder still has a folder.
  QString shown = QFileInfo(source).absolutePath() + QLatin1Char('/') + GetFileFromName(path);
  NetStr(shown);
  return shown;
}

}  // namespace dsutils
