// The main program's session over its own copy of the toolkit. libDSUtils.so
// carries another copy with its own session object (dsutils::CryptoSession)
// and its own callbacks; nothing here reaches that copy, and registering the
// callbacks here never changes the ones the library registered in its copy.
//
// Every method is a thin wrapper over one toolkit call and hands back the
// toolkit's result code (or its boolean) unchanged. Texts become
// zero-terminated byte strings in the local code page, as the toolkit reads
// paths and key names.
//
// Construction, Open and OpenWithPath register the main program's callbacks
// in this order: random sensor, key password, key-file retry, Touch-Memory
// message, token password.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>

#include "dossar/certdir/toolkit.h"

namespace dossar::certdir {

// The room for a key file name that the look-up by certificate file fills.
inline constexpr int kKeyNameBytes = 260;

class CryptoSession {
 public:
  // Over the main program's toolkit copy; `toolkit` must outlive the session.
  explicit CryptoSession(const Toolkit& toolkit = quillon2_toolkit());
  CryptoSession(const CryptoSession&) = delete;
  CryptoSession& operator=(const CryptoSession&) = delete;
  ~CryptoSession() = default;

  // Every attempt counts one open before the toolkit starts; the callbacks
  // are registered again after the start whatever it answered. The toolkit's
  // start code.
  int Open();
  // As Open with a key container path (empty: none).
  int OpenWithPath(const QString& containerPath);
  // One open less and the toolkit's stop. Only an open whose start succeeded
  // is balanced by a stop: a Close after a failed start (or with no open
  // left) leaves the toolkit alone, since its starts are counted for the
  // whole process, and answers 161 as the toolkit does when not started.
  int Close();
  int OpenCount() const { return openCount_.load(); }

  int IsKeyMediumPresent(const QString& path);
  int EraseFile(const QString& path);
  int IsTokenPresent(const QString& medium);
  QString GetKeyFileName();
  // failIfExists: 195 when the target exists.
  int CopyFile(const QString& source, const QString& target, int failIfExists);

  int GetCertificateInfo(const QByteArray& certificate, QL_CERT_INFO* info);
  int GetCertificateFileInfo(const QString& file, QL_CERT_INFO* info);
  void FreeCertificateInfo(QL_CERT_INFO* info);
  void FreeBuffer(void* buffer);

  int CheckMediumPse(const QString& medium, int create);
  // The name of the key file on `medium` whose key belongs to the
  // certificate; empty when none (the toolkit's last code says why).
  QString FindKeyForCertFile(const QString& medium, const QString& certificateFile);
  QString FindKeyForCert(const QString& medium, const QByteArray& certificate);
  // 1 when the key matches the certificate. `key`: key-file bytes, empty for
  // the container's first key; `password` empty: the password prompt asks.
  int CheckKeyForCert(const QString& medium, const QByteArray& key, const QByteArray& certificate,
                      const QString& password);
  int CheckPseKeyForCertFile(const QString& medium, const QString& keyFile, const QString& certificateFile,
                             const QString& password);
  int CheckKeyFileForCertFile(const QString& medium, const QString& keyFile, const QString& certificateFile,
                              const QString& password);
  int CheckKeyFileForCert(const QString& keyFile, const QString& password, const QByteArray& certificate);

  void SetMediumMessageCallback(QL_MEDIUM_MESSAGE_CALLBACK callback);
  void SetTokenPasswordCallback(QL_TOKEN_PASSWORD_CALLBACK callback);

 private:
  int open(const char* containerPath);
  void registerCallbacks();

  const Toolkit& toolkit_;
  std::atomic<int> openCount_{0};
  // Opens whose start succeeded and that no Close balanced yet.
  std::atomic<int> started_{0};
};

// The one session of the main program, made on first use.
CryptoSession& main_crypto_session();

}  // namespace dossar::certdir
