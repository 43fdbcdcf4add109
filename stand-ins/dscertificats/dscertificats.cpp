// Stand-in for the outside certificate viewer "DSCertificats.dll": two
// exports, SetDataFromBuffer(certificate, length) and SetDataFromFile(path)
// (a DER or PEM certificate file), each of which opens a window with the
// certificate's subject, issuer, serial number and validity, read with
// OpenSSL's certificate parser. The window is not modal and deletes itself
// when closed; without a QApplication on the calling thread the fields are
// written to standard error instead. The window belongs to the caller's
// window at the call (the modal or active one): it stays above it, on top
// of all others while that one is, and takes the focus. Links no library
// of the product.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string name_text(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  // One line, UTF-8 kept as it is.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  std::string text = bio_text(bio);
  BIO_free(bio);
  return text;
}

// The system's date form "dd.MM.yyyy HH:mm:ss", the time as the certificate
// holds it (UTC), as the toolkit shows validity everywhere else.
std::string time_text(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "Неверное время";
  char text[64];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string serial_text(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (bn == nullptr) return {};
  char* hex = BN_bn2hex(bn);
  std::string text = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return text;
}

struct Fields {
  std::string subject, issuer, serial, notBefore, notAfter;
};

bool read_fields(const unsigned char* data, int length, Fields& f) {
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, length);
  if (cert == nullptr) return false;
  f.subject = name_text(X509_get_subject_name(cert));
  f.issuer = name_text(X509_get_issuer_name(cert));
  f.serial = serial_text(X509_get0_serialNumber(cert));
  f.notBefore = time_text(X509_get0_notBefore(cert));
  f.notAfter = time_text(X509_get0_notAfter(cert));
  X509_free(cert);
  return true;
}

QLabel* field(const std::string& text, const char* name) {
  auto* label = new QLabel(QString::fromStdString(text));
  label->setObjectName(QString::fromLatin1(name));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// The caller's window: the modal window that is up, else the active one.
QWidget* caller_window() {
  if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal->isVisible()) return modal;
  if (QWidget* active = QApplication::activeWindow(); active != nullptr && active->isVisible()) return active;
  return nullptr;
}

void show_window(const Fields& f) {
  QWidget* owner = caller_window();
  // A child window: transient for the caller and not blocked by its modality.
  auto* dialog = new QDialog(owner);
  if (owner != nullptr && owner->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
    dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  dialog->setObjectName(QStringLiteral("DSCertificatsViewer"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("Сертификат"));
  auto* form = new QFormLayout();
  form->addRow(QStringLiteral("Владелец:"), field(f.subject, "subject"));
  form->addRow(QStringLiteral("Издатель:"), field(f.issuer, "issuer"));
  form->addRow(QStringLiteral("Серийный номер:"), field(f.serial, "serial"));
  form->addRow(QStringLiteral("Действителен с:"), field(f.notBefore, "notBefore"));
  form->addRow(QStringLiteral("Действителен по:"), field(f.notAfter, "notAfter"));
  // The button's own Russian text: Qt's translation may be missing.
  auto* buttons = new QDialogButtonBox();
  buttons->addButton(QStringLiteral("Закрыть"), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("close"));
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(dialog);
  layout->addLayout(form);
  layout->addWidget(buttons);
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void show_fields(const Fields& f) {
  QCoreApplication* app = QCoreApplication::instance();
  if (qobject_cast<QApplication*>(app) != nullptr && QThread::currentThread() == app->thread()) {
    show_window(f);
    return;
  }
  std::fprintf(stderr, "Владелец: %s\nИздатель: %s\nСерийный номер: %s\nДействителен с: %s\nДействителен по: %s\n",
               f.subject.c_str(), f.issuer.c_str(), f.serial.c_str(), f.notBefore.c_str(), f.notAfter.c_str());
}

// A certificate file is at most this long; anything longer is not one.
constexpr long kMaxCertificateFile = 1L << 20;

}  // namespace

extern "C" __attribute__((visibility("default"))) void SetDataFromBuffer(const unsigned char* data, int length) {
  if (data == nullptr || length <= 0) return;
  Fields f;
  if (!read_fields(data, length, f)) {
    std::fprintf(stderr, "DSCertificats: not a certificate (%d bytes)\n", length);
    return;
  }
  show_fields(f);
}

extern "C" __attribute__((visibility("default"))) void SetDataFromFile(const char* path) {
  if (path == nullptr || *path == '\0') return;
  BIO* in = BIO_new_file(path, "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "DSCertificats: cannot open %s\n", path);
    return;
  }
  std::string bytes;
  char chunk[4096];
  int n = 0;
  while ((n = BIO_read(in, chunk, sizeof chunk)) > 0 && static_cast<long>(bytes.size()) <= kMaxCertificateFile)
    bytes.append(chunk, static_cast<std::size_t>(n));
  BIO_free(in);
  if (bytes.empty() || static_cast<long>(bytes.size()) > kMaxCertificateFile) {
    std::fprintf(stderr, "DSCertificats: not a certificate file: %s\n", path);
    return;
  }
  // PEM text is turned into its DER bytes; anything else is read as DER.
  std::string der = bytes;
  BIO* mem = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (X509* pem = mem != nullptr ? PEM_read_bio_X509(mem, nullptr, nullptr, nullptr) : nullptr) {
    unsigned char* out = nullptr;
    const int len = i2d_X509(pem, &out);
    if (len > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    X509_free(pem);
  }
  BIO_free(mem);
  Fields f;
  if (!read_fields(reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()), f)) {
    std::fprintf(stderr, "DSCertificats: not a certificate file: %s\n", path);
    return;
  }
  show_fields(f);
}
