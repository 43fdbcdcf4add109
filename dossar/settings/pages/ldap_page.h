// The LDAP directory in which the engine looks up recipients' certificates:
// the values of "Ldap".
#pragma once

#include <QDialog>
#include <optional>

#include "dossar/settings/pages/page_deps.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace dossar::settings {

// The port as a number from 1 to 65535 written in decimal digits (blanks
// around it allowed); nullopt for anything else.
std::optional<int> ldap_port(const QString& text);

class LdapPageModel {
 public:
  LdapValues values;
  // OK: false (with the box shown) when the directory is used without an
  // address, or when the port is no number from 1 to 65535 (the directory
  // could never be reached through it); otherwise the values are written,
  // the port without the blanks around it.
  bool accept(const PageDeps& deps);
};

class CLdapPage : public QDialog {
 public:
  explicit CLdapPage(PageDeps& deps, QWidget* parent = nullptr);
  LdapPageModel& model() { return model_; }
  QLineEdit* connectEdit() const { return connect_; }
  QLineEdit* portEdit() const { return port_; }
  QLineEdit* searchEdit() const { return search_; }
  QCheckBox* startBox() const { return start_; }
  QPushButton* okButton() const { return ok_; }
  void OnOK();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  PageDeps& deps_;
  LdapPageModel model_;
  QLineEdit* connect_;
  QLineEdit* port_;
  QLineEdit* search_;
  QCheckBox* start_;
  QPushButton* ok_ = nullptr;
};

bool ShowLdapSettings(QWidget* parent, PageDeps& deps);

}  // namespace dossar::settings
