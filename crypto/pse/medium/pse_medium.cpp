#include "crypto/pse/medium/pse_medium.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "crypto/bio/media.h"
#include "crypto/cadb/cadb_codes.h"
#include "crypto/cclib/secret.h"
#include "crypto/err/err.h"
#include "crypto/pse/pse_files.h"
#include "crypto/pse/pse_rand.h"
#include "crypto/rand/rand.h"
#include "crypto/rus/gost28147.h"
#include "platform/codepage/native_path.h"

namespace qcrypto {
namespace {

constexpr int kPseGenerate = 230;  // CADB function code of PSE31_generate
constexpr int kKey32Generate = 107;
constexpr int kGenerateMkey = 110;
constexpr int kGenerateKek = 112;

// The folder on the file system, made with its missing parents (0700: it
// holds key files).
bool make_folder(const char* medium_path) {
  const std::optional<std::string> native = platform::native_path(medium_path);
  if (!native || native->empty()) return false;
  std::string level;
  for (std::size_t i = 0; i <= native->size(); ++i) {
    if (i == native->size() || ((*native)[i] == '/' && i > 0)) {
      level = native->substr(0, i);
      if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st {};
  return ::lstat(native->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number at the start of [p, end) the way the C library's readers take it
// (blanks, a sign, digits in `base`, for 16 an optional "0x"), kept modulo
// 2^32 so that no text can overflow it. nullopt when no digit is there.
std::optional<uint32_t> read_number(const char* p, const char* end, int base) {
  while (p < end && is_blank(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (base == 16 && end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit(p[2]) >= 0) p += 2;
  uint32_t value = 0;
  bool any = false;
  for (; p < end; ++p) {
    const int d = base == 16 ? hex_digit(*p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
    if (d < 0) break;
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    any = true;
  }
  if (!any) return std::nullopt;
  return negative ? 0U - value : value;
}

int as_signed(uint32_t v) {
  int out = 0;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

bool equals_key_ignoring_case(const char* p, const char* end) {
  if (end - p != 3) return false;
  const char* key = "key";
  for (int i = 0; i < 3; ++i) {
    const char c = p[i] >= 'A' && p[i] <= 'Z' ? static_cast<char>(p[i] - 'A' + 'a') : p[i];
    if (c != key[i]) return false;
  }
  return true;
}

}  // namespace

int PSE_key32_generate(unsigned char* out) {
  if (out == nullptr) {
    QERR(ERRLIB_PSE, kKey32Generate, ERR_R_INTERNAL);
    return 0;
  }
  if (RAND_bytes(out, PSE_KEY_BYTES) != PSE_KEY_BYTES) {
    OPENSSL_cleanse(out, PSE_KEY_BYTES);
    QERR(ERRLIB_PSE, kKey32Generate, PSE_R_PSE_LIB);
    return 0;
  }
  return 1;
}

int PSE_generate_mkey(const char* path, unsigned char* second, int* length) {
  SecretBuffer<PSE_KEY_BYTES> master_key;
  if (path == nullptr || length == nullptr || PSE_key32_generate(master_key.data()) != 1 ||
      PSE_save_mkey(path, master_key.data(), second, length, GOSTE_get_default_sbox()) != 1) {
    if (length != nullptr) *length = 0;
    QERR(ERRLIB_PSE, kGenerateMkey, PSE_R_PSE_LIB);
    return 0;
  }
  return 1;
}

int PSE_generate_kek(PSE* container, unsigned char* block) {
  SecretBuffer<PSE_KEY_BYTES> kek;
  bool ok = container != nullptr && block != nullptr && container->master_key != nullptr &&
            container->sbox != nullptr && PSE_key32_generate(kek.data()) == 1 &&
            PSE_encrypt32(kek.data(), block, container->master_key->data, container->sbox->data) == 1;
  if (ok) {
    PSE_ENTRY* entry = PSE_ENTRY_set(kek.data(), PSE_KEY_BYTES);
    ok = entry != nullptr;
    if (ok) {
      PSE_ENTRY_free(container->kek);
      container->kek = entry;
      ok = PSE_finger_print(container) == 1;
    }
  }
  if (!ok) {
    if (block != nullptr) OPENSSL_cleanse(block, PSE_OPAQUE_BLOCK_BYTES);
    QERR(ERRLIB_PSE, kGenerateKek, PSE_R_PSE_LIB);
    return 0;
  }
  return 1;
}

PSE* PSE31_generate(const char* mkey_path, unsigned char* second, int* length, unsigned char* kek_block) {
  UniquePtr<PSE> container;
  bool ok = mkey_path != nullptr && second != nullptr && length != nullptr && kek_block != nullptr &&
            PSE_generate_mkey(mkey_path, second, length) == 1;
  if (ok) {
    container.reset(PSE_init(mkey_path, second, *length, GOSTE_get_default_sbox()));
    ok = container != nullptr && PSE_generate_kek(container.get(), kek_block) == 1;
  }
  if (!ok) {
    QERR(ERRLIB_CADB, kPseGenerate, CADB_R_CALLED_PART);
    QERR(ERRLIB_CADB, kPseGenerate, ERR_R_INTERNAL);
    return nullptr;
  }
  return container.release();
}

int PSE31_save_rand_state(PSE* container, unsigned char* block) { return PSE_rand_save_state(container, block); }

int PSE31_create(const char* medium) {
  char mk[PSE_PATH_BUFFER], masks[PSE_PATH_BUFFER], kek[PSE_PATH_BUFFER], rand[PSE_PATH_BUFFER];
  char keys[PSE_PATH_BUFFER];
  if (PSE_file_path(mk, medium, PSE31_MKEY) == nullptr || PSE_file_path(masks, medium, PSE31_MASKS) == nullptr ||
      PSE_file_path(kek, medium, PSE31_KEK) == nullptr || PSE_file_path(rand, medium, PSE31_RAND) == nullptr ||
      PSE_keys_dir_path(keys, medium) == nullptr)
    return 0;
  SecretBuffer<PSE_KEY_BYTES> share;
  SecretBuffer<PSE_OPAQUE_BLOCK_BYTES> kek_block;
  SecretBuffer<PSE_OPAQUE_BLOCK_BYTES> rand_block;
  int length = PSE_KEY_BYTES;
  UniquePtr<PSE> container(PSE31_generate(mk, share.data(), &length, kek_block.data()));
  // The eighth share is what turns the record file into a key: it gets the
  // token's protection flag as the record does.
  bool ok = container != nullptr && length == PSE_KEY_BYTES &&
            pse_write_protected_file(masks, share.data(), length) == 1 &&
            pse_write_file(kek, kek_block.data(), PSE_OPAQUE_BLOCK_BYTES) == 1 &&
            PSE31_save_rand_state(container.get(), rand_block.data()) == 1 &&
            pse_write_file(rand, rand_block.data(), PSE_OPAQUE_BLOCK_BYTES) == 1;
  if (ok && media_kind(medium) == MediumKind::File) ok = make_folder(keys);
  return ok ? 1 : 0;
}

int PSE31_present(const char* medium) {
  char mk[PSE_PATH_BUFFER], kek[PSE_PATH_BUFFER];
  if (PSE_file_path(mk, medium, PSE31_MKEY) == nullptr || PSE_file_path(kek, medium, PSE31_KEK) == nullptr) return 0;
  return media_exists(mk) == 1 && media_exists(kek) == 1 ? 1 : 0;
}

int PSE_key_number(const char* path, std::size_t length) {
  if (path == nullptr) return -1;
  // A path is at most 260 characters; the keyword test below reads a C
  // string, so it gets a terminated copy of the bytes that may be read.
  const std::string text(path, strnlen(path, std::min(length, MEDIA_PATH_MAX + 1)));
  const char* end = text.data() + text.size();
  const char* name = text.data();
  for (const char* p = text.data(); p < end; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  switch (media_kind(text.c_str())) {
    case MediumKind::Vexil:
    case MediumKind::VxR2: {
      const std::optional<uint32_t> n = read_number(name, end, 10);
      return n ? as_signed(*n) : 0;
    }
    case MediumKind::IButton: {
      const char* stop = end - name > 8 ? name + 8 : end;
      const char* dot = static_cast<const char*>(std::memchr(name, '.', static_cast<std::size_t>(stop - name)));
      if (dot == nullptr) return -1;
      const std::optional<uint32_t> n = read_number(dot + 1, stop, 10);
      return n ? as_signed(*n) : 0;
    }
    case MediumKind::File:
      break;
  }
  const char* stop = end - name > 12 ? name + 12 : end;
  const char* dot = static_cast<const char*>(std::memchr(name, '.', static_cast<std::size_t>(stop - name)));
  if (dot == nullptr || !equals_key_ignoring_case(dot + 1, stop)) return -1;
  const std::optional<uint32_t> n = read_number(name, dot, 16);
  return n ? as_signed(*n) : 0;
}

int PSE_key_number(const char* path) { return PSE_key_number(path, MEDIA_PATH_MAX); }

}  // namespace qcrypto
