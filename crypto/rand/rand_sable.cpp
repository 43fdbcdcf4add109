// The Sable card.
#include <openssl/crypto.h>

#include "crypto/cclib/locks.h"
#include "crypto/err/err.h"
#include "crypto/rand/rand_board_abi.h"
#include "crypto/rand/rand_board_draw.h"
#include "crypto/rand/rand_hw.h"
#include "platform/dynlib.h"

namespace qcrypto {
namespace {

struct SableApi {
  sbisCard_fn sbisCard;
  sbGetRand_fn sbGetRand;
};
constexpr const char* kSableNames[] = {"sbisCard", "sbGetRand"};
constexpr std::size_t kSableCount = sizeof(kSableNames) / sizeof(kSableNames[0]);

// Guarded by lock 17.
SmallBoardState g_sable_state{};
platform::DynLib g_sable_lib;
SableApi g_sable_api{};

const RAND_METHOD kSableMethod = {
    nullptr, SABLE_method_bytes, SABLE_method_cleanup, SABLE_rand_init, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

const RAND_METHOD* SABLE_rand_method() { return &kSableMethod; }

int sable_load() {
  CryptoLockGuard g(CRYPTO_LOCK_RAND);
  if (g_sable_lib.loaded()) return 1;
  if (!g_sable_lib.open(kSableLibrary)) return 0;
  void* f[kSableCount] = {};
  if (!g_sable_lib.bind_all(kSableNames, f, kSableCount)) {
    g_sable_lib.close();
    return 0;
  }
  g_sable_api = SableApi{reinterpret_cast<sbisCard_fn>(f[0]), reinterpret_cast<sbGetRand_fn>(f[1])};
  return 1;
}

void sable_unload() {
  CryptoLockGuard g(CRYPTO_LOCK_RAND);
  g_sable_api = SableApi{};
  g_sable_lib.close();
}

int SABLE_rand_init(void*, void*) {
  CryptoLockGuard g(CRYPTO_LOCK_RAND);
  if (g_sable_state.initialised) return 1;
  bool ok = sable_load() != 0;
  if (ok) {
    g_sable_state.initialised = true;
    ok = g_sable_api.sbisCard() == 0;
  }
  if (!ok) {
    QERR(ERRLIB_RAND, RAND_F_SABLE_RAND_INIT, ERR_R_INTERNAL);
    SABLE_method_cleanup();
    return 0;
  }
  return 1;
}

int SABLE_method_bytes(unsigned char* buffer, int length) {
  CryptoLockGuard g(CRYPTO_LOCK_RAND);
  if (!g_sable_state.initialised) return 0;
  return board_draw(g_sable_state.buffer, buffer, length, RAND_F_SABLE_RAND_BYTES,
                    [](unsigned char* b) { return g_sable_api.sbGetRand(b, SABLE_BUFFER_BYTES) == 0; });
}

int SABLE_method_cleanup() {
  CryptoLockGuard g(CRYPTO_LOCK_RAND);
  if (g_sable_state.initialised) sable_unload();
  OPENSSL_cleanse(&g_sable_state, sizeof(g_sable_state));
  return 1;
}

}  // namespace qcrypto
