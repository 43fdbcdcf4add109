/*
 * Verifies signed messages with the global toolkit session and keeps one record per signer; also
 * pulls the document out of nested signatures. CheckFile maps a file and walk descends one layer
 * at a time. For each layer, every signer's certificate is looked up (first the local directory,
 * then LDAP) before the toolkit verifies the layer, and addSignerRecords turns the outcome into
 * records, possibly offering to import an embedded or LDAP certificate. VerifySignaturesEx does
 * the same for detached signature files checked against one document. BuildProtocol and
 * FormatSignature render the collected records_ as text. The extraction methods unwrap layers up
 * to kMaxSignatureLayers, and IsEncryptedForOwner checks whether an enveloped message lists the
 * owner as a recipient.
 */
#include "dsutils/engine/checker/signature_checker.h"

#include <QFile>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "dsutils/engine/directory/ldap_lookup.h"
#include "dsutils/engine/files/fd_io.h"
#include "dsutils/engine/ui/error_text.h"
#include "quillon2/ql_codes.h"
#include "quillon2/ql_dn.h"
#include "quillon2/ql_file.h"

namespace dsutils {
namespace {

namespace ql = quillon2;

// The two offers differ only in where the certificate came from. offerImport fills %1 with the
// serial and %2 with the holder's name.
constexpr const char* kEmbeddedOffer =
    "При проверке подписи используется встроенный сертификат!\r\nИмпортировать встроенный сертификат в Локальный "
    "справочник?\r\n\r\n Атрибуты сертификата  автора подписи:\r\n    серийный номер - %1\r\n    полное имя "
    "владельца - %2\r\n";
constexpr const char* kLdapOffer =
    "При проверке подписи используется сертификат со справочника LDAP!\r\nИмпортировать сертификат в Локальный "
    "справочник?\r\n\r\n Атрибуты сертификата  автора подписи:\r\n    серийный номер - %1\r\n    полное имя "
    "владельца - %2\r\n";

// Owns one decoded message.
struct MessageHold {
  CryptoSession& session;
  QL_MESSAGE* message = nullptr;
  // Runs on every return path of the caller, so early exits still release the message. A null
  // message is skipped.
  ~MessageHold() {
    if (message != nullptr) session.FreeMessage(message);
  }
};

// Owns one signature set.
struct SetHold {
  CryptoSession& session;
  QL_SIGN_SET* set = nullptr;
  ~SetHold() {
    if (set != nullptr) session.FreeSignatureSet(set);
  }
};

// Owns one toolkit buffer.
struct BufferHold {
  CryptoSession& session;
  unsigned char* data = nullptr;
  ~BufferHold() {
    if (data != nullptr) session.FreeBuffer(data);
  }
};

// Fills a fresh toolkit name record and frees its texts at the end.
struct NameHold {
  // QL_DN_new may yield null. Users check name before use and fall back to an empty issuer or a
  // false answer.
  ql::QL_DN* name = ql::QL_DN_new();
  ~NameHold() { ql::QL_DN_free(name); }
};

}  // namespace

// Strips a PEM wrapper: takes the text from the line after "-----BEGIN" up to "-----END" and
// base64-decodes it. Bytes without a BEGIN marker, or with no newline or END after it, come back
// unchanged and are treated as DER already.
QByteArray SignatureCertificateDer(const QByteArray& bytes) {
  const qsizetype begin = bytes.indexOf("-----BEGIN");
  if (begin < 0) return bytes;
  const qsizetype bodyStart = bytes.indexOf('\n', begin);
  const qsizetype end = bytes.indexOf("-----END", bodyStart);
  if (bodyStart < 0 || end < 0) return bytes;
  return QByteArray::fromBase64(bytes.mid(bodyStart + 1, end - bodyStart - 1));
}

// Joins the non-empty fields in fixed order as "/KEY=value". For example, C "RU" and CN "Test",
// with every other field empty, give "/C=RU/CN=Test".
QString SignatureIssuerText(const DistinguishedName& n) {
  QString out;
  const auto add = [&out](const char* key, const QByteArray& value) {
    if (!value.isEmpty()) out += QStringLiteral("/%1=%2").arg(QLatin1String(key), QString::fromLocal8Bit(value));
  };
  add("C", n.C);
  add("SP", n.SP);
  add("L", n.L);
  add("O", n.O);
  add("OU", n.OU);
  add("CN", n.CN);
  return out;
}

bool SignatureChecker::CheckFile(const QString& path, bool quiet, const QString& shownAs) {
  // The shown name, not the path, goes into every record and log line made for this file.
  fileName_ = shownAs.isEmpty() ? path : shownAs;
  // Mapped, not copied: a document of any size costs address space only.
  ql::MappedFile file;
  // A file that cannot be opened, or that is empty, fails before the toolkit is called.
  if (file.open(QFile::encodeName(path).constData()) != ql::FileRead::kOk || file.size() == 0) return false;
  return VerifySignatures(file.data(), static_cast<long>(file.size()), quiet);
}

bool SignatureChecker::VerifySignatures(const unsigned char* buffer, long length, bool quiet) {
  // Starts at layer 1; walk counts each nested signed layer against kMaxSignatureLayers.
  return walk(buffer, length, quiet, 1);
}

// Fills the record's serial, signing time and issuer, with the source starting as local. With no
// issuer text nothing is looked up. A local directory entry is used only if its serial and issuer
// both match the signer. Otherwise LDAP is asked, and the source becomes kSourceLdap only when
// LDAP answers 1 and the session accepts the certificate. Any other outcome leaves the source
// local.
void SignatureChecker::findSignerCertificate(const QL_MESSAGE* message, int index, SignatureRecord& record,
                                             int& source) {
  CryptoSession& session = global_crypto_session();
  EngineHelper& helper = engine_helper();
  record.serial = session.GetSignerSerial(message, index);
  record.signingTime = session.GetSignerSigningTime(message, index);
  NameHold name;
  const QString issuer = name.name != nullptr ? session.GetSignerIssuer(message, index, name.name) : QString();
  if (name.name != nullptr) record.issuer = ToDistinguishedName(*name.name);
  source = kSourceLocal;
  if (issuer.isEmpty()) return;
  // A directory entry under the same serial from another issuer is another
  // holder's certificate: only one whose issuer matches counts as found.
  QByteArray local;
  if (helper.LoadDirectoryCertificate(record.serial, local) && !local.isEmpty()) {
    CertificateInfo info;
    if (session.GetCertificateInfo(local, info) == ql::QL_OK && QString::fromLatin1(info.serial) == record.serial &&
        EngineHelper::CompareNames(info.issuer, record.issuer) == 1) {
      // Added to the session so the verification that follows can find it; the result of the add
      // is not checked.
      session.AddCertificate(reinterpret_cast<const unsigned char*>(local.constData()), local.size());
      return;
    }
  }
  QByteArray remote;
  if (LookupLdapCertificate(record.serial.toLatin1(), record.issuer, remote) == 1 &&
      session.AddCertificate(reinterpret_cast<const unsigned char*>(remote.constData()), remote.size()) == ql::QL_OK)
    source = kSourceLdap;
}

// Nothing is offered for a record without certificate bytes. Serial and holder come from the
// certificate itself when the session can parse it, else from the record. The certificate is
// imported only on a Yes answer.
void SignatureChecker::offerImport(const SignatureRecord& record, bool ldap) {
  if (record.certificate.isEmpty()) return;
  const QByteArray der = SignatureCertificateDer(record.certificate);
  QString serial = record.serial;
  QString holder = record.signerName;
  CertificateInfo info;
  if (global_crypto_session().GetCertificateInfo(der, info) == ql::QL_OK) {
    serial = QString::fromLatin1(info.serial);
    holder = QString::fromLocal8Bit(info.subject.CN);
  }
  const QString text = QString::fromUtf8(ldap ? kLdapOffer : kEmbeddedOffer).arg(serial, holder);
  if (engine_helper().ShowMessage(text, MB_YESNO | MB_ICONQUESTION, progress_) == IDYES)
    engine_helper().ImportCertificate(der, QString(), progress_);
}

std::vector<SignatureRecord> SignatureChecker::lookupSigners(const QL_MESSAGE* message, int count) {
  // A negative signer count is treated as zero, giving no templates and later no records.
  std::vector<SignatureRecord> templates(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    SignatureRecord& t = templates[static_cast<std::size_t>(i)];
    t.fileName = fileName_;
    // The source is passed as a separate reference but is this record's own field, so the lookup
    // writes it in place.
    findSignerCertificate(message, i, t, t.source);
  }
  return templates;
}

// Any code other than OK or a bad signature means the whole message failed. Every signer then gets
// kMessageFailed with that code and no per-signer status, name or certificate. A bad signature
// still reads each signer's own status.
void SignatureChecker::addSignerRecords(QL_SIGN_SET* set, const std::vector<SignatureRecord>& templates, int code,
                                        bool quiet) {
  CryptoSession& session = global_crypto_session();
  const bool failed = code != ql::QL_OK && code != ql::QL_ERR_BAD_SIGNATURE;
  for (std::size_t k = 0; k < templates.size(); ++k) {
    const int i = static_cast<int>(k);
    auto record = std::make_unique<SignatureRecord>(templates[k]);
    record->fileName = fileName_;
    record->signerFlag = 1;
    if (failed) {
      record->status = kMessageFailed;
      record->resultCode = code;
    }
    // A certificate embedded in the message takes precedence over the lookup. Otherwise an LDAP
    // source found by the lookup is kept, and anything else becomes local.
    if (session.IsSignerCertificateEmbedded(set, i) != 0)
      record->source = kSourceEmbedded;
    else if (record->source != kSourceLdap)
      record->source = kSourceLocal;
    if (!failed) {
      const int status = session.GetSignerStatus(set, i);
      record->status = status == 0 ? kSignatureConfirmed : kSignerFailed;
      record->resultCode = status;
      // A signature the toolkit accepts is still reported as failed while revocationFailure_ holds
      // a nonzero code, and that code becomes its result.
      if (status == 0 && revocationFailure_ != 0) {
        record->status = kSignerFailed;
        record->resultCode = revocationFailure_;
      }
      record->signerName = session.GetSignerName(set, i);
      unsigned char* data = nullptr;
      long length = 0;
      if (session.GetSignerCertificateData(set, i, &data, &length) == ql::QL_OK && data != nullptr) {
        record->certificate = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length));
        record->certificateLength = static_cast<int>(length);
      }
      // Freed once its bytes have been copied into the record.
      session.FreeBuffer(data);
      // Quiet runs skip the offers, and a certificate from the local directory is never offered.
      if (!quiet) {
        if (record->source == kSourceEmbedded) offerImport(*record, false);
        if (record->source == kSourceLdap) offerImport(*record, true);
      }
    }
    records_.push_back(std::move(record));
  }
}

// Returns false on an unreadable message, too many layers, no signature set or a cancel. Content
// that is not a signed message ends the walk as a success, so an unsigned file at layer 1 passes
// with no records. Each verified layer's content becomes the buffer of the next call.
bool SignatureChecker::walk(const unsigned char* buffer, long length, bool quiet, int layer) {
  if (buffer == nullptr) return false;
  CryptoSession& session = global_crypto_session();
  int kind = 0;
  MessageHold message{session};
  if (const int code = session.ReadMessageBuffer(buffer, length, &kind, &message.message); code != ql::QL_OK) {
    error_text_loader().ShowError(code, progress_);
    return false;
  }
  if (kind != ql::QL_KIND_SIGNED) return true;
  // With kMaxSignatureLayers at N, the walk fails when it meets a signed layer N+1, after logging
  // the reason.
  if (layer > kMaxSignatureLayers) {
    error_text_loader().LogLine(
        QStringLiteral("Более %1 вложенных подписей.\r\nФайл: %2").arg(kMaxSignatureLayers).arg(fileName_));
    return false;
  }

  // Each signer's certificate is looked up before the verification needs it.
  const std::vector<SignatureRecord> templates =
      lookupSigners(message.message, session.GetSignerCount(message.message));
  SetHold set{session, session.NewSignatureSet()};
  if (set.set == nullptr) return false;
  // The content is read where it lies in the message (the mapped file): a
  // copy beside the mapping would double what a large document costs.
  const unsigned char* content = nullptr;
  BufferHold joined{session};
  long contentLength = 0;
  const int code =
      session.VerifySignedDataInPlace(set.set, buffer, length, &content, &contentLength, &joined.data, progress_);
  // A cancel is seen either from the toolkit's code or from the progress object. No records are
  // added for that layer.
  if (code == ql::QL_ERR_CANCELLED || (progress_ != nullptr && progress_->cancelled())) {
    cancelled_ = true;
    return false;
  }
  // Records are added before descending, so outer signers come before inner ones in records_.
  addSignerRecords(set.set, templates, code, quiet);
  // A layer without content ends the walk with its records kept.
  if (content == nullptr) return true;
  // joined is freed only when this call returns, after the recursion has finished with content,
  // which may lie in it.
  return walk(content, contentLength, quiet, layer + 1);
}

// With no signature files listed, succeeds with nothing checked; an empty document also succeeds
// without records. All files share one signature set. A file that cannot be opened or read as a
// message ends the run with false, keeping the records of earlier files.
bool SignatureChecker::VerifySignaturesEx(const QString& documentPath, bool quiet) {
  if (signatureFiles_.isEmpty()) return true;
  CryptoSession& session = global_crypto_session();
  ql::MappedFile document;
  if (document.open(QFile::encodeName(documentPath).constData()) != ql::FileRead::kOk) return false;
  if (document.size() == 0) return true;
  SetHold set{session, session.NewSignatureSet()};
  if (set.set == nullptr) return false;
  const auto addNotFound = [this](const QString& signatureFile) {
    auto record = std::make_unique<SignatureRecord>();
    record->fileName = signatureFile;
    record->signerFlag = 0;
    record->status = kSignatureNotFound;
    records_.push_back(std::move(record));
  };
  for (const QString& signatureFile : signatureFiles_) {
    // An empty name in the list is skipped without a record.
    if (signatureFile.isEmpty()) continue;
    ql::MappedFile signature;
    if (signature.open(QFile::encodeName(signatureFile).constData()) != ql::FileRead::kOk) return false;
    // A listed signature file without a byte is a signature that is not
    // there: it counts, and fails, like one that is not a signed message.
    if (signature.size() == 0) {
      addNotFound(signatureFile);
      continue;
    }
    const auto length = static_cast<long>(signature.size());
    int kind = 0;
    MessageHold message{session};
    if (const int code = session.ReadMessageBuffer(signature.data(), length, &kind, &message.message);
        code != ql::QL_OK) {
      error_text_loader().ShowError(code, progress_);
      return false;
    }
    if (kind != ql::QL_KIND_SIGNED) {
      addNotFound(signatureFile);
      continue;
    }
    const std::vector<SignatureRecord> templates =
        lookupSigners(message.message, session.GetSignerCount(message.message));
    // Not cancellable: a detached check is short beside the document's read.
    const int code = session.VerifySignedDataEx(set.set, signature.data(), length, nullptr, nullptr, 0, document.data(),
                                                static_cast<long>(document.size()), nullptr);
    addSignerRecords(set.set, templates, code, quiet);
  }
  return true;
}

// Numbers records from 1 in order. A null entry gets no number but marks the whole check as
// failed, as does any nonzero resultCode.
bool SignatureChecker::BuildProtocol(const QString& path, QString& text) const {
  bool allOk = true;
  int number = 1;
  const QString filePart = GetFileFromName(path);
  for (const auto& record : records_) {
    if (!record) {
      allOk = false;
      continue;
    }
    text += FormatSignature(filePart, *record, number, false) + QStringLiteral("\r\n");
    if (record->resultCode != 0) allOk = false;
    ++number;
  }
  return allOk;
}

// With spaced set, an extra " \r\n" follows every line. For an LDAP source, the server and port
// shown are the settings read when the text is built, not those in effect during the check.
QString SignatureChecker::FormatSignature(const QString& filePart, const SignatureRecord& r, int number, bool spaced) {
  const QString L = spaced ? QStringLiteral(" \r\n") : QString();
  QString source;
  if (r.source == kSourceLdap) {
    std::uint32_t start = 0;
    QString connect, port, search;
    engine_helper().GetLdapSettings(start, connect, port, search);
    source = QStringLiteral("сервер LDAP %1:%2").arg(connect, port);
  } else if (r.source == kSourceEmbedded) {
    source = QStringLiteral("встроен в подписанный документ");
  } else {
    source = QStringLiteral("локальный справочник");
  }
  // Every entry: its number, the verdict, then what names the signature.
  const auto entry = [&](const QString& verdict, const QString& details) {
    return QStringLiteral(" Подпись №") + QString::number(number) + QStringLiteral("\r\n") + L +
           QStringLiteral(" Результат проверки: ") + verdict + QStringLiteral("\r\n") + L + details +
           QStringLiteral("\r\n") + L;
  };
  const QString serial = QStringLiteral(" Атрибуты сертификата  автора подписи:\r\n    серийный номер - ") + r.serial;
  const QString owner = serial + QStringLiteral("\r\n    полное имя владельца - ") + r.signerName +
                        QStringLiteral("\r\n    источник сертификата - ") + source;
  // Any other status gives an empty entry; BuildProtocol still appends a line break for it and
  // counts it.
  switch (r.status) {
    case kSignatureConfirmed:
      return entry(QStringLiteral("ПОДПИСЬ ПОДТВЕРЖДЕНА"), owner);
    case kSignerFailed:
      return entry(error_text_loader().GetErrorText(r.resultCode).toUpper(), owner);
    case kMessageFailed:
      // A failed message yields no signer name, so the issuer read from the signer info is shown
      // instead.
      return entry(error_text_loader().GetErrorText(r.resultCode).toUpper(),
                   serial + QStringLiteral("\r\n    издатель сертификата - ") + SignatureIssuerText(r.issuer));
    case kSignatureNotFound:
      return entry(QStringLiteral("ПОДПИСЬ НЕ ОБНАРУЖЕНА"), QStringLiteral(" Местонахождение подписи: ") + filePart);
    default:
      return {};
  }
}

// Peels signed layers until the content is no longer signed. On success the caller receives the
// toolkit buffer of the innermost content; on failure *buffer stays null and error holds the
// reason.
bool SignatureChecker::ExtractDocument(const QString& path, unsigned char** buffer, long* length, QString& error) {
  CryptoSession& session = global_crypto_session();
  ErrorTextLoader& texts = error_text_loader();
  *buffer = nullptr;
  *length = 0;
  int kind = 0;
  if (const int code = session.QueryFileType(path, &kind); code != ql::QL_OK) {
    error = texts.GetErrorText(code);
    return false;
  }
  if (kind != ql::QL_KIND_SIGNED) {
    error = QStringLiteral("Документ не содержит ЭЦП!");
    return false;
  }
  ql::MappedFile file;
  if (file.open(QFile::encodeName(path).constData()) != ql::FileRead::kOk) {
    error = QStringLiteral("Не удалось открыть файл!");
    return false;
  }
  if (file.size() == 0) {
    error = QStringLiteral("Файл нулевой длины!");
    return false;
  }
  const unsigned char* current = file.data();
  long currentLength = static_cast<long>(file.size());
  BufferHold previous{session};
  for (int layer = 1;; ++layer) {
    if (layer > kMaxSignatureLayers) {
      error = QStringLiteral("Более %1 вложенных подписей.").arg(kMaxSignatureLayers);
      return false;
    }
    unsigned char* content = nullptr;
    long contentLength = 0;
    if (const int code = session.GetSignedContent(current, currentLength, &content, &contentLength);
        code != ql::QL_OK) {
      // Frees whatever the toolkit may have set before failing.
      session.FreeBuffer(content);
      error = texts.GetErrorText(code);
      return false;
    }
    // The previous buffer, which current pointed into, is freed only after this layer's content
    // has been taken out of it.
    if (previous.data != nullptr) session.FreeBuffer(previous.data);
    previous.data = content;
    current = content;
    currentLength = contentLength;
    if (const int code = session.GetBufferType(current, currentLength, &kind); code != ql::QL_OK) {
      error = texts.GetErrorText(code);
      return false;
    }
    if (kind != ql::QL_KIND_SIGNED) break;
  }
  *buffer = previous.data;
  *length = currentLength;
  // Cleared so the hold's destructor leaves the buffer to the caller.
  previous.data = nullptr;
  return true;
}

// Unwraps layers as ExtractDocument does, but reads them in place and writes the innermost content
// to target. Returns kFailed for read or type errors and kWriteFailed when the file could not be
// written.
ExtractResult SignatureChecker::ExtractDocumentTo(const QString& path, const QString& target, QString& error,
                                                  bool synced) {
  CryptoSession& session = global_crypto_session();
  ErrorTextLoader& texts = error_text_loader();
  int kind = 0;
  if (const int code = session.QueryFileType(path, &kind); code != ql::QL_OK) {
    error = texts.GetErrorText(code);
    return ExtractResult::kFailed;
  }
  if (kind != ql::QL_KIND_SIGNED) {
    error = QStringLiteral("Документ не содержит ЭЦП!");
    return ExtractResult::kFailed;
  }
  ql::MappedFile file;
  if (file.open(QFile::encodeName(path).constData()) != ql::FileRead::kOk) {
    error = QStringLiteral("Не удалось открыть файл!");
    return ExtractResult::kFailed;
  }
  if (file.size() == 0) {
    error = QStringLiteral("Файл нулевой длины!");
    return ExtractResult::kFailed;
  }
  // Each layer's content is read where it lies in the mapped file; only a
  // content made of pieces is joined into a buffer of its own.
  const unsigned char* current = file.data();
  long currentLength = static_cast<long>(file.size());
  BufferHold previous{session};
  for (int layer = 1;; ++layer) {
    if (layer > kMaxSignatureLayers) {
      error = QStringLiteral("Более %1 вложенных подписей.").arg(kMaxSignatureLayers);
      return ExtractResult::kFailed;
    }
    const unsigned char* content = nullptr;
    long contentLength = 0;
    BufferHold joined{session};
    if (const int code =
            session.GetSignedContentInPlace(current, currentLength, &content, &contentLength, &joined.data);
        code != ql::QL_OK) {
      error = texts.GetErrorText(code);
      return ExtractResult::kFailed;
    }
    // The previous layer's joined buffer may hold this content: it goes only now.
    std::swap(previous.data, joined.data);
    current = content;
    currentLength = contentLength;
    if (const int code = session.GetBufferType(current, currentLength, &kind); code != ql::QL_OK) {
      error = texts.GetErrorText(code);
      return ExtractResult::kFailed;
    }
    if (kind != ql::QL_KIND_SIGNED) break;
  }
  const char* const bytes = reinterpret_cast<const char*>(current);
  const auto size = static_cast<qint64>(currentLength);
  // Made as every other result is: the document of a file only its owner
  // may read is no one else's to read either.
  const int err = WriteResultFile(target, false, synced, [&](int fd) {
    // A failed write reports errno, or EIO when errno is zero; any nonzero value counts as a write
    // failure.
    return write_all(fd, bytes, static_cast<std::size_t>(size)) ? 0 : (errno != 0 ? errno : EIO);
  });
  const bool written = err == 0;
  return written ? ExtractResult::kWritten : ExtractResult::kWriteFailed;
}

// Returns false when there is no owner record; otherwise checks against the owner certificate held
// in that record.
bool IsEncryptedForOwner(const QString& path, OperationProgress* progress) {
  OwnerRecord owner;
  if (!engine_helper().GetOwnerRecord(owner)) return false;
  return IsEncryptedForOwner(path, owner.serNum, progress);
}

bool IsEncryptedForOwner(const QString& path, const QByteArray& ownerCertificate, OperationProgress* progress) {
  // An empty certificate, or one the session cannot parse, gives false.
  if (ownerCertificate.isEmpty()) return false;
  CertificateInfo ownerInfo;
  if (global_crypto_session().GetCertificateInfo(ownerCertificate, ownerInfo) != ql::QL_OK) return false;
  return IsEncryptedForOwner(path, ownerInfo, progress);
}

bool IsEncryptedForOwner(const QString& path, const CertificateInfo& ownerInfo, OperationProgress* progress) {
  CryptoSession& session = global_crypto_session();
  int kind = 0;
  MessageHold message{session};
  if (const int code = session.ReadMessageFile(path, &kind, &message.message); code != ql::QL_OK) {
    error_text_loader().ShowError(code, progress);
    return false;
  }
  // A read error is shown and gives false; a message that is not enveloped, such as a signed one,
  // also gives false.
  if (kind != ql::QL_KIND_ENVELOPED) return false;
  const int count = session.GetRecipientCount(message.message);
  for (int i = 0; i < count; ++i) {
    // A recipient counts only when both serial and issuer match, since another issuer may use the
    // same serial. A recipient whose issuer cannot be read is skipped.
    if (session.GetRecipientSerial(message.message, i) != QString::fromLatin1(ownerInfo.serial)) continue;
    NameHold name;
    // If the name record cannot be made, the whole check answers false rather than trying further
    // recipients.
    if (name.name == nullptr) return false;
    if (session.GetRecipientIssuer(message.message, i, name.name).isEmpty()) continue;
    if (EngineHelper::CompareNames(ToDistinguishedName(*name.name), ownerInfo.issuer) == 1) return true;
  }
  return false;
}

}  // namespace dsutils
