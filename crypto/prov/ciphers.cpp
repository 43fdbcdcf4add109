// The three GOST 28147-89 ciphers as provider ciphers, all with the cipher
// default S-box set: RUS-CHANGE (simple substitution, 8-byte blocks with the
// usual PKCS padding unless switched off), RUS-GAMMA (gamma) and RUS-GAMMAR
// (gamma with feedback), both stream-like with an 8-byte IV.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/proverr.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>

#include "crypto/prov/prov.h"

namespace qcrypto::prov {
namespace {

// Key length in bytes for every mode; cipher_init and set_ctx_params reject any other length, and
// get_params_of and get_ctx_params report it.
constexpr size_t kKeyBytes = 32;
// IV length for the two gamma modes only; the simple substitution takes no IV and reports 0.
constexpr size_t kIvBytes = 8;
// Block size of the simple substitution; change_update buffers up to this many bytes and
// cipher_final pads to it.
constexpr size_t kBlock = 8;

enum class Kind { kChange, kGamma, kGammar };

// Per-operation state created by make, copied by cipher_dupctx and freed by cipher_freectx; every
// provider entry point receives it as the opaque vctx.
struct CipherCtx {
  GOSTE_CTX g;
  Kind kind;
  // Direction chosen by the last init; it picks the simple substitution key schedule and the
  // feedback mode's encrypt or decrypt update.
  bool enc;
  // Set only when load_key succeeds; update, final and cipher refuse to run while it is false.
  bool keyed;
  // Used only by the simple substitution in change_update and cipher_final; on by default and
  // changed through the padding parameter.
  bool pad;
  unsigned char iv[kIvBytes];  // the saved IV: given before or with the key
  unsigned char buf[kBlock];   // simple substitution: bytes waiting for a whole block
  // Number of valid bytes in buf, from 0 to kBlock. It reaches kBlock only when decrypting with
  // padding, where the last whole block is held back.
  size_t buflen;
};

// Clears the engine state and any buffered plaintext or ciphertext, and leaves the buffer empty.
void wipe(CipherCtx* c) {
  GOSTE_clear(&c->g);
  OPENSSL_cleanse(c->buf, sizeof c->buf);
  c->buflen = 0;
}

// Value-initialisation leaves keyed false, buflen 0 and the IV all zeros; padding is turned on
// here so the simple substitution pads unless told otherwise.
CipherCtx* make(Kind kind) {
  auto* c = new (std::nothrow) CipherCtx{};
  if (c != nullptr) {
    c->kind = kind;
    c->pad = true;
  }
  return c;
}

void* change_newctx(void*) { return make(Kind::kChange); }
void* gamma_newctx(void*) { return make(Kind::kGamma); }
void* gammar_newctx(void*) { return make(Kind::kGammar); }

// A null context is accepted and ignored. The whole struct is cleansed after wipe, so no field
// survives into freed memory.
void cipher_freectx(void* vctx) {
  auto* c = static_cast<CipherCtx*>(vctx);
  if (c == nullptr) return;
  wipe(c);
  OPENSSL_cleanse(c, sizeof *c);
  delete c;
}

void* cipher_dupctx(void* vsrc) {
  const auto* src = static_cast<const CipherCtx*>(vsrc);
  auto* dst = new (std::nothrow) CipherCtx{};
  if (dst == nullptr) return nullptr;
  dst->kind = src->kind;
  dst->enc = src->enc;
  dst->keyed = src->keyed;
  dst->pad = src->pad;
  std::memcpy(dst->iv, src->iv, sizeof dst->iv);
  std::memcpy(dst->buf, src->buf, sizeof dst->buf);
  dst->buflen = src->buflen;
  // The engine state is copied last. On failure the half-built copy is released through
  // cipher_freectx, so its buffer is cleansed as well.
  if (GOSTE_CTX_copy(&dst->g, &src->g) != 1) {
    cipher_freectx(dst);
    return nullptr;
  }
  return dst;
}

// Loads the key (32 bytes) for the context's mode, starting the stream modes
// from the saved IV.
bool load_key(CipherCtx* c, const unsigned char* key) {
  // Any kind not handled below leaves ok at 0, so the context ends up unkeyed.
  int ok = 0;
  switch (c->kind) {
    case Kind::kChange:
      // The simple substitution key schedule depends on direction, which is why cipher_init sets
      // enc before calling this.
      ok = GOSTE_ss_init(&c->g, c->enc ? 1 : 0, key, nullptr);
      break;
    case Kind::kGamma:
      ok = GOSTE_gamma_init(&c->g, key, c->iv, nullptr);
      break;
    case Kind::kGammar:
      ok = GOSTE_gamma_fb_init(&c->g, key, c->iv, nullptr);
      break;
  }
  // A failed load clears keyed, so a context whose key reload failed cannot go on with its old
  // stream.
  c->keyed = ok == 1;
  // Any bytes still buffered from a previous message are dropped, so each key load starts a fresh
  // message.
  c->buflen = 0;
  return c->keyed;
}

int set_ctx_params(void* vctx, const OSSL_PARAM params[]);

// Init may come in steps: an IV with no key is only saved, and a later call with the key starts
// the stream from it. A call with neither key nor IV on a keyed context restarts it with its
// current IV and direction.
int cipher_init(CipherCtx* c, bool enc, const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen,
                const OSSL_PARAM params[]) {
  c->enc = enc;
  // The simple substitution ignores any IV, whatever its length. The IV is saved before the key is
  // loaded, because load_key starts the gamma modes from c->iv.
  if (iv != nullptr && c->kind != Kind::kChange) {
    if (ivlen != kIvBytes) return 0;
    std::memcpy(c->iv, iv, kIvBytes);
  }
  if (key != nullptr) {
    if (keylen != kKeyBytes || !load_key(c, key)) return 0;
  } else if (c->keyed) {
    // A new IV or direction on a keyed context restarts it with the kept key;
    // carrying on with the old stream would ignore what the caller asked for.
    unsigned char kept[kKeyBytes];
    // The key is rebuilt from the eight words held in the engine context: byte b of word i,
    // counting from the low byte, goes to position 4*i+b.
    for (int i = 0; i < 8; ++i) {
      for (int b = 0; b < 4; ++b) kept[4 * i + b] = static_cast<unsigned char>(c->g.key[i] >> (8 * b));
    }
    const bool ok = load_key(c, kept);
    OPENSSL_cleanse(kept, sizeof kept);
    if (!ok) return 0;
  }
  // Parameters are applied after the key, so a padding change passed with init affects only later
  // update and final calls.
  return set_ctx_params(c, params);
}

int cipher_einit(void* vctx, const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen,
                 const OSSL_PARAM params[]) {
  return cipher_init(static_cast<CipherCtx*>(vctx), true, key, keylen, iv, ivlen, params);
}

int cipher_dinit(void* vctx, const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen,
                 const OSSL_PARAM params[]) {
  return cipher_init(static_cast<CipherCtx*>(vctx), false, key, keylen, iv, ivlen, params);
}

// True when the two ranges share bytes but do not start at the same address. Exact in-place use
// (out == in) is allowed. For example, out = in + 3 with len 8 overlaps and is refused.
bool partially_overlapping(const unsigned char* out, const unsigned char* in, size_t len) {
  const auto o = reinterpret_cast<uintptr_t>(out), i = reinterpret_cast<uintptr_t>(in);
  return len > 0 && o != i && ((o < i && i - o < len) || (i < o && o - i < len));
}

// Whole blocks in place (ECB) or any length (stream modes), in slices.
bool run(CipherCtx* c, const unsigned char* in, unsigned char* out, size_t len) {
  while (len > 0) {
    // Each engine call takes an int length, so the input is handed over in slices of at most
    // kSlice bytes. A short count from any slice fails the whole call.
    const size_t n = len < kSlice ? len : kSlice;
    const int in_n = static_cast<int>(n);
    int done = 0;
    switch (c->kind) {
      case Kind::kChange:
        done = GOSTE_ss_cipher(&c->g, in, out, in_n);
        break;
      case Kind::kGamma:
        done = GOSTE_gamma_update(&c->g, in, out, in_n);
        break;
      case Kind::kGammar:
        done = c->enc ? GOSTE_gamma_fbe_update(&c->g, in, out, in_n) : GOSTE_gamma_fbd_update(&c->g, in, out, in_n);
        break;
    }
    if (done != in_n) return false;
    in += n;
    out += n;
    len -= n;
  }
  return true;
}

// Simple substitution over a stream of updates: whole blocks go out, the rest
// waits; when decrypting with padding the last whole block also waits, since
// the final call strips the padding from it.
int change_update(CipherCtx* c, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in, size_t inl) {
  // The check below catches size_t wrap-around when buflen + inl overflows.
  const size_t total = c->buflen + inl;
  if (total < c->buflen) return 0;
  // For example, encrypting with buflen 3 and inl 10 gives total 13: keep is 5, and one block of 8
  // goes out.
  size_t keep = total % kBlock;
  // With padding, a decrypt whose total is a whole number of blocks holds back the last full
  // block. For example, total 16 gives keep 8 and outlen 8.
  if (!c->enc && c->pad && keep == 0 && total > 0) keep = kBlock;
  const size_t outlen = total - keep;
  if (outlen > outsize) return 0;
  // Nothing complete to emit, and total is at most kBlock here, so the new bytes fit in buf.
  if (outlen == 0) {
    std::memcpy(c->buf + c->buflen, in, inl);
    c->buflen = total;
    *outl = 0;
    return 1;
  }
  // The bytes that stay are taken before out (which may be in) is written.
  unsigned char tail[kBlock];
  // keep never exceeds inl here, because buflen is at most kBlock and outlen is at least kBlock.
  std::memcpy(tail, in + inl - keep, keep);
  bool ok;
  if (c->buflen == 0) {
    ok = run(c, in, out, outlen);
  } else {
    // memmove is used because out may equal in. The input is shifted right by buflen, and the
    // buffered bytes are then placed in front so one in-place run covers the whole output.
    std::memmove(out + c->buflen, in, outlen - c->buflen);
    std::memcpy(out, c->buf, c->buflen);
    ok = run(c, out, out, outlen);
  }
  // The buffer is refilled even when run failed; the failure is reported only after that.
  std::memcpy(c->buf, tail, keep);
  OPENSSL_cleanse(tail, sizeof tail);
  c->buflen = keep;
  if (!ok) return 0;
  *outl = outlen;
  return 1;
}

int cipher_update(void* vctx, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in, size_t inl) {
  auto* c = static_cast<CipherCtx*>(vctx);
  // An unkeyed context fails even for empty input.
  if (!c->keyed) return 0;
  if (inl == 0) {
    *outl = 0;
    return 1;
  }
  // An empty update succeeds before these pointer checks, so null pointers are accepted only when
  // inl is 0.
  if (out == nullptr || in == nullptr || partially_overlapping(out, in, inl)) return 0;
  if (c->kind == Kind::kChange) return change_update(c, out, outl, outsize, in, inl);
  // The stream modes emit exactly as many bytes as they take, with no buffering.
  if (inl > outsize || !run(c, in, out, inl)) return 0;
  *outl = inl;
  return 1;
}

int cipher_final(void* vctx, unsigned char* out, size_t* outl, size_t outsize) {
  auto* c = static_cast<CipherCtx*>(vctx);
  if (!c->keyed) return 0;
  *outl = 0;
  // Stream modes hold nothing back, so final always succeeds with no output.
  if (c->kind != Kind::kChange) return 1;
  if (!c->pad) {
    // Without padding, any leftover partial block is an error rather than being dropped silently.
    if (c->buflen != 0) {
      ERR_raise(ERR_LIB_PROV, PROV_R_WRONG_FINAL_BLOCK_LENGTH);
      return 0;
    }
    return 1;
  }
  // A full block of room is required even when decrypting, where fewer bytes may come out.
  if (outsize < kBlock) return 0;
  if (c->enc) {
    // buflen is 0 to 7 here, so n is 1 to 8. For example, buflen 3 adds five bytes of value 5, and
    // an empty buffer adds a whole block of value 8.
    const auto n = static_cast<unsigned char>(kBlock - c->buflen);
    std::memset(c->buf + c->buflen, n, n);
    if (!run(c, c->buf, out, kBlock)) return 0;
    c->buflen = 0;
    *outl = kBlock;
    return 1;
  }
  // Decrypting with padding, change_update always leaves exactly one held-back block; anything
  // else means the ciphertext was not whole blocks.
  if (c->buflen != kBlock) {
    ERR_raise(ERR_LIB_PROV, PROV_R_WRONG_FINAL_BLOCK_LENGTH);
    return 0;
  }
  unsigned char block[kBlock];
  bool ok = run(c, c->buf, block, kBlock);
  const unsigned n = block[kBlock - 1];
  ok = ok && n >= 1 && n <= kBlock;
  // Every one of the last n bytes must equal n. For example, a block ending 03 03 03 yields 5
  // bytes of output.
  for (unsigned i = 0; ok && i < n; ++i) ok = block[kBlock - 1 - i] == n;
  // The buffer is emptied whether or not the padding checks out.
  c->buflen = 0;
  if (ok) {
    std::memcpy(out, block, kBlock - n);
    *outl = kBlock - n;
  } else {
    ERR_raise(ERR_LIB_PROV, PROV_R_BAD_DECRYPT);
  }
  OPENSSL_cleanse(block, sizeof block);
  return ok ? 1 : 0;
}

// EVP_Cipher: no buffering and no padding; the simple substitution takes whole
// blocks only.
int cipher_cipher(void* vctx, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in, size_t inl) {
  auto* c = static_cast<CipherCtx*>(vctx);
  // Single-shot path: buf and padding are bypassed, so ECB input must be a multiple of 8 bytes.
  if (!c->keyed || inl > outsize || (c->kind == Kind::kChange && inl % kBlock != 0)) return 0;
  if (inl > 0 && (out == nullptr || in == nullptr || partially_overlapping(out, in, inl))) return 0;
  if (!run(c, in, out, inl)) return 0;
  *outl = inl;
  return 1;
}

// Fixed facts reported per algorithm: EVP mode constant, block size reported to callers, and IV
// length.
struct Shape {
  unsigned mode;
  size_t block;
  size_t ivlen;
};

int get_params_of(OSSL_PARAM params[], const Shape& s) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_MODE);
  if (p != nullptr && !OSSL_PARAM_set_uint(p, s.mode)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, kKeyBytes)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, s.ivlen)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_BLOCK_SIZE);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, s.block)) return 0;
  // These capability flags are all reported as 0 for each of the three ciphers.
  for (const char* zero : {OSSL_CIPHER_PARAM_AEAD, OSSL_CIPHER_PARAM_CUSTOM_IV, OSSL_CIPHER_PARAM_CTS,
                           OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, OSSL_CIPHER_PARAM_HAS_RAND_KEY}) {
    p = OSSL_PARAM_locate(params, zero);
    if (p != nullptr && !OSSL_PARAM_set_int(p, 0)) return 0;
  }
  return 1;
}

// Simple substitution reports ECB with an 8-byte block and no IV; the gamma modes below report CTR
// and CFB with block size 1 and an 8-byte IV.
int change_get_params(OSSL_PARAM params[]) { return get_params_of(params, {EVP_CIPH_ECB_MODE, kBlock, 0}); }
int gamma_get_params(OSSL_PARAM params[]) { return get_params_of(params, {EVP_CIPH_CTR_MODE, 1, kIvBytes}); }
int gammar_get_params(OSSL_PARAM params[]) { return get_params_of(params, {EVP_CIPH_CFB_MODE, 1, kIvBytes}); }

const OSSL_PARAM kCipherGettable[] = {
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),     OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),         OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_CTS, nullptr),          OSSL_PARAM_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, nullptr), OSSL_PARAM_END,
};
const OSSL_PARAM* cipher_gettable_params(void*) { return kCipherGettable; }

int get_ctx_params(void* vctx, OSSL_PARAM params[]) {
  const auto* c = static_cast<const CipherCtx*>(vctx);
  // For the simple substitution an IV request is left untouched, since ivlen is 0.
  const size_t ivlen = c->kind == Kind::kChange ? 0 : kIvBytes;
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, ivlen)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, kKeyBytes)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_PADDING);
  if (p != nullptr && !OSSL_PARAM_set_uint(p, c->pad ? 1 : 0)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IV);
  if (p != nullptr && ivlen > 0 && !OSSL_PARAM_set_octet_string(p, c->iv, ivlen)) return 0;
  return 1;
}

int set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
  auto* c = static_cast<CipherCtx*>(vctx);
  // A null parameter list is a successful no-op; cipher_init relies on this when it is given none.
  if (params == nullptr) return 1;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_PADDING);
  if (p != nullptr) {
    unsigned pad = 0;
    if (!OSSL_PARAM_get_uint(p, &pad)) return 0;
    // Any nonzero value turns padding on.
    c->pad = pad != 0;
  }
  p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_KEYLEN);
  if (p != nullptr) {
    size_t keylen = 0;
    // The key length can only be confirmed, not changed; any value other than 32 fails.
    if (!OSSL_PARAM_get_size_t(p, &keylen) || keylen != kKeyBytes) return 0;
  }
  return 1;
}

const OSSL_PARAM kCipherCtxGettable[] = {
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_IV, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM kCipherCtxSettable[] = {
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_END,
};
const OSSL_PARAM* gettable_ctx_params(void*, void*) { return kCipherCtxGettable; }
const OSSL_PARAM* settable_ctx_params(void*, void*) { return kCipherCtxSettable; }

// The three dispatch tables differ only in their constructor and algorithm-level get_params; every
// context entry point is shared and branches on CipherCtx::kind.
#define QCRYPTO_CIPHER_DISPATCH(name, newctx, get_params)                                        \
  const OSSL_DISPATCH name[] = {                                                                 \
      {OSSL_FUNC_CIPHER_NEWCTX, reinterpret_cast<void (*)()>(newctx)},                           \
      {OSSL_FUNC_CIPHER_ENCRYPT_INIT, reinterpret_cast<void (*)()>(cipher_einit)},               \
      {OSSL_FUNC_CIPHER_DECRYPT_INIT, reinterpret_cast<void (*)()>(cipher_dinit)},               \
      {OSSL_FUNC_CIPHER_UPDATE, reinterpret_cast<void (*)()>(cipher_update)},                    \
      {OSSL_FUNC_CIPHER_FINAL, reinterpret_cast<void (*)()>(cipher_final)},                      \
      {OSSL_FUNC_CIPHER_CIPHER, reinterpret_cast<void (*)()>(cipher_cipher)},                    \
      {OSSL_FUNC_CIPHER_FREECTX, reinterpret_cast<void (*)()>(cipher_freectx)},                  \
      {OSSL_FUNC_CIPHER_DUPCTX, reinterpret_cast<void (*)()>(cipher_dupctx)},                    \
      {OSSL_FUNC_CIPHER_GET_PARAMS, reinterpret_cast<void (*)()>(get_params)},                   \
      {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, reinterpret_cast<void (*)()>(cipher_gettable_params)},  \
      {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, reinterpret_cast<void (*)()>(get_ctx_params)},           \
      {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, reinterpret_cast<void (*)()>(set_ctx_params)},           \
      {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(gettable_ctx_params)}, \
      {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(settable_ctx_params)}, \
      {0, nullptr},                                                                              \
  };

QCRYPTO_CIPHER_DISPATCH(kChangeFunctions, change_newctx, change_get_params)
QCRYPTO_CIPHER_DISPATCH(kGammaFunctions, gamma_newctx, gamma_get_params)
QCRYPTO_CIPHER_DISPATCH(kGammarFunctions, gammar_newctx, gammar_get_params)
#undef QCRYPTO_CIPHER_DISPATCH

}  // namespace

// Algorithm table for the provider, with no property strings and ending in an all-null entry.
const OSSL_ALGORITHM kCiphers[] = {
    {kNamesRusChange, nullptr, kChangeFunctions, "GOST 28147-89 simple substitution"},
    {kNamesRusGamma, nullptr, kGammaFunctions, "GOST 28147-89 gamma"},
    {kNamesRusGammar, nullptr, kGammarFunctions, "GOST 28147-89 gamma with feedback"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace qcrypto::prov
