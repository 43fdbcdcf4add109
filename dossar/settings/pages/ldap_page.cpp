/*
 * Runs the LDAP directory dialog. The constructor reads the LDAP block from the store straight
 * into the edits. Nothing updates the model until OK, which copies all four controls into the
 * model; LdapPageModel::accept then checks the address and port before writing the block.
 */
#include "dossar/settings/pages/ldap_page.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "dsutils/kit/outside_start.h"
#include "platform/message_box.h"

namespace dossar::settings {

using namespace dsutils;  // the box flags

namespace {
// Help topic id used by both the Help button and F1.
constexpr int kLdapHelp = 51;
}

std::optional<int> ldap_port(const QString& text) {
  const QString digits = text.trimmed();
  // The five-digit cap keeps the sum within int (at most 99999) before the range check.
  if (digits.isEmpty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (const QChar c : digits) {
    // Only ASCII digits are accepted, so "+80" or "8 0" gives nullopt, while "00080" gives 80.
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    port = port * 10 + (c.unicode() - u'0');
  }
  // Examples: " 389 " gives 389, "0" gives nullopt, and "70000" passes the digit loop but fails
  // here.
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

bool LdapPageModel::accept(const PageDeps& deps) {
  // The address is required only when the directory is in use.
  if (values.Start != 0 && values.Connect.isEmpty()) {
    ask(deps, QStringLiteral("Не задан адрес справочника LDAP!"), MB_OK | MB_ICONSTOP);
    return false;
  }
  // The port is checked even when the directory is not in use.
  if (!ldap_port(values.Port)) {
    ask(deps, QStringLiteral("Порт справочника LDAP должен быть числом от 1 до 65535!"), MB_OK | MB_ICONSTOP);
    return false;
  }
  // The trimmed text is stored, so " 389 " is written as "389".
  values.Port = values.Port.trimmed();
  deps.store->SetLdapSettings(values);
  return true;
}

CLdapPage::CLdapPage(PageDeps& deps, QWidget* parent)
    : QDialog(parent),
      deps_(deps),
      connect_(new QLineEdit(this)),
      port_(new QLineEdit(this)),
      search_(new QLineEdit(this)),
      start_(new QCheckBox(QStringLiteral("Использовать справочник"), this)) {
  setWindowTitle(QStringLiteral("Справочник LDAP"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* server = new QGroupBox(QStringLiteral(" Адрес сервера LDAP "), this);
  auto* form = new QFormLayout(server);
  form->addRow(QStringLiteral("Имя или IP адрес"), connect_);
  form->addRow(QStringLiteral("Порт"), port_);
  form->addRow(QStringLiteral("Основа поиска"), search_);
  connect_->setMinimumWidth(260);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(server);
  layout->addWidget(start_);
  const ButtonRow buttons = make_button_row(this, QStringLiteral("Отменить"));
  ok_ = buttons.ok;
  layout->addLayout(buttons.layout);
  connect(buttons.ok, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(buttons.cancel, &QPushButton::clicked, this, [this] { reject(); });
  connect(buttons.help, &QPushButton::clicked, this, [this] {
    if (deps_.help) dsutils::widgets::show_help_over(this, kLdapHelp, deps_.help);
  });

  // The controls are filled once here; later edits reach the model only in OnOK.
  deps_.store->GetLdapSettings(model_.values);
  connect_->setText(model_.values.Connect);
  port_->setText(model_.values.Port);
  search_->setText(model_.values.Search);
  start_->setChecked(model_.values.Start != 0);
}

void CLdapPage::OnOK() {
  model_.values.Connect = connect_->text();
  model_.values.Port = port_->text();
  model_.values.Search = search_->text();
  model_.values.Start = start_->isChecked() ? 1 : 0;
  if (model_.accept(deps_)) accept();
}

void CLdapPage::keyPressEvent(QKeyEvent* event) {
  // A plain F1 shows help and is consumed; other keys go to QDialog.
  if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
    if (deps_.help) dsutils::widgets::show_help_over(this, kLdapHelp, deps_.help);
    return;
  }
  QDialog::keyPressEvent(event);
}

bool ShowLdapSettings(QWidget* parent, PageDeps& deps) {
  CLdapPage page(deps, parent);
  return page.exec() == QDialog::Accepted;
}

}  // namespace dossar::settings
