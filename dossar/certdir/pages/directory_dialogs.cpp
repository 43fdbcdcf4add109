/*
 * Builds the Qt windows of the directory's dialogs and moves values between their controls and the
 * dialog models, which make every decision. Each window overrides accept, and OK reaches that
 * override through the button box, so a dialog closes with OK only when its model agrees. Editing
 * a certificate path reads the file at once and may fill the alias and e-mail. A filling_ flag set
 * around the window's own writes to the path keeps those writes from starting a second read. Help
 * comes from the Справка button and, in the owner and user add dialogs, from F1.
 */
#include "dossar/certdir/pages/directory_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "dossar/certdir/pages/certdir_texts.h"
#include "dsutils/kit/outside_start.h"
#include "dsutils/kit/prompt_service.h"

namespace dossar::certdir {

namespace {

// Help topics handed to show_help_over; the CA dialog uses the directory's topic.
constexpr int kAddOwnerTopic = 43;
constexpr int kAddUserTopic = 45;
constexpr int kDirectoryTopic = 41;

// Decodes the UTF-8 constants of certdir_texts.h for display.
QString t(const char* s) { return QString::fromUtf8(s); }

QComboBox* medium_combo(QWidget* parent) {
  auto* box = new QComboBox(parent);
  // Editable, so a path outside the list can be typed and becomes the current text.
  box->setEditable(true);
  box->addItems(medium_entries());
  return box;
}

QComboBox* file_combo(QWidget* parent) {
  auto* box = new QComboBox(parent);
  box->setEditable(true);
  // A text confirmed with Enter is inserted at its alphabetical place among the entries instead of
  // at the end.
  box->setInsertPolicy(QComboBox::InsertAlphabetically);
  box->setMinimumContentsLength(40);
  return box;
}

QToolButton* browse_button(QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(QStringLiteral("..."));
  return b;
}

// OK, the cancel button and, where given, "Справка".
QDialogButtonBox* buttons(QDialog* dialog, const QString& okText, bool help) {
  auto* box = new QDialogButtonBox(dialog);
  // The default button, so Enter in a line edit presses OK.
  box->addButton(okText, QDialogButtonBox::AcceptRole)->setDefault(true);
  box->addButton(QStringLiteral("Отменить"), QDialogButtonBox::RejectRole);
  // No slot for help is connected here; each dialog connects helpRequested itself.
  if (help) box->addButton(t(text::kHelp), QDialogButtonBox::HelpRole);
  // QDialog::accept is virtual, so this connection calls each dialog's own accept override, which
  // runs the model's checks.
  QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return box;
}

std::optional<QString> open_certificate(CertDirDeps& deps, const char* filter, const QString& suffix,
                                        const QString& initial) {
  dsutils::widgets::FileDialogRequest request;
  request.filter = t(filter);
  request.defaultSuffix = suffix;
  request.initialPath = initial;
  // Callers treat a result without a value as nothing chosen and leave the dialog as it was.
  return choose_file(deps, request);
}

// The key medium's group ("..." beside it) and the row of the key-format
// box and "Секретный ключ", as both owner dialogs show them; the button.
QPushButton* add_key_medium_rows(QDialog* dialog, QVBoxLayout* layout, QComboBox* medium, QToolButton* browse,
                                 QCheckBox* container) {
  auto* mediumGroup = new QGroupBox(QStringLiteral("Каталог ключевого носителя"), dialog);
  auto* mediumRow = new QHBoxLayout(mediumGroup);
  // Stretch factor 1 gives the combo the row's spare width and leaves the button at its own size.
  mediumRow->addWidget(medium, 1);
  mediumRow->addWidget(browse);
  layout->addWidget(mediumGroup);
  auto* keyRow = new QHBoxLayout;
  keyRow->addWidget(container);
  keyRow->addStretch(1);
  auto* keyButton = new QPushButton(QStringLiteral("Секретный ключ"), dialog);
  keyRow->addWidget(keyButton);
  layout->addLayout(keyRow);
  // Returned so each dialog can connect it to its own key-file handler.
  return keyButton;
}

// A field the person only reads: wide enough for its whole text (a long
// issuer or validity period would otherwise be cut at the field's edge).
QLineEdit* read_only(const QString& text, QWidget* parent) {
  auto* e = new QLineEdit(text, parent);
  e->setReadOnly(true);
  QStyleOptionFrame option;
  option.initFrom(e);
  // Puts the style's frame width into the option so sizeFromContents adds the frame around the
  // text.
  option.lineWidth = e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, e);
  const QMargins margins = e->textMargins();
  // The line edit's own margin (2 on each side) and room for its cursor.
  const QSize contents(e->fontMetrics().horizontalAdvance(text) + margins.left() + margins.right() + 2 * 2 + 1,
                       e->fontMetrics().height());
  const int width = e->style()->sizeFromContents(QStyle::CT_LineEdit, &option, contents, e).width();
  // The size hint stays the floor, so a short or empty text keeps the usual width.
  e->setMinimumWidth(std::max(width, e->sizeHint().width()));
  return e;
}

}  // namespace

// ---------------------------------------------------------------- add owner

CAddOwnerDlg::CAddOwnerDlg(CertDirDeps& deps, QWidget* parent)
    : QDialog(parent),
      deps_(deps),
      model_(deps),
      certificate_(medium_combo(this)),
      medium_(medium_combo(this)),
      mediumBrowse_(browse_button(this)),
      alias_(new QLineEdit(this)),
      email_(new QLineEdit(this)),
      container_(new QCheckBox(QStringLiteral("Ключи в формате СКЗИ"), this)) {
  setWindowTitle(t(text::kAddOwnerCaption));
  // The combo was filled with the medium entries, so index -1 is needed to start with an empty
  // path instead of the first medium.
  certificate_->setCurrentIndex(-1);
  certificate_->setMinimumContentsLength(40);
  container_->setChecked(true);
  auto* layout = new QVBoxLayout(this);
  auto* certGroup = new QGroupBox(QStringLiteral(" Файл сертификата "), this);
  auto* certRow = new QHBoxLayout(certGroup);
  auto* certBrowse = browse_button(this);
  certRow->addWidget(certificate_, 1);
  certRow->addWidget(certBrowse);
  layout->addWidget(certGroup);
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Псевдоним"), alias_);
  form->addRow(QStringLiteral("E-mail"), email_);
  layout->addLayout(form);
  QPushButton* keyButton = add_key_medium_rows(this, layout, medium_, mediumBrowse_, container_);
  auto* box = buttons(this, QStringLiteral("OK"), true);
  layout->addWidget(box);

  // Set before the signals are connected, so mediumChanged is called by hand below to give the
  // button its first visibility.
  medium_->setCurrentText(QStringLiteral("A:\\"));
  connect(certBrowse, &QToolButton::clicked, this, [this] { OnBrowseCertificate(); });
  connect(mediumBrowse_, &QToolButton::clicked, this, [this] { OnBrowseMedium(); });
  connect(keyButton, &QPushButton::clicked, this, [this] { OnKeyFile(); });
  connect(box, &QDialogButtonBox::helpRequested, this, [this] { OnHelp(); });
  // Fires on every keystroke, so each edit tries a silent read of the file.
  connect(certificate_, &QComboBox::editTextChanged, this, [this] { certificateEdited(); });
  connect(medium_, &QComboBox::currentTextChanged, this, [this] { mediumChanged(); });
  mediumChanged();
}

OwnerFields CAddOwnerDlg::fields() const {
  OwnerFields f;
  f.certFile = certificate_->currentText();
  f.alias = alias_->text();
  f.medium = medium_->currentText();
  f.container = container_->isChecked();
  f.email = email_->text();
  // The key file has no control; keyFile_ only holds what OnKeyFile chose.
  f.keyFile = keyFile_;
  return f;
}

void CAddOwnerDlg::setFields(const OwnerFields& f) {
  // setEditText emits editTextChanged, and filling_ makes certificateEdited return instead of
  // reading again and recursing through setFields.
  filling_ = true;
  certificate_->setEditText(f.certFile);
  alias_->setText(f.alias);
  medium_->setCurrentText(f.medium);
  container_->setChecked(f.container);
  email_->setText(f.email);
  keyFile_ = f.keyFile;
  filling_ = false;
}

void CAddOwnerDlg::certificateEdited() {
  if (filling_) return;
  OwnerFields f = fields();
  // A failed read leaves the typed path and the other fields as they were.
  if (model_.readCertificate(f, ReadSource::Typed)) setFields(f);
}

void CAddOwnerDlg::mediumChanged() { mediumBrowse_->setVisible(medium_browse_visible(medium_->currentText())); }

void CAddOwnerDlg::OnBrowseCertificate() {
  const auto path = open_certificate(deps_, text::kCertificateFilter, QStringLiteral("pem"), QString());
  if (!path) return;
  OwnerFields f = fields();
  f.certFile = *path;
  // Shows the chosen path first, with filling_ stopping the typed read. It then reads once as
  // Browse so a failure is reported, and a second setFields writes the alias and e-mail.
  setFields(f);
  if (model_.readCertificate(f, ReadSource::Browse)) setFields(f);
}

void CAddOwnerDlg::OnBrowseMedium() {
  if (!deps_.chooseFolder) return;
  if (const auto folder = deps_.chooseFolder(this, t(text::kMediumFolderTitle), medium_->currentText()))
    medium_->setCurrentText(*folder);
}

void CAddOwnerDlg::OnKeyFile() {
  if (!deps_.chooseKeyFile) return;
  // A cancelled chooser keeps the previous key file.
  if (const auto file = deps_.chooseKeyFile(this, medium_->currentText(), keyFile_)) keyFile_ = *file;
}

void CAddOwnerDlg::OnHelp() {
  if (deps_.help) dsutils::widgets::show_help_over(this, kAddOwnerTopic, deps_.help);
}

void CAddOwnerDlg::keyPressEvent(QKeyEvent* event) {
  // F1 is consumed here; Esc, Enter and every other key keep QDialog's handling.
  if (event->key() == Qt::Key_F1) {
    OnHelp();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CAddOwnerDlg::accept() {
  OwnerFields f = fields();
  // On a refusal the dialog stays open with what was entered.
  if (!model_.accept(f)) return;
  // The model may have rewritten the key file, so the stored value follows what was accepted.
  keyFile_ = f.keyFile;
  QDialog::accept();
}

// ---------------------------------------------------------------- change owner

CChangeOwnerDlg::CChangeOwnerDlg(CertDirDeps& deps, const OwnerView& view, const OwnerFields& fields, QWidget* parent)
    : QDialog(parent),
      deps_(deps),
      model_(deps, view.serial, fields.alias, fields.email),
      medium_(medium_combo(this)),
      mediumBrowse_(browse_button(this)),
      alias_(new QLineEdit(fields.alias, this)),
      email_(new QLineEdit(fields.email, this)),
      container_(new QCheckBox(QStringLiteral("Ключи в формате СКЗИ"), this)),
      keyFile_(fields.keyFile) {
  // The model keeps the opened alias and e-mail, so unchanged values pass the in-use checks; the
  // certificate is named only by view.serial.
  setWindowTitle(t(text::kChangeCaption));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Владелец"), read_only(view.owner, this));
  form->addRow(QStringLiteral("Издатель"), read_only(view.issuer, this));
  form->addRow(QStringLiteral("Серийный номер "), read_only(view.serial, this));
  form->addRow(QStringLiteral("Период действия сертификата"), read_only(view.validity, this));
  form->addRow(QStringLiteral("Псевдоним"), alias_);
  form->addRow(QStringLiteral("E-mail"), email_);
  layout->addLayout(form);
  QPushButton* keyButton = add_key_medium_rows(this, layout, medium_, mediumBrowse_, container_);
  // No help button in the change dialog.
  layout->addWidget(buttons(this, t(text::kApply), false));
  medium_->setCurrentText(fields.medium);
  container_->setChecked(fields.container);
  const auto visibility = [this] { mediumBrowse_->setVisible(medium_browse_visible(medium_->currentText())); };
  connect(medium_, &QComboBox::currentTextChanged, this, visibility);
  connect(mediumBrowse_, &QToolButton::clicked, this, [this] { OnBrowseMedium(); });
  connect(keyButton, &QPushButton::clicked, this, [this] { OnKeyFile(); });
  // Called once because setCurrentText above ran before the lambda was connected.
  visibility();
}

OwnerFields CChangeOwnerDlg::fields() const {
  // certFile stays empty here; the change model finds the certificate by serial instead.
  OwnerFields f;
  f.alias = alias_->text();
  f.medium = medium_->currentText();
  f.container = container_->isChecked();
  f.email = email_->text();
  f.keyFile = keyFile_;
  return f;
}

void CChangeOwnerDlg::OnBrowseMedium() {
  if (!deps_.chooseFolder) return;
  if (const auto folder = deps_.chooseFolder(this, t(text::kMediumFolderTitle), medium_->currentText()))
    medium_->setCurrentText(*folder);
}

void CChangeOwnerDlg::OnKeyFile() {
  if (!deps_.chooseKeyFile) return;
  if (const auto file = deps_.chooseKeyFile(this, medium_->currentText(), keyFile_)) keyFile_ = *file;
}

void CChangeOwnerDlg::accept() {
  OwnerFields f = fields();
  // On a refusal the dialog stays open.
  if (model_.accept(f)) QDialog::accept();
}

// ---------------------------------------------------------------- add user

CAddUserCertDlg::CAddUserCertDlg(CertDirDeps& deps, QWidget* parent)
    : QDialog(parent),
      deps_(deps),
      model_(deps),
      certificate_(file_combo(this)),
      alias_(new QLineEdit(this)),
      email_(new QLineEdit(this)) {
  // Uses file_combo rather than the medium list, so the path starts empty and confirmed paths are
  // kept sorted.
  setWindowTitle(t(text::kAddUserCaption));
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox(QStringLiteral(" Файл сертификата "), this);
  auto* row = new QHBoxLayout(group);
  auto* browse = browse_button(this);
  row->addWidget(certificate_, 1);
  row->addWidget(browse);
  layout->addWidget(group);
  layout->addWidget(new QLabel(QStringLiteral("Псевдоним"), this));
  layout->addWidget(alias_);
  layout->addWidget(new QLabel(QStringLiteral("E-mail"), this));
  layout->addWidget(email_);
  auto* box = buttons(this, QStringLiteral("OK"), true);
  layout->addWidget(box);
  connect(browse, &QToolButton::clicked, this, [this] { OnBrowse(); });
  connect(box, &QDialogButtonBox::helpRequested, this, [this] { OnHelp(); });
  connect(certificate_, &QComboBox::editTextChanged, this, [this] { certificateEdited(); });
}

UserFields CAddUserCertDlg::fields() const { return {certificate_->currentText(), alias_->text(), email_->text()}; }

void CAddUserCertDlg::certificateEdited() {
  if (filling_) return;
  UserFields f = fields();
  // Writes the line edits directly; their changes do not touch the combo's signal, so no guard is
  // needed.
  if (model_.readCertificate(f, ReadSource::Typed)) {
    alias_->setText(f.alias);
    email_->setText(f.email);
  }
}

void CAddUserCertDlg::OnBrowse() {
  const auto path = open_certificate(deps_, text::kCertificateFilter, QStringLiteral("pem"), QString());
  if (!path) return;
  // Guards only the path write, so the typed read is skipped and the single Browse read below
  // reports any failure.
  filling_ = true;
  certificate_->setEditText(*path);
  filling_ = false;
  UserFields f = fields();
  if (model_.readCertificate(f, ReadSource::Browse)) {
    alias_->setText(f.alias);
    email_->setText(f.email);
  }
}

void CAddUserCertDlg::OnHelp() {
  if (deps_.help) dsutils::widgets::show_help_over(this, kAddUserTopic, deps_.help);
}

void CAddUserCertDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1) {
    OnHelp();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CAddUserCertDlg::accept() {
  UserFields f = fields();
  // The user model leaves f unchanged, so nothing is copied back.
  if (model_.accept(f)) QDialog::accept();
}

// ---------------------------------------------------------------- change user

CChangeUserDlg::CChangeUserDlg(CertDirDeps& deps, const OwnerView& view, const QString& alias, const QString& email,
                               QWidget* parent)
    : QDialog(parent),
      model_(deps, alias, email),
      alias_(new QLineEdit(alias, this)),
      email_(new QLineEdit(email, this)) {
  setWindowTitle(t(text::kChangeCaption));
  // A single form layout, with no help button and no handler for F1.
  auto* layout = new QFormLayout(this);
  layout->addRow(QStringLiteral("Владелец"), read_only(view.owner, this));
  layout->addRow(QStringLiteral("Издатель"), read_only(view.issuer, this));
  layout->addRow(QStringLiteral("Серийный номер "), read_only(view.serial, this));
  layout->addRow(QStringLiteral("Период действия сертификата"), read_only(view.validity, this));
  layout->addRow(QStringLiteral("Псевдоним"), alias_);
  layout->addRow(QStringLiteral("E-mail"), email_);
  layout->addRow(buttons(this, t(text::kApply), false));
}

// Read by the caller after the dialog ends; accept has checked these values.
QString CChangeUserDlg::alias() const { return alias_->text(); }
QString CChangeUserDlg::email() const { return email_->text(); }

void CChangeUserDlg::accept() {
  if (model_.accept(alias_->text(), email_->text())) QDialog::accept();
}

// ---------------------------------------------------------------- add CA

CAddCaCertDlg::CAddCaCertDlg(CertDirDeps& deps, QWidget* parent)
    : QDialog(parent), deps_(deps), model_(deps), certificate_(file_combo(this)) {
  setWindowTitle(t(text::kAddCaCaption));
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox(QStringLiteral(" Файл сертификата авторитета "), this);
  auto* row = new QHBoxLayout(group);
  auto* browse = browse_button(this);
  row->addWidget(certificate_, 1);
  row->addWidget(browse);
  layout->addWidget(group);
  auto* box = buttons(this, QStringLiteral("OK"), true);
  layout->addWidget(box);
  connect(browse, &QToolButton::clicked, this, [this] { OnBrowse(); });
  // The directory's own topic: the dialog has none of its own.
  connect(box, &QDialogButtonBox::helpRequested, this, [this] {
    if (deps_.help) dsutils::widgets::show_help_over(this, kDirectoryTopic, deps_.help);
  });
  connect(certificate_, &QComboBox::editTextChanged, this, [this] {
    // The result is not used: a typed path only updates the viewer when the file is readable.
    if (!filling_) model_.readCertificate(certificate_->currentText(), ReadSource::Typed);
  });
}

QString CAddCaCertDlg::certificateFile() const { return certificate_->currentText(); }

void CAddCaCertDlg::OnBrowse() {
  const auto path = open_certificate(deps_, text::kCaFilter, QStringLiteral("pem"), QString());
  if (!path) return;
  filling_ = true;
  certificate_->setEditText(*path);
  filling_ = false;
  // The path stays in the combo even when the file cannot be read.
  model_.readCertificate(*path, ReadSource::Browse);
}

void CAddCaCertDlg::accept() {
  // Only the path is passed; accept reads the file again for its checks.
  if (model_.accept(certificate_->currentText())) QDialog::accept();
}

}  // namespace dossar::certdir
