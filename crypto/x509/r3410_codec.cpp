// DER of GOST R 34.10-94 parameters, public and private keys.
#include <openssl/crypto.h>

#include <climits>

#include "crypto/x509/codec_util.h"

namespace qcrypto {
using namespace keycodec;

namespace {

// Upper bound, from R3410_MAX_P_BITS through BytesFor, on the content bytes of every number these
// decoders read: p, q, a, y and x all share it.
constexpr std::size_t kR3410NumberBytes = BytesFor(R3410_MAX_P_BITS);

// Holds p, q and a while a decoder checks them. They reach the record only through move_into,
// after the whole encoding has parsed and passed its checks, so a failed decode leaves the
// caller's record as it was.
struct Domain {
  BnPtr p{BN_new()}, q{BN_new()}, a{BN_new()};
  // False when any BN_new failed; every decoder tests this first and reports NoMemory instead of a
  // parse error.
  bool made() const { return p && q && a; }
  bool read(der::Reader& r) {
    return r.integer(p.get(), kR3410NumberBytes) && r.integer(q.get(), kR3410NumberBytes) &&
           r.integer(a.get(), kR3410NumberBytes);
  }
  // 1 < q < p with p odd, 1 < a < p. Primality and the order of a are the
  // verifier's checks (they cost exponentiations).
  bool sane() const { return BN_is_odd(p.get()) && Between1And(q.get(), p.get()) && Between1And(a.get(), p.get()); }
  bool equals(const R3410* key) const {
    return key->p != nullptr && key->q != nullptr && key->a != nullptr && BN_cmp(p.get(), key->p) == 0 &&
           BN_cmp(q.get(), key->q) == 0 && BN_cmp(a.get(), key->a) == 0;
  }
  // Hands all three numbers to the record and leaves this Domain's pointers null, so it must be
  // the last use of the Domain. p_bits and q_bits are then recomputed from the new numbers.
  void move_into(R3410* key) {
    Replace(key->p, p.release());
    Replace(key->q, q.release());
    Replace(key->a, a.release());
    key->p_bits = BN_num_bits(key->p);
    key->q_bits = BN_num_bits(key->q);
  }
};

// The record a decoder works on: the caller's, or a new one it owns until
// success.
class R3410Target {
 public:
  // With a record from the caller, decoding fills it in place. Otherwise a new one is held by
  // made_, so any early return frees it.
  explicit R3410Target(R3410** given) : given_(given) {
    if (given != nullptr && *given != nullptr) {
      key_ = *given;
    } else {
      made_.reset(GOSTS_new());
      key_ = made_.get();
    }
  }
  R3410* get() const { return key_; }
  R3410* finish() {
    if (made_) key_ = made_.release();  // the caller's from now on
    // Writes back through the caller's pointer, so it names the filled record even when that
    // record was made here.
    if (given_ != nullptr) *given_ = key_;
    return key_;
  }

 private:
  R3410** given_;
  UniquePtr<R3410> made_;
  R3410* key_;
};

// Same order as Domain::read, so what is written here reads back in that order.
bool PutDomain(der::Buffer& out, const R3410* key) {
  return der::put_integer(out, key->p) && der::put_integer(out, key->q) && der::put_integer(out, key->a);
}

}  // namespace

namespace keycodec {

// Without params only the INTEGER y is written; with them, SEQUENCE { y, p, q, a }.
// d2i_R3410PublicKey tells the two forms apart by the first tag.
bool PutR3410Public(der::Buffer& out, const R3410* key, bool with_params) {
  if (key->y == nullptr) return false;
  if (!with_params) return der::put_integer(out, key->y);
  if (key->p == nullptr || key->q == nullptr || key->a == nullptr) return false;
  der::Buffer body;
  if (!der::put_integer(body, key->y) || !PutDomain(body, key)) return false;
  der::put_wrapped(out, der::kSequence, body);
  return true;
}

}  // namespace keycodec

// ---------------------------------------------------------------------------
// Parameters

R3410* d2i_R3410params(R3410** key, const unsigned char** in, long length) {
  constexpr int F = ASN1GOST_F_D2I_R3410PARAMS;
  // A null pointer or a length of 0 or less is reported as a parse error before anything is
  // allocated.
  if (in == nullptr || *in == nullptr || length <= 0) return Parsing(F);
  Domain d;
  if (!d.made()) return NoMemory(F);
  der::Reader r(*in, static_cast<std::size_t>(length)), body;
  long x0 = 0, c = 0;
  bool generation = false;
  // Expects SEQUENCE { p, q, a, then NULL or SEQUENCE { x0, c } }.
  if (!r.take(der::kSequence, body) || !d.read(body)) return Parsing(F);
  if (body.peek() == der::kNull) {
    if (!body.null()) return Parsing(F);
  } else {
    der::Reader g;
    // Both values must fit in 0xffff, so the uint16 casts below keep them whole, and the inner
    // sequence must hold exactly two values.
    if (!body.take(der::kSequence, g) || !g.small(x0, 0xffff) || !g.small(c, 0xffff) || !g.empty()) {
      return Parsing(F);
    }
    generation = true;
  }
  // Any bytes after the choice make the whole encoding invalid.
  if (!body.empty() || !d.sane()) return Parsing(F);
  R3410Target t(key);
  if (t.get() == nullptr) return NoMemory(F);
  R3410* k = t.get();
  d.move_into(k);
  k->x0 = static_cast<std::uint16_t>(x0);
  k->c = static_cast<std::uint16_t>(c);
  k->gen_flag = generation ? 1 : 0;
  *in = r.pos();
  return t.finish();
}

int i2d_R3410params(const R3410* key, unsigned char** out) {
  constexpr int F = ASN1GOST_F_I2D_R3410PARAMS;
  if (key == nullptr) return EncodeFailed(F);
  der::Buffer body;
  if (!PutDomain(body, key)) return EncodeFailed(F);
  // Written only when the flag is set and both values are nonzero, otherwise NULL. For example,
  // gen_flag 1 with x0 of 0 writes NULL, which reads back with gen_flag 0.
  if (key->gen_flag && key->x0 != 0 && key->c != 0) {
    der::Buffer g;
    der::put_small(g, key->x0);
    der::put_small(g, key->c);
    der::put_wrapped(body, der::kSequence, g);
  } else {
    der::put_null(body);
  }
  der::Buffer all;
  der::put_wrapped(all, der::kSequence, body);
  const int n = der::emit(all, out);
  // emit gives 0 on failure; that is reported as NoMemory, and the 0 is still returned.
  if (n == 0) NoMemory(F);
  return n;
}

// ---------------------------------------------------------------------------
// Public key

R3410* d2i_R3410PublicKey(R3410** key, const unsigned char** in, long length) {
  constexpr int F = ASN1GOST_F_D2I_R3410PUBLICKEY;
  if (in == nullptr || *in == nullptr || length <= 0) return Parsing(F);
  der::Reader r(*in, static_cast<std::size_t>(length));
  BnPtr y(BN_new());
  Domain d;
  if (!y || !d.made()) return NoMemory(F);
  // The first tag picks the form: a bare INTEGER y, or a SEQUENCE that also carries the domain.
  const bool bare = r.peek() == der::kInteger;
  if (bare) {
    if (!r.integer(y.get(), kR3410NumberBytes)) return Parsing(F);
  } else {
    der::Reader body;
    if (!r.take(der::kSequence, body) || !body.integer(y.get(), kR3410NumberBytes) || !d.read(body) || !body.empty() ||
        !d.sane()) {
      return Parsing(F);
    }
  }
  // y of 0, 1 or p and up is no public key; checked against the record's own p
  // when the encoding carries none. Membership in the subgroup of order q is
  // the verifier's check.
  const R3410* given = key != nullptr ? *key : nullptr;
  // In the bare form the upper bound comes from the record passed in. With no record, or one
  // without p, only y > 1 is enforced. For example, y = 1 is always rejected.
  const BIGNUM* p = bare ? (given != nullptr ? given->p : nullptr) : d.p.get();
  if (BN_cmp(y.get(), BN_value_one()) <= 0 || (p != nullptr && BN_cmp(y.get(), p) >= 0)) return Parsing(F);
  R3410Target t(key);
  if (t.get() == nullptr) return NoMemory(F);
  R3410* k = t.get();
  if (!bare) d.move_into(k);
  Replace(k->y, y.release());
  // Remembers the form that was read, so i2d_R3410PublicKey writes the same one back.
  k->write_params = bare ? 0 : 1;
  *in = r.pos();
  return t.finish();
}

int i2d_R3410PublicKey(const R3410* key, unsigned char** out) {
  constexpr int F = ASN1GOST_F_I2D_R3410PUBLICKEY;
  der::Buffer all;
  // PutR3410Public fails when y is missing, or when params are wanted and p, q or a is missing.
  if (key == nullptr || !PutR3410Public(all, key, key->write_params != 0)) return EncodeFailed(F);
  const int n = der::emit(all, out);
  if (n == 0) NoMemory(F);
  return n;
}

// ---------------------------------------------------------------------------
// Private key

R3410* d2i_R3410PrivateKey(R3410** key, const unsigned char** in, long length) {
  constexpr int F = ASN1GOST_F_D2I_R3410PRIVATEKEY;
  if (in == nullptr || *in == nullptr || length <= 0) return Parsing(F);
  der::Reader r(*in, static_cast<std::size_t>(length)), body;
  Domain d;
  BnPtr y(BN_new());
  SecretBnPtr x(BN_secure_new());
  SecretBnPtr tag;
  long version = 0;
  if (!d.made() || !y || !x) return NoMemory(F);
  // Expects SEQUENCE { version, p, q, a, y, then x or SEQUENCE { x, tag } }.
  if (!r.take(der::kSequence, body) || !body.small(version, INT_MAX) || !d.read(body) ||
      !body.integer(y.get(), kR3410NumberBytes)) {
    return Parsing(F);
  }
  // A bare INTEGER here is the plain key; anything else must be the protected form.
  if (body.peek() == der::kInteger) {
    if (!body.integer(x.get(), kR3410NumberBytes)) return Parsing(F);
  } else {
    der::Reader prot;
    tag.reset(BN_new());
    if (!tag) return NoMemory(F);
    if (!body.take(der::kSequence, prot) || !prot.integer(x.get(), kR3410NumberBytes) ||
        !ReadProtectedTag(prot, tag.get()) || !prot.empty()) {
      return Parsing(F);
    }
  }
  // q needs at least 32 content bytes: a minimal INTEGER of q has
  // bits(q) / 8 + 1 of them.
  if (!body.empty() || !d.sane() || BN_num_bits(d.q.get()) / 8 + 1 < 32 || !Between1And(y.get(), d.p.get())) {
    return Parsing(F);
  }
  // A plain x is the key itself; the protected form is the container's block.
  if (!tag && (BN_is_zero(x.get()) || BN_cmp(x.get(), d.q.get()) >= 0)) return Parsing(F);
  // The record is taken only after every check, so a rejected key never touches the caller's
  // record.
  R3410Target t(key);
  if (t.get() == nullptr) return NoMemory(F);
  R3410* k = t.get();
  k->version = static_cast<int>(version);
  d.move_into(k);
  Replace(k->y, y.release());
  Replace(k->x, x.release());
  // tag is set from this parse even when null, so it always matches the form just read;
  // i2d_R3410PrivateKey chooses its output form by it.
  Replace(k->tag, tag.release());
  // A record that is reused may hold a secret from earlier. It is wiped and freed, so the record
  // carries only what was just read.
  if (k->secret != nullptr) {
    OPENSSL_clear_free(k->secret, 32);
    k->secret = nullptr;
  }
  *in = r.pos();
  return t.finish();
}

int i2d_R3410PrivateKey(const R3410* key, unsigned char** out) {
  constexpr int F = ASN1GOST_F_I2D_R3410PRIVATEKEY;
  // version is written with put_small, so a negative one is refused.
  if (key == nullptr || key->x == nullptr || key->version < 0) return EncodeFailed(F);
  der::Buffer body;
  der::put_small(body, key->version);
  if (!PutDomain(body, key) || !der::put_integer(body, key->y)) return EncodeFailed(F);
  // A tag selects the protected SEQUENCE { x, tag }, matching what d2i_R3410PrivateKey accepts.
  if (key->tag != nullptr) {
    der::Buffer prot;
    if (!der::put_integer(prot, key->x) || !der::put_integer(prot, key->tag)) return EncodeFailed(F);
    der::put_wrapped(body, der::kSequence, prot);
  } else if (!der::put_integer(body, key->x)) {
    return EncodeFailed(F);
  }
  der::Buffer all;
  der::put_wrapped(all, der::kSequence, body);
  const int n = der::emit(all, out);
  if (n == 0) NoMemory(F);
  return n;
}

// ---------------------------------------------------------------------------
// Generation values

R3410_PARAMS* R3410_PARAMS_new() {
  // Zeroed memory keeps x0 and c null until they are set, so R3410_PARAMS_free can release a
  // half-built struct; BN_free ignores null.
  auto* params = static_cast<R3410_PARAMS*>(OPENSSL_zalloc(sizeof(R3410_PARAMS)));
  if (params != nullptr) {
    params->x0 = BN_new();
    params->c = BN_new();
    if (params->x0 == nullptr || params->c == nullptr) {
      R3410_PARAMS_free(params);
      params = nullptr;
    }
  }
  // A single NoMemory report covers both failure points.
  if (params == nullptr) NoMemory(ASN1GOST_F_GOST_INNER);
  return params;
}

void R3410_PARAMS_free(R3410_PARAMS* params) {
  if (params == nullptr) return;
  BN_free(params->x0);
  BN_free(params->c);
  OPENSSL_free(params);
}

R3410_PARAMS* d2i_R3410_PARAMS(R3410_PARAMS** params, const unsigned char** in, long length) {
  constexpr int F = ASN1GOST_F_GOST_INNER;
  if (in == nullptr || *in == nullptr || length <= 0) return Parsing(F);
  der::Reader r(*in, static_cast<std::size_t>(length)), body;
  long x0 = 0, c = 0;
  // SEQUENCE { x0, c }, each at most 0xffff, with nothing after them.
  if (!r.take(der::kSequence, body) || !body.small(x0, 0xffff) || !body.small(c, 0xffff) || !body.empty()) {
    return Parsing(F);
  }
  UniquePtr<R3410_PARAMS> made;
  R3410_PARAMS* target = params != nullptr ? *params : nullptr;
  if (target == nullptr) {
    made.reset(R3410_PARAMS_new());
    target = made.get();
    // R3410_PARAMS_new has already reported the error.
    if (target == nullptr) return nullptr;
  }
  // On failure a struct made here is freed by made, while a caller's struct keeps any value
  // already set.
  if (!BN_set_word(target->x0, static_cast<BN_ULONG>(x0)) || !BN_set_word(target->c, static_cast<BN_ULONG>(c))) {
    QERR(ERRLIB_ASN1, F, ERRLIB_BN);
    return nullptr;
  }
  if (made) target = made.release();  // the caller's from now on
  if (params != nullptr) *params = target;
  *in = r.pos();
  return target;
}

int i2d_R3410_PARAMS(const R3410_PARAMS* params, unsigned char** out) {
  constexpr int F = ASN1GOST_F_GOST_INNER;
  // More than 16 bits is refused so the output always reads back within d2i_R3410_PARAMS's limit.
  // For example, 0x10000 has 17 bits and is refused.
  if (params == nullptr || params->x0 == nullptr || params->c == nullptr || BN_num_bits(params->x0) > 16 ||
      BN_num_bits(params->c) > 16) {
    return EncodeFailed(F);
  }
  der::Buffer body, all;
  if (!der::put_integer(body, params->x0) || !der::put_integer(body, params->c)) return EncodeFailed(F);
  der::put_wrapped(all, der::kSequence, body);
  return der::emit(all, out);
}

}  // namespace qcrypto
