/*
 * Provides the encryption and signing pages of the operation sheet, plus helpers that derive their
 * output names from the encryption sort settings. Each page copies widget values into members in
 * updateData and back in showMembers. initPage computes the proposed output, validatePage checks
 * it and may ask about replacing an existing file, and closePage disables the page. Checks and
 * lookups are held in std::function members set in the constructors: only the existence test on
 * the encrypt page, and also the unique-name maker, author filler and certificate viewer on the
 * sign page. A Yes to the replace question is kept in replaceAgreedFor_.
 */
#include "dsutils/widgets/encrypt_pages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "dsutils/engine/session/crypto_session.h"
#include "dsutils/kit/certificate_viewer_loader.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/widgets/author_list.h"

namespace dsutils::widgets {

namespace {

const QString kEncExt = QStringLiteral(".enc");
const QString kReplaceQuestion = QStringLiteral("Файл уже существует: \n %1\n\nЗаменить?");

// Result 1 names a folder; without one the outputs stay beside their inputs
// (never in the root folder).
bool folder_rule(const SortSettings& enc) { return enc.Result == 1 && !enc.ResultPath.isEmpty(); }

QString in_result_folder(const SortSettings& enc, const QString& name) {
  // Plain concatenation: ResultPath "/out" and "a.txt.enc" give "/out/a.txt.enc".
  return enc.ResultPath + QLatin1Char('/') + name;
}

// The output is usually a file still to be made: any name is taken, and the
// page asks about an existing one itself when OK is pressed.
FileDialogRequest output_save_request(const QString& current) {
  FileDialogRequest request;
  request.save = true;
  request.confirmOverwrite = false;
  request.initialPath = current;
  request.filter = QStringLiteral("Зашифрованные файлы(*.enc)|*.enc||");
  return request;
}

SortSettings read_enc_settings(EngineHelper& helper) {
  SortSettings enc;
  // The result is whatever GetSortSettings leaves in a default SortSettings; its return value is
  // ignored.
  helper.GetSortSettings(QString::fromLatin1(kEncryptSortCode), enc);
  return enc;
}

}  // namespace

QString encrypt_page_output(const QString& input, bool group, const SortSettings& enc) {
  if (group) return folder_rule(enc) ? in_result_folder(enc, QStringLiteral("*.enc")) : QStringLiteral("*.enc");
  if (input.isEmpty()) return {};
  // Example: "/d/a.txt" becomes "/d/a.txt.enc" beside it, or "/out/a.txt.enc" when Result is 1
  // with ResultPath "/out".
  return folder_rule(enc) ? in_result_folder(enc, GetFileFromName(input) + kEncExt) : input + kEncExt;
}

QString sign_page_extension(bool detached) {
  // ".sga.enc" for a detached signature, ".sgn.enc" for an attached one.
  return detached ? QStringLiteral(".sga.enc") : QStringLiteral(".sgn.enc");
}

QString sign_page_output(const QString& document, bool group, bool detached, const SortSettings& enc,
                         const std::function<QString(const QString&)>& unique) {
  const QString ext = sign_page_extension(detached);
  if (group) return folder_rule(enc) ? in_result_folder(enc, QLatin1Char('*') + ext) : QLatin1Char('*') + ext;
  if (document.isEmpty()) return {};
  // Without the folder rule the name goes beside the document and no free name is sought.
  if (!folder_rule(enc)) return document + ext;
  QString name = in_result_folder(enc, GetFileFromName(document) + ext);
  if (enc.ErrorExist == 1 && unique) {
    // The free name follows the ErrorExist word of these settings; a
    // folder that cannot be looked at keeps the plain name.
    const QString free = unique(name);
    // An empty answer from unique keeps the plain name.
    if (!free.isEmpty()) name = free;
  }
  return name;
}

QString sign_page_format_change(const QString& output, bool detached) {
  // Rewrites only names ending in ".sga.enc" or ".sgn.enc": "a.doc.sgn.enc" becomes
  // "a.doc.sga.enc" when detached, while "a.doc.enc" or a typed name without those endings stays
  // as it is.
  if (!output.endsWith(kEncExt)) return output;
  const QString rest = output.chopped(kEncExt.size());
  if (!rest.endsWith(QStringLiteral(".sga")) && !rest.endsWith(QStringLiteral(".sgn"))) return output;
  return rest.chopped(4) + sign_page_extension(detached);
}

QToolButton* make_browse_button(QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText(QStringLiteral("..."));
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  return button;
}

// ---------------------------------------------------------------------------
// CEncryptFilePage

CEncryptFilePage::CEncryptFilePage(PromptService& prompts, FileDialogService& files, QWidget* parent)
    : SheetPage(parent),
      prompts_(prompts),
      files_(files),
      inputEdit_(new QLineEdit(this)),
      outputEdit_(new QLineEdit(this)),
      browse_(make_browse_button(this)) {
  // Default existence test through the global crypto session; a nonzero IsKeyMediumPresent counts
  // as existing.
  exists_ = [](const QString& path) { return global_crypto_session().IsKeyMediumPresent(path) != 0; };
  inputEdit_->setObjectName(QStringLiteral("edit205"));
  inputEdit_->setReadOnly(true);
  outputEdit_->setObjectName(QStringLiteral("edit221"));
  browse_->setObjectName(QStringLiteral("button214"));

  auto* inputBox = new QGroupBox(QStringLiteral("Файл для шифрования "), this);
  auto* inputLayout = new QVBoxLayout(inputBox);
  inputLayout->addWidget(inputEdit_);

  auto* outputBox = new QGroupBox(this);
  auto* outputLayout = new QGridLayout(outputBox);
  auto* outputLabel = new QLabel(QStringLiteral("Имя файла с зашифрованными данными"), outputBox);
  outputLabel->setBuddy(outputEdit_);
  outputLayout->addWidget(outputLabel, 0, 0, 1, 2);
  outputLayout->addWidget(outputEdit_, 1, 0);
  outputLayout->addWidget(browse_, 1, 1);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(inputBox);
  layout->addWidget(outputBox);
  layout->addStretch(1);

  // Every change of the edit reaches the member at once.
  connect(outputEdit_, &QLineEdit::textChanged, this, [this](const QString& text) { outputName_ = text; });
  connect(browse_, &QToolButton::clicked, this, [this] { OnBrowse(); });
}

void CEncryptFilePage::initPage() {
  // helper_ takes the place of engine_helper when set.
  EngineHelper& helper = helper_ != nullptr ? *helper_ : engine_helper();
  const SortSettings enc = read_enc_settings(helper);
  // A group page shows the pattern and disables every field; a single file with no input keeps
  // whatever outputName_ already held.
  if (group_) {
    outputName_ = encrypt_page_output(input_, true, enc);
    inputEdit_->setEnabled(false);
    outputEdit_->setEnabled(false);
    browse_->setEnabled(false);
  } else if (!input_.isEmpty()) {
    outputName_ = encrypt_page_output(input_, false, enc);
  }
  showMembers();
}

void CEncryptFilePage::showMembers() {
  inputEdit_->setText(input_);
  outputEdit_->setText(outputName_);
}

void CEncryptFilePage::updateData() {
  input_ = inputEdit_->text();
  outputName_ = outputEdit_->text();
}

void CEncryptFilePage::OnBrowse() {
  updateData();
  FileDialogRequest request = output_save_request(outputName_);
  request.defaultSuffix = QStringLiteral("enc");
  request.owner = this;
  QPointer<CEncryptFilePage> self(this);
  // QPointer drops the answer if the page is gone; a cancelled file dialog leaves the name
  // unchanged.
  files_.open(request, [self](std::optional<QString> path) {
    if (!self || !path) return;
    self->outputName_ = *path;
    self->showMembers();
  });
}

bool CEncryptFilePage::validatePage() {
  updateData();
  // A group page passes without any check.
  if (group_) return true;
  if (outputName_.isEmpty()) {
    page_message(prompts_, QStringLiteral("Не задано имя файла с зашифрованными данными!"), MB_OK | MB_ICONSTOP);
    return false;
  }
  replaceAgreedFor_.clear();
  // Asked only when the output exists and differs from the input; any answer other than No lets
  // the page pass, and only Yes is recorded.
  if (exists_ && exists_(outputName_) && outputName_ != input_) {
    const int answer = page_message(prompts_, kReplaceQuestion.arg(outputName_), MB_YESNO | MB_ICONQUESTION);
    if (answer == IDNO) return false;
    // A Yes goes with the answer, so the operation does not ask again.
    if (answer == IDYES) replaceAgreedFor_ = outputName_;
  }
  return true;
}

void CEncryptFilePage::closePage() {
  // Reads the fields once more before disabling, so the members hold the last text.
  updateData();
  setEnabled(false);
}

// ---------------------------------------------------------------------------
// CSignPage

CSignPage::CSignPage(PromptService& prompts, FileDialogService& files, QWidget* parent)
    : SheetPage(parent),
      prompts_(prompts),
      files_(files),
      documentEdit_(new QLineEdit(this)),
      authors_(new QComboBox(this)),
      view_(new QPushButton(QStringLiteral("Просмотр"), this)),
      certificateBox_(new QCheckBox(QStringLiteral("Включить сертификат в подпись"), this)),
      timeBox_(new QCheckBox(QStringLiteral("Включить метку времени в подпись"), this)),
      detachedBox_(new QCheckBox(QStringLiteral("Сформировать отсоединенную подпись"), this)),
      formatBox_(new QGroupBox(QStringLiteral(" Формат выходных данных: "), this)),
      outputEdit_(new QLineEdit(this)),
      browse_(make_browse_button(this)) {
  // Defaults: existence through helper().FileExists, free names through GetUnicalName, authors
  // through FillAuthorList, and the library's certificate viewer.
  exists_ = [this](const QString& path) { return helper().FileExists(path); };
  unique_ = [](const QString& path) { return GetUnicalName(path); };
  fillAuthors_ = [this](QComboBox& combo, std::vector<OwnerRecord>& authors) {
    FillAuthorList(combo, authors, helper());
  };
  viewer_ = library_certificate_viewer();
  documentEdit_->setObjectName(QStringLiteral("edit205"));
  documentEdit_->setReadOnly(true);
  authors_->setObjectName(QStringLiteral("combo201"));
  authors_->setEditable(false);
  authors_->setInsertPolicy(QComboBox::InsertAlphabetically);
  view_->setObjectName(QStringLiteral("button223"));
  certificateBox_->setObjectName(QStringLiteral("check207"));
  timeBox_->setObjectName(QStringLiteral("check209"));
  detachedBox_->setObjectName(QStringLiteral("check215"));
  outputEdit_->setObjectName(QStringLiteral("edit221"));
  browse_->setObjectName(QStringLiteral("button217"));

  auto* documentBox = new QGroupBox(QStringLiteral(" Документ для подписи "), this);
  auto* documentLayout = new QVBoxLayout(documentBox);
  documentLayout->addWidget(documentEdit_);

  auto* authorBox = new QGroupBox(QStringLiteral(" Автор подписи "), this);
  auto* authorLayout = new QHBoxLayout(authorBox);
  authorLayout->addWidget(authors_, 1);
  authorLayout->addWidget(view_);

  // The PEM and DER choice exists in the page but is neither shown nor read.
  auto* formatLayout = new QHBoxLayout(formatBox_);
  auto* pem = new QRadioButton(QStringLiteral("PEM"), formatBox_);
  pem->setObjectName(QStringLiteral("radio211"));
  auto* der = new QRadioButton(QStringLiteral("DER"), formatBox_);
  der->setObjectName(QStringLiteral("radio213"));
  formatLayout->addWidget(pem);
  formatLayout->addWidget(der);
  formatBox_->hide();

  auto* outputBox = new QGroupBox(this);
  auto* outputLayout = new QGridLayout(outputBox);
  auto* outputLabel = new QLabel(QStringLiteral("Имя файла с зашифрованными данными"), outputBox);
  outputLabel->setBuddy(outputEdit_);
  outputLayout->addWidget(outputLabel, 0, 0, 1, 2);
  outputLayout->addWidget(outputEdit_, 1, 0);
  outputLayout->addWidget(browse_, 1, 1);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(documentBox);
  layout->addWidget(authorBox);
  layout->addWidget(certificateBox_);
  layout->addWidget(timeBox_);
  layout->addWidget(detachedBox_);
  layout->addWidget(formatBox_);
  layout->addWidget(outputBox);
  layout->addStretch(1);

  // clicked is emitted for the person's changes but not for setChecked in showMembers, so
  // refilling the page does not rename the output.
  connect(detachedBox_, &QCheckBox::clicked, this, [this] { OnFormatChange(); });
  connect(view_, &QPushButton::clicked, this, [this] { OnViewCertificate(); });
  connect(browse_, &QToolButton::clicked, this, [this] { OnBrowse(); });
}

void CSignPage::initPage() {
  LogOptions options;
  // IsOldEnc is preset before reading; when GetLogOptions fails, the three flags keep their
  // previous values.
  options.IsOldEnc = 1;
  if (helper().GetLogOptions(options)) {
    includeCertificate_ = options.IsCert != 0;
    includeSigningTime_ = options.IsTime != 0;
    detached_ = options.IsSgn != 0;
  }
  // Cleared first, so a repeated initPage does not add the authors twice.
  authors_->clear();
  authorList_.clear();
  if (fillAuthors_) fillAuthors_(*authors_, authorList_);
  const SortSettings enc = read_enc_settings(helper());
  // Computed after detached_ is read, so the extension matches the stored option.
  outputName_ = sign_page_output(document_, group_, detached_, enc, unique_);
  if (group_) {
    documentEdit_->setEnabled(false);
    outputEdit_->setEnabled(false);
    browse_->setEnabled(false);
  }
  showMembers();
}

void CSignPage::showMembers() {
  documentEdit_->setText(document_);
  outputEdit_->setText(outputName_);
  detachedBox_->setChecked(detached_);
  certificateBox_->setChecked(includeCertificate_);
  timeBox_->setChecked(includeSigningTime_);
}

void CSignPage::updateData() {
  document_ = documentEdit_->text();
  outputName_ = outputEdit_->text();
  detached_ = detachedBox_->isChecked();
  includeCertificate_ = certificateBox_->isChecked();
  includeSigningTime_ = timeBox_->isChecked();
}

void CSignPage::OnFormatChange() {
  updateData();
  const QString changed = sign_page_format_change(outputName_, detached_);
  // Only a changed name is written back.
  if (changed != outputName_) {
    outputName_ = changed;
    showMembers();
  }
}

void CSignPage::OnBrowse() {
  updateData();
  QPointer<CSignPage> self(this);
  FileDialogRequest request = output_save_request(outputName_);
  request.owner = this;
  files_.open(request, [self](std::optional<QString> path) {
    if (!self || !path) return;
    self->outputName_ = *path;
    self->showMembers();
  });
}

void CSignPage::OnViewCertificate() {
  const QVariant item = authors_->currentData();
  if (!item.isValid() || !viewer_) return;
  const int index = item.toInt();
  // The item's data is the author's index in authorList_ as set by FillAuthorList; out-of-range
  // values are ignored.
  if (index < 0 || index >= static_cast<int>(authorList_.size())) return;
  viewer_(authorList_[static_cast<std::size_t>(index)].serNum);
}

bool CSignPage::validatePage() {
  updateData();
  author_.reset();
  // With no current item the QVariant is invalid, so no author is set.
  const QVariant item = authors_->currentIndex() >= 0 ? authors_->currentData() : QVariant();
  if (item.isValid()) {
    const int index = item.toInt();
    if (index >= 0 && index < static_cast<int>(authorList_.size()))
      author_ = authorList_[static_cast<std::size_t>(index)];
  }
  // The author is required even on a group page, because this check comes before the group return.
  if (!author_) {
    page_message(prompts_, QStringLiteral("Не задан  автор подписи!"), MB_OK | MB_ICONSTOP);
    return false;
  }
  if (group_) return true;
  replaceAgreedFor_.clear();
  // The same replace question as on the encrypt page, compared with the document instead of the
  // input.
  if (exists_ && exists_(outputName_) && outputName_ != document_) {
    const int answer = page_message(prompts_, kReplaceQuestion.arg(outputName_), MB_YESNO | MB_ICONQUESTION);
    if (answer == IDNO) return false;
    // A Yes goes with the answer, so the operation does not ask again.
    if (answer == IDYES) replaceAgreedFor_ = outputName_;
  }
  return true;
}

// Only disables the page; the members keep what the last updateData read.
void CSignPage::closePage() { setEnabled(false); }

}  // namespace dsutils::widgets
