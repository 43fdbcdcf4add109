// PEM and BIO forms, what OpenSSL's own parsers make of the encodings, and the
// per-certificate key cache.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "crypto/bn/bn_owner.h"
#include "crypto/err/err.h"
#include "tests/crypto/x509/key_codec_test_util.h"
#include "tests/support/run_program.h"

namespace qcrypto {
namespace {

using namespace keytest;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

UniquePtr<BIO> MemBio(const std::string& text) {
  return UniquePtr<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

TEST(KeyPem, PrivateKeysRoundTripUnderTheirNames) {
  auto r = MakeR3410();
  auto e = MakeEcgost(true);
  ASSERT_TRUE(r && e);
  UniquePtr<BIO> out(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_R3410PrivateKey(out.get(), r.get()), 1);
  const std::string r_pem = BioText(out.get());
  EXPECT_EQ(r_pem.rfind("-----BEGIN R3410 PRIVATE KEY-----\n", 0), 0u);
  out.reset(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_ECGOSTPrivateKey(out.get(), e.get()), 1);
  const std::string e_pem = BioText(out.get());
  EXPECT_EQ(e_pem.rfind("-----BEGIN ECGOST PRIVATE KEY-----\n", 0), 0u);

  UniquePtr<R3410> r2(PEM_read_bio_R3410PrivateKey(MemBio(r_pem).get(), nullptr));
  ASSERT_TRUE(r2);
  EXPECT_TRUE(BnEq(r2->x, r->x) && BnEq(r2->y, r->y) && BnEq(r2->p, r->p));
  UniquePtr<ECGOST> e2(PEM_read_bio_ECGOSTPrivateKey(MemBio(e_pem).get(), nullptr));
  ASSERT_TRUE(e2);
  EXPECT_TRUE(BnEq(e2->d, e->d));
  EXPECT_EQ(ECPOINT_cmp(e2->Q, e->Q), 0);

  // A block of the other name is not found; an encrypted one is refused
  // without asking anyone for a password.
  EXPECT_FALSE(PEM_read_bio_ECGOSTPrivateKey(MemBio(r_pem).get(), nullptr));
  std::string encrypted = r_pem;
  encrypted.insert(encrypted.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,0011223344556677\n\n");
  EXPECT_FALSE(PEM_read_bio_R3410PrivateKey(MemBio(encrypted).get(), nullptr));
  ERR_clear_error();

  // Reading into a given record fills that record.
  auto holder = MakeR3410();
  R3410* given = holder.get();
  ASSERT_EQ(PEM_read_bio_R3410PrivateKey(MemBio(r_pem).get(), &given), holder.get());
  EXPECT_TRUE(BnEq(holder->x, r->x));
}

TEST(KeyPem, PublicKeysAndTrailingBytes) {
  auto r = MakeR3410();
  auto e = MakeEcgost(false);
  ASSERT_TRUE(r && e);
  UniquePtr<BIO> out(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_R3410_PUBKEY(out.get(), r.get()), 1);
  ASSERT_EQ(PEM_write_bio_ECGOST_PUBKEY(out.get(), e.get()), 1);
  const std::string both = BioText(out.get());
  UniquePtr<BIO> in = MemBio(both);
  UniquePtr<R3410> r2(PEM_read_bio_R3410_PUBKEY(in.get(), nullptr));
  UniquePtr<ECGOST> e2(PEM_read_bio_ECGOST_PUBKEY(in.get(), nullptr));
  ASSERT_TRUE(r2 && e2);
  EXPECT_TRUE(BnEq(r2->y, r->y));
  EXPECT_EQ(ECPOINT_cmp(e2->Q, e->Q), 0);

  // A PEM body with a byte after the DER is refused.
  Bytes der = Encode(i2d_R3410PrivateKey, static_cast<const R3410*>(r.get()));
  der.push_back(0);
  UniquePtr<BIO> padded(BIO_new(BIO_s_mem()));
  ASSERT_GT(PEM_write_bio(padded.get(), "R3410 PRIVATE KEY", "", der.data(), static_cast<long>(der.size())), 0);
  EXPECT_FALSE(PEM_read_bio_R3410PrivateKey(padded.get(), nullptr));
  ERR_clear_error();
}

TEST(KeyBio, ReadsOneKeyAndLeavesTheRest) {
  auto r = MakeR3410();
  auto e = MakeEcgost(false);
  ASSERT_TRUE(r && e);
  Bytes stream = Encode(i2d_R3410PrivateKey, static_cast<const R3410*>(r.get()));
  const Bytes second = Encode(i2d_ECGOSTPrivateKey, static_cast<const ECGOST*>(e.get()));
  stream.insert(stream.end(), second.begin(), second.end());
  UniquePtr<BIO> bio(BIO_new_mem_buf(stream.data(), static_cast<int>(stream.size())));
  UniquePtr<R3410> r2(d2i_R3410PrivateKey_bio(bio.get(), nullptr));
  UniquePtr<ECGOST> e2(d2i_ECGOSTPrivateKey_bio(bio.get(), nullptr));
  ASSERT_TRUE(r2 && e2);
  EXPECT_TRUE(BnEq(r2->x, r->x));
  EXPECT_TRUE(BnEq(e2->d, e->d));
  EXPECT_FALSE(d2i_R3410PrivateKey_bio(bio.get(), nullptr));  // nothing left
  // A header that claims more than the bound is refused before reading it.
  const unsigned char huge[] = {0x30, 0x84, 0x10, 0x00, 0x00, 0x00};
  UniquePtr<BIO> h(BIO_new_mem_buf(huge, sizeof(huge)));
  EXPECT_FALSE(d2i_ECGOSTPrivateKey_bio(h.get(), nullptr));
  ERR_clear_error();
}

// Every encoding the codecs write, with what OpenSSL should find in it.
std::vector<std::pair<Bytes, std::string>> Samples() {
  std::vector<std::pair<Bytes, std::string>> out;
  auto r = MakeR3410();
  auto e = MakeEcgost(false);
  auto t = MakeEcgost(true);
  if (!r || !e || !t) return out;
  r->tag = BN_new();
  BN_set_word(r->tag, 9);
  out.emplace_back(Encode(i2d_R3410params, static_cast<const R3410*>(r.get())), "NULL");
  out.emplace_back(Encode(i2d_R3410PublicKey, static_cast<const R3410*>(r.get())), "INTEGER");
  out.emplace_back(Encode(i2d_R3410PrivateKey, static_cast<const R3410*>(r.get())), "INTEGER");
  out.emplace_back(Encode(i2d_R3410_PUBKEY, static_cast<const R3410*>(r.get())), "1.3.6.1.4.1.6173.1.1.5");
  out.emplace_back(Encode(i2d_ECGOST_PARAMS, static_cast<const ECGOST*>(e.get())), "prime256v1");
  out.emplace_back(Encode(i2d_ECGOST_PARAMS, static_cast<const ECGOST*>(t.get())), "prime-field");
  out.emplace_back(Encode(i2d_ECGOSTPublicKey, static_cast<const ECGOST*>(e.get())), "OCTET STRING");
  out.emplace_back(Encode(i2d_ECGOSTPrivateKey, static_cast<const ECGOST*>(t.get())), "prime-field");
  out.emplace_back(Encode(i2d_ECGOST_PUBKEY, static_cast<const ECGOST*>(e.get())), "1.3.6.1.4.1.6173.1.6.2");
  return out;
}

TEST(KeyInterop, OpenSslParsesEveryEncoding) {
  const auto samples = Samples();
  ASSERT_EQ(samples.size(), 9u);
  for (const auto& [der, expect] : samples) {
    UniquePtr<BIO> sink(BIO_new(BIO_s_mem()));
    EXPECT_EQ(ASN1_parse(sink.get(), der.data(), static_cast<long>(der.size()), 0), 1);
    const std::string text = BioText(sink.get());
    EXPECT_NE(text.find(expect), std::string::npos) << text;
    EXPECT_EQ(text.find("Error"), std::string::npos) << text;
  }
}

// Runs the real `openssl asn1parse` on a file and returns its output.
bool RunAsn1parse(const std::string& path, const char* inform, std::string* output) {
  test_support::ProgramResult r = test_support::run_program({"openssl", "asn1parse", "-inform", inform, "-in", path});
  *output = std::move(r.output);
  return r.status == 0;
}

TEST(KeyInterop, OpensslCommandReadsDerAndPem) {
  char dir_template[] = "/tmp/keycodecXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  int i = 0;
  for (const auto& [der, expect] : Samples()) {
    const std::string path = dir + "/k" + std::to_string(i++) + ".der";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    std::string out;
    EXPECT_TRUE(RunAsn1parse(path, "DER", &out)) << path << "\n" << out;
    EXPECT_NE(out.find(expect), std::string::npos) << out;
    std::remove(path.c_str());
  }
  // The PEM private keys as the command reads any PEM block.
  auto e = MakeEcgost(false);
  UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_ECGOSTPrivateKey(bio.get(), e.get()), 1);
  const std::string pem_path = dir + "/k.pem";
  std::ofstream(pem_path) << BioText(bio.get());
  std::string out;
  EXPECT_TRUE(RunAsn1parse(pem_path, "PEM", &out)) << out;
  EXPECT_NE(out.find("prime256v1"), std::string::npos) << out;
  std::remove(pem_path.c_str());
  rmdir(dir.c_str());
}

// ---------------------------------------------------------------------------
// Certificate key cache

// Puts an SPKI into the certificate as its parts (no key decoder involved).
bool SetSpki(X509* cert, const Bytes& spki) {
  const std::vector<Bytes> parts = Elements(spki);
  const unsigned char* a = parts[0].data();
  UniquePtr<X509_ALGOR> algor(d2i_X509_ALGOR(nullptr, &a, static_cast<long>(parts[0].size())));
  if (!algor) return false;
  const Tlv bits = ParseTlv(parts[1]);
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, algor.get());
  void* pval_copy = nullptr;
  if (ptype == V_ASN1_SEQUENCE) pval_copy = ASN1_STRING_dup(static_cast<const ASN1_STRING*>(pval));
  if (ptype == V_ASN1_OBJECT) pval_copy = OBJ_dup(static_cast<const ASN1_OBJECT*>(pval));
  const std::size_t n = bits.length - 1;
  auto* key = static_cast<unsigned char*>(OPENSSL_malloc(n));
  memcpy(key, parts[1].data() + bits.header + 1, n);
  return X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), OBJ_dup(obj), ptype, pval_copy, key, static_cast<int>(n)) ==
         1;
}

// A certificate carrying the given SPKI, signed with a throwaway P-256 key and
// passed through DER once, as a certificate from a file would be.
UniquePtr<X509> CertWithSpki(const Bytes& spki) {
  UniquePtr<X509> cert(X509_new());
  UniquePtr<EVP_PKEY> signer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!cert || !signer) return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("key cache"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  if (!SetSpki(cert.get(), spki) || X509_sign(cert.get(), signer.get(), EVP_sha256()) <= 0) return nullptr;
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  const unsigned char* q = der;
  UniquePtr<X509> parsed(d2i_X509(nullptr, &q, n));
  OPENSSL_free(der);
  return parsed;
}

TEST(CertificateKeys, DecodedOnceAndHandedOutWithAReference) {
  auto e = MakeEcgost(true);
  auto r = MakeR3410();
  ASSERT_TRUE(e && r);
  auto ecert = CertWithSpki(Encode(i2d_ECGOST_PUBKEY, static_cast<const ECGOST*>(e.get())));
  auto rcert = CertWithSpki(Encode(i2d_R3410_PUBKEY, static_cast<const R3410*>(r.get())));
  ASSERT_TRUE(ecert && rcert);
  ERR_clear_error();

  UniquePtr<ECGOST> k1(X509_get1_ECGOST_pubkey(ecert.get()));
  UniquePtr<ECGOST> k2(X509_get1_ECGOST_pubkey(ecert.get()));
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(k1.get(), k2.get());
  EXPECT_EQ(k1->references, 3);  // the cache's and our two
  EXPECT_EQ(ECPOINT_cmp(k1->Q, e->Q), 0);
  EXPECT_EQ(ECURVE_cmp(k1->curve, e->curve), 0);
  EXPECT_EQ(X509_get1_R3410_pubkey(ecert.get()), nullptr);  // wrong type

  UniquePtr<R3410> rk(X509_get1_R3410_pubkey(rcert.get()));
  ASSERT_TRUE(rk);
  EXPECT_TRUE(BnEq(rk->y, r->y) && BnEq(rk->p, r->p));
  EXPECT_EQ(X509_get1_ECGOST_pubkey(rcert.get()), nullptr);

  // A copy starts without the cache; both free their own entries.
  UniquePtr<X509> copy(X509_dup(ecert.get()));
  ASSERT_TRUE(copy);
  UniquePtr<ECGOST> k3(X509_get1_ECGOST_pubkey(copy.get()));
  ASSERT_TRUE(k3);
  EXPECT_NE(k3.get(), k1.get());
  EXPECT_EQ(ECPOINT_cmp(k3->Q, e->Q), 0);
  copy.reset();
  EXPECT_EQ(ECPOINT_cmp(k3->Q, e->Q), 0);  // our reference outlives the certificate

  // A certificate whose key was replaced does not hand out the old one.
  auto other = MakeEcgost(false);
  ASSERT_TRUE(SetSpki(ecert.get(), Encode(i2d_ECGOST_PUBKEY, static_cast<const ECGOST*>(other.get()))));
  UniquePtr<ECGOST> k4(X509_get1_ECGOST_pubkey(ecert.get()));
  ASSERT_TRUE(k4);
  EXPECT_NE(k4.get(), k1.get());
  EXPECT_EQ(ECPOINT_cmp(k4->Q, other->Q), 0);
  EXPECT_EQ(k1->references, 2);  // the cache let go of the old key
  ecert.reset();
  EXPECT_EQ(k4->references, 1);
}

TEST(CertificateKeys, ManyThreadsShareOneDecodedKey) {
  auto e = MakeEcgost(false);
  ASSERT_TRUE(e);
  auto cert = CertWithSpki(Encode(i2d_ECGOST_PUBKEY, static_cast<const ECGOST*>(e.get())));
  ASSERT_TRUE(cert);
  constexpr int kThreads = 8;
  std::vector<ECGOST*> got(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = X509_get1_ECGOST_pubkey(cert.get()); });
  }
  for (auto& t : threads) t.join();
  UniquePtr<ECGOST> cached(X509_get1_ECGOST_pubkey(cert.get()));
  ASSERT_TRUE(cached);
  for (ECGOST* k : got) {
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(ECPOINT_cmp(k->Q, e->Q), 0);
    ECGOST_free(k);
  }
  EXPECT_EQ(cached->references, 2);
}

// A certificate key that does not decode is refused, not cached.
TEST(CertificateKeys, BrokenKeyIsRefused) {
  auto e = MakeEcgost(false);
  ASSERT_TRUE(e);
  Bytes spki = Encode(i2d_ECGOST_PUBKEY, static_cast<const ECGOST*>(e.get()));
  spki.back() ^= 1;  // y off the curve
  auto cert = CertWithSpki(spki);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get1_ECGOST_pubkey(cert.get()), nullptr);
  EXPECT_EQ(X509_get1_ECGOST_pubkey(cert.get()), nullptr);
  ERR_clear_error();
}

}  // namespace
}  // namespace qcrypto
