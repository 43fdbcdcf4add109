// What the directory's dialogs decide, without their windows: each takes the
// values of its controls and answers whether the dialog ends with OK,
// showing its refusal itself. The windows (directory_dialogs.h) only move
// values between controls and these.
#pragma once

#include <QByteArray>
#include <QString>

#include "dossar/certdir/pages/certdir_services.h"

namespace dossar::certdir {

// The values of an owner dialog.
struct OwnerFields {
  QString certFile;  // the add dialog's
  QString alias;
  QString medium = QStringLiteral("A:\\");
  bool container = true;  // "Ключи в формате СКЗИ"
  QString email;
  QString keyFile;
};

// The entries of the medium combo boxes, sorted.
QStringList medium_entries();
// Whether the "..." beside the medium is shown for this combo text: for the
// folder entries and any typed path, not for the token and Touch-Memory.
bool medium_browse_visible(const QString& medium);

// How a certificate file is read into a dialog.
enum class ReadSource { Browse, Typed };

class AddOwnerModel {
 public:
  explicit AddOwnerModel(CertDirDeps& deps) : deps_(deps) {}
  // Fills alias and e-mail from the file and shows it in the viewer; a
  // failure is told only when the file was chosen with "...".
  bool readCertificate(OwnerFields& fields, ReadSource source);
  // The checks of OK in their order; true: the dialog ends with OK.
  bool accept(OwnerFields& fields);

 private:
  CertDirDeps& deps_;
};

// The fixed texts the change dialog shows.
struct OwnerView {
  QString owner, issuer, serial, validity;
};

class ChangeOwnerModel {
 public:
  // `openedAlias`/`openedEmail`: the values the dialog was opened with.
  ChangeOwnerModel(CertDirDeps& deps, QString serial, QString openedAlias, QString openedEmail)
      : deps_(deps),
        serial_(std::move(serial)),
        openedAlias_(std::move(openedAlias)),
        openedEmail_(std::move(openedEmail)) {}
  bool accept(OwnerFields& fields);

 private:
  CertDirDeps& deps_;
  QString serial_, openedAlias_, openedEmail_;
};

// The end of both owner dialogs: the container check of the key-file format.
bool finish_owner_dialog(CertDirDeps& deps, const OwnerFields& fields);

struct UserFields {
  QString certFile;
  QString alias;
  QString email;
};

class AddUserModel {
 public:
  explicit AddUserModel(CertDirDeps& deps) : deps_(deps) {}
  bool readCertificate(UserFields& fields, ReadSource source);
  bool accept(UserFields& fields);

 private:
  CertDirDeps& deps_;
};

class ChangeUserModel {
 public:
  ChangeUserModel(CertDirDeps& deps, QString openedAlias, QString openedEmail)
      : deps_(deps), openedAlias_(std::move(openedAlias)), openedEmail_(std::move(openedEmail)) {}
  bool accept(const QString& alias, const QString& email);

 private:
  CertDirDeps& deps_;
  QString openedAlias_, openedEmail_;
};

class AddCaModel {
 public:
  explicit AddCaModel(CertDirDeps& deps) : deps_(deps) {}
  // The browse button reads and tells a failure; typing only shows a
  // readable file in the viewer.
  bool readCertificate(const QString& path, ReadSource source);
  bool accept(const QString& certFile);

 private:
  CertDirDeps& deps_;
};

// Key files are read whole for the change dialog; larger ones are no key.
inline constexpr qint64 kMaxKeyFileBytes = 64 * 1024;

}  // namespace dossar::certdir
