/*
 * Builds one GOST PKI per process and gives each test a fresh toolkit session over it. The PKI
 * holds a self-signed test CA, a second self-signed CA, and two parties whose keys are certified
 * by the test CA. It also holds look-alike certificates for the same party keys, names and
 * serials, issued by the second CA. SetUp and restart_toolkit close every open crypto session and
 * QL initialization, open a new session that trusts the test CA, and hand it both party keys. sign
 * and encrypt pass the parties' DER certificates to the global session and always free the set or
 * list they made. The directory, owner and LDAP helpers write the registry keys the code under
 * test reads.
 */
#include "tests/dsutils/engine/unpack_fixture.h"

#include "crypto/pkey/key_envelope.h"
#include "crypto/rand/rand.h"
#include "quillon2/ql_codes.h"
#include "quillon2/ql_frame.h"
#include "quillon2/ql_keys.h"
#include "tests/support/gost_pki.h"
#include "tests/support/provider_fixture.h"

namespace dsutils::testing {
namespace {

namespace ql = quillon2;
using platform::reg::RegistryKey;
using test_support::GostKeyType;
using test_support::Party;

// foreignA and foreignB stay empty when their certificate could not be made, which SetUpTestSuite
// checks.
struct Pki {
  qcrypto::UniquePtr<EVP_PKEY> caKey, otherCaKey;
  qcrypto::UniquePtr<X509> ca, otherCa;
  Party a, b;
  QByteArray foreignA, foreignB;
};

// On a failed key the party comes back with null key and cert, and on a failed cert with empty
// der, so checking cert catches both.
Party make_party(const char* name, long serial, X509* ca, EVP_PKEY* caKey) {
  Party p;
  p.key.reset(test_support::gost_new_key(GostKeyType::kEcr3410));
  if (!p.key) return p;
  p.cert.reset(test_support::gost_make_cert(p.key.get(), {name, serial, false, 30}, ca, caKey));
  if (p.cert) p.der = test_support::to_der(p.cert.get());
  return p;
}

// Made once per process: GOST key generation is slow under the sanitizers.
Pki& pki() {
  // A function-local static runs the lambda once, even when first calls race. The Pki is never
  // freed, so its keys outlive every test.
  static Pki* made = [] {
    auto* t = new Pki();
    t->caKey.reset(test_support::gost_new_key(GostKeyType::kEcr3410));
    t->otherCaKey.reset(test_support::gost_new_key(GostKeyType::kEcr3410));
    // Self-signed: there is no issuing certificate, and the CA's own key signs it.
    t->ca.reset(test_support::gost_make_cert(t->caKey.get(), {"Test CA", 1, true, 30}, nullptr, t->caKey.get()));
    t->otherCa.reset(
        test_support::gost_make_cert(t->otherCaKey.get(), {"Other CA", 1, true, 30}, nullptr, t->otherCaKey.get()));
    t->a = make_party("Party A", 0x2A, t->ca.get(), t->caKey.get());
    t->b = make_party("Party B", 0x2B, t->ca.get(), t->caKey.get());
    // Same key, name and serial as party A, but issued by the other CA, so only the issuer differs
    // from p.a.cert.
    const qcrypto::UniquePtr<X509> fa(test_support::gost_make_cert(t->a.key.get(), {"Party A", 0x2A, false, 30},
                                                                   t->otherCa.get(), t->otherCaKey.get()));
    const qcrypto::UniquePtr<X509> fb(test_support::gost_make_cert(t->b.key.get(), {"Party B", 0x2B, false, 30},
                                                                   t->otherCa.get(), t->otherCaKey.get()));
    if (fa) t->foreignA = bytes(test_support::to_der(fa.get()));
    if (fb) t->foreignB = bytes(test_support::to_der(fb.get()));
    return t;
  }();
  return *made;
}

// The ASSERT macros return from this void function, so a null session or failed up_ref stops it
// before any envelope is built. The raised reference count keeps the key in pki() from being the
// only reference once the envelope holds it.
void give_key(EVP_PKEY* key) {
  ql::QL_SESSION* session = ql::QL_session_get();
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(EVP_PKEY_up_ref(key), 1);
  qcrypto::UniquePtr<qcrypto::EVP_PKEY_ENVELOPE> e(qcrypto::EVP_PKEY_ENVELOPE_new(key, nullptr));
  ASSERT_TRUE(e);
  e->decrypted = 1;
  EXPECT_EQ(ql::mputil_add_key(session, std::move(e)), ql::QL_OK);
  ql::QL_session_release(session);
}

constexpr char kNoOpenssl[] = "no openssl program was found when the build was configured";

// Both loops run until the counts reach zero, so nested opens and repeated initializations all
// unwind. With nothing open, it does nothing.
void close_all() {
  CryptoSession& s = global_crypto_session();
  while (s.OpenCount() > 0) s.Close();
  while (ql::QL_is_initialized() != 0) ql::QL_cleanup();
}

}  // namespace

QByteArray bytes(const std::vector<unsigned char>& der) {
  return QByteArray(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size()));
}

void UnpackFixture::SetUpTestSuite() {
  // The error texts of the stand-in library, read by the process's loader.
  setenv("DOSSAR_LIB_PATH", DOSSAR_BINARY_DIR "/stand-ins/lib", 1);
  qcrypto::RAND_set_rand_method(&test_support::kSystemRand);
  ASSERT_EQ(qcrypto::evp_provider_start(), 1);
  const Pki& p = pki();
  // pki() asserts nothing itself, so any failed key or certificate shows up here, once for the
  // suite.
  ASSERT_TRUE(p.ca && p.a.cert && p.b.cert && !p.foreignA.isEmpty() && !p.foreignB.isEmpty());
}
void UnpackFixture::TearDownTestSuite() {}

void UnpackFixture::SetUp() {
  EngineTest::SetUp();
  // The scratch folder and directory factory are set before the toolkit restarts, so the new
  // session is built with them in place.
  ASSERT_TRUE(use_scratch_tmp());
  setDirectoryCryptoFactory(toolkit_directory_factory());
  restart_toolkit();
}

bool UnpackFixture::stock_openssl_at_hand() {
  if (kStockOpenssl != nullptr) return true;
  // FAIL and GTEST_SKIP return from the function they stand in.
  if (under_ci()) {
    // The lambda is what FAIL returns from, so the failure or skip is still recorded on the
    // current test while this function goes on to return false.
    [] { FAIL() << kNoOpenssl; }();
  } else {
    [] { GTEST_SKIP() << kNoOpenssl; }();
  }
  return false;
}

// Undoes SetUp in reverse: the sessions close before the factory they may use is cleared.
void UnpackFixture::TearDown() {
  close_all();
  setDirectoryCryptoFactory({});
  EngineTest::TearDown();
}

const Party& UnpackFixture::partyA() { return pki().a; }
const Party& UnpackFixture::partyB() { return pki().b; }
QByteArray UnpackFixture::foreignA() { return pki().foreignA; }
X509* UnpackFixture::test_ca_certificate() { return pki().ca.get(); }
EVP_PKEY* UnpackFixture::test_ca_key() { return pki().caKey.get(); }
QByteArray UnpackFixture::foreignB() { return pki().foreignB; }

void UnpackFixture::restart_toolkit(bool withKeys) {
  close_all();
  CryptoSession& s = global_crypto_session();
  ASSERT_EQ(s.Open(), ql::QL_OK);
  qcrypto::RAND_set_rand_method(&test_support::kSystemRand);
  const std::vector<unsigned char> ca = test_support::to_der(pki().ca.get());
  ASSERT_EQ(s.AddTrustedCertificate(ca.data(), static_cast<long>(ca.size())), ql::QL_OK);
  // Without keys the session still trusts the CA, for tests that need a session holding no private
  // key.
  if (!withKeys) return;
  give_key(pki().a.key.get());
  give_key(pki().b.key.get());
}

// Returns -1 when no set could be made, else the first failing AddSignerCertificate code, else
// SignFile's code. With no signers, SignFile runs on an empty set.
int UnpackFixture::sign(const QString& input, const QString& output,
                        std::initializer_list<const test_support::Party*> signers, bool includeCertificate,
                        int detached) {
  CryptoSession& s = global_crypto_session();
  QL_SIGN_SET* set = s.NewSignatureSet();
  if (set == nullptr) return -1;
  int code = ql::QL_OK;
  for (const test_support::Party* p : signers) {
    code = s.AddSignerCertificate(set, ql::QL_LOOKUP_BYTES, p->der.data(), static_cast<long>(p->der.size()));
    if (code != ql::QL_OK) break;
  }
  if (code == ql::QL_OK)
    code = s.SignFile(set, input, output, detached, SigningOptions{includeCertificate ? 1 : 0, 1}, nullptr);
  s.FreeSignatureSet(set);
  return code;
}

// Returns -1 without a list, otherwise the first failing code from adding the recipient or
// encrypting.
int UnpackFixture::encrypt(const QString& input, const QString& output, const test_support::Party& recipient) {
  CryptoSession& s = global_crypto_session();
  QL_CERT_LIST* list = s.NewRecipientList();
  if (list == nullptr) return -1;
  int code = s.AddRecipientCertificate(list, ql::QL_LOOKUP_BYTES, recipient.der.data(),
                                       static_cast<long>(recipient.der.size()));
  if (code == ql::QL_OK) code = s.EncryptFile(list, input, output, nullptr);
  s.FreeRecipientList(list);
  return code;
}

// The user's name is the value name, and the raw certificate bytes are its data.
void UnpackFixture::directory_user(const QString& name, const QByteArray& certificate) {
  RegistryKey key;
  open_key(key, "\\Certificats\\Users");
  key.SetBinary(name.toStdString(), certificate.constData(), static_cast<std::uint32_t>(certificate.size()));
}

// The exec subkey is filled first, then Owner is pointed at it. Path is always written empty.
void UnpackFixture::set_owner(const QByteArray& certificate, const QString& keyFile, std::uint32_t sczi) {
  RegistryKey key;
  open_key(key, "\\Certificats\\Owner\\exec");
  key.SetString("File", keyFile.toStdString());
  key.SetString("Path", "");
  key.SetString("Profile", "Исполнитель");
  key.SetDword("SCZI", sczi);
  key.SetBinary("SerNum", certificate.constData(), static_cast<std::uint32_t>(certificate.size()));
  RegistryKey owner;
  open_key(owner, "\\Certificats\\Owner");
  owner.SetString("Owner", "exec");
}

void UnpackFixture::ldap_settings(const std::string& connect, const std::string& port, const std::string& search) {
  RegistryKey key;
  open_key(key, "\\Ldap");
  // Start is always written as 1.
  key.SetDword("Start", 1);
  key.SetString("Connect", connect);
  key.SetString("Port", port);
  key.SetString("Search", search);
}

}  // namespace dsutils::testing
