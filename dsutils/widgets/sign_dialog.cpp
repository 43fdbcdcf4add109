/*
 * Runs the sign and add-signature dialogs and the pure naming helpers they use. On first show,
 * OnInitDialog fills the authors, derives the embedded/detached name pair from the document and
 * sorting settings, and shows one of the pair in the output field. takeControls and showMembers
 * copy values between the widgets and the m_ members, and each action reads, changes, then
 * redisplays them. The prompt and file dialogs report back later through callbacks, which check
 * the alive_ flag before touching the dialog. accept() records the author and any agreement to
 * replace the output, and answer() reports them.
 */
#include "dsutils/widgets/sign_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "dsutils/kit/certificate_viewer_loader.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/outside_start.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/widgets/author_list.h"

namespace dsutils::widgets {

namespace {

// The extension as written (no case folding): what follows the last dot of
// the file name.
QString exact_extension(const QString& path) {
  // Only the file-name part is searched, so a dot in a folder name is not taken as an extension.
  const QString name = GetFileFromName(path);
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // A dot at position 0 gives no extension, so ".sgn" yields empty. "a.SGN" yields "SGN", which
  // the caller does not take as "sgn".
  return dot >= 1 ? name.mid(dot + 1) : QString();
}

QString in_folder(const QString& folder, const QString& name) {
  // The joined path is passed through NetStr before it is returned.
  QString out = folder + QLatin1Char('/') + name;
  NetStr(out);
  return out;
}

}  // namespace

SignNames InitialSignNames(const QString& document, bool group, bool add, const SignNames& caller,
                           const SortSettings& sorting) {
  // The caller's names are the starting point, and only the cases below replace them.
  SignNames names = caller;
  if (group) {
    // The group's embedded pattern is always set, but the detached one only when the caller gave
    // none.
    names.embedded = QStringLiteral("*.sgn");
    if (names.detached.isEmpty()) names.detached = QStringLiteral("*.sga");
    return names;
  }
  // The document text of add mode joins the archive and its document with
  // " : ": it names no file, so nothing is derived from it.
  if (add) return names;
  const bool signedAlready = exact_extension(document) == QLatin1String("sgn");
  // "x.doc" gives embedded "x.doc.sgn" and detached "x.doc.sga", while "x.sgn" stays embedded as
  // itself.
  names.embedded = signedAlready ? document : document + QStringLiteral(".sgn");
  if (names.detached.isEmpty()) names.detached = document + QStringLiteral(".sga");
  // With ResultPath "D:/out", "C:/in/x.doc" gives "D:/out/x.doc.sga" and "D:/out/x.doc.sgn",
  // replacing even a detached name the caller set. Here the test is only whether the document ends
  // in "sgn", and no dot is required.
  if (sorting.Result == 1 && !sorting.ResultPath.isEmpty()) {
    const QString file = GetFileFromName(document);
    names.detached = in_folder(sorting.ResultPath, file + QStringLiteral(".sga"));
    names.embedded =
        in_folder(sorting.ResultPath, document.endsWith(QLatin1String("sgn")) ? file : file + QStringLiteral(".sgn"));
  }
  return names;
}

QString OutputLabel(bool detached) {
  // The "c" of the archive's caption is a Latin letter, as the product has it.
  return detached ? QStringLiteral("Имя архива c документом и подписями")
                  : QStringLiteral("Имя файла со встроенной подписью");
}

// With detached true, typed "a.sgn" and names.detached "a.sga", names.embedded becomes "a.sgn" and
// the field shows "a.sga". An empty field leaves the stored name unchanged.
void ApplyFormat(bool detached, SignNames& names, QString& output) {
  if (detached) {
    if (!output.isEmpty()) names.embedded = output;
    output = names.detached;
  } else {
    if (!output.isEmpty()) names.detached = output;
    output = names.embedded;
  }
}

int CheckAuthor(std::optional<OwnerRecord>& author, EngineHelper& helper) {
  // A record is created only to be filled by GetOwnerRecord, and it is dropped again on failure so
  // the caller sees no author.
  author.emplace();
  if (!helper.GetOwnerRecord(*author)) {
    author.reset();
    helper.ShowMessage(QString::fromUtf8(kNoAuthorText), MB_OK | MB_ICONSTOP);
    return kOpNoExecutorEntry;
  }
  return kOpOk;
}

CSignDlg::CSignDlg(SignDialogServices services, QWidget* parent, EngineHelper& helper)
    : QDialog(parent), services_(services), helper_(helper), alive_(std::make_shared<bool>(true)) {
  setObjectName(QStringLiteral("CSignDlg"));
  setWindowTitle(QStringLiteral("Подписать"));
  // Topmost: it comes from an operation that may run behind other windows.
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // The three boxes start from the stored log options, and the caller cannot preset them.
  LogOptions options;
  helper_.GetLogOptions(options);
  m_includeCertificate = options.IsCert != 0;
  m_includeTime = options.IsTime != 0;
  m_detached = options.IsSgn != 0;

  auto* documentBox = new QGroupBox(QStringLiteral(" Документ для подписи "));
  document_ = new QLineEdit();
  document_->setObjectName(QStringLiteral("document"));
  document_->setReadOnly(true);
  (new QVBoxLayout(documentBox))->addWidget(document_);

  auto* authorBox = new QGroupBox(QStringLiteral(" Автор подписи "));
  authors_ = new QComboBox();
  authors_->setObjectName(QStringLiteral("author"));
  authors_->setMinimumContentsLength(28);
  view_ = new QPushButton(QStringLiteral("Просмотр"));
  view_->setObjectName(QStringLiteral("view"));
  auto* authorRow = new QHBoxLayout(authorBox);
  authorRow->addWidget(authors_, 1);
  authorRow->addWidget(view_);

  cert_ = new QCheckBox(QStringLiteral("Включить сертификат в подпись"));
  cert_->setObjectName(QStringLiteral("includeCertificate"));
  time_ = new QCheckBox(QStringLiteral("Включить метку времени в подпись"));
  time_->setObjectName(QStringLiteral("includeTime"));
  detached_ = new QCheckBox(QStringLiteral("Сформировать отсоединенную подпись"));
  detached_->setObjectName(QStringLiteral("detached"));

  label_ = new QLabel();
  label_->setObjectName(QStringLiteral("outputLabel"));
  output_ = new QLineEdit();
  output_->setObjectName(QStringLiteral("output"));
  browse_ = new QToolButton();
  browse_->setObjectName(QStringLiteral("browse"));
  browse_->setText(QStringLiteral("..."));
  auto* outputRow = new QHBoxLayout();
  outputRow->addWidget(output_, 1);
  outputRow->addWidget(browse_);

  auto* buttons = new QDialogButtonBox();
  buttons->addButton(QStringLiteral("Подписать"), QDialogButtonBox::AcceptRole)->setDefault(true);
  buttons->addButton(QStringLiteral("Отменить"), QDialogButtonBox::RejectRole);
  help_ = buttons->addButton(QStringLiteral("Справка"), QDialogButtonBox::HelpRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &CSignDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(buttons, &QDialogButtonBox::helpRequested, this, &CSignDlg::OnHelp);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(documentBox);
  layout->addWidget(authorBox);
  layout->addWidget(cert_);
  layout->addWidget(time_);
  layout->addWidget(detached_);
  layout->addWidget(label_);
  layout->addLayout(outputRow);
  layout->addWidget(buttons);

  connect(detached_, &QCheckBox::clicked, this, &CSignDlg::OnFormatChange);
  connect(browse_, &QToolButton::clicked, this, &CSignDlg::OnBrowse);
  connect(view_, &QPushButton::clicked, this, &CSignDlg::OnViewCertificate);
}

// Pending callbacks hold a weak_ptr to alive_, which expires once this object's members are
// destroyed.
CSignDlg::~CSignDlg() { *alive_ = false; }

void CSignDlg::setRequest(const SignRequest& request) {
  m_document = request.documentName;
  m_group = request.group;
  m_add = request.add;
  // In add mode the archive becomes the detached name, and InitialSignNames keeps it as it is.
  if (request.add) m_names.detached = request.archivePath;
}

SignAnswer CSignDlg::answer(bool accepted) const {
  SignAnswer a;
  // Acceptance also requires that accept() took an author.
  a.accepted = accepted && author_.has_value();
  a.documentName = m_document;
  a.outputName = m_output;
  a.includeCertificate = m_includeCertificate;
  a.includeSigningTime = m_includeTime;
  a.detached = m_detached;
  // The agreement holds only for the exact name that was asked about, so editing the output after
  // agreeing cancels it.
  a.replaceAgreed = a.accepted && !replaceAgreedFor_.isEmpty() && replaceAgreedFor_ == m_output;
  if (a.accepted) a.author = author_;
  return a;
}

void CSignDlg::showEvent(QShowEvent* event) {
  // The set-up runs on the first show only, after the caller has set the request members.
  if (!initialised_) {
    initialised_ = true;
    OnInitDialog();
  }
  QDialog::showEvent(event);
}

void CSignDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1) {
    OnHelp();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CSignDlg::OnInitDialog() {
  NetStr(m_document);
  FillAuthorList(*authors_, records_, helper_);
  SortSettings sorting;
  helper_.GetSortSettings(QStringLiteral("SGN"), sorting);
  m_names = InitialSignNames(m_document, m_group, m_add, m_names, sorting);
  if (m_group) {
    output_->setEnabled(false);
    browse_->setEnabled(false);
  }
  if (m_add) {
    m_detached = true;
    detached_->setEnabled(false);
    output_->setEnabled(false);
    setWindowTitle(QStringLiteral("Добавить подпись"));
  }
  // The output is cleared so OnFormatChange does not store a stale name into m_names, and the
  // field then shows the name for the current form.
  m_output.clear();
  showMembers();
  OnFormatChange();
  // With no authors, the error box opens from the event loop after the dialog has shown, and
  // closing it rejects the dialog.
  if (authors_->count() == 0) {
    std::weak_ptr<bool> alive = alive_;
    QTimer::singleShot(0, this, [this, alive] {
      services_.prompts->open(QString::fromUtf8(kNoAuthorText), MB_OK | MB_ICONSTOP, [this, alive](int) {
        if (!alive.expired()) reject();
      });
    });
    return;
  }
  // A filled list always starts with an author chosen.
  if (authors_->currentIndex() < 0) authors_->setCurrentIndex(0);
  raise();
  activateWindow();
}

// Copies the widgets into the members; showMembers does the reverse. Every handler reads first and
// shows last, so typed text survives each change.
void CSignDlg::takeControls() {
  m_output = output_->text();
  m_includeCertificate = cert_->isChecked();
  m_includeTime = time_->isChecked();
  m_detached = detached_->isChecked();
}

void CSignDlg::showMembers() {
  document_->setText(m_document);
  output_->setText(m_output);
  cert_->setChecked(m_includeCertificate);
  time_->setChecked(m_includeTime);
  detached_->setChecked(m_detached);
}

void CSignDlg::OnFormatChange() {
  takeControls();
  // Runs after the click has toggled the box, so m_detached is already the new form while m_output
  // still holds the name typed for the old one.
  label_->setText(OutputLabel(m_detached));
  ApplyFormat(m_detached, m_names, m_output);
  showMembers();
}

void CSignDlg::OnBrowse() {
  takeControls();
  // One Qt-backed service is shared by every dialog that has no file service of its own.
  static QtFileDialogService qtFiles;
  FileDialogService& files = services_.files != nullptr ? *services_.files : qtFiles;
  FileDialogRequest request;
  // A new name may be typed: the output is usually a file still to be made.
  request.save = true;
  request.initialPath = m_output;
  // The dialog asks about an existing file itself, once, when it is accepted.
  request.confirmOverwrite = false;
  request.owner = this;
  request.filter =
      m_detached ? QStringLiteral("Архив (*.sga)|*.sga||") : QStringLiteral("Встроенная подпись (*.sgn)|*.sgn||");
  std::weak_ptr<bool> alive = alive_;
  // The dialog stays usable while the file dialog is open. A cancelled choice or a closed dialog
  // changes nothing.
  files.open(request, [this, alive](std::optional<QString> chosen) {
    if (alive.expired() || !chosen) return;
    m_output = *chosen;
    showMembers();
  });
}

void CSignDlg::OnViewCertificate() {
  const OwnerRecord* record = SelectedAuthor(*authors_, records_);
  if (record == nullptr || record->serNum.isEmpty()) return;
  // The viewer is created on first use and reused after that.
  if (!viewer_) viewer_ = std::make_unique<CertificateViewerLoader>();
  viewer_->ShowBuffer(record->serNum);
}

void CSignDlg::OnHelp() {
  // Above this window, which stays on top: beneath it the help would take
  // the keys unseen.
  show_help_over(this, kSignHelpContext, services_.help);
}

void CSignDlg::accept() {
  takeControls();
  const OwnerRecord* record = SelectedAuthor(*authors_, records_);
  // Without a selected author the dialog simply stays open.
  if (record == nullptr) return;
  author_ = *record;
  replaceAgreedFor_.clear();
  // No question is asked when the output is the document itself, as for an already signed ".sgn",
  // or in add mode. A No leaves the dialog open to change the name.
  if (m_output != m_document && !m_add && helper_.FileExists(m_output)) {
    std::weak_ptr<bool> alive = alive_;
    // A Yes goes with the answer, so the operation does not ask again.
    services_.prompts->open(QStringLiteral("Файл уже существует: \n %1\n\nЗаменить?").arg(m_output),
                            MB_YESNO | MB_ICONQUESTION, [this, alive, asked = m_output](int answer) {
                              if (alive.expired() || answer != IDYES) return;
                              replaceAgreedFor_ = asked;
                              QDialog::accept();
                            });
    return;
  }
  QDialog::accept();
}

}  // namespace dsutils::widgets
