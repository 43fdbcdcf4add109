/*
 * Builds the signature verification protocol window and the texts it shows. Free functions turn
 * each SignatureRecord into a list row, a row picture, a detailed text block and a stamp summary,
 * and read certificate details through a DirectoryCryptoSession describer. The dialog keeps copies
 * of the records and lists them last record first, so row r shows record size - 1 - r, numbered r
 * + 1. The first show fills the list and the details of row 0, and clicks reformat the details or
 * open the certificate viewer. Print and open extract the signed document into a folder tracked by
 * DocumentCopies, hand it to the spooler, a default program or a chooser, and release the folder
 * once nothing holds it.
 */
#include "dsutils/widgets/verify_protocol_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "dsutils/engine/checker/signature_checker.h"
#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/session/crypto_session.h"
#include "dsutils/engine/ui/error_text.h"
#include "dsutils/kit/local_text.h"
#include "dsutils/kit/modal_dialog.h"
#include "dsutils/kit/outside_start.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/kit/shell_service.h"
#include "dsutils/widgets/application_chooser.h"
#include "dsutils/widgets/document_copies.h"
#include "dsutils/widgets/encrypt_pages.h"
#include "dsutils/widgets/print_template.h"
#include "platform/codepage/codepage.h"
#include "platform/registry/registry_key.h"
#include "printing/vtpagina.h"

namespace dsutils::widgets {

namespace {

// Shown for a record without a signing time; ProtocolRowCells also writes it back into the record.
const QString kNoTime = QStringLiteral("не указана");
const QString kArchiveSeparator = QStringLiteral(" : ");
// The viewer library is missing, does not load, or lacks its export.
const QString kNoCertificateViewer = QStringLiteral("Не найдена библиотека DSCertificats.dll!\n");

// The toolkit's texts are in the local code page.
// The format filled in order: each "%s" or "%d" takes the next argument as
// it is (an argument's own "%" stays a character).
QString fill(const char* format, const QStringList& args) {
  // Example: fill("%d-%s", {"1", "x"}) gives "1-x", and "50%" stays "50%" because the "%" is not
  // followed by s or d.
  const QString f = QString::fromUtf8(format);
  QString out;
  qsizetype next = 0;
  for (qsizetype i = 0; i < f.size(); ++i) {
    if (f[i] == QLatin1Char('%') && i + 1 < f.size() &&
        (f[i + 1] == QLatin1Char('s') || f[i + 1] == QLatin1Char('d'))) {
      // QStringList::value gives an empty string past the end, so a placeholder without an
      // argument becomes empty and extra arguments are ignored.
      out += args.value(next++);
      // Skips the conversion letter so it is not copied as text.
      ++i;
      continue;
    }
    out += f[i];
  }
  return out;
}

// True only with a describer, a non-empty certificate and a kToolkitOk answer; info is meaningful
// only then, so callers leave certificate fields empty otherwise.
bool describe(DirectoryCryptoSession* describer, const SignatureRecord& record, CertificateInfo& info) {
  return describer != nullptr && !record.certificate.isEmpty() &&
         describer->GetCertificateInfo(record.certificate, info) == kToolkitOk;
}

// The "источник сертификата" text. The LDAP case reads the current LDAP settings on every call and
// shows host:port, and an unknown source gives an empty string.
QString source_text(int source) {
  switch (source) {
    case kSourceLdap: {
      std::uint32_t start = 0;
      QString connect, port, search;
      engine_helper().GetLdapSettings(start, connect, port, search);
      return QStringLiteral("сервер LDAP %1:%2").arg(connect, port);
    }
    case kSourceEmbedded:
      return QStringLiteral("встроен в подписанный документ");
    case kSourceLocal:
      return QStringLiteral("локальный справочник");
    default:
      return {};
  }
}

// A signature mark: a round badge with a symbol, a page corner behind it
// for a detached signature file.
QPixmap badge(const QColor& colour, char symbol, bool detached) {
  // 16 x 16 on a transparent ground, the icon size the list is given.
  QPixmap picture(16, 16);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  // The sheet fills the upper left, and the circle moves to the lower right at 11 px so the sheet
  // shows behind it.
  if (detached) {
    p.setPen(QPen(QColor(90, 90, 90), 1));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(0.5, 0.5, 9, 12));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  const QRectF circle = detached ? QRectF(5, 5, 11, 11) : QRectF(1, 1, 14, 14);
  p.drawEllipse(circle);
  QPen pen(Qt::white, detached ? 1.6 : 2.0);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const QPointF c = circle.center();
  // The symbol's half size, 3 px inside the circle edge: 14 / 2 - 3 = 4 for the plain badge and 11
  // / 2 - 3 = 2.5 for the detached one.
  const qreal r = circle.width() / 2 - 3;
  switch (symbol) {
    case 'v': {
      QPainterPath path;
      path.moveTo(c.x() - r, c.y());
      path.lineTo(c.x() - r / 3, c.y() + r * 0.7);
      path.lineTo(c.x() + r, c.y() - r * 0.7);
      p.setBrush(Qt::NoBrush);
      p.drawPath(path);
      break;
    }
    case 'x':
      p.drawLine(QPointF(c.x() - r, c.y() - r), QPointF(c.x() + r, c.y() + r));
      p.drawLine(QPointF(c.x() - r, c.y() + r), QPointF(c.x() + r, c.y() - r));
      break;
    case '!':
      p.drawLine(QPointF(c.x(), c.y() - r), QPointF(c.x(), c.y() + r * 0.2));
      p.drawPoint(QPointF(c.x(), c.y() + r));
      break;
    case '?':
      // Angles are in sixteenths of a degree: the arc starts at the left and sweeps 270 degrees
      // clockwise, the hook of the question mark.
      p.drawArc(QRectF(c.x() - r * 0.7, c.y() - r, r * 1.4, r), 180 * 16, -270 * 16);
      p.drawPoint(QPointF(c.x(), c.y() + r));
      break;
    default:  // '-': nothing found
      p.drawLine(QPointF(c.x() - r, c.y()), QPointF(c.x() + r, c.y()));
      break;
  }
  return picture;
}

}  // namespace

// An index into protocol_images. A record with status s and signerFlag 0 gets s + 4, the same
// symbol over a page. A missing signature gets 8 whatever its flag.
int ProtocolRowImage(const SignatureRecord& record) {
  if (record.status == kSignatureNotFound) return 8;
  return record.signerFlag == 0 ? record.status + 4 : record.status;
}

// The push order is what ProtocolRowImage counts on: four plain badges, the same four detached,
// then the no-signature badge, nine in all.
QList<QPixmap> protocol_images() {
  const QColor green(40, 150, 60), red(200, 40, 40), grey(130, 130, 130), orange(220, 120, 20);
  QList<QPixmap> images;
  for (bool detached : {false, true}) {
    images << badge(green, 'v', detached)    // 0 / 4: confirmed
           << badge(red, 'x', detached)      // 1 / 5: this signer failed
           << badge(grey, '?', detached)     // 2 / 6: not used by the checker
           << badge(orange, '!', detached);  // 3 / 7: the message failed
  }
  images << badge(grey, '-', false);  // 8: no signature
  return images;
}

// Cells 1 to 3 are filled only for a found signature whose certificate the describer can read. The
// owner comes from the certificate, and the serial and issuer come from the record.
QStringList ProtocolRowCells(int position, SignatureRecord& record, DirectoryCryptoSession* describer) {
  // Six empty cells, one per column set in the constructor.
  QStringList cells(6);
  // position counts rows from 0, and the shown number counts from 1.
  cells[0] = QString::number(position + 1);
  CertificateInfo info;
  if (record.status != kSignatureNotFound && describe(describer, record, info)) {
    cells[1] = local_text(info.subject.CN);
    cells[2] = record.serial;
    cells[3] = local_text(record.issuer.CN);
  }
  if (record.status == kSignatureNotFound) {
    cells[5] = QStringLiteral("Подпись не обнаружена");
  } else if (record.resultCode == 0) {
    cells[5] = QStringLiteral("Подпись подтверждена");
  } else {
    cells[5] = error_text_loader().GetErrorText(record.resultCode);
  }
  // Written into the caller's record, so later details and the print see the same text; this is
  // why the record is not const.
  if (record.signingTime.isEmpty()) record.signingTime = kNoTime;
  cells[4] = record.signingTime;
  return cells;
}

// One record's block, laid out by status; a status outside the four cases gives an empty block.
QString FormatProtocolSignature(const QString& dialogFile, const SignatureRecord& r, int number, bool separated,
                                DirectoryCryptoSession* describer) {
  // L fills each bare "%s" in the formats, so without separation those places are empty and the
  // lines follow each other directly.
  const QString L = separated ? QStringLiteral(" \r\n") : QString();
  QString location = GetFileFromName(r.fileName);
  // Example: for "a.zip : doc.p7s" the part before " : " is "a.zip", and the location gets " (из
  // архива a.zip) " after the signature's file.
  if (const qsizetype at = dialogFile.indexOf(kArchiveSeparator); at >= 0)
    location += QStringLiteral(" (из архива %1) ").arg(GetFileFromName(dialogFile.left(at)));
  const QString issuer = SignatureIssuerText(r.issuer);
  const QString source = source_text(r.source);
  QString start, end;
  CertificateInfo info;
  // Validity dates appear only when the certificate can be read; otherwise both stay empty.
  if (describe(describer, r, info)) {
    start = local_text(info.notBefore) + QStringLiteral(" по Гринвичу");
    end = local_text(info.notAfter) + QStringLiteral(" по Гринвичу");
  }
  // signerFlag 1 reads as embedded, and any other value reads as detached.
  const QString type = r.signerFlag == 1 ? QStringLiteral("встроена в подписанный документ")
                                         : QStringLiteral("отсоединена от документа");
  // The record is const here, so the placeholder is used without being stored.
  const QString date = r.signingTime.isEmpty() ? kNoTime : r.signingTime;
  const QString n = QString::number(number);
  QString block;
  switch (r.status) {
    // The arguments fill the placeholders in order: 15 placeholders take 15 values, so a change to
    // either must keep them aligned.
    case kSignatureConfirmed:
      block = fill(
          " Подпись №%d\r\n%s Результат проверки: ПОДПИСЬ ПОДТВЕРЖДЕНА\r\n%s Местонахождение подписи: %s\r\n%s Тип "
          "подписи: %s\r\n Дата формирования подписи: %s\r\n%s Атрибуты сертификата  автора подписи:\r\n    серийный "
          "номер - %s\r\n    издатель сертификата - %s\r\n    полное имя владельца - %s\r\n    начало периода действия "
          "- %s\r\n    конец  периода действия - %s\r\n    источник сертификата - %s\r\n%s",
          {n, L, L, location, L, type, date, L, r.serial, issuer, r.signerName, start, end, source, L});
      break;
    case kSignerFailed:
      // Unlike the confirmed case, the result line is the error text of resultCode in upper case.
      block = fill(
          " Подпись №%d\r\n%s Результат проверки: %s\r\n%s Местонахождение подписи: %s\r\n%s Тип подписи : %s\r\n Дата "
          "формирования подписи: %s\r\n%s Атрибуты сертификата  автора подписи:\r\n    серийный номер - %s\r\n    "
          "издатель сертификата - %s\r\n    полное имя владельца - %s\r\n    начало периода действия - %s\r\n    конец "
          " периода действия - %s\r\n    источник сертификата - %s\r\n%s",
          {n, L, error_text_loader().GetErrorText(r.resultCode).toUpper(), L, location, L, type, date, L, r.serial,
           issuer, r.signerName, start, end, source, L});
      break;
    case kMessageFailed:
      // Only the serial and issuer are given: no owner, validity dates or source.
      block = fill(
          " Подпись №%d\r\n%s Результат проверки: %s\r\n%s Местонахождение подписи: %s\r\n%s Тип подписи : %s\r\n Дата "
          "формирования подписи: %s\r\n%s Атрибуты сертификата  автора подписи:\r\n    серийный номер - %s\r\n    "
          "издатель сертификата - %s\r\n%s",
          {n, L, error_text_loader().GetErrorText(r.resultCode).toUpper(), L, location, L, type, date, L, r.serial,
           issuer, L});
      break;
    case kSignatureNotFound:
      // Only the number, the result and the location.
      block =
          fill(" Подпись №%d\r\n%s Результат проверки: ПОДПИСЬ НЕ ОБНАРУЖЕНА\r\n%s Местонахождение подписи: %s\r\n%s",
               {n, L, L, location, L});
      break;
    default:
      break;
  }
  // A rule of 79 dashes closes each separated block, empty ones included.
  if (separated) block += QString(79, QLatin1Char('-')) + QStringLiteral("\r\n");
  return block;
}

// Three tab-indented lines of the subject's CN, T and O under the number; empty when describe
// fails.
QString SignatureSummaryLine(const SignatureRecord& record, int number, DirectoryCryptoSession* describer) {
  CertificateInfo info;
  if (!describe(describer, record, info)) return {};
  return fill("%d.\t%s\r\n\t%s\r\n\t%s\r\n", {QString::number(number), local_text(info.subject.CN),
                                              local_text(info.subject.T), local_text(info.subject.O)});
}

// Numbering matches the list: the last record is 1. Every entry starts with "\r\n", and an
// unreadable record still uses up a number and leaves a bare line break.
QString StampSignaturesText(const std::vector<SignatureRecord>& records, DirectoryCryptoSession* describer) {
  QString text;
  int number = 1;
  for (auto it = records.rbegin(); it != records.rend(); ++it, ++number)
    text += QStringLiteral("\r\n") + SignatureSummaryLine(*it, number, describer);
  return text;
}

// Reads a string under the current user's key; any failure gives an empty path, which OnPrint
// treats as no template.
QString GetTemplatePath() {
  const std::string path = std::string(kProductKey) + "\\Property\\Log";
  platform::reg::RegistryKey key;
  if (!key.OpenKey(platform::reg::HKEY_CURRENT_USER, path)) {
    // A new key has no value yet, so the query below fails and the result is empty.
    platform::reg::RegistryKey made;
    if (!made.CreateKey(platform::reg::HKEY_CURRENT_USER, path)) return {};
  }
  platform::reg::RegistryKey reader;
  // A separate open, so the value is read the same way whether the key existed before or was just
  // created.
  if (!reader.OpenKey(platform::reg::HKEY_CURRENT_USER, path)) return {};
  std::string value;
  if (!reader.QueryString("Shablon", value)) return {};
  return QString::fromStdString(value);
}

// Every widget is created with this dialog as parent, so Qt deletes them with it.
CVerifyProtocolDlg::CVerifyProtocolDlg(ProtocolServices services, QWidget* parent)
    : QDialog(parent),
      services_(std::move(services)),
      alive_(std::make_shared<bool>(true)),
      file_(new QLineEdit(this)),
      list_(new QTreeView(this)),
      detailsEdit_(new QPlainTextEdit(this)),
      extract_(new QCheckBox(QStringLiteral("Извлечь подписанный документ"), this)),
      detailsButton_(new QPushButton(QStringLiteral("Подробно"), this)),
      open_(new QPushButton(QStringLiteral("Просмотр"), this)),
      print_(new QPushButton(QStringLiteral("Печать"), this)),
      ok_(new QPushButton(QStringLiteral("Закрыть"), this)),
      help_(new QPushButton(QStringLiteral("Справка"), this)) {
  setObjectName(QStringLiteral("CVerifyProtocolDlg"));
  setWindowTitle(QStringLiteral("Протокол проверки ЭЦП"));
  // Topmost: it comes from an operation that may run behind other windows.
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // Object names let findChild locate each widget.
  file_->setObjectName(QStringLiteral("edit1020"));
  file_->setReadOnly(true);
  list_->setObjectName(QStringLiteral("list222"));
  // The list shows the member model rows_, which setColumns and appendRows fill.
  list_->setModel(&rows_);
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setUniformRowHeights(true);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setIconSize(QSize(16, 16));
  list_->header()->setSectionsMovable(true);
  list_->setMinimumHeight(120);
  detailsEdit_->setObjectName(QStringLiteral("edit1019"));
  detailsEdit_->setReadOnly(true);
  detailsEdit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  detailsEdit_->setMinimumHeight(160);
  extract_->setObjectName(QStringLiteral("check206"));
  detailsButton_->setObjectName(QStringLiteral("button223"));
  open_->setObjectName(QStringLiteral("button4"));
  print_->setObjectName(QStringLiteral("button3"));
  ok_->setObjectName(QStringLiteral("button1"));
  help_->setObjectName(QStringLiteral("button9"));
  // Only the close button reacts to Enter; without autoDefault off, a focused button would take
  // Enter instead.
  for (QPushButton* b : {detailsButton_, open_, print_, help_}) b->setAutoDefault(false);
  ok_->setDefault(true);

  auto* buttons = new QHBoxLayout();
  buttons->addWidget(detailsButton_);
  buttons->addWidget(open_);
  buttons->addWidget(print_);
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(help_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Подписанный документ"), this));
  layout->addWidget(file_);
  layout->addWidget(new QLabel(QStringLiteral("Обнаруженные подписи"), this));
  layout->addWidget(list_, 1);
  layout->addWidget(detailsEdit_, 2);
  layout->addWidget(extract_);
  layout->addLayout(buttons);
  platform::fit_on_screen(this, QSize(880, 560), parent);

  // Headers, alignment and starting widths. After the fill, OnInitDialog resizes every column
  // except 1 (the signer) to its contents.
  rows_.setColumns({
      {QStringLiteral("№"), Qt::AlignHCenter, 20},
      {QStringLiteral("Автор подписи"), Qt::AlignLeft, 150},
      {QStringLiteral("Серийный номер"), Qt::AlignLeft, 160},
      {QStringLiteral("Издатель сертификата"), Qt::AlignLeft, 150},
      {QStringLiteral("Дата формирования"), Qt::AlignHCenter, 100},
      {QStringLiteral("Результат проверки"), Qt::AlignLeft, 150},
  });
  // The numbers from ProtocolRowImage select pictures from this list.
  rows_.setImages(protocol_images());
  for (int c = 0; c < rows_.columnCount(); ++c)
    list_->setColumnWidth(c, rows_.columns()[static_cast<std::size_t>(c)].width);

  // A click reformats the details, while a double click and the details button open the
  // certificate viewer. With this as context, the connections end with the dialog.
  connect(list_, &QTreeView::clicked, this, [this] { OnRowClicked(); });
  connect(list_, &QTreeView::doubleClicked, this, [this] { OnDetails(); });
  connect(detailsButton_, &QPushButton::clicked, this, [this] { OnDetails(); });
  connect(extract_, &QCheckBox::clicked, this, [this] { OnExtractChanged(); });
  connect(open_, &QPushButton::clicked, this, [this] { OnOpenDocument(); });
  connect(print_, &QPushButton::clicked, this, [this] { OnPrint(); });
  // Closing only accepts; the caller reads m_extract through answer().
  connect(ok_, &QPushButton::clicked, this, [this] { accept(); });
  connect(help_, &QPushButton::clicked, this, [this] { OnHelp(); });
}

// An external describer is left alone; the own session is closed only when Open had succeeded.
CVerifyProtocolDlg::~CVerifyProtocolDlg() {
  *alive_ = false;
  closePrinting();
  if (ownSession_ && ownOpened_) ownSession_->Close();
}

// The library's end export, when present, runs before the library is unloaded.
void CVerifyProtocolDlg::closePrinting() {
  if (!printLibrary_.loaded()) return;
  // A live preview runs the library's code: it closes before the library goes.
  if (auto end = reinterpret_cast<DllEndPrintFn>(printLibrary_.symbol("DllEndPrint"))) end();
  printLibrary_.close();
}

// Must come before the first show, because OnInitDialog reads the records only once.
void CVerifyProtocolDlg::setRequest(const VerifyProtocolRequest& request) {
  records_ = request.records;
  m_allConfirmed = request.allConfirmed;
  m_fileName = request.fileName;
  m_documentPath = request.documentPath;
  m_extract = request.extractDocument;
}

// Made lazily: with no describer set, a CryptoSession of its own is created and kept even if Open
// fails, and every later call returns it.
DirectoryCryptoSession* CVerifyProtocolDlg::describer() {
  if (describer_ != nullptr) return describer_;
  ownSession_ = std::make_unique<CryptoSession>();
  ownOpened_ = ownSession_->Open() == 0;
  describer_ = ownSession_.get();
  return describer_;
}

// OnInitDialog guards itself, so showing the dialog again does not add rows twice.
void CVerifyProtocolDlg::showEvent(QShowEvent* event) {
  OnInitDialog();
  QDialog::showEvent(event);
}

// F1 opens help; other keys, such as Escape, keep QDialog's handling.
void CVerifyProtocolDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1) {
    OnHelp();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Example with three records: row 0 is records_[2] numbered 1, and row 2 is records_[0] numbered
// 3.
void CVerifyProtocolDlg::OnInitDialog() {
  if (initialised_) return;
  initialised_ = true;
  DirectoryCryptoSession* d = describer();
  std::vector<ListRow> rows;
  int position = 0;
  // Each record is passed by reference, so one without a time gets "не указана" here.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it, ++position) {
    ListRow row;
    row.cells = ProtocolRowCells(position, *it, d);
    row.image = ProtocolRowImage(*it);
    rows.push_back(std::move(row));
  }
  rows_.appendRows(std::move(rows));
  for (int c : {0, 2, 3, 4, 5}) list_->resizeColumnToContents(c);
  // Row 0 is the last record; an empty list has no details to show.
  m_details = records_.empty() ? QString() : FormatProtocolSignature(m_fileName, records_.back(), 1, false, d);
  // Later detail blocks use this shortened name.
  m_fileName = GetFileFromName(m_fileName);
  file_->setText(m_fileName);
  showDetails();
  list_->setFocus();
  // Selecting row 0 matches the details just shown.
  if (rows_.rowCount() > 0) list_->setCurrentIndex(rows_.index(0, 0));
  // Extraction is offered only when every signature was confirmed; otherwise the box is disabled
  // and the answer is false.
  if (!m_allConfirmed) {
    m_extract = false;
    extract_->setEnabled(false);
  }
  extract_->setChecked(m_extract);
  ok_->setText(m_allConfirmed && m_extract ? QStringLiteral("Продолжить") : QStringLiteral("Закрыть"));
  // Brings the window to the front at its first show.
  raise();
  activateWindow();
}

void CVerifyProtocolDlg::showDetails() {
  // "\r\n" is one line break on screen; the stored text keeps it as it is.
  QString shown = m_details;
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  detailsEdit_->setPlainText(shown);
}

// Example with four records: row 1 is record 2 and is numbered 2.
void CVerifyProtocolDlg::OnRowClicked() {
  const QModelIndexList selected = list_->selectionModel()->selectedRows();
  if (selected.size() != 1) return;
  const int row = selected.first().row();
  const int record = static_cast<int>(records_.size()) - 1 - row;
  // A row beyond the records does nothing.
  if (record < 0) return;
  m_details =
      FormatProtocolSignature(m_fileName, records_[static_cast<std::size_t>(record)], row + 1, false, describer());
  showDetails();
}

// An injected viewer comes first; otherwise the loader from the services, or the process's one, is
// used.
void CVerifyProtocolDlg::OnDetails() {
  const QModelIndexList selected = list_->selectionModel()->selectedRows();
  if (selected.size() != 1) return;
  const int record = static_cast<int>(records_.size()) - 1 - selected.first().row();
  if (record < 0) return;
  // The viewer reads DER; the toolkit gave the record its PEM form.
  const QByteArray certificate = SignatureCertificateDer(records_[static_cast<std::size_t>(record)].certificate);
  // A record without a convertible certificate opens nothing.
  if (certificate.isEmpty()) return;
  if (services_.viewer) {
    services_.viewer(certificate);
    return;
  }
  CertificateViewerLoader& loader =
      services_.viewerLoader != nullptr ? *services_.viewerLoader : library_certificate_viewer_loader();
  // Without the viewer the button would look dead: the person is told.
  if (!loader.available()) {
    message(kNoCertificateViewer);
    return;
  }
  loader.ShowBuffer(certificate);
}

// The button text follows the box: "Продолжить" when the document will be extracted.
void CVerifyProtocolDlg::OnExtractChanged() {
  m_extract = extract_->isChecked();
  ok_->setText(m_extract ? QStringLiteral("Продолжить") : QStringLiteral("Закрыть"));
}

void CVerifyProtocolDlg::OnHelp() {
  // The help program's window is to come above this one, as a document's
  // does: beneath it, it would take the keys unseen. A help function tells
  // no outcome; one that did not open says so in a box.
  show_help_over(this, kVerifyProtocolHelpContext, services_.help);
}

// A stop box with one button; its answer is ignored.
void CVerifyProtocolDlg::message(const QString& text) {
  services_.prompts->open(text, MB_OK | MB_ICONSTOP | MB_TASKMODAL | MB_SETFOREGROUND, [](int) {});
}

// With an injected chooser, the folder is handed over without a process id; otherwise the
// project's chooser is opened window-modally.
void CVerifyProtocolDlg::openChooser(const OutsideDocument& document) {
  DocumentCopies& copies = DocumentCopies::instance();
  if (services_.chooser) {
    // Nobody reports back what was started: the copy stays while the process runs.
    copies.handedTo(document.folder, 0);
    services_.chooser(document.path);
    return;
  }
  ShellService& shell = services_.shell != nullptr ? *services_.shell : shell_service();
  // Above the window the person sees on top (the stamp's preview, which
  // disables this one) but no child of this window, which would disable it
  // too: the window manager gives the keyboard back to that window when the
  // chooser goes.
  QPointer<QWidget> owner = windowOnTop();
  // The chooser deletes itself when closed.
  auto* chooser = new CApplicationChooser(shell, document.path);
  chooser->setAttribute(Qt::WA_DeleteOnClose);
  // The same lock path that OnOpenDocument passes to the shell through LaunchHold.
  chooser->setLaunchLock(copies.lockPath(document.folder));
  chooser->setPrompts(services_.prompts);
  QPointer<CVerifyProtocolDlg> self(this);
  // While the chosen program starts, neither this window nor the chooser's
  // owner stays on top; a program that did not start leaves them as they were.
  auto wereOnTop = std::make_shared<std::pair<bool, bool>>();
  chooser->setLaunching([self, owner, wereOnTop](bool starting) {
    const auto onTop = [](QWidget* w) { return w != nullptr && w->windowFlags().testFlag(Qt::WindowStaysOnTopHint); };
    // Saved only when a start begins, and restored when it fails. Example: with this window
    // topmost and the owner not, both lose the flag, and on failure only this window gets it back.
    if (starting) *wereOnTop = {onTop(self), onTop(owner)};
    if (self) platform::set_staying_on_top(self, !starting && wereOnTop->first);
    // When the owner is this window, it is set only once, with its own saved state.
    if (owner && owner != self) platform::set_staying_on_top(owner, !starting && wereOnTop->second);
  });
  stack_over(chooser, owner);
  // If nothing was launched, the folder is released and the owner is raised again; otherwise the
  // folder goes to the launched process id, so the copy lives while the process runs.
  connect(chooser, &QDialog::finished, chooser, [chooser, owner, folder = document.folder](int) {
    if (chooser->launched().isEmpty()) {
      DocumentCopies::instance().finished(folder);
      if (owner && owner->isVisible()) {
        owner->raise();
        owner->activateWindow();
      }
    } else {
      DocumentCopies::instance().handedTo(folder, chooser->launchedPid());
    }
  });
  chooser->open();
}

// Returns the first shown, parentless, non-popup, non-tooltip top-level window whose transient
// parent is this window, else this one.
QWidget* CVerifyProtocolDlg::windowOnTop() {
  // A window kept over this one (stack_over) names it as its transient
  // owner; its own windows (the certificate viewer) are its children.
  QWindow* own = windowHandle();
  // Without a native window, no other window can be transient over this one.
  if (own == nullptr) return this;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w == this || w->parentWidget() != nullptr || !w->isVisible() || w->windowType() == Qt::Popup ||
        w->windowType() == Qt::ToolTip)
      continue;
    if (w->windowHandle() != nullptr && w->windowHandle()->transientParent() == own) return w;
  }
  return this;
}

CVerifyProtocolDlg::OutsideDocument CVerifyProtocolDlg::extractForOutside() {
  EngineHelper& helper = engine_helper();
  QString extracted;
  // A zero result counts as failure, and nothing else is done.
  if (helper.ExtractSignedDocument(m_documentPath, extracted) == 0) return {};
  // Wherever the engine put it (beside the signed file, or in the
  // operation's working folder, which goes when the operation ends), the
  // document moves into a folder of its own that is erased once nothing
  // needs it.
  DocumentCopies& copies = DocumentCopies::instance();
  OutsideDocument document;
  document.folder = copies.makeFolder();
  if (!document.folder.isEmpty()) {
    document.path = document.folder + QLatin1Char('/') + GetFileFromName(extracted);
    // Another file system: a copy, and the extracted file erased.
    if (std::rename(QFile::encodeName(extracted).constData(), QFile::encodeName(document.path).constData()) != 0 &&
        !(QFile::copy(extracted, document.path) && helper.EraseWorkFile(extracted)))
      document.path.clear();
  }
  // Cleanup on failure: the extracted file is erased and the folder released. The log gets the
  // file name, and the person gets a short box.
  if (document.path.isEmpty()) {
    helper.EraseWorkFile(extracted);
    if (!document.folder.isEmpty()) copies.finished(document.folder);
    const QString text = QStringLiteral("Ошибка при работе с временным каталогом.\r\nФайл: %1").arg(extracted);
    error_text_loader().LogLine(text);
    message(QStringLiteral("Ошибка при работе с временным каталогом."));
    return {};
  }
  return document;
}

// The checks run in order: library, template, records, then all signatures confirmed, and each
// failure ends with a box except an empty record list. Only after these is the yes/no prompt
// shown.
void CVerifyProtocolDlg::OnPrint() {
  if (!printLibrary_.loaded()) {
    platform::dynlib_register_name("VTPAGINA.dll", "libVTPagina.so");
    if (!printLibrary_.open("VTPAGINA.dll")) {
      message(QStringLiteral("Не найдена библиотека VTPagina.dll!\n"));
      return;
    }
  }
  if (PrintTemplate(GetTemplatePath()).isEmpty()) {
    message(QStringLiteral("Не задан файл шаблона для печати\n протокола проверки ЭЦП!\n"));
    return;
  }
  // With no records nothing happens, and no box is shown.
  if (records_.empty()) return;
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (it->status != kSignatureConfirmed) {
      message(QStringLiteral("Обнаружены неподтвержденные подписи!\n"));
      return;
    }
  }
  raise();
  activateWindow();
  // After the dialog is destroyed, alive_ is gone and the weak pointer has expired, so a late
  // answer does not touch this.
  std::weak_ptr<bool> alive = alive_;
  services_.prompts->open(QStringLiteral("Распечатать документ с заключением о проверке ЭЦП?\n"),
                          MB_YESNO | MB_ICONQUESTION | MB_TASKMODAL | MB_SETFOREGROUND, [this, alive](int answer) {
                            if (!alive.expired() && answer == IDYES) continuePrint();
                          });
}

// Prints the extracted document, then shows the stamp preview. A failed print leaves the copy for
// the chooser opened at the end.
void CVerifyProtocolDlg::continuePrint() {
  const OutsideDocument document = extractForOutside();
  if (document.path.isEmpty()) return;
  ShellService& shell = services_.shell != nullptr ? *services_.shell : shell_service();
  std::string error;
  const bool printed = shell.print(QFile::encodeName(document.path).toStdString(), &error);
  if (printed) {
    // The spooler holds its own copy once lp has returned.
    DocumentCopies::instance().finished(document.folder);
  } else {
    error_text_loader().LogLine(QStringLiteral("lp: %1").arg(QString::fromStdString(error)));
  }
  const QByteArray signatures = StampSignaturesText(records_, describer()).toUtf8();
  const QByteArray fileName = m_fileName.toUtf8();
  const QByteArray templatePath = PrintTemplate(GetTemplatePath()).toUtf8();
  // The byte arrays are locals alive until the end of the method, so their pointers stay valid
  // through the pagina call.
  const PrintSignatureList list{fileName.constData(), signatures.constData(), static_cast<int32_t>(records_.size())};
  const PrintListItem second{templatePath.constData(), PRINT_ITEM_TEMPLATE_PATH, nullptr};
  // A two-item list: the signature list, then the template path, then null.
  const PrintListItem head{&list, PRINT_ITEM_SIGNATURE_LIST, &second};
  if (auto indents = reinterpret_cast<DllGetPrintIndentsFn>(printLibrary_.symbol("DllGetPrintIndents"))) {
    // The indents are written into the record the library returns, when it returns one.
    if (PrintIndents* record = indents()) *record = PrintIndents{200, 200, 200, 200};
  }
  // Exports are looked up by name on each print; an absent export skips its step.
  if (auto pagina = reinterpret_cast<DllPaginaFn>(printLibrary_.symbol("DllPagina")))
    pagina(&head, "Штамп заключения о проверке ЭЦП", 1, 0);
  // After the preview, which takes this window as its owner and disables
  // it: the chooser, over this window but no child of it, stays usable.
  if (!printed) openChooser(document);
}

// Three outcomes: a program started and holds the folder, no program is set for the type and the
// chooser opens, or the start failed and the folder is released.
void CVerifyProtocolDlg::OnOpenDocument() {
  const OutsideDocument document = extractForOutside();
  if (document.path.isEmpty()) return;
  ShellService& shell = services_.shell != nullptr ? *services_.shell : shell_service();
  DocumentCopies& copies = DocumentCopies::instance();
  std::string error;
  bool noApplication = false;
  // The shell reports the started program's process id through hold.
  LaunchHold hold{copies.lockPath(document.folder)};
  // The program's window is to come above this one.
  if (start_outside(this, [&] {
        return shell.open(QFile::encodeName(document.path).toStdString(), &error, &noApplication, &hold);
      })) {
    copies.handedTo(document.folder, hold.pid);
    return;
  }
  // The chooser keeps the folder until its own finish decides.
  if (noApplication) {
    openChooser(document);
    return;
  }
  // The program of the type did not start (a program that needs a terminal
  // where none is set up, one that cannot be run): the person is told, the
  // event log keeps the desktop's reason.
  copies.finished(document.folder);
  error_text_loader().LogLine(QStringLiteral("%1: %2").arg(document.path, QString::fromStdString(error)));
  message(DefaultProgramFailedText(document.path));
}

}  // namespace dsutils::widgets
