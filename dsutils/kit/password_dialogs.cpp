/*
 * Builds the toolkit's two password prompts on a shared PasswordEdit. The field's
 * CodePageValidator and takePassword both run encode_password with the code page fixed when the
 * field is made, so any text the field holds encodes exactly as it will be handed over. The key
 * dialog enables OK on the first character, sends F1 and its help button through show_help_over,
 * and places its main-program form itself. The token dialog can tie OK to a non-empty field. Both
 * raise themselves and refocus the field on every show, and callers take the password after OK,
 * which empties the field.
 */
#include "dsutils/kit/password_dialogs.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "dsutils/kit/outside_start.h"

namespace dsutils::widgets {

int encode_password(const QString& text, platform::CodePage cp, int maxBytes, PasswordBuffer& out) {
  // Wiped before anything else, so a refused call leaves no bytes of an earlier password in `out`.
  out.wipe();
  // The terminator needs one byte past the last allowed one, so `maxBytes` must be below the
  // buffer size: with 255 and a 256-byte buffer, up to 255 bytes fit and the zero goes at index
  // 255.
  if (maxBytes < 0 || static_cast<std::size_t>(maxBytes) >= out.size()) return -1;
  int n = 0;
  const qsizetype size = text.size();
  for (qsizetype i = 0; i < size; ++i) {
    char32_t ch = text[i].unicode();
    // A valid surrogate pair is joined into one code point and its second half skipped; a lone
    // surrogate goes on as it is and stands or falls by the code page lookup.
    if (QChar::isHighSurrogate(ch) && i + 1 < size && text[i + 1].isLowSurrogate()) {
      ch = QChar::surrogateToUcs4(text[i], text[i + 1]);
      ++i;
    }
    // The terminator cannot be part of a password, and a character the code
    // page lacks would be another password.
    const std::optional<unsigned char> byte = ch == 0 ? std::nullopt : platform::unicode_to_codepage(cp, ch);
    // Checked before the write, so a text of exactly `maxBytes` encodable characters passes and
    // one more fails; the buffer is wiped again so no partial password remains.
    if (!byte || n >= maxBytes) {
      out.wipe();
      return -1;
    }
    out.data()[n++] = *byte;
  }
  // Written even for an empty text, which gives 0 and an empty password.
  out.data()[n] = 0;
  return n;
}

QValidator::State CodePageValidator::validate(QString& input, int&) const {
  PasswordBuffer probe;
  // Invalid rather than Intermediate makes the line edit refuse the whole keystroke or paste and
  // keep its earlier text; an empty field encodes to 0 bytes and is acceptable.
  return encode_password(input, cp_, maxBytes_, probe) >= 0 ? Acceptable : Invalid;
}

PasswordEdit::PasswordEdit(int maxBytes, QWidget* parent)
    : QLineEdit(parent), cp_(platform::local_codepage()), maxBytes_(maxBytes) {
  setEchoMode(QLineEdit::Password);
  setValidator(new CodePageValidator(cp_, maxBytes_, this));
  // No spelling or history helpers keep a copy.
  setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  setContextMenuPolicy(Qt::NoContextMenu);
}

int PasswordEdit::takePassword(PasswordBuffer& out) {
  const int n = encode_password(text(), cp_, maxBytes_, out);
  // Cleared whether or not the encoding succeeded.
  clear();
  return n;
}

namespace {
// The dialog is asked for by an operation that may run behind other
// windows: it comes to the top, as the toolkit's prompts must be seen.
void bring_up(QDialog* dialog) {
  dialog->raise();
  dialog->activateWindow();
}
}  // namespace

CKeyPasswordDlg::CKeyPasswordDlg(std::function<void(int)> help, QWidget* parent, KeyPasswordForm form)
    : ModalDialog(parent), help_(std::move(help)), form_(form) {
  const bool mainProgram = form == KeyPasswordForm::MainProgram;
  setWindowTitle(QStringLiteral("Пароль для расшифрования ключа"));
  setWindowFlags(windowFlags() | Qt::WindowContextHelpButtonHint |
                 (mainProgram ? Qt::WindowFlags() : Qt::WindowFlags(Qt::WindowStaysOnTopHint)));
  setModal(true);
  QVBoxLayout* layout = nullptr;
  // The main program's form puts a sunken frame flush with the dialog's edges and lays the
  // contents out inside it; the other form lays them out on the dialog itself.
  if (mainProgram) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    clientFrame_ = new QFrame(this);
    clientFrame_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    clientFrame_->setLineWidth(2);
    outer->addWidget(clientFrame_);
    layout = new QVBoxLayout(clientFrame_);
    outer->setSizeConstraint(QLayout::SetMinimumSize);
  } else {
    layout = new QVBoxLayout(this);
  }
  // Children are created on whichever widget carries the layout.
  QWidget* body = mainProgram ? static_cast<QWidget*>(clientFrame_) : this;
  text_ = new QLabel(QStringLiteral("Секретный ключ зашифрован на пароле. Введите пароль."), body);
  layout->addWidget(text_);
  keyName_ = new QLineEdit(body);
  keyName_->setReadOnly(true);
  keyName_->setAlignment(Qt::AlignRight);
  // The key name is only shown: it cannot be edited or reached with Tab, so focus stays on the
  // password.
  keyName_->setFocusPolicy(Qt::NoFocus);
  layout->addWidget(keyName_);
  password_ = new PasswordEdit(kKeyPasswordMaxBytes, body);
  layout->addWidget(password_);
  auto* buttons = new QDialogButtonBox(body);
  ok_ = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  cancel_ = buttons->addButton(mainProgram ? QStringLiteral("Отменить") : QStringLiteral("Отмена"),
                               QDialogButtonBox::RejectRole);
  helpButton_ = buttons->addButton(QStringLiteral("Справка"), QDialogButtonBox::HelpRole);
  ok_->setDefault(true);
  // Disabled until the field first gets text, which the Enter check in keyPressEvent relies on.
  ok_->setEnabled(false);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetMinimumSize);
  setMinimumWidth(360);

  // Enabled by the first character and never disabled again.
  connect(password_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (!text.isEmpty()) ok_->setEnabled(true);
  });
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // Help goes through show_help_over, which lets go of staying on top while the help program
  // starts, so its window does not open beneath this one.
  connect(helpButton_, &QPushButton::clicked, this, [this] { show_help_over(this, kHelpContext, help_); });
  password_->setFocus();
}

CKeyPasswordDlg::~CKeyPasswordDlg() = default;

void CKeyPasswordDlg::setKeyName(const QString& name) {
  keyName_->setText(name);
  // The cursor goes to the end so a long name shows its end, the right-aligned part.
  keyName_->end(false);
  // Repainted at once so a name set while the dialog is open appears without waiting for the event
  // loop.
  if (isVisible()) repaint();
}

QString CKeyPasswordDlg::keyName() const { return keyName_->text(); }

void CKeyPasswordDlg::keyPressEvent(QKeyEvent* event) {
  // F1 opens the same help as the button and is not passed on.
  if (event->key() == Qt::Key_F1) {
    show_help_over(this, kHelpContext, help_);
    event->accept();
    return;
  }
  // Enter with an empty field must not end the dialog with OK disabled.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !ok_->isEnabled()) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CKeyPasswordDlg::setVisible(bool visible) {
  // Qt centres a dialog over its owner unless it was placed: the main
  // program's form keeps the place of its template, the owner's top left
  // corner (or the screen's).
  if (visible && form_ == KeyPasswordForm::MainProgram && !testAttribute(Qt::WA_Moved)) {
    const QWidget* owner = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
    // Example: an owner whose frame starts at (100, 50) puts the dialog at (140, 90); with no
    // owner the available area of the dialog's screen is used, and with no screen the origin.
    const QPoint corner = owner != nullptr      ? owner->frameGeometry().topLeft()
                          : screen() != nullptr ? screen()->availableGeometry().topLeft()
                                                : QPoint();
    // move() sets WA_Moved, so this placing happens on the first show only and later shows keep
    // wherever the dialog then is.
    move(corner + QPoint(kPlaceOffset, kPlaceOffset));
  }
  QDialog::setVisible(visible);
}

void CKeyPasswordDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // After the base show, so the window exists to be raised and activated; focus returns to the
  // password on every show.
  bring_up(this);
  password_->setFocus();
}

CPasswordDlg::CPasswordDlg(QWidget* parent, TokenOk ok) : ModalDialog(parent), okNeedsText_(ok == TokenOk::NeedsText) {
  setWindowTitle(QStringLiteral("Пароль для доступа к Vexil"));
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  text_ = new QLabel(QStringLiteral("Секретный ключ находится на ключевом носителе Vexil,  доступ к которому "
                                    "защищен паролем.\nВведите пароль:"),
                     this);
  text_->setWordWrap(true);
  text_->setMinimumWidth(320);
  layout->addWidget(text_);
  password_ = new PasswordEdit(kTokenPasswordMaxBytes, this);
  layout->addWidget(password_);
  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  cancel_ = buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
  ok_->setDefault(true);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetMinimumSize);
  // Here OK follows the field both ways, enabled by text and disabled again when it is emptied; in
  // the other mode it stays enabled from the start.
  if (okNeedsText_) {
    ok_->setEnabled(false);
    connect(password_, &QLineEdit::textChanged, this,
            [this](const QString& text) { ok_->setEnabled(!text.isEmpty()); });
  }
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  password_->setFocus();
}

CPasswordDlg::~CPasswordDlg() = default;

void CPasswordDlg::keyPressEvent(QKeyEvent* event) {
  // Enter must not end the dialog while OK waits for text.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !ok_->isEnabled()) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CPasswordDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  bring_up(this);
  password_->setFocus();
}

}  // namespace dsutils::widgets
