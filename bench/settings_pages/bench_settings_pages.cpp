// Opening each settings dialog as the tray command does (built, its values
// read, shown offscreen, its first paint done) over a real registry store
// holding 100 other users' certificates, the file processing page also with
// 2,000, and the event-log viewer on a 10 MiB log. Certificates are RSA ones
// made here with one key and described by OpenSSL's decoder (the program's
// own describer decodes the same DER).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dossar/settings/pages/column_width_profile.h"
#include "dossar/settings/pages/event_log_dlg.h"
#include "dossar/settings/pages/file_handling_page.h"
#include "dossar/settings/pages/general_page.h"
#include "dossar/settings/pages/ldap_page.h"
#include "dossar/settings/pages/mail_page.h"
#include "dossar/settings/pages/sorting_pages.h"
#include "platform/registry/registry_key.h"

namespace {

using namespace dossar::settings;

// The issuer CN is fixed. The subject CN ends in the decimal serial, for example 0x1000 gives
// "Пользователь 4096".
QByteArray make_certificate(EVP_PKEY* key, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  auto name = [](const std::string& cn) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return n;
  };
  X509_NAME* in = name("Удостоверяющий центр");
  X509_NAME* sn = name("Пользователь " + std::to_string(serial));
  X509_set_issuer_name(cert, in);
  X509_set_subject_name(cert, sn);
  X509_NAME_free(in);
  X509_NAME_free(sn);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  QByteArray out(reinterpret_cast<const char*>(der), n > 0 ? n : 0);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// Only the CN is read, into a zero-initialised 256-byte buffer. A name without a CN yields an
// empty string, and a longer CN is cut to fit.
QString name_text(const X509_NAME* n) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(n, NID_commonName, buf, sizeof buf);
  return QString::fromUtf8(buf);
}

// Reached by the pages through deps.describe. Owner and issuer come from the CNs, and the serial
// comes out as uppercase hex (4096 gives "1000"). The validity dates are fixed strings, not read
// from the certificate.
bool describe(const QByteArray& der, CertificateDescription& d) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
  // d2i_X509 advances p past the decoded bytes.
  X509* cert = d2i_X509(nullptr, &p, der.size());
  // On undecodable DER the function returns false and leaves d untouched.
  if (cert == nullptr) return false;
  d.owner = name_text(X509_get_subject_name(cert));
  d.issuer = name_text(X509_get_issuer_name(cert));
  d.issuerName = d.issuer;
  d.serial = QString::number(ASN1_INTEGER_get(X509_get_serialNumber(cert)), 16).toUpper();
  d.notBefore = QStringLiteral("12.12.2026 10:00:00");
  d.notAfter = QStringLiteral("12.12.2027 10:00:00");
  X509_free(cert);
  return true;
}

// One scratch store per directory size, made once.
struct Scratch {
  // Holds the registry database, the data and config folders, and the log. The folder is removed
  // when the Scratch is destroyed.
  QTemporaryDir dir;
  std::unique_ptr<RegistryPageStore> store;
  dsutils::widgets::ScriptedPromptService prompts;
  dsutils::widgets::ScriptedFileDialogService files;
  RegistryColumnWidthProfile profile;
  // deps stores pointers to the members above, so a Scratch must not move. The map in scratch()
  // therefore holds each one through a unique_ptr.
  PageDeps deps;

  explicit Scratch(int certificates) {
    // The environment is set before the store is constructed, so the registry and the XDG folders
    // resolve inside dir.
    qputenv("DOSSAR_REGISTRY_DB", (dir.path() + "/registry.db").toUtf8());
    qputenv("XDG_DATA_HOME", (dir.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    store = std::make_unique<RegistryPageStore>((dir.path() + "/data/dossar").toStdString());
    EVP_PKEY* key = EVP_RSA_gen(2048);
    platform::reg::RegistryKey users;
    users.CreateKey(platform::reg::HKEY_CURRENT_USER, std::string(kSettingsRoot) + "\\Certificats\\Users");
    for (int i = 0; i < certificates; ++i) {
      const QByteArray der = make_certificate(key, 0x1000 + i);
      // Value names are the serial in uppercase hex, for example i = 0 gives "1000", the same form
      // describe produces.
      const std::string name = QString::number(0x1000 + i, 16).toUpper().toStdString();
      users.SetBinary(name, der.constData(), static_cast<std::uint32_t>(der.size()));
    }
    EVP_PKEY_free(key);
    QStringList chosen;
    // Ten chosen certificates, every seventh one: 1000, 1007, up to 103F for i = 9. Fewer are
    // chosen when certificates is below 10.
    for (int i = 0; i < 10 && i < certificates; ++i) chosen << QString::number(0x1000 + i * 7, 16).toUpper();
    store->SetEncryptSettings(1, chosen);
    // The event-log viewer reads its files from this folder.
    QDir().mkpath(dir.path() + "/data/dossar/Log");
    deps.store = store.get();
    deps.prompts = &prompts;
    deps.files = &files;
    deps.profile = &profile;
    deps.describe = describe;
    // The fixed date matches the log name ds12122026.log written by BM_EventLogViewer10MiB.
    deps.today = [] { return QDate(2026, 12, 12); };
  }
};

Scratch& scratch(int certificates) {
  // One Scratch per certificate count, so the 100 and 2000 stores are each built only on first
  // use.
  static std::map<int, std::unique_ptr<Scratch>> made;
  auto& s = made[certificates];
  if (!s) s = std::make_unique<Scratch>(certificates);
  // Repointing the environment on every call switches the pages to this store after another
  // count's Scratch was used.
  qputenv("DOSSAR_REGISTRY_DB", (s->dir.path() + "/registry.db").toUtf8());
  qputenv("XDG_DATA_HOME", (s->dir.path() + "/data").toUtf8());
  return *s;
}

// Each iteration builds the widget, shows it, and runs pending events for the first paint. grab()
// forces a full render. The widget is destroyed at the end of the iteration, inside the timed
// region.
template <class Open>
void open_shown(benchmark::State& state, Open open) {
  for (auto _ : state) {
    std::unique_ptr<QWidget> w = open();
    w->show();
    QApplication::processEvents();
    benchmark::DoNotOptimize(w->grab().size());
  }
}

void BM_FileSortingSheet(benchmark::State& state) {
  Scratch& s = scratch(100);
  open_shown(state, [&] {
    auto sheet = std::make_unique<CSortingSheet>(SortingKind::File, s.deps);
    // The sheet reads its stored values here, before open_shown shows it.
    sheet->OnInitDialog();
    return sheet;
  });
}
BENCHMARK(BM_FileSortingSheet)->Unit(benchmark::kMillisecond);

void BM_MailSortingSheet(benchmark::State& state) {
  Scratch& s = scratch(100);
  open_shown(state, [&] {
    auto sheet = std::make_unique<CSortingSheet>(SortingKind::Mail, s.deps);
    sheet->OnInitDialog();
    return sheet;
  });
}
BENCHMARK(BM_MailSortingSheet)->Unit(benchmark::kMillisecond);

void BM_SortingPageDialog(benchmark::State& state) {
  Scratch& s = scratch(100);
  open_shown(state, [&] {
    // The sorting page for the "SGN" block, with the caption that sorting_page_caption gives for
    // it.
    return std::make_unique<CSortingPageDialog>(QStringLiteral("SGN"), sorting_page_caption(QStringLiteral("SGN")),
                                                s.deps);
  });
}
BENCHMARK(BM_SortingPageDialog)->Unit(benchmark::kMillisecond);

void BM_MailPage(benchmark::State& state) {
  Scratch& s = scratch(100);
  open_shown(state, [&] { return std::make_unique<CMailPage>(s.deps); });
}
BENCHMARK(BM_MailPage)->Unit(benchmark::kMillisecond);

void BM_GeneralPage(benchmark::State& state) {
  Scratch& s = scratch(100);
  open_shown(state, [&] { return std::make_unique<CGeneralPage>(s.deps); });
}
BENCHMARK(BM_GeneralPage)->Unit(benchmark::kMillisecond);

void BM_LdapPage(benchmark::State& state) {
  Scratch& s = scratch(100);
  open_shown(state, [&] { return std::make_unique<CLdapPage>(s.deps); });
}
BENCHMARK(BM_LdapPage)->Unit(benchmark::kMillisecond);

void BM_FileHandlingPage(benchmark::State& state) {
  // The count comes from Arg, 100 or 2000, each with its own Scratch.
  Scratch& s = scratch(static_cast<int>(state.range(0)));
  open_shown(state, [&] { return std::make_unique<CFileHandlingPage>(s.deps); });
}
BENCHMARK(BM_FileHandlingPage)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_EventLogViewer10MiB(benchmark::State& state) {
  Scratch& s = scratch(100);
  const QString log = s.dir.path() + "/data/dossar/Log/ds12122026.log";
  // The log is written only once and reused by later runs of the benchmark.
  if (!QFile::exists(log)) {
    QFile f(log);
    if (!f.open(QIODevice::WriteOnly)) std::abort();
    const QByteArray line =
        QStringLiteral("12.12.2026 10:00:00 Файл подписан: /home/пользователь/документы/договор.doc \r\n").toUtf8();
    // Lines are appended until at least 10 MiB are written, so the file overshoots by less than
    // one line.
    for (qint64 written = 0; written < (10LL << 20); written += line.size()) f.write(line);
  }
  open_shown(state, [&] { return std::make_unique<CEventLogDlg>(s.deps); });
}
BENCHMARK(BM_EventLogViewer10MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Set before QApplication is constructed, because the platform plugin is chosen during
  // construction.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // QApplication has already removed the Qt options from argc and argv, so Initialize sees only
  // the benchmark flags.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
