// The LDAP directory in which the engine looks up recipients' certificates:
// the values of "Ldap".
#pragma once

#include <QDialog>

#include "dossar/settings/pages/page_deps.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace dossar::settings {

class LdapPageModel {
 public:
  LdapValues values;
  // OK: false (with the box shown) when the directory is used without an
  // address; otherwise the values are written.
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
