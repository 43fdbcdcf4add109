// The configuration file of a large directory (2,000 other users, 100 CAs,
// 10 personal certificates) saved from and loaded into a real registry
// store, and one block read. Certificates are RSA ones made here with one
// key: the settings decode only their serials and issuers.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dossar/settings/config_transfer.h"
#include "dossar/settings/settings_store.h"
#include "platform/registry/registry_key.h"

namespace {

using namespace dossar::settings;
using Bytes = std::vector<std::uint8_t>;

// Returns a DER certificate with the given serial and with issuer and subject names that differ
// only in CN, all sharing the same C and O. It is signed with the same key it carries and is valid
// for one year from now. If encoding fails, the result is empty.
Bytes MakeCertificate(EVP_PKEY* key, long serial, const std::string& issuer, const std::string& subject) {
  X509* cert = X509_new();
  // The value 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  auto name = [](const std::string& cn) {
    X509_NAME* n = X509_NAME_new();
    // A length of -1 tells OpenSSL to take strlen of the value. MBSTRING_UTF8 is used for the O
    // and CN entries because they hold Cyrillic text.
    X509_NAME_add_entry_by_txt(n, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("RU"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Организация"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return n;
  };
  X509_NAME* in = name(issuer);
  X509_NAME* sn = name(subject);
  X509_set_issuer_name(cert, in);
  X509_set_subject_name(cert, sn);
  // X509_set_issuer_name and X509_set_subject_name store copies, so the local names can be freed
  // right away.
  X509_NAME_free(in);
  X509_NAME_free(sn);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // 86400 seconds times 365 is one year.
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  // When encoding fails, der stays null and n is not positive, so the vector is built from an
  // empty range.
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// UI callbacks that answer without a person: messages and errors are dropped, every question gets
// yes, and no file is ever chosen. This lets SaveConfig run unattended; LoadConfig receives the
// same callbacks.
class Scratch : public dossar::settings::ConfigUi {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dossar-bench-settings-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    // Both variables are set before any store or registry key is created, so every later write
    // lands in the scratch folder.
    setenv("DOSSAR_REGISTRY_DB", (dir + "/registry.db").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    std::filesystem::create_directory(dir + "/data");
    // One 2048-bit RSA key signs all 2,110 certificates, so key generation happens once.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    CSettingsStore store(dir + "/data");
    platform::reg::RegistryBatch batch;
    platform::reg::RegistryKey users, cas;
    users.CreateKey(platform::reg::HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\Users"));
    cas.CreateKey(platform::reg::HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\Ca"));
    char serial[32];
    // 100 CA certificates with serials 0x1000 to 0x1063. Value names have four hex digits, for
    // example i = 5 gives "1005".
    for (long i = 0; i < 100; ++i) {
      const Bytes der = MakeCertificate(key, 0x1000 + i, "Корневой УЦ", "УЦ " + std::to_string(i));
      std::snprintf(serial, sizeof serial, "%04lX", 0x1000 + i);
      cas.SetBinary(serial, der.data(), static_cast<std::uint32_t>(der.size()));
    }
    // 2,000 users with six-digit hex names. Each user's issuer cycles through the CA names by i %
    // 100, for example user 205 is issued by "УЦ 5". Each user also gets a profile and an email in
    // the store.
    for (long i = 0; i < 2000; ++i) {
      const Bytes der =
          MakeCertificate(key, 0x100000 + i, "УЦ " + std::to_string(i % 100), "Пользователь " + std::to_string(i));
      std::snprintf(serial, sizeof serial, "%06lX", 0x100000 + i);
      users.SetBinary(serial, der.data(), static_cast<std::uint32_t>(der.size()));
      store.SetUserProfile(serial, "Пользователь " + std::to_string(i));
      store.SetUserEmail(serial, "user" + std::to_string(i) + "@example.ru");
    }
    // Ten owners named "2000" to "2009". SetSelectedOwner("2000") selects the first of them.
    for (long i = 0; i < 10; ++i) {
      OwnerRecord o;
      std::snprintf(serial, sizeof serial, "%04lX", 0x2000 + i);
      o.Name = serial;
      o.Profile = "Владелец " + std::to_string(i);
      o.Path = "/media/ключ" + std::to_string(i);
      o.File = "key.pse";
      o.SerNum = MakeCertificate(key, 0x2000 + i, "Корневой УЦ", o.Profile);
      store.SetOwnerRecord(o);
    }
    store.SetSelectedOwner("2000");
    // Commit runs only after all registry writes above.
    batch.Commit();
    EVP_PKEY_free(key);
    // The saved big.cfg is the input for BM_LoadConfigLargeDirectory, so setup aborts if saving
    // fails.
    if (!SaveConfig(store, dir + "/big.cfg", false, this)) std::abort();
  }
  ~Scratch() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void ShowMessage(const std::string&, Icon, bool) override {}
  void ShowError(int) override {}
  void ShowErrorText(const std::string&) override {}
  bool AskYesNo(const std::string&) override { return true; }
  std::string ChooseFile(const FileDialog&) override { return {}; }
  std::string dir;
};

Scratch& scratch() {
  // Built on the first call and shared by all four benchmarks.
  static Scratch* s = new Scratch();
  return *s;
}

void BM_SaveConfigLargeDirectory(benchmark::State& state) {
  Scratch& s = scratch();
  CSettingsStore store(s.dir + "/data");
  for (auto _ : state) {
    // Writes out.cfg, leaving big.cfg untouched for the load benchmark.
    if (!SaveConfig(store, s.dir + "/out.cfg", false, &s)) state.SkipWithError("save failed");
  }
}
// Fixed at five iterations, since each pass handles thousands of certificates.
BENCHMARK(BM_SaveConfigLargeDirectory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadConfigLargeDirectory(benchmark::State& state) {
  Scratch& s = scratch();
  CSettingsStore store(s.dir + "/data");
  for (auto _ : state) {
    // Each iteration loads big.cfg back into the store it was saved from.
    if (!LoadConfig(store, s.dir + "/big.cfg", false, s)) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_LoadConfigLargeDirectory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadMailBlock(benchmark::State& state) {
  Scratch& s = scratch();
  CSettingsStore store(s.dir + "/data");
  for (auto _ : state) {
    MailSettings m;
    benchmark::DoNotOptimize(store.GetMailSettings(m));
  }
}
BENCHMARK(BM_ReadMailBlock)->Unit(benchmark::kMicrosecond);

void BM_ReadSortingBlock(benchmark::State& state) {
  Scratch& s = scratch();
  CSettingsStore store(s.dir + "/data");
  for (auto _ : state) {
    SortingSettings x;
    // Reads the sorting block stored under "ENC".
    benchmark::DoNotOptimize(store.GetSortSettings("ENC", x));
  }
}
BENCHMARK(BM_ReadSortingBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
