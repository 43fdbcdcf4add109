/*
 * Adapts Qt texts and byte arrays to the toolkit's C calls. Each text goes to UTF-8 and then to
 * the local code page, and empty texts or arrays become null pointers wherever or_null and
 * bytes_of are used. Passwords are held in LocalPassword, whose buffer is wiped when the method
 * that made it returns. Open and OpenWithPath share open, which counts the attempt, starts the
 * toolkit and registers the callbacks again. Close undoes those counts, so only a start that
 * succeeded leads to the toolkit's cleanup.
 */
#include "dossar/certdir/crypto_session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dossar/certdir/prompts.h"
#include "platform/codepage/codepage.h"
#include "quillon2/ql_codes.h"

namespace dossar::certdir {

namespace {

std::string local_text(const QString& text) { return platform::utf8_to_ansi(text.toUtf8().toStdString()); }
// An empty text reaches the toolkit as null, not as an empty string. The pointer lives only as
// long as `text`, so callers keep the std::string in a local until the call returns.
const char* or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }
// A null answer from the toolkit becomes an empty QString and never reaches ansi_to_utf8.
QString from_local(const char* text) {
  return text == nullptr ? QString() : QString::fromStdString(platform::ansi_to_utf8(text));
}
// An empty array goes as null, so the toolkit sees (nullptr, 0). Otherwise the data stays in the
// QByteArray.
const unsigned char* bytes_of(const QByteArray& bytes) {
  return bytes.isEmpty() ? nullptr : reinterpret_cast<const unsigned char*>(bytes.constData());
}

// A password in the local code page, wiped when it goes. Empty: none, so the
// toolkit asks through the password callback.
class LocalPassword {
 public:
  explicit LocalPassword(const QString& text) : text_(local_text(text)) {}
  // Wipes the whole buffer in place before std::string releases it, so the plain password does not
  // stay in freed memory.
  ~LocalPassword() { OPENSSL_cleanse(text_.data(), text_.size()); }
  LocalPassword(const LocalPassword&) = delete;
  LocalPassword& operator=(const LocalPassword&) = delete;
  const char* get() const { return or_null(text_); }

 private:
  std::string text_;
};

// The toolkit's answer of a key look-up: the name up to its terminator.
QString name_in(const std::vector<char>& buffer) {
  // Reads up to the first zero byte; a buffer with no zero is read whole, e.g. 260 bytes without a
  // terminator give a 260-character name.
  const auto end = std::find(buffer.begin(), buffer.end(), '\0');
  return from_local(std::string(buffer.begin(), end).c_str());
}

}  // namespace

// The callbacks are already registered at construction, before any Open.
CryptoSession::CryptoSession(const Toolkit& toolkit) : toolkit_(toolkit) { registerCallbacks(); }

void CryptoSession::registerCallbacks() {
  toolkit_.set_random_sensor_callback(&OnRandomSensor);
  toolkit_.set_password_callback(&OnKeyPassword);
  toolkit_.set_key_retry_callback(&OnKeyFileRetry);
  SetMediumMessageCallback(&OnTouchMemoryMessage);
  SetTokenPasswordCallback(&OnTokenPassword);
}

int CryptoSession::open(const char* containerPath) {
  // Counted before init and whatever init answers, so OpenCount includes failed attempts.
  openCount_.fetch_add(1);
  const int code = toolkit_.init(containerPath, 0);
  if (code == quillon2::QL_OK) started_.fetch_add(1);
  registerCallbacks();
  return code;
}

int CryptoSession::Open() { return open(nullptr); }

int CryptoSession::OpenWithPath(const QString& containerPath) {
  const std::string path = local_text(containerPath);
  return open(or_null(path));
}

int CryptoSession::Close() {
  // Takes one off only while the count is above zero, so extra Close calls never make it negative.
  // When the exchange fails, `count` is reloaded and tested again.
  int count = openCount_.load();
  while (count > 0 && !openCount_.compare_exchange_weak(count, count - 1)) {
  }
  // Same loop, but on success `started` keeps the value from before the decrement. Example:
  // started_ 1 becomes 0 with `started` still 1, so cleanup runs. With started_ already 0 the loop
  // is skipped and the code below is returned.
  int started = started_.load();
  while (started > 0 && !started_.compare_exchange_weak(started, started - 1)) {
  }
  if (started <= 0) return quillon2::QL_ERR_NOT_INITIALISED;
  return toolkit_.cleanup();
}

int CryptoSession::IsKeyMediumPresent(const QString& path) {
  const std::string p = local_text(path);
  // Unlike most wrappers here, an empty path reaches the toolkit as an empty string, not null.
  return toolkit_.medium_present(p.c_str());
}

int CryptoSession::EraseFile(const QString& path) {
  const std::string p = local_text(path);
  return toolkit_.erase_file(or_null(p));
}

int CryptoSession::IsTokenPresent(const QString& medium) {
  const std::string m = local_text(medium);
  // As in IsKeyMediumPresent, an empty medium is passed as an empty string.
  return toolkit_.token_present(m.c_str());
}

QString CryptoSession::GetKeyFileName() { return from_local(toolkit_.get_key_file_name()); }

int CryptoSession::CopyFile(const QString& source, const QString& target, int failIfExists) {
  const std::string s = local_text(source);
  const std::string t = local_text(target);
  return toolkit_.copy_file(or_null(s), or_null(t), failIfExists);
}

int CryptoSession::GetCertificateInfo(const QByteArray& certificate, QL_CERT_INFO* info) {
  // The size is narrowed to long for the toolkit; an empty certificate goes as null with length 0.
  return toolkit_.get_cert_info(bytes_of(certificate), static_cast<long>(certificate.size()), info);
}

int CryptoSession::GetCertificateFileInfo(const QString& file, QL_CERT_INFO* info) {
  const std::string f = local_text(file);
  return toolkit_.get_cert_info_file(or_null(f), info);
}

void CryptoSession::FreeCertificateInfo(QL_CERT_INFO* info) { toolkit_.free_cert_info(info); }

void CryptoSession::FreeBuffer(void* buffer) { toolkit_.free_buffer(buffer); }

int CryptoSession::CheckMediumPse(const QString& medium, int create) {
  const std::string m = local_text(medium);
  return toolkit_.check_medium_pse(or_null(m), create);
}

QString CryptoSession::FindKeyForCertFile(const QString& medium, const QString& certificateFile) {
  const std::string m = local_text(medium);
  const std::string f = local_text(certificateFile);
  // Fixed room of kKeyNameBytes zeroed bytes. Only an answer of 1 counts as found; any other code
  // gives an empty name.
  std::vector<char> name(kKeyNameBytes, '\0');
  if (toolkit_.find_key_for_cert_file(or_null(f), or_null(m), name.data(), static_cast<long>(name.size())) != 1)
    return QString();
  return name_in(name);
}

QString CryptoSession::FindKeyForCert(const QString& medium, const QByteArray& certificate) {
  const std::string m = local_text(medium);
  const long length = static_cast<long>(certificate.size());
  // First the size of the name with its terminator, then the name.
  const int size = toolkit_.find_key_for_cert(bytes_of(certificate), length, or_null(m), nullptr, 0);
  // A size of 1 is the terminator alone, and 0 or less is a failure, so both give an empty name.
  // Example: 8 means seven characters plus the zero, and the second call fills an 8-byte buffer.
  if (size <= 1) return QString();
  std::vector<char> name(static_cast<std::size_t>(size), '\0');
  if (toolkit_.find_key_for_cert(bytes_of(certificate), length, or_null(m), name.data(), size) != 1) return QString();
  return name_in(name);
}

int CryptoSession::CheckKeyForCert(const QString& medium, const QByteArray& key, const QByteArray& certificate,
                                   const QString& password) {
  const std::string m = local_text(medium);
  // The wiped password lives until this method returns, so it outlasts the toolkit call. An empty
  // password goes as null.
  const LocalPassword p(password);
  return toolkit_.check_key_for_cert(bytes_of(certificate), static_cast<long>(certificate.size()), or_null(m), 0,
                                     bytes_of(key), static_cast<long>(key.size()), p.get());
}

int CryptoSession::CheckPseKeyForCertFile(const QString& medium, const QString& keyFile, const QString& certificateFile,
                                          const QString& password) {
  const std::string m = local_text(medium);
  const std::string k = local_text(keyFile);
  const std::string f = local_text(certificateFile);
  const LocalPassword p(password);
  // The key-file name goes through k.c_str(), so an empty one is an empty string, while the other
  // texts may be null.
  return toolkit_.check_pse_key_for_cert_file(or_null(f), or_null(m), k.c_str(), p.get());
}

int CryptoSession::CheckKeyFileForCertFile(const QString& medium, const QString& keyFile,
                                           const QString& certificateFile, const QString& password) {
  const std::string m = local_text(medium);
  const std::string k = local_text(keyFile);
  const std::string f = local_text(certificateFile);
  const LocalPassword p(password);
  return toolkit_.check_key_file_for_cert_file(or_null(f), or_null(k), p.get(), or_null(m));
}

int CryptoSession::CheckKeyFileForCert(const QString& keyFile, const QString& password, const QByteArray& certificate) {
  const std::string k = local_text(keyFile);
  const LocalPassword p(password);
  return toolkit_.check_key_file_for_cert(bytes_of(certificate), static_cast<long>(certificate.size()), or_null(k),
                                          p.get(), nullptr);
}

void CryptoSession::SetMediumMessageCallback(QL_MEDIUM_MESSAGE_CALLBACK callback) {
  toolkit_.set_medium_message_callback(callback);
}

void CryptoSession::SetTokenPasswordCallback(QL_TOKEN_PASSWORD_CALLBACK callback) {
  toolkit_.set_token_password_callback(callback);
}

}  // namespace dossar::certdir
