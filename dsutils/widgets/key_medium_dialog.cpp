/*
 * The key-medium dialog's behaviour. A SessionMediumProbe forwards medium, token and toolkit
 * checks to a CryptoSession. The dialog copies its public m_ fields into the controls on first
 * show and reads them back with takeControls before each action, so the fields always hold the
 * latest typed values. OK hands the path to AcceptMedium and closes the dialog only when its
 * callback reports acceptance. Folder browsing, key-file choice and acceptance all answer through
 * callbacks, each holding a weak_ptr to alive_ so that an answer arriving after the dialog is
 * destroyed is dropped.
 */
#include "dsutils/widgets/key_medium_dialog.h"

#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <mutex>

#include "dsutils/engine/session/crypto_session.h"
#include "dsutils/kit/certificate_viewer_loader.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/folder_browser.h"
#include "dsutils/kit/key_file_dialog.h"
#include "dsutils/kit/prompt_service.h"
#include "platform/codepage/codepage.h"
#include "platform/codepage/native_path.h"

namespace dsutils::widgets {

namespace {

// g_opener_lock guards g_opener. OnKeyFile copies the opener under the lock and calls the copy
// outside it, so an opener that calls setKeyFileOpener does not block on the non-recursive mutex.
std::mutex g_opener_lock;
KeyFileOpener g_opener;

// The Linux folder a stored medium text names, for the folder chooser; the
// text itself when it has none.
QString folder_of(const QString& medium) {
  // The text is re-encoded from UTF-8 to the ANSI code page before native_path maps it.
  const std::optional<std::string> native = platform::native_path(platform::utf8_to_ansi(medium.toStdString()));
  return native ? QString::fromStdString(*native) : medium;
}

}  // namespace

// The session's answer counts as present only when it is exactly 1; any other value means absent.
bool SessionMediumProbe::mediumPresent(const QString& path) { return session_.IsKeyMediumPresent(path) == 1; }
void SessionMediumProbe::openToolkit() { session_.Open(); }
bool SessionMediumProbe::tokenPresent(const QString& path) { return session_.IsTokenPresent(path) == 1; }
void SessionMediumProbe::closeToolkit() { session_.Close(); }
bool SessionMediumProbe::removablePresent() { return removable_medium_present(); }

MediumProbe& session_medium_probe() {
  // A function-local static, built on the first call over the global session and shared by every
  // later caller.
  static SessionMediumProbe probe(global_crypto_session());
  return probe;
}

void setKeyFileOpener(KeyFileOpener opener) {
  std::lock_guard lock(g_opener_lock);
  g_opener = std::move(opener);
}

// The order matters: OnMediumChange treats indexes 0 and 1 as folders.
const QStringList& CKeyMediumDlg::mediumEntries() {
  static const QStringList entries{QStringLiteral("A:\\"), QStringLiteral("C:\\"), QStringLiteral("vexil:\\"),
                                   QStringLiteral("ibutton:\\")};
  return entries;
}

CKeyMediumDlg::CKeyMediumDlg(MediumProbe& probe, PromptService& prompts, QWidget* parent, FileDialogService* files)
    : QDialog(parent), probe_(probe), prompts_(prompts), files_(files), alive_(std::make_shared<bool>(true)) {
  setObjectName(QStringLiteral("CKeyMediumDlg"));
  setWindowTitle(QStringLiteral("Установите ключевой носитель"));

  auto* ownerBox = new QGroupBox(QStringLiteral(" Владелец ключа "));
  owner_ = new QLineEdit();
  owner_->setObjectName(QStringLiteral("owner"));
  owner_->setReadOnly(true);
  view_ = new QPushButton(QStringLiteral("Просмотр"));
  view_->setObjectName(QStringLiteral("view"));
  auto* ownerRow = new QHBoxLayout(ownerBox);
  ownerRow->addWidget(owner_, 1);
  ownerRow->addWidget(view_);

  sczi_ = new QCheckBox(QStringLiteral("Ключи в формате СКЗИ"));
  sczi_->setObjectName(QStringLiteral("sczi"));

  auto* mediumBox = new QGroupBox(QStringLiteral(" Каталог ключевого носителя "));
  combo_ = new QComboBox();
  combo_->setObjectName(QStringLiteral("medium"));
  combo_->setEditable(true);
  // NoInsert keeps a typed path only in the edit text, where takeControls reads it through
  // currentText, without adding a list entry.
  combo_->setInsertPolicy(QComboBox::NoInsert);
  combo_->addItems(mediumEntries());
  combo_->setMinimumContentsLength(24);
  browse_ = new QToolButton();
  browse_->setObjectName(QStringLiteral("browse"));
  browse_->setText(QStringLiteral("..."));
  keyFile_ = new QPushButton(QStringLiteral("Секретный ключ"));
  keyFile_->setObjectName(QStringLiteral("keyFile"));
  auto* mediumRow = new QHBoxLayout(mediumBox);
  mediumRow->addWidget(combo_, 1);
  mediumRow->addWidget(browse_);
  mediumRow->addWidget(keyFile_);

  auto* buttons = new QDialogButtonBox();
  buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
  buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &CKeyMediumDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(ownerBox);
  layout->addWidget(sczi_);
  layout->addWidget(mediumBox);
  layout->addWidget(buttons);

  // activated fires only on the person's choice, not on setCurrentIndex in showMembers, so browse
  // visibility changes only then.
  connect(combo_, qOverload<int>(&QComboBox::activated), this, &CKeyMediumDlg::OnMediumChange);
  connect(browse_, &QToolButton::clicked, this, &CKeyMediumDlg::OnBrowseFolder);
  connect(keyFile_, &QPushButton::clicked, this, &CKeyMediumDlg::OnKeyFile);
  connect(view_, &QPushButton::clicked, this, &CKeyMediumDlg::OnViewCertificate);
  connect(sczi_, &QCheckBox::clicked, this, &CKeyMediumDlg::OnSczi);
}

// Callbacks see the dialog as gone once alive_ is destroyed with the dialog and their weak_ptr
// expires.
CKeyMediumDlg::~CKeyMediumDlg() { *alive_ = false; }

void CKeyMediumDlg::setRequest(const KeyMediumRequest& request) {
  m_ownerName = request.profile;
  m_mediumPath = request.mediumPath;
  m_keyFile = request.keyFile;
  m_sczi = request.keyFormat31 ? 1 : 0;
  m_certificate = request.certificate;
}

KeyMediumAnswer CKeyMediumDlg::answer(bool accepted) const {
  return KeyMediumAnswer{accepted, m_mediumPath, m_keyFile, m_sczi != 0};
}

void CKeyMediumDlg::showEvent(QShowEvent* event) {
  // Runs OnInitDialog once, at the first show, so values set through setRequest after construction
  // are shown. Later shows keep whatever the person typed.
  if (!initialised_) {
    initialised_ = true;
    OnInitDialog();
  }
  QDialog::showEvent(event);
}

void CKeyMediumDlg::OnInitDialog() {
  // With no prefilled path, the first entry "A:\" is used.
  if (m_mediumPath.isEmpty()) m_mediumPath = mediumEntries().first();
  showMembers();
  applyKeyFileRule();
  raise();
  activateWindow();
}

void CKeyMediumDlg::takeControls() {
  m_mediumPath = combo_->currentText();
  m_sczi = sczi_->isChecked() ? 1 : 0;
}

void CKeyMediumDlg::showMembers() {
  owner_->setText(m_ownerName);
  sczi_->setChecked(m_sczi != 0);
  // A typed path not in the list gives index -1, which clears the selection; setEditText then puts
  // the text back. For example, "/media/key" ends up with index -1 and edit text "/media/key".
  combo_->setCurrentIndex(static_cast<int>(mediumEntries().indexOf(m_mediumPath)));
  combo_->setEditText(m_mediumPath);
}

// The button is hidden only for SCZI keys with no certificate. For example, m_sczi 1 with an empty
// m_certificate hides it, while m_sczi 0 always shows it.
void CKeyMediumDlg::applyKeyFileRule() { keyFile_->setVisible(!(m_sczi != 0 && m_certificate.isEmpty())); }

// Only "A:\" and "C:\" are folders, so browse shows for indexes 0 and 1. Typed text (-1) and the
// token entries hide it.
void CKeyMediumDlg::OnMediumChange(int index) { browse_->setVisible(index >= 0 && index < 2); }

void CKeyMediumDlg::OnSczi() {
  takeControls();
  applyKeyFileRule();
}

void CKeyMediumDlg::OnBrowseFolder() {
  takeControls();
  // While a browser's dialog is still open, a second click does nothing.
  if (browser_ && browser_->dialog() != nullptr) return;
  browser_ = std::make_unique<InitialFolderBrowser>(this, QStringLiteral("Укажите путь к ключевому носителю"));
  browser_->SetFlags(BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT);
  browser_->SetInitialFolder(folder_of(m_mediumPath));
  std::weak_ptr<bool> alive = alive_;
  browser_->Open([this, alive](bool chosen) {
    // Returns before touching browser_ if the dialog was destroyed or nothing was chosen.
    if (alive.expired() || !chosen) return;
    m_mediumPath = browser_->GetFolderPath();
    showMembers();
  });
}

void CKeyMediumDlg::OnKeyFile() {
  takeControls();
  KeyFileOpener opener;
  {
    std::lock_guard lock(g_opener_lock);
    opener = g_opener;
  }
  std::weak_ptr<bool> alive = alive_;
  auto done = [this, alive](std::optional<QString> file) {
    if (alive.expired() || !file) return;
    m_keyFile = *file;
  };
  if (opener) {
    opener(this, m_mediumPath, m_keyFile, std::move(done));
    return;
  }
  // Used only when the dialog was built without a FileDialogService.
  static QtFileDialogService qtFiles;
  auto* dlg = new CKeyFileDlg(files_ != nullptr ? *files_ : qtFiles, this);
  // The key-file dialog deletes itself on close. done gets its file on Accepted and nullopt
  // otherwise.
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setMediumFolder(m_mediumPath);
  dlg->setKeyFile(m_keyFile);
  connect(dlg, &QDialog::finished, this, [dlg, done = std::move(done)](int result) {
    done(result == QDialog::Accepted ? std::optional<QString>(dlg->keyFile()) : std::nullopt);
  });
  dlg->open();
}

void CKeyMediumDlg::OnViewCertificate() {
  if (m_certificate.isEmpty()) return;
  // The viewer is created on first use and reused afterwards.
  if (!viewer_) viewer_ = std::make_unique<CertificateViewerLoader>();
  viewer_->ShowBuffer(m_certificate);
}

void CKeyMediumDlg::accept() {
  // checking_ ignores repeated OK presses while AcceptMedium has not yet answered; its callback
  // resets the flag.
  if (checking_) return;
  takeControls();
  checking_ = true;
  std::weak_ptr<bool> alive = alive_;
  AcceptMedium(m_mediumPath, probe_, prompts_, [this, alive](bool accepted) {
    if (alive.expired()) return;
    checking_ = false;
    // Calls QDialog::accept directly, so the dialog closes without running the medium check again.
    if (accepted) QDialog::accept();
  });
}

}  // namespace dsutils::widgets
