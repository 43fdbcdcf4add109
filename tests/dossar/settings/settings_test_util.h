// Shared by the settings tests: a scratch registry database, data folder and
// temporary root per test, certificates made on the spot, the database read
// with the real sqlite3 program, and a scripted ConfigUi.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dossar/settings/config_transfer.h"
#include "dossar/settings/settings_store.h"
#include "platform/paths.h"
#include "platform/registry/registry_key.h"
#include "tests/support/run_program.h"

namespace settings_test {

using Bytes = std::vector<std::uint8_t>;

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void Spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One RSA key signs every certificate made here: only their serials and
// names matter to the settings, and one key keeps the tests quick.
inline EVP_PKEY* SigningKey() {
  static EVP_PKEY* key = EVP_RSA_gen(1024);
  return key;
}

// A certificate with the serial (hex digits, "-" for a negative one) and the
// issuer's and subject's common names (UTF-8).
inline Bytes MakeCertificate(const std::string& serialHex, const std::string& issuerCn, const std::string& subjectCn) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, serialHex.c_str());
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  X509_set_serialNumber(cert, serial);
  ASN1_INTEGER_free(serial);
  BN_free(bn);
  auto name = [](const std::string& cn) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("RU"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return n;
  };
  X509_NAME* issuer = name(issuerCn);
  X509_NAME* subject = name(subjectCn);
  X509_set_issuer_name(cert, issuer);
  X509_set_subject_name(cert, subject);
  X509_NAME_free(issuer);
  X509_NAME_free(subject);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
  X509_set_pubkey(cert, SigningKey());
  X509_sign(cert, SigningKey(), EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// The DER bytes of one of the toolkit's golden PEM certificates (GOST and
// RSA, made by the test PKI).
inline Bytes GoldenCertificate(const std::string& name) {
  const std::string pem = Slurp(std::string(DOSSAR_SOURCE_DIR) + "/tests/quillon2/golden/" + name + ".pem");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* pemName = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  Bytes out;
  if (PEM_read_bio(bio, &pemName, &header, &data, &len) == 1) out.assign(data, data + len);
  OPENSSL_free(pemName);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return out;
}

// The whole database as the sqlite3 program prints it: every key path with
// its values (name, type, hex data), in a fixed order.
struct DbDump {
  bool ran = false;
  std::string text;
};

inline std::string Sqlite3Program() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string p = std::string(dir) + "/sqlite3";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Skips the test when sqlite3 is missing; under CI=true that is a failure.
#define REQUIRE_SQLITE3()                                                               \
  do {                                                                                  \
    if (settings_test::Sqlite3Program().empty()) {                                      \
      const char* ci = getenv("CI");                                                    \
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "sqlite3 missing";      \
      GTEST_SKIP() << "the sqlite3 program is not installed: the tree is read with it"; \
    }                                                                                   \
  } while (0)

inline DbDump DumpDatabase(const std::string& db) {
  static const char* kQuery =
      "WITH RECURSIVE p(id, path) AS (SELECT 1, '' UNION ALL "
      "SELECT k.id, p.path || '\\' || k.name FROM keys k JOIN p ON k.parent = p.id) "
      "SELECT p.path, v.name, v.type, hex(v.data) FROM p LEFT JOIN vals v ON v.key = p.id "
      "ORDER BY p.path, v.id;";
  const auto r = test_support::run_program({Sqlite3Program(), "-readonly", db, kQuery});
  return {r.status == 0, r.output};
}

// The scratch folders of one test, selected through the environment.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dossar-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_ = dir_ + "/registry.db";
    data_ = dir_ + "/data";
    tmp_ = dir_ + "/tmp";
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    setenv("DOSSAR_REGISTRY_DB", db_.c_str(), 1);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
#ifdef QCRYPTO_TEST_HOOKS
    platform::reg::Store::set_write_fault_hook(nullptr);
#endif
    unsetenv("DOSSAR_REGISTRY_DB");
    unsetenv("TMPDIR");
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  // A database of its own for the next calls (an empty tree).
  void UseDatabase(const std::string& name) {
    db_ = dir_ + "/" + name;
    setenv("DOSSAR_REGISTRY_DB", db_.c_str(), 1);
  }
  std::string dir_, db_, data_, tmp_;
};

// Answers questions and dialogs from a script and records every box.
class ScriptedUi : public dossar::settings::ConfigUi {
 public:
  void ShowMessage(const std::string& text, Icon icon, bool topmost) override {
    messages.push_back(text);
    icons.push_back(icon);
    topmosts.push_back(topmost);
  }
  void ShowError(int code) override { errors.push_back(code); }
  void ShowErrorText(const std::string& text) override { errorTexts.push_back(text); }
  bool AskYesNo(const std::string& text) override {
    questions.push_back(text);
    if (answers.empty()) return false;
    const bool a = answers.front();
    answers.pop_front();
    return a;
  }
  std::string ChooseFile(const FileDialog& d) override {
    dialogs.push_back(d);
    if (files.empty()) return {};
    std::string f = files.front();
    files.pop_front();
    return f;
  }
  std::vector<std::string> messages, questions, errorTexts;
  std::vector<Icon> icons;
  std::vector<bool> topmosts;
  std::vector<int> errors;
  std::vector<FileDialog> dialogs;
  std::deque<bool> answers;
  std::deque<std::string> files;
};

#ifdef QCRYPTO_TEST_HOOKS
// Fails the n-th write from now on (1-based); 0 fails none.
inline int g_fail_at = 0;
inline int g_writes = 0;
inline bool FailNthWrite() { return ++g_writes == g_fail_at; }
inline void FailWriteNumber(int n) {
  g_fail_at = n;
  g_writes = 0;
  platform::reg::Store::set_write_fault_hook(n > 0 ? FailNthWrite : nullptr);
}
#endif

}  // namespace settings_test
