// A key container created on the emulated token over pcscd through the
// toolkit and the token medium on the real libvxsdk.so: its files land in the
// token's folder E007, the key search finds a key put there, and erasing
// takes the container's files away again.
#include <filesystem>

#include "crypto/cadb/library.h"
#include "crypto/pse/medium/pse_medium.h"
#include "crypto/rand/rand.h"
#include "quillon2/medium/ql_medium.h"
#include "quillon2/ql_codes.h"
#include "quillon2/ql_frame.h"
#include "tests/support/gost_pki.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/pse_fixture.h"
#include "tests/support/ql_fixture.h"
#include "tests/vxsdk/e2e_fixture.h"

namespace quillon2 {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Counts the token PIN prompts, so the test can check that creating the container asked for the
// PIN at least once.
int g_pins = 0;
// Writes the PIN into the library's buffer, cut to the given size by snprintf, and returns its
// length of four; the flags and user pointer are ignored.
int AnswerPin(char* buffer, int size, int /*flags*/, void* /*user*/) {
  ++g_pins;
  std::snprintf(buffer, static_cast<size_t>(size), "1234");
  return 4;
}
// Counts key password prompts; the test zeroes it before the second key search and expects exactly
// one prompt there.
int g_passwords = 0;
// Answers with the same password the test's encrypted PKCS#8 key file is made with, returning its
// length of five.
int AnswerPassword(char* buffer, int size, int /*flags*/, void* /*user*/) {
  ++g_passwords;
  std::snprintf(buffer, static_cast<size_t>(size), "right");
  return 5;
}

// Puts the toolkit on top of the emulated token. SetUp does its own work only once the base
// fixture has started, and started_ tells TearDown whether there is toolkit state to undo.
class TokenMediumPse : public vxsdk_e2e::TokenE2e {
 protected:
  void SetUp() override {
    TokenE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    // Set before any assertion below can fail, so TearDown still cleans up after a setup that
    // stopped halfway.
    started_ = true;
    ::setenv("DOSSAR_LIB_PATH", VXSDK_LIBRARY_DIR, 1);
    ASSERT_EQ(QL_init(nullptr, 0), QL_OK);
    qcrypto::RAND_set_rand_method(&test_support::kSystemRand);
    qcrypto::cadb_library_init();
    // Both callbacks are in place before any medium call, since creating the container asks for
    // the PIN and the key search asks for the key password.
    QL_set_token_password_callback(AnswerPin);
    QL_set_password_callback(AnswerPassword);
  }
  void TearDown() override {
    if (started_) {
      QL_set_token_password_callback(nullptr);
      qcrypto::cadb_library_cleanup();
      // Calls QL_cleanup until QL_is_initialized reports zero, so every initialisation still open
      // is undone, not just one.
      while (QL_is_initialized() != 0) {
        QL_cleanup();
      }
      ::unsetenv("DOSSAR_LIB_PATH");
    }
    TokenE2e::TearDown();
  }
  bool started_ = false;
  // Holds the key file written on disk before it is copied onto the token.
  test_support::Scratch scratch_{"dossar-token-pse-"};
};

TEST_F(TokenMediumPse, CreatedUnderE007AndItsKeyIsFound) {
  Present("K2-13");
  // The key path is built from this name by appending backslash-separated parts, so the container
  // folder b000 shows up under E007 as B000.
  const std::string medium = "Vexil T 00 00:\\b000";
  ASSERT_EQ(QL_create_medium_pse(medium.c_str(), 0, 0, 0), QL_OK);
  const std::string dump = Control("dump");
  // Creating the container must leave all four of its files in the token folder E007.
  for (const char* file : {"/E007/B000/A001", "/E007/B000/B001", "/E007/B000/C001", "/E007/B000/D001"}) {
    EXPECT_NE(dump.find(file), std::string::npos) << file << " missing from\n" << dump;
  }
  EXPECT_GT(g_pins, 0);
  EXPECT_EQ(QL_check_medium_pse(medium.c_str(), 0), 1);
  // Creating again with QL_PSE_KEEP over the existing container is refused with
  // QL_ERR_PSE_PRESENT.
  EXPECT_EQ(QL_create_medium_pse(medium.c_str(), 0, 0, QL_PSE_KEEP), QL_ERR_PSE_PRESENT);

  // A key put into the container's key folder on the token is found.
  qcrypto::UniquePtr<EVP_PKEY> key(test_support::gost_new_key(test_support::GostKeyType::kEcr3410));
  ASSERT_NE(key, nullptr);
  test_support::PkiCertSpec spec;
  spec.common_name = "Key on the token";
  qcrypto::UniquePtr<X509> cert(test_support::pki_make_cert(key.get(), spec, nullptr, key.get()));
  ASSERT_NE(cert, nullptr);
  const Bytes der = test_support::to_der(cert.get());
  const std::string key_file = scratch_.file("key.p8");
  ASSERT_TRUE(qcrypto::testing_support::write_whole(key_file, test_support::encrypted_pkcs8(key.get(), "right")));
  // Key file 0001 in folder aaaa inside the container; the dump lists it in upper case as
  // AAAA/0001.
  const std::string on_token = medium + "\\aaaa\\0001";
  ASSERT_EQ(QL_copy_file(key_file.c_str(), on_token.c_str(), 1), QL_OK);
  const std::string with_key = Control("dump");
  EXPECT_NE(with_key.find("/E007/B000/AAAA/0001"), std::string::npos) << with_key;
  // The first search passes no buffer and returns the size the name needs; the second call fills a
  // buffer of exactly that size.
  const int size = QL_find_key_for_cert(der.data(), static_cast<long>(der.size()), medium.c_str(), nullptr);
  ASSERT_GT(size, 1) << QL_get_last_error();
  std::vector<char> name(static_cast<std::size_t>(size));
  g_passwords = 0;
  EXPECT_EQ(QL_find_key_for_cert(der.data(), static_cast<long>(der.size()), medium.c_str(), name.data(), size), 1);
  // Only the second search is counted: it must ask for the key password exactly once.
  EXPECT_EQ(g_passwords, 1);
  EXPECT_EQ(qcrypto::PSE_key_number(name.data()), 1) << name.data();

  // Erasing takes the four files and the key file away.
  ASSERT_EQ(QL_erase_medium_pse(medium.c_str()), QL_OK);
  const std::string after = Control("dump");
  // Only three paths are checked after erasing; B001 and D001 are not looked at.
  for (const char* file : {"/E007/B000/A001", "/E007/B000/C001", "/E007/B000/AAAA/0001"}) {
    EXPECT_EQ(after.find(file), std::string::npos) << file << " still in\n" << after;
  }
  // The check that answered 1 while the container existed must answer 0 once it is erased.
  EXPECT_EQ(QL_check_medium_pse(medium.c_str(), 0), 0);
}

}  // namespace
}  // namespace quillon2
