/*
 * Builds the decrypt window and the file information window. OnInitDialog must run after
 * setRequest. It proposes the output name, reads the message through a CryptoSession kept in
 * describer_, and fills one row per recipient. Each row carries a DecryptRecipientRow whose record
 * decides whether View and OK are enabled. accept checks whether the output name exists, sometimes
 * through an asynchronous prompt, and finishAccept stores the selected row's record in chosen_,
 * which answer hands back together with any agreed replacement. Asynchronous callbacks hold a weak
 * pointer to alive_, so none of them touches the dialog after it is destroyed.
 */
#include "dsutils/widgets/decrypt_dialog.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "dsutils/engine/directory/ldap_lookup.h"
#include "dsutils/engine/session/crypto_session.h"
#include "dsutils/engine/ui/error_text.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/local_text.h"
#include "dsutils/kit/outside_start.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/widgets/encrypt_pages.h"
#include "dsutils/widgets/recipients_page.h"
#include "platform/codepage/codepage.h"
#include "quillon2/ql_codes.h"
#include "quillon2/ql_dn.h"

namespace dsutils::widgets {

namespace {

namespace ql = quillon2;

// Fallback for OnBrowse when services_.files is null; it is created on first use and never
// deleted.
FileDialogService& qt_dialogs() {
  static auto* service = new QtFileDialogService();  // lives as long as the process
  return *service;
}

// The name record of a recipient's issuer, its texts freed at the end.
struct IssuerHold {
  // Allocated together with the hold and freed in its destructor; copying is deleted so the record
  // cannot be freed twice.
  ql::QL_DN* name = ql::QL_DN_new();
  ~IssuerHold() { ql::QL_DN_free(name); }
  IssuerHold() = default;
  IssuerHold(const IssuerHold&) = delete;
  IssuerHold& operator=(const IssuerHold&) = delete;
};

// Frees the read message whenever FillRecipients returns, on the error path as well as after the
// loop; message stays null until ReadMessageFile sets it.
struct MessageHold {
  CryptoSession& session;
  QL_MESSAGE* message = nullptr;
  ~MessageHold() { session.FreeMessage(message); }
};

}  // namespace

QString DecryptOutputName(const QString& fileToDecrypt, const QString& inputName, const SortSettings& unenc) {
  // A file named only ".enc" would leave no name at all: the folder itself
  // would be proposed as the output.
  const bool stripped = fileToDecrypt.endsWith(QLatin1String(".enc")) && GetFileFromName(fileToDecrypt).size() > 4;
  // Example: fileToDecrypt "/in/a.txt.enc" gives "/in/a.txt"; a bare ".enc" has a file part of
  // only 4 characters, so inputName is used instead.
  QString output = stripped ? fileToDecrypt.chopped(4) : inputName;
  // A nonzero Result puts the file in ResultPath, otherwise it goes in the folder of inputName,
  // not of fileToDecrypt. Only the file part of output is kept: "/in/a.txt" with Result 0 and
  // inputName "/home/u/a.txt.enc" becomes "/home/u/a.txt".
  const QString folder = unenc.Result != 0 ? unenc.ResultPath : GetPathFromName(inputName);
  output = folder + QLatin1Char('/') + GetFileFromName(output);
  NetStr(output);
  return output;
}

QList<QPixmap> decrypt_images() {
  QList<QPixmap> images = recipient_images();  // other user, executor, personal entry
  // Transparent 16 x 16 base: a dashed grey head and body with a red cross at the lower right.
  QPixmap unknown(16, 16);
  unknown.fill(Qt::transparent);
  QPainter p(&unknown);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(150, 150, 150), 1.2, Qt::DashLine));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(5, 1, 6, 6));
  p.drawRoundedRect(QRectF(2.5, 8, 11, 7), 3, 3);
  p.setPen(QPen(QColor(200, 40, 40), 2));
  p.drawLine(QPointF(10, 10), QPointF(15, 15));
  p.drawLine(QPointF(10, 15), QPointF(15, 10));
  // Appended fourth, so its index is 3, the value of kDecryptUnknown; row images are picked by
  // their DecryptImage value.
  images << unknown;
  return images;
}

// ok_ and help_ stay null until the button box creates them below; alive_ is the flag whose weak
// pointers the asynchronous callbacks test.
CDecryptDlg::CDecryptDlg(DecryptDialogServices services, QWidget* parent, EngineHelper& helper)
    : QDialog(parent),
      services_(std::move(services)),
      helper_(helper),
      alive_(std::make_shared<bool>(true)),
      inputEdit_(new QLineEdit(this)),
      list_(new SortableListCtrl(this)),
      view_(new QPushButton(QStringLiteral("Просмотр"), this)),
      outputEdit_(new QLineEdit(this)),
      browse_(new QToolButton(this)),
      ok_(nullptr),
      help_(nullptr) {
  setObjectName(QStringLiteral("CDecryptDlg"));
  setWindowTitle(QStringLiteral("Расшифровать"));
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  inputEdit_->setObjectName(QStringLiteral("edit205"));
  inputEdit_->setReadOnly(true);
  list_->setObjectName(QStringLiteral("list213"));
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->header()->setSectionsMovable(true);
  list_->SetProfileEntry(QString::fromUtf8(kDecryptColumnProfile));
  if (services_.profile != nullptr) list_->setProfile(services_.profile);
  view_->setObjectName(QStringLiteral("button3"));
  view_->setAutoDefault(false);
  outputEdit_->setObjectName(QStringLiteral("edit221"));
  browse_->setObjectName(QStringLiteral("button217"));
  browse_->setText(QStringLiteral("..."));

  auto* inputBox = new QGroupBox(QStringLiteral("Файл для расшифрования "), this);
  (new QVBoxLayout(inputBox))->addWidget(inputEdit_);
  auto* viewRow = new QHBoxLayout();
  viewRow->addWidget(new QLabel(QStringLiteral("Получатели зашифрованного сообщения"), this), 1);
  viewRow->addWidget(view_);
  auto* outputRow = new QHBoxLayout();
  outputRow->addWidget(outputEdit_, 1);
  outputRow->addWidget(browse_);
  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QStringLiteral("Расшифровать"), QDialogButtonBox::AcceptRole);
  ok_->setObjectName(QStringLiteral("button1"));
  ok_->setDefault(true);
  buttons->addButton(QStringLiteral("Отменить"), QDialogButtonBox::RejectRole)
      ->setObjectName(QStringLiteral("button2"));
  help_ = buttons->addButton(QStringLiteral("Справка"), QDialogButtonBox::HelpRole);
  help_->setObjectName(QStringLiteral("button9"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(inputBox);
  layout->addLayout(viewRow);
  layout->addWidget(list_, 1);
  layout->addWidget(new QLabel(QStringLiteral("Имя расшифрованого файла"), this));
  layout->addLayout(outputRow);
  layout->addWidget(buttons);
  resize(880, 420);

  connect(buttons, &QDialogButtonBox::accepted, this, &CDecryptDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(buttons, &QDialogButtonBox::helpRequested, this, [this] { OnHelp(); });
  connect(view_, &QPushButton::clicked, this, [this] { OnView(); });
  connect(browse_, &QToolButton::clicked, this, [this] { OnBrowse(); });
  connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { OnItemChanged(); });
  // View and OK start disabled; OnItemChanged enables them only for a selected row that has a
  // certificate.
  view_->setEnabled(false);
  ok_->setEnabled(false);
}

// Saves the column widths, and closes the session only if FillRecipients opened it successfully.
CDecryptDlg::~CDecryptDlg() {
  *alive_ = false;
  list_->SaveColumnWidths();
  if (describer_ && describerOpen_) describer_->Close();
}

void CDecryptDlg::setRequest(const DecryptRequest& request) {
  m_input = request.sourceName;
  m_file = request.inputFile;
}

DecryptAnswer CDecryptDlg::answer(bool accepted) const {
  DecryptAnswer a;
  // Needs both the caller's flag and a chosen record with certificate bytes.
  a.accepted = accepted && !chosen_.serNum.isEmpty();
  a.outputPath = m_output;
  // True only when the Yes given in accept was for exactly the final output name, so a name
  // changed after the question is not covered.
  a.replaceAgreed = a.accepted && !replaceAgreedFor_.isEmpty() && replaceAgreedFor_ == m_output;
  if (a.accepted) a.key = chosen_;
  return a;
}

bool CDecryptDlg::OnInitDialog() {
  list_->InsertColumns(recipient_columns());
  SortSettings unenc;
  helper_.GetSortSettings(QStringLiteral("UNENC"), unenc);
  // Order matters: the output name is derived while m_input still holds the caller's source name,
  // and only afterwards is m_input replaced by the file part of m_file for display.
  m_output = DecryptOutputName(m_file, m_input, unenc);
  m_input = GetFileFromName(m_file);
  // Images go in before the rows that refer to them by index.
  list_->rows().setImages(decrypt_images());
  if (!FillRecipients()) return false;
  inputEdit_->setText(m_input);
  outputEdit_->setText(m_output);
  return true;
}

bool CDecryptDlg::FillRecipients() {
  // A fresh session for each fill; describerOpen_ records whether Open returned 0, which the
  // destructor checks before calling Close.
  describer_ = std::make_unique<CryptoSession>();
  describerOpen_ = describer_->Open() == 0;
  CryptoSession& session = *describer_;
  OwnerRecord executor;
  CertificateInfo executorInfo;
  // The executor counts only when both its owner record and its certificate information can be
  // read.
  const bool haveExecutor =
      helper_.GetOwnerRecord(executor) && session.GetCertificateInfo(executor.serNum, executorInfo) == kToolkitOk;
  MessageHold message{session};
  int kind = 0;
  // A message that cannot be read shows its error and returns false; MessageHold still frees
  // whatever was set.
  if (const int code = session.ReadMessageFile(m_file, &kind, &message.message); code != ql::QL_OK) {
    error_text_loader().ShowError(code);
    return false;
  }
  // A message of any other kind gives an empty list while the method still returns true.
  const int count = kind == ql::QL_KIND_ENVELOPED ? session.GetRecipientCount(message.message) : 0;
  std::vector<ListRow> rows;
  int selected = -1;
  for (int i = 0; i < count; ++i) {
    const QString serial = session.GetRecipientSerial(message.message, i);
    // Recipients without a serial are skipped and take no number.
    if (serial.isEmpty()) continue;
    IssuerHold issuerName;
    session.GetRecipientIssuer(message.message, i, issuerName.name);
    const DistinguishedName issuer = ToDistinguishedName(*issuerName.name);
    // Numbers count only the rows actually added, so skipped recipients leave no gaps: the third
    // recipient after one skip gets " 2 ".
    const QString number = QStringLiteral(" %1 ").arg(rows.size() + 1);
    QByteArray certificate;
    // The local directory is tried first. The LDAP lookup by serial and issuer runs only when that
    // fails; there only a result of 1 counts, and anything else leaves the certificate empty.
    if (!helper_.LoadDirectoryCertificate(serial, certificate)) {
      certificate.clear();
      if (LookupLdapCertificate(serial.toLatin1(), issuer, certificate) != 1) certificate.clear();
    }
    ListRow row;
    if (certificate.isEmpty()) {
      // Found nowhere: listed so the person sees who else may read it.
      row.cells = QStringList{number, QString(), local_text(issuer.CN), serial, QString(), QString(), QString()};
      row.image = kDecryptUnknown;
      // The record holds only the serial as its name, with an empty serNum, so hasCertificate is
      // false and the row can be neither viewed nor accepted.
      OwnerRecord r;
      r.name = serial;
      row.data = std::make_unique<DecryptRecipientRow>(std::move(r));
      rows.push_back(std::move(row));
      continue;
    }
    CertificateInfo info;
    // A certificate whose information cannot be read shows the error and drops the row; the
    // numbering stays continuous.
    if (const int code = session.GetCertificateInfo(certificate, info); code != kToolkitOk) {
      error_text_loader().ShowError(code);
      continue;
    }
    // The executor is recognised by an equal serial plus the issuer test through
    // EngineHelper::CompareNames; its row becomes the preselected one.
    const bool isExecutor = haveExecutor && serial == local_text(executorInfo.serial) &&
                            EngineHelper::CompareNames(issuer, executorInfo.issuer) != 0;
    OwnerRecord r;
    QString alias;
    if (isExecutor) {
      r = executor;
      alias = helper_.GetOwnerProfile(executor.name);
      row.image = kDecryptExecutor;
      // Index of the row about to be pushed; a later executor match would overwrite it.
      selected = static_cast<int>(rows.size());
    } else {
      r.name = serial;
      // serNum here carries the certificate bytes. OnView hands these to the viewer, and they are
      // what makes the row choosable.
      r.serNum = certificate;
      // Both stores selected by IsCertificateStored's flag are checked; a hit in either gives the
      // registered picture.
      const bool registered = helper_.IsCertificateStored(serial, info.issuer, false) ||
                              helper_.IsCertificateStored(serial, info.issuer, true);
      row.image = registered ? kDecryptRegistered : kDecryptOther;
      alias = helper_.GetUserProfile(serial);
    }
    row.cells = recipient_cells(0, info, alias);
    // Column 0 gets the running number instead of what recipient_cells put there.
    row.cells[0] = number;
    row.data = std::make_unique<DecryptRecipientRow>(std::move(r));
    rows.push_back(std::move(row));
  }
  list_->rows().appendRows(std::move(rows));
  // Preselects the executor's row, else the first row; the first may have no certificate, which
  // leaves OK disabled.
  if (list_->rows().rowCount() > 0) list_->selectRow(selected >= 0 ? selected : 0, true);
  // Also called directly, so the buttons match the list even when it is empty and no selection
  // signal arrives.
  OnItemChanged();
  list_->AutoSizeAllColumns();
  return true;
}

const DecryptRecipientRow* CDecryptDlg::selectedRow() const {
  const std::vector<int> rows = list_->selectedRowList();
  // Null unless exactly one row is selected; the cast also gives null when the row's data is not a
  // DecryptRecipientRow.
  if (rows.size() != 1) return nullptr;
  return dynamic_cast<const DecryptRecipientRow*>(list_->rows().row(rows.front()).data.get());
}

void CDecryptDlg::OnItemChanged() {
  const DecryptRecipientRow* row = selectedRow();
  const bool usable = row != nullptr && row->hasCertificate();
  view_->setEnabled(usable);
  ok_->setEnabled(usable);
}

void CDecryptDlg::OnView() {
  const DecryptRecipientRow* row = selectedRow();
  if (row == nullptr || !row->hasCertificate()) return;
  if (services_.viewer) {
    services_.viewer(row->record.serNum);
  } else {
    library_certificate_viewer()(row->record.serNum);
  }
}

void CDecryptDlg::OnBrowse() {
  FileDialogService& files = services_.files != nullptr ? *services_.files : qt_dialogs();
  // The dialog may be destroyed before the file dialog answers; the callback then finds alive
  // expired. A cancelled file dialog gives no value and leaves the name unchanged.
  std::weak_ptr<bool> alive = alive_;
  // The dialog asks about an existing file itself, once, when it is accepted.
  files.open(FileDialogRequest{true, QString(), outputEdit_->text(), QString::fromUtf8(kDecryptFilter), QString(),
                               /*confirmOverwrite=*/false, /*owner=*/this},
             [this, alive](std::optional<QString> chosen) {
               if (alive.expired() || !chosen) return;
               m_output = *chosen;
               outputEdit_->setText(m_output);
             });
}

void CDecryptDlg::OnHelp() {
  // Above this window, which stays on top: beneath it the help would take
  // the keys unseen.
  show_help_over(this, kDecryptHelpContext, services_.help);
}

void CDecryptDlg::keyPressEvent(QKeyEvent* event) {
  // F1 opens help here and is not passed on to QDialog.
  if (event->key() == Qt::Key_F1) {
    OnHelp();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CDecryptDlg::accept() {
  // The edit is read only here, so typed changes count only on OK; each attempt drops any earlier
  // agreement.
  m_output = outputEdit_->text();
  replaceAgreedFor_.clear();
  // IsKeyMediumPresent on describer_ serves as the existence test, and without a session no
  // question is asked. The prompt is asynchronous: No leaves the dialog open, and a Yes agrees to
  // the name captured when asking.
  if (describer_ && describer_->IsKeyMediumPresent(m_output) != 0) {
    std::weak_ptr<bool> alive = alive_;
    // A Yes goes with the answer, so the operation does not ask again.
    services_.prompts->open(QStringLiteral("Файл уже существует: \n %1\n\nЗаменить?").arg(m_output),
                            MB_YESNO | MB_ICONQUESTION, [this, alive, asked = m_output](int answer) {
                              if (alive.expired() || answer != IDYES) return;
                              replaceAgreedFor_ = asked;
                              finishAccept();
                            });
    return;
  }
  finishAccept();
}

void CDecryptDlg::finishAccept() {
  const DecryptRecipientRow* row = selectedRow();
  // Checked again because the selection may change while the question is open; without a usable
  // row nothing happens and the dialog stays open.
  if (row == nullptr || !row->hasCertificate()) return;
  chosen_ = row->record;
  QDialog::accept();
}

CFileInfoDlg::CFileInfoDlg(QWidget* parent)
    : QDialog(parent), name_(new QLineEdit(this)), description_(new QTextEdit(this)) {
  setObjectName(QStringLiteral("CFileInfoDlg"));
  setWindowTitle(QStringLiteral("Информация ..."));
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  name_->setObjectName(QStringLiteral("edit203"));
  name_->setReadOnly(true);
  description_->setObjectName(QStringLiteral("edit204"));
  description_->setReadOnly(true);
  description_->setAcceptRichText(false);
  description_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* nameBox = new QGroupBox(QStringLiteral(" Имя файла "), this);
  (new QVBoxLayout(nameBox))->addWidget(name_);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(nameBox);
  layout->addWidget(description_, 1);
  layout->addWidget(buttons);
  resize(520, 420);
}

void CFileInfoDlg::setTexts(const QString& fileName, const QString& description) {
  m_description = description;
  name_->setText(fileName);
  // "\r\n" is one line break on screen; the stored text keeps it.
  QString shown = description;
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  description_->setPlainText(shown);
}

}  // namespace dsutils::widgets
