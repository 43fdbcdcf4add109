// The main program's key-medium functions as a person waits for them:
// creating a key container on a folder medium (four synced files and the key
// folder; target under 50 ms), and finding the key of a certificate among
// 100 password-protected key files with the match last (target: at most 2 ms
// per file beyond decoding the key itself, which the third benchmark
// measures alone for the same files).
#include <benchmark/benchmark.h>
#include <openssl/pkcs12.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/cadb/library.h"
#include "crypto/cclib/ossl_owners.h"
#include "crypto/pkey/key_envelope.h"
#include "crypto/rand/grand.h"
#include "crypto/rand/rand.h"
#include "quillon2/medium/ql_medium.h"
#include "quillon2/ql_frame.h"
#include "tests/support/gost_pki.h"
#include "tests/support/pse_fixture.h"

QCRYPTO_DECLARE_OWNER(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free)
QCRYPTO_DECLARE_OWNER(X509_SIG, X509_SIG_free)

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using qcrypto::UniquePtr;

// Count of key files written into the search container. The find benchmark's per-file counter and
// the decode benchmark's size check both rely on this number.
constexpr int kKeyFiles = 100;
constexpr const char* kPassword = "right";

// Password callback with the OpenSSL pem_password_cb signature. It copies kPassword into the
// buffer, which snprintf cuts to size - 1 characters, and returns the full length of kPassword, 5
// for "right". The flag and user arguments are ignored.
int given_password(char* buffer, int size, int /*flag*/, void* /*user*/) {
  std::snprintf(buffer, static_cast<std::size_t>(size), "%s", kPassword);
  return static_cast<int>(std::strlen(kPassword));
}

// A key as a password-protected PKCS#8 file (AES-256-CBC, 1000 rounds).
Bytes encrypted_pkcs8(EVP_PKEY* key) {
  // Every failure below returns an empty vector. The Medium constructor treats an empty vector as
  // a reason to stop building the fixture.
  if (EVP_PKEY_up_ref(key) != 1) return {};
  UniquePtr<qcrypto::EVP_PKEY_ENVELOPE> e(qcrypto::EVP_PKEY_ENVELOPE_new(key, nullptr));
  if (!e) return {};
  e->decrypted = 1;
  UniquePtr<PKCS8_PRIV_KEY_INFO> p8(qcrypto::gost_key_to_pkcs8(e.get()));
  if (!p8) return {};
  // OpenSSL reads these arguments as follows: pbe_nid -1 selects PBES2 with the given cipher,
  // passlen -1 takes strlen of the password, and a null salt of length 0 makes OpenSSL pick a
  // random salt. The key is derived with 1000 iterations.
  UniquePtr<X509_SIG> sig(PKCS8_encrypt(-1, EVP_aes_256_cbc(), kPassword, -1, nullptr, 0, 1000, p8.get()));
  unsigned char* der = nullptr;
  // i2d_X509_SIG allocates der when it is passed a null pointer. The test n <= 0 covers both a
  // failed encryption (sig null) and a failed encoding.
  const int n = sig ? i2d_X509_SIG(sig.get(), &der) : 0;
  if (n <= 0) return {};
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Shared fixture that the constructor fills step by step, returning at the first failure. An empty
// root, an empty cert or fewer than kKeyFiles keys tells each benchmark how far setup got.
struct Medium {
  std::string root;
  std::string search;  // a container with 100 key files, the match last
  Bytes cert;          // the certificate of the last key
  std::vector<Bytes> keys;
  Medium() {
    // root is set only after mkdtemp succeeds, so the destructor removes nothing unless the folder
    // was really made.
    if (quillon2::QL_init(nullptr, 0) != quillon2::QL_OK) return;
    qcrypto::cadb_library_init();
    qcrypto::RAND_set_rand_method(qcrypto::GRAND_method());
    unsigned char seed[32] = {5, 0, 5};
    qcrypto::RAND_seed(seed, sizeof seed);
    quillon2::QL_set_password_callback(given_password);
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer. Since C++17,
    // data() on a non-const std::string provides one.
    std::string templ = (fs::temp_directory_path() / "bench-ql-medium-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) return;
    root = templ;
    search = root + "/search";
    // The container must exist before the loop writes key files into its keys folder.
    if (quillon2::QL_create_medium_pse(search.c_str(), 0, 0, 0) != quillon2::QL_OK) return;
    UniquePtr<EVP_PKEY> last;
    for (int i = 1; i <= kKeyFiles; ++i) {
      UniquePtr<EVP_PKEY> key(test_support::gost_new_key(test_support::GostKeyType::kEcr3410));
      Bytes der = key ? encrypted_pkcs8(key.get()) : Bytes();
      char name[32];
      // Eight uppercase hex digits give fixed-width names that sort in creation order. For
      // example, i = 100 gives "/keys/00000064.key", the last name.
      std::snprintf(name, sizeof name, "/keys/%.8X.key", static_cast<unsigned>(i));
      if (der.empty() || !qcrypto::testing_support::write_whole(search + name, der)) return;
      // The same DER bytes are kept in memory so BM_Decode100Keys decodes exactly the files the
      // search reads.
      keys.push_back(der);
      // Only the hundredth key outlives the loop. Every other key is freed at the end of its
      // iteration.
      if (i == kKeyFiles) last = std::move(key);
    }
    // The certificate carries the hundredth key, passed as both the first and last argument, so
    // the search has to reach the last file. If creation fails, cert stays empty.
    UniquePtr<X509> made(test_support::gost_make_cert(last.get(), {"Last key", 1, false, 30}, nullptr, last.get()));
    if (made) cert = test_support::to_der(made.get());
  }
  ~Medium() {
    std::error_code ec;
    // The error_code overload of remove_all reports failures instead of throwing, which matters
    // because this destructor runs during static teardown.
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// Function-local static: the fixture is built by whichever benchmark calls this first, and it is
// destroyed at program exit.
Medium& medium() {
  static Medium m;
  return m;
}

void BM_CreateContainerOnFolder(benchmark::State& state) {
  Medium& m = medium();
  if (m.root.empty()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  // The counter gives every iteration a fresh path, for example root/new-0, then root/new-1.
  int n = 0;
  for (auto _ : state) {
    const std::string path = m.root + "/new-" + std::to_string(n++);
    if (quillon2::QL_create_medium_pse(path.c_str(), 0, 0, 0) != quillon2::QL_OK) {
      state.SkipWithError("creation failed");
      return;
    }
    // Removing the new container is left out of the measured time.
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(path, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateContainerOnFolder)->Unit(benchmark::kMillisecond);

void BM_FindKeyAmong100MatchLast(benchmark::State& state) {
  Medium& m = medium();
  if (m.cert.empty()) {
    state.SkipWithError("no medium");
    return;
  }
  char name[quillon2::QL_KEY_NAME_BYTES];
  for (auto _ : state) {
    // A return of 1 counts as found. Any other value stops the benchmark with an error.
    if (quillon2::QL_find_key_for_cert(m.cert.data(), static_cast<long>(m.cert.size()), m.search.c_str(), name) != 1) {
      state.SkipWithError("key not found");
      return;
    }
  }
  // With kIsRate the counter becomes files per second, and kInvert turns that into seconds per
  // file. For example, 10 iterations in 0.5 s are 1000 files, giving 500 µs per file.
  state.counters["per_file_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * kKeyFiles,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FindKeyAmong100MatchLast)->Unit(benchmark::kMillisecond);

// Decoding the same 100 key files alone (no medium, no container, no match).
void BM_Decode100Keys(benchmark::State& state) {
  Medium& m = medium();
  // A short keys vector means setup stopped part-way, because keys holds only the files written
  // before the failure.
  if (m.keys.size() != kKeyFiles) {
    state.SkipWithError("no keys");
    return;
  }
  for (auto _ : state) {
    for (const Bytes& der : m.keys) {
      UniquePtr<qcrypto::EVP_PKEY_ENVELOPE> key(qcrypto::EVP_PKEY_decode_private(
          der.data(), static_cast<long>(der.size()), nullptr, given_password, nullptr));
      if (!key) {
        state.SkipWithError("key refused");
        return;
      }
      // Keeps the compiler from discarding the decode result.
      benchmark::DoNotOptimize(key.get());
    }
  }
  // Uses the same per-file formula as the find benchmark, so the two figures can be subtracted
  // directly.
  state.counters["per_file_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * kKeyFiles,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Decode100Keys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
