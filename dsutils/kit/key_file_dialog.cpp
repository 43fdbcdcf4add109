/*
 * Builds the key-file dialog: a read-only medium-folder field, an editable key-file field with a
 * "..." button, and OK/Cancel wired to accept and reject. The "..." button hands a request to the
 * injected FileDialogService, which answers through a callback rather than by returning. The
 * button stays disabled until that answer arrives. A QPointer lets a late answer find out that the
 * dialog is gone.
 */
#include "dsutils/kit/key_file_dialog.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "dsutils/kit/file_dialog_service.h"

namespace dsutils::widgets {

CKeyFileDlg::CKeyFileDlg(FileDialogService& files, QWidget* parent) : ModalDialog(parent), files_(files) {
  setWindowTitle(QStringLiteral("Файл секретного ключа"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox(this);
  auto* inner = new QVBoxLayout(group);
  auto* mediumLabel = new QLabel(QStringLiteral("Каталог ключевого носителя"), group);
  medium_ = new QLineEdit(group);
  // The medium folder is only shown; setMediumFolder is the way to change it.
  medium_->setReadOnly(true);
  medium_->setMinimumWidth(320);
  mediumLabel->setBuddy(medium_);
  inner->addWidget(mediumLabel);
  inner->addWidget(medium_);
  auto* fileLabel = new QLabel(QStringLiteral("Файл секретного ключа"), group);
  keyFile_ = new QLineEdit(group);
  fileLabel->setBuddy(keyFile_);
  browse_ = new QToolButton(group);
  browse_->setText(QStringLiteral("..."));
  auto* fileRow = new QHBoxLayout();
  fileRow->addWidget(keyFile_, 1);
  fileRow->addWidget(browse_);
  inner->addWidget(fileLabel);
  inner->addLayout(fileRow);
  layout->addWidget(group);

  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  cancel_ = buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
  ok_->setDefault(true);
  layout->addWidget(buttons);
  // SetMinimumSize keeps the dialog from being shrunk below what its layout needs.
  layout->setSizeConstraint(QLayout::SetMinimumSize);

  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(browse_, &QToolButton::clicked, this, &CKeyFileDlg::browse);
}

CKeyFileDlg::~CKeyFileDlg() = default;

const QString& CKeyFileDlg::filter() {
  // A function-local static, built on the first call; every caller gets a reference to the same
  // string.
  static const QString text = QStringLiteral("Секретный ключ (*.*)|*.*||");
  return text;
}

void CKeyFileDlg::setMediumFolder(const QString& folder) {
  medium_->setText(folder);
  // Cursor at 0 shows the start of a long folder path instead of its end.
  medium_->setCursorPosition(0);
}
QString CKeyFileDlg::mediumFolder() const { return medium_->text(); }
void CKeyFileDlg::setKeyFile(const QString& file) { keyFile_->setText(file); }
QString CKeyFileDlg::keyFile() const { return keyFile_->text(); }

void CKeyFileDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Brought to the top of the other windows, not kept there.
  raise();
  activateWindow();
}

void CKeyFileDlg::browse() {
  FileDialogRequest request;
  request.caption = windowTitle();
  // Passing the current text lets the file dialog start from the file already typed.
  request.initialPath = keyFile_->text();
  request.filter = filter();
  request.owner = this;
  // The default extension ".*" adds nothing to a name: no suffix.
  QPointer<CKeyFileDlg> self(this);
  // Disabled so a second click cannot open a second file dialog while one is pending.
  browse_->setEnabled(false);
  files_.open(request, [self](std::optional<QString> chosen) {
    if (!self) return;
    self->browse_->setEnabled(true);
    // An empty optional leaves the typed key file as it was.
    if (chosen) self->keyFile_->setText(*chosen);
  });
}

}  // namespace dsutils::widgets
