// An owner whose key lies on the emulated token (pcscd with the card
// emulator): the add dialog takes the token path, whose keyword it compares
// without regard to case, asks the real token whether it is there, finds the
// key in the token's container, and the personal page stores the entry.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "crypto/cadb/library.h"
#include "crypto/rand/rand.h"
#include "dossar/certdir/pages/page_models.h"
#include "dossar/settings/settings_store.h"
#include "dsutils/kit/prompt_service.h"
#include "platform/message_box.h"
#include "quillon2/medium/ql_medium.h"
#include "quillon2/ql_frame.h"
#include "tests/support/gost_pki.h"
#include "tests/support/gui_test.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/pse_fixture.h"
#include "tests/support/ql_fixture.h"
#include "tests/vxsdk/e2e_fixture.h"

namespace {

using namespace dossar::certdir;
namespace fs = std::filesystem;

// Fixture over the token end-to-end base. Its own setup runs only after the base has set up
// without a skip or fatal failure, and `started_` records that, so TearDown undoes only what SetUp
// did.
class CertdirTokenOwner : public vxsdk_e2e::TokenE2e {
 protected:
  void SetUp() override {
    TokenE2e::SetUp();
    // If the token setup was skipped or failed, the test returns before touching the environment,
    // and `started_` stays false, so TearDown only calls the base.
    if (IsSkipped() || HasFatalFailure()) return;
    gui_test::app();
    started_ = true;
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of a
    // non-const string; `dir_` then takes the created name.
    std::string tmpl = (fs::temp_directory_path() / "dossar-certdir-token-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/tmp");
    // Points the registry database at the scratch folder, so the owner record read back later
    // through CSettingsStore lands there and is removed with `dir_`.
    setenv("DOSSAR_REGISTRY_DB", (dir_ + "/registry.db").c_str(), 1);
    setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
    setenv("DOSSAR_LIB_PATH", VXSDK_LIBRARY_DIR, 1);
    session_.Open();
    qcrypto::RAND_set_rand_method(&test_support::kSystemRand);
    qcrypto::cadb_library_init();
    // The token PIN callback writes "1234" and returns snprintf's count. The password callback
    // below gives "right", the passphrase the PKCS#8 key file is encrypted with, so the copied key
    // can be opened.
    quillon2::QL_set_token_password_callback([](char* buffer, int size, int, void*) {
      return std::snprintf(buffer, static_cast<std::size_t>(size), "1234");
    });
    quillon2::QL_set_password_callback([](char* buffer, int size, int, void*) {
      return std::snprintf(buffer, static_cast<std::size_t>(size), "right");
    });
  }
  void TearDown() override {
    if (started_) {
      // Undoes SetUp roughly in reverse: both callbacks cleared, the library and random method
      // reset, the session closed, then QL cleaned up as many times as it reports itself
      // initialized.
      quillon2::QL_set_password_callback(nullptr);
      quillon2::QL_set_token_password_callback(nullptr);
      qcrypto::cadb_library_cleanup();
      qcrypto::RAND_set_rand_method(nullptr);
      session_.Close();
      while (quillon2::QL_is_initialized() != 0) quillon2::QL_cleanup();
      unsetenv("DOSSAR_LIB_PATH");
      unsetenv("DOSSAR_REGISTRY_DB");
      unsetenv("TMPDIR");
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing out of TearDown.
      fs::remove_all(dir_, ec);
    }
    TokenE2e::TearDown();
  }
  bool started_ = false;
  std::string dir_;
  ToolkitDirectorySession session_;
};

TEST_F(CertdirTokenOwner, OwnerOnTheTokenAddedThroughTheDialogAndThePage) {
  Present("K2-13");
  const std::string medium = "Vexil T 00 00:\\b000";
  // Creates the PSE on the token's medium path; a non-zero return stops the test.
  ASSERT_EQ(quillon2::QL_create_medium_pse(medium.c_str(), 0, 0, 0), 0);
  qcrypto::UniquePtr<EVP_PKEY> key(test_support::gost_new_key(test_support::GostKeyType::kEcr3410));
  ASSERT_NE(key, nullptr);
  test_support::PkiCertSpec spec;
  spec.common_name = "Владелец токена";
  spec.serial = 0x7701;
  // Self-signed: the same key is subject and issuer key, with no issuer certificate.
  qcrypto::UniquePtr<X509> cert(test_support::pki_make_cert(key.get(), spec, nullptr, key.get()));
  ASSERT_NE(cert, nullptr);
  const std::string certFile = dir_ + "/owner.pem";
  std::ofstream(certFile) << test_support::to_pem(cert.get());
  const std::string keyFile = dir_ + "/key.p8";
  ASSERT_TRUE(qcrypto::testing_support::write_whole(keyFile, test_support::encrypted_pkcs8(key.get(), "right")));
  // The encrypted key goes into the container `\aaaa\0001` under the medium, where the add dialog
  // looks for the owner's key.
  ASSERT_EQ(quillon2::QL_copy_file(keyFile.c_str(), (medium + "\\aaaa\\0001").c_str(), 1), 0);

  StoreLookups lookups;
  DirectoryMediumProbe probe(session_);
  dsutils::widgets::ScriptedPromptService prompts;
  std::vector<int> errors;
  CertDirDeps deps;
  deps.session = &session_;
  deps.lookups = &lookups;
  deps.probe = &probe;
  deps.prompts = &prompts;
  // Error codes are collected instead of shown, so the test can check at the end that none came
  // up.
  deps.showError = [&errors](int code) { errors.push_back(code); };

  OwnerFields fields;
  fields.certFile = QString::fromStdString(certFile);
  fields.medium = QString::fromStdString(medium);
  fields.alias = QStringLiteral("token");
  // The operations' exact keyword takes "Vexil" for a folder path; the owner
  // dialog's takes it for the token.
  ASSERT_EQ(dsutils::widgets::ClassifyMedium(fields.medium, dsutils::widgets::KeywordCase::Insensitive),
            dsutils::widgets::MediumClass::Token);
  // accept succeeds without any prompt, which shows the token was found present and the key
  // located.
  ASSERT_TRUE(AddOwnerModel(deps).accept(fields));
  EXPECT_TRUE(prompts.seen().empty());

  ListRowModel rows;
  OwnerPageModel page(deps, rows);
  // The page takes the fields from the callback and returns 0 on success.
  ASSERT_EQ(page.add([&] { return std::optional<OwnerFields>(fields); }), 0);
  EXPECT_TRUE(errors.empty());
  dossar::settings::OwnerRecord stored;
  ASSERT_TRUE(dossar::settings::CSettingsStore().GetOwnerRecord(stored));  // the executor
  // Name is the serial as text: spec.serial 0x7701 gives "7701".
  EXPECT_EQ(stored.Name, "7701");
  EXPECT_EQ(stored.Path, medium);
  EXPECT_EQ(stored.SCZI, 1u);
  const auto der = test_support::to_der(cert.get());
  // SerNum holds the whole certificate as DER, compared byte for byte.
  EXPECT_EQ(stored.SerNum, std::vector<std::uint8_t>(der.begin(), der.end()));

  // With the token taken out, OK asks for it; Cancel keeps the dialog open.
  ASSERT_EQ(Control("remove"), "ok\n");
  // The Cancel answer must be queued before accept, since accept now prompts for the missing
  // token.
  prompts.queue(dsutils::IDCANCEL);
  EXPECT_FALSE(AddOwnerModel(deps).accept(fields));
  ASSERT_EQ(prompts.seen().size(), 1u);
  EXPECT_EQ(prompts.seen()[0].text, QStringLiteral("Установите ключевой носитель!"));
  // The token goes back in before the medium is erased, so the card is left present for the next
  // test.
  ASSERT_EQ(Control("insert"), "ok\n");
  quillon2::QL_erase_medium_pse(medium.c_str());  // tidy the card for the next test
}

}  // namespace
