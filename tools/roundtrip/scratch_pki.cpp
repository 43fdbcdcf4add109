#include "tools/roundtrip/scratch_pki.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "crypto/cclib/ossl_owners.h"
#include "crypto/cclib/secret.h"
#include "crypto/prov/evp_gost.h"
#include "crypto/pse/pse.h"
#include "crypto/pse/pse_files.h"
#include "crypto/rand/grand.h"
#include "quillon2/medium/ql_medium.h"
#include "quillon2/ql_frame.h"
#include "tests/support/gost_pki.h"
#include "tests/support/pse_fixture.h"

namespace roundtrip {
namespace {

using qcrypto::UniquePtr;

bool write_der(const std::string& path, const std::vector<unsigned char>& der) {
  return !der.empty() && qcrypto::pse_write_file(path.c_str(), der.data(), static_cast<int>(der.size())) == 1;
}

// The software generator keyed from the operating system's randomness: the
// keys, the certificate signatures and the new container draw from it.
bool install_generator() {
  qcrypto::SecretBuffer<qcrypto::GRAND_SEED_BYTES> seed;
  return qcrypto::GRAND_collect_seed(seed.data(), 0) == 1 &&
         qcrypto::GRAND_install_seeded(seed.data(), 1, nullptr, nullptr) == 1;
}

// The toolkit started without a container for the making of the PKI: the
// container is created through it as the main program creates one.
struct ToolkitForCreation {
  ToolkitForCreation() : started(quillon2::QL_init(nullptr, 0) == quillon2::QL_OK) {}
  ~ToolkitForCreation() {
    if (started) quillon2::QL_cleanup();
  }
  ToolkitForCreation(const ToolkitForCreation&) = delete;
  ToolkitForCreation& operator=(const ToolkitForCreation&) = delete;
  bool started;
};

// Key file 1 of the container: the key with its private number sealed under
// the container's key-encryption key.
bool put_key(const std::string& medium, EVP_PKEY* key) {
  UniquePtr<qcrypto::PSE> container(qcrypto::PSE_open(medium.c_str(), 0));
  char path[qcrypto::PSE_PATH_BUFFER];
  if (!container || qcrypto::PSE_key_file_path(path, medium.c_str(), 1) == nullptr) return false;
  std::vector<unsigned char> der = qcrypto::testing_support::sealed_key_der(key, container.get());
  const bool ok = !der.empty() && qcrypto::pse_write_file(path, der.data(), static_cast<int>(der.size())) == 1;
  OPENSSL_cleanse(der.data(), der.size());
  return ok;
}

}  // namespace

std::string make_scratch_pki(const std::string& folder, ScratchPki* out) {
  if (qcrypto::evp_provider_start() != 1) return "the GOST provider did not start";
  ToolkitForCreation toolkit;
  if (!toolkit.started) return "the toolkit did not start";
  // The library's start installs its placeholder generator, which would ask
  // a person for keystrokes.
  if (!install_generator()) return "the random generator could not be seeded from the operating system";

  UniquePtr<EVP_PKEY> ca_key(test_support::gost_new_key(test_support::GostKeyType::kEcr3410));
  UniquePtr<X509> ca(
      ca_key ? test_support::gost_make_cert(ca_key.get(), {"Dossar Round-Trip CA", 1, true, 30}, nullptr, ca_key.get())
             : nullptr);
  if (!ca) return "the CA key or certificate could not be made";

  ScratchPki pki;
  pki.container = folder + "/pse";
  const int created = quillon2::QL_create_medium_pse(pki.container.c_str(), 0, 0, 0);
  if (created != quillon2::QL_OK)
    return "the key container could not be created (toolkit result " + std::to_string(created) + ")";
  // Key file 1 holds the user's GOST R 34.10-2001 key.
  UniquePtr<EVP_PKEY> user_key(test_support::gost_new_key(test_support::GostKeyType::kEcr3410));
  if (!user_key || !put_key(pki.container, user_key.get())) return "the user's key could not be put into the container";

  UniquePtr<X509> user(
      test_support::gost_make_cert(user_key.get(), {"Round-Trip User", 2, false, 30}, ca.get(), ca_key.get()));
  // One certificate both signs and receives: its key usage says so.
  if (!user ||
      !test_support::gost_add_extensions(
          user.get(), ca.get(), ca_key.get(),
          "[user]\nkeyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,keyAgreement\n", "user"))
    return "the user's certificate could not be made";
  UniquePtr<X509_CRL> crl(test_support::gost_make_crl(ca.get(), ca_key.get(), {}, 1));
  if (!crl) return "the CA's CRL could not be made";

  pki.ca_cert = folder + "/ca.cer";
  pki.user_cert = folder + "/user.cer";
  pki.crl_dir = folder + "/crl";
  std::error_code ec;
  std::filesystem::create_directory(pki.crl_dir, ec);
  if (ec) return "the CRL folder could not be made: " + ec.message();
  if (!write_der(pki.ca_cert, test_support::to_der(ca.get())) ||
      !write_der(pki.user_cert, test_support::to_der(user.get())) ||
      !write_der(pki.crl_dir + "/ca.crl", test_support::to_der(crl.get())))
    return "the certificates or the CRL could not be written";
  *out = std::move(pki);
  return {};
}

}  // namespace roundtrip
