// The windows of the directory's dialogs: controls in, the models of
// dialog_models.h decide. Each runs modally and, after OK, holds the values
// its caller stores.
#pragma once

#include <QDialog>

#include "dossar/certdir/pages/dialog_models.h"

// Declares the modal dialogs the directory pages open to add or change personal, other users' and
// CA certificates. Each dialog keeps its own model object next to the controls it builds, and all
// but CChangeUserDlg keep a reference to the shared CertDirDeps, which must therefore outlive the
// window. The pages construct a dialog, run exec(), and only when it returns Accepted read the
// result through fields(), alias() and email() or certificateFile(). The control accessors let a
// caller read or set the controls directly.
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace dossar::certdir {

class CAddOwnerDlg : public QDialog {
 public:
  explicit CAddOwnerDlg(CertDirDeps& deps, QWidget* parent = nullptr);
  // Read by COwnerCertPage::OnAdd only after exec() returned Accepted; the page turns it into a
  // stored owner record.
  OwnerFields fields() const;
  void setFields(const OwnerFields& fields);

  void OnBrowseCertificate();
  void OnBrowseMedium();
  void OnKeyFile();
  void OnHelp();
  void accept() override;

  QComboBox* certificateBox() const { return certificate_; }
  QComboBox* mediumBox() const { return medium_; }
  QToolButton* mediumBrowse() const { return mediumBrowse_; }
  QLineEdit* aliasEdit() const { return alias_; }
  QLineEdit* emailEdit() const { return email_; }
  QCheckBox* containerBox() const { return container_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void certificateEdited();
  void mediumChanged();
  CertDirDeps& deps_;
  AddOwnerModel model_;
  QComboBox* certificate_;
  QComboBox* medium_;
  QToolButton* mediumBrowse_;
  QLineEdit* alias_;
  QLineEdit* email_;
  QCheckBox* container_;
  QString keyFile_;
  bool filling_ = false;
};

class CChangeOwnerDlg : public QDialog {
 public:
  // view carries the certificate's owner, issuer, serial and validity text, and fields carries the
  // record's current values; OwnerPageModel::change builds both.
  CChangeOwnerDlg(CertDirDeps& deps, const OwnerView& view, const OwnerFields& fields, QWidget* parent = nullptr);
  OwnerFields fields() const;
  void OnBrowseMedium();
  void OnKeyFile();
  void accept() override;
  QComboBox* mediumBox() const { return medium_; }
  QLineEdit* aliasEdit() const { return alias_; }
  QLineEdit* emailEdit() const { return email_; }

 private:
  CertDirDeps& deps_;
  ChangeOwnerModel model_;
  QComboBox* medium_;
  QToolButton* mediumBrowse_;
  QLineEdit* alias_;
  QLineEdit* email_;
  QCheckBox* container_;
  QString keyFile_;
};

class CAddUserCertDlg : public QDialog {
 public:
  explicit CAddUserCertDlg(CertDirDeps& deps, QWidget* parent = nullptr);
  UserFields fields() const;
  void OnBrowse();
  void OnHelp();
  void accept() override;
  QComboBox* certificateBox() const { return certificate_; }
  QLineEdit* aliasEdit() const { return alias_; }
  QLineEdit* emailEdit() const { return email_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void certificateEdited();
  CertDirDeps& deps_;
  AddUserModel model_;
  QComboBox* certificate_;
  QLineEdit* alias_;
  QLineEdit* email_;
  bool filling_ = false;
};

class CChangeUserDlg : public QDialog {
 public:
  CChangeUserDlg(CertDirDeps& deps, const OwnerView& view, const QString& alias, const QString& email,
                 QWidget* parent = nullptr);
  // Together with email(), read only after an accepted exec(); the pair becomes the row's new
  // alias and email.
  QString alias() const;
  QString email() const;
  void accept() override;
  QLineEdit* aliasEdit() const { return alias_; }
  QLineEdit* emailEdit() const { return email_; }

 private:
  ChangeUserModel model_;
  QLineEdit* alias_;
  QLineEdit* email_;
};

class CAddCaCertDlg : public QDialog {
 public:
  explicit CAddCaCertDlg(CertDirDeps& deps, QWidget* parent = nullptr);
  // The chosen path, which CaPageModel::add reads through a temporary copy.
  QString certificateFile() const;
  void OnBrowse();
  void accept() override;
  QComboBox* certificateBox() const { return certificate_; }

 private:
  CertDirDeps& deps_;
  AddCaModel model_;
  QComboBox* certificate_;
  bool filling_ = false;
};

}  // namespace dossar::certdir
