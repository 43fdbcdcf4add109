/*
 * Turns X.509 names into text in a process-wide output mode and reads one-line text back. Each
 * entry's value is first brought into the local code page, then escaped, and only the finished
 * text is converted for the mode, so escaping rules are applied to local code page bytes. The
 * one-line form is written by X509_NAME_oneline, split by X509_NAME_oneline_split, and checked
 * against a name by X509_NAME_oneline_matches, which rebuilds each value the way the printer does.
 * Comma-separated forms, standalone code page conversions and a public key digest share the same
 * error reporting.
 */
#include "crypto/x509/name_print.h"

#include <openssl/objects.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include "crypto/err/err.h"
#include "platform/codepage/codepage.h"

namespace qcrypto {
namespace {

// Function codes under library 11 for the conversions of this file.
enum NameFunction : int {
  // The values repeat across libraries (EVP_F_PUBKEY_DIGEST equals X509_F_ANSI_TO_UTF8); QERR
  // tells them apart by the library argument, ERRLIB_EVP or ERRLIB_X509.
  X509_F_ANSI_TO_UTF8 = 200,
  X509_F_UTF8_TO_ANSI = 201,
  X509_F_BMP_TO_ANSI = 202,
  X509_F_X509_NAME_ONELINE = 203,
  EVP_F_PUBKEY_DIGEST = 200,
};

// Printed by X509_NAME_oneline in place of entries when the name pointer is null.
constexpr std::string_view kNoName = "NO X509_NAME";
// The dotted buffer holds this many characters plus the terminator.
constexpr int kDottedMax = 80;

// The mode is shared by every thread: it is read with acquire and stored with release, and it
// starts as the local code page mode.
std::atomic<int> g_mode{NAME_MODE_LOCAL};

struct OwnShortName {
  int nid;
  const char* name;
};

// Where the system's short names differ from OpenSSL 3's.
const OwnShortName kOwnShortNames[] = {
    {NID_stateOrProvinceName, "SP"},
    {NID_title, "T"},
    {NID_pkcs9_emailAddress, "Email"},
};

// Copies s into an OPENSSL_malloc buffer with a trailing NUL, which the caller releases. The
// reported length leaves out the NUL. If allocation fails, the error is recorded under the X509
// library with func, null is returned, and *out_length is left unchanged.
char* dup_out(std::string_view s, int* out_length, int func) {
  char* p = static_cast<char*>(OPENSSL_malloc(s.size() + 1));
  if (p == nullptr) {
    QERR(ERRLIB_X509, func, ERR_R_MEMORY_ALLOC);
    return nullptr;
  }
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  if (out_length != nullptr) *out_length = static_cast<int>(s.size());
  return p;
}

// A positive length takes exactly that many bytes, embedded NULs included. Zero or a negative
// length means the text ends at its NUL. A null pointer gives an empty view.
std::string_view view_of(const char* text, int length) {
  if (text == nullptr) return {};
  return length > 0 ? std::string_view(text, static_cast<std::size_t>(length)) : std::string_view(text);
}

// A value's bytes in the local code page, before escaping.
std::string value_in_local_codepage(const ASN1_STRING* value) {
  const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
  const std::string_view bytes(data, static_cast<std::size_t>(ASN1_STRING_length(value)));
  const platform::CodePage cp = platform::local_codepage();
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_BMPSTRING:
      return platform::encode_codepage(cp, platform::utf16be_to_utf16(bytes));
    case V_ASN1_UTF8STRING:
      return platform::encode_codepage(cp, platform::utf8_to_utf16(bytes));
    case V_ASN1_UNIVERSALSTRING: {
      // UCS-4, big-endian: each character converted like the others (keeping
      // only every fourth byte would turn Latin-1 letters into Cyrillic ones).
      std::u16string wide;
      // Only whole 4-byte groups are read; a trailing 1 to 3 bytes are dropped, so 6 bytes yield
      // one character.
      for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
        const char32_t c = (char32_t{static_cast<unsigned char>(bytes[i])} << 24) |
                           (char32_t{static_cast<unsigned char>(bytes[i + 1])} << 16) |
                           (char32_t{static_cast<unsigned char>(bytes[i + 2])} << 8) |
                           static_cast<unsigned char>(bytes[i + 3]);
        // Code points above U+10FFFF and lone surrogate values have no UTF-16 form, so each
        // becomes the replacement character.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
          wide.push_back(platform::kReplacementChar);
        } else if (c >= 0x10000) {
          // Worked example: U+1F600 gives c - 0x10000 = 0xF600, so the pair is 0xD800+0x3D =
          // 0xD83D and 0xDC00+0x200 = 0xDE00.
          wide.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
          wide.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
          wide.push_back(static_cast<char16_t>(c));
        }
      }
      return platform::encode_codepage(cp, wide);
    }
    default:
      // Every other string type is taken as local code page bytes with no conversion.
      return std::string(bytes);
  }
}

// Writes one byte as four ASCII characters in upper-case hex; for example, 0x0A becomes "\x0A".
void append_escaped(std::string& out, unsigned char b) {
  static const char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// What a printed form escapes inside a value with a backslash: its own
// separators and the backslash, so that no value can pass for more entries.
constexpr std::string_view kOnelineSpecials = "\\/=";
constexpr std::string_view kCommaSpecials = "\\,";
// What no key of a printed form may hold besides blanks and control bytes:
// the separators of the one-line text and of the comma forms, the escape
// character and the joiner of multi-valued entries.
constexpr std::string_view kKeyBreakers = "/=+\\,";

// Which bytes count as plain depends on the mode: printable ASCII in ASCII mode, otherwise the
// platform's rule for the local code page. A plain byte from specials is preceded by a backslash,
// and any byte that is not plain becomes \xHH. With the one-line specials, "a/b" comes out as
// "a\/b".
std::string escape_for_mode(std::string_view value, int mode, std::string_view specials) {
  const platform::CodePage cp = platform::local_codepage();
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = mode == NAME_MODE_ASCII ? (b >= 0x20 && b <= 0x7E) : platform::is_plain_name_byte(cp, b);
    if (plain && specials.find(c) != specials.npos) {
      out.push_back('\\');
      out.push_back(c);
    } else if (plain) {
      out.push_back(c);
    } else {
      append_escaped(out, b);
    }
  }
  return out;
}

// Converts a finished local-code-page text as the mode asks.
std::string convert_for_mode(std::string text, int mode) {
  const platform::CodePage cp = platform::local_codepage();
  switch (mode) {
    case NAME_MODE_KOI8R:
      if (cp == platform::CodePage::Windows1251) {
        platform::cp1251_to_koi8r_inplace(text.data(), text.size());
        return text;
      }
      return platform::encode_codepage(platform::CodePage::Koi8R, platform::decode_codepage(cp, text));
    case NAME_MODE_CP866:
      if (cp == platform::CodePage::Windows1251) {
        platform::cp1251_to_cp866_inplace(text.data(), text.size());
        return text;
      }
      return platform::encode_codepage(platform::CodePage::Cp866, platform::decode_codepage(cp, text));
    case NAME_MODE_UTF8:
      return platform::ansi_to_utf8(text);
    default:
      return text;
  }
}

struct Entry {
  std::string short_name;
  std::string value;  // local code page, not escaped
};

// Calls f once for each entry, in index order, with the short name and the unescaped value in the
// local code page.
template <class F>
void for_each_entry(const X509_NAME* name, F&& f) {
  const int n = X509_NAME_entry_count(name);
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    f(Entry{X509_NAME_entry_short_name(X509_NAME_ENTRY_get_object(e)),
            value_in_local_codepage(X509_NAME_ENTRY_get_data(e))});
  }
}

// True for a value with a leading or trailing space or with two spaces in a row, such as " a" or
// "a  b". An empty value is never quoted.
bool needs_quotes(std::string_view v) {
  return !v.empty() && (v.front() == ' ' || v.back() == ' ' || v.find("  ") != v.npos);
}

// A short write counts as failure. An empty text succeeds without calling BIO_write.
bool write_all(BIO* bp, std::string_view s) {
  if (s.empty()) return true;
  return BIO_write(bp, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
}

// Cuts a converted text to `limit` bytes without splitting a UTF-8 sequence.
std::size_t cut_point(std::string_view s, std::size_t limit, int mode) {
  // Moves back from limit while the first byte to be dropped is a UTF-8 continuation byte, so a
  // multi-byte character is either kept whole or left out. Other modes cut at exactly limit.
  if (s.size() <= limit) return s.size();
  std::size_t n = limit;
  if (mode == NAME_MODE_UTF8) {
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  }
  return n;
}

}  // namespace

int X509_NAME_codepage_mode() { return g_mode.load(std::memory_order_acquire); }

// Any value that is not one of the five modes is rejected with 0, and the current mode is kept.
int X509_NAME_set_codepage_mode(int mode) {
  if (mode != NAME_MODE_ASCII && mode != NAME_MODE_LOCAL && mode != NAME_MODE_KOI8R && mode != NAME_MODE_CP866 &&
      mode != NAME_MODE_UTF8) {
    return 0;
  }
  g_mode.store(mode, std::memory_order_release);
  return 1;
}

// Empty or null input gives null without recording an error, while an allocation failure gives
// null with an error recorded.
char* ANSI_to_UTF8(const char* text, int length, int* out_length) {
  const std::string_view in = view_of(text, length);
  if (in.empty()) return nullptr;
  return dup_out(platform::ansi_to_utf8(in), out_length, X509_F_ANSI_TO_UTF8);
}

char* UTF8_to_ANSI(const char* text, int length, int* out_length) {
  const std::string_view in = view_of(text, length);
  if (in.empty()) return nullptr;
  return dup_out(platform::utf8_to_ansi(in), out_length, X509_F_UTF8_TO_ANSI);
}

// *out_count is the number of UTF-16 code units read (byte_length / 2), not the length of the
// result. Null input still returns an allocated empty string.
char* BMP_to_ANSI(const unsigned char* bytes, int byte_length, int* out_count) {
  const std::string_view in(reinterpret_cast<const char*>(bytes),
                            bytes != nullptr && byte_length > 0 ? static_cast<std::size_t>(byte_length) : 0);
  const std::string s = platform::encode_codepage(platform::local_codepage(), platform::utf16be_to_utf16(in));
  char* out = dup_out(s, nullptr, X509_F_BMP_TO_ANSI);
  if (out != nullptr && out_count != nullptr) *out_count = static_cast<int>(in.size() / 2);
  return out;
}

// The bytes are converted in place and read as Windows-1251, whatever the local code page is. A
// length below 1 means the text is NUL-terminated.
void ANSI_to_KOI8R(char* text, int length) {
  if (text == nullptr) return;
  platform::cp1251_to_koi8r_inplace(text, length < 1 ? std::strlen(text) : static_cast<std::size_t>(length));
}

void ANSI_to_CP866(char* text, int length) {
  if (text == nullptr) return;
  platform::cp1251_to_cp866_inplace(text, length < 1 ? std::strlen(text) : static_cast<std::size_t>(length));
}

std::string X509_NAME_value_local(const ASN1_STRING* value) {
  return value == nullptr ? std::string() : value_in_local_codepage(value);
}

// A key must be non-empty and use only bytes 0x21 to 0x7E, with no byte from kKeyBreakers. "CN"
// and "1.2.3" pass; "A=B" and "a b" fail.
bool X509_NAME_oneline_is_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || kKeyBreakers.find(c) != kKeyBreakers.npos) return false;
  }
  return true;
}

// The lookup order is this file's own table, then OpenSSL's short name, then its long name, and
// last the dotted number.
std::string X509_NAME_entry_short_name(const ASN1_OBJECT* object) {
  const int nid = OBJ_obj2nid(object);
  for (const auto& own : kOwnShortNames) {
    if (own.nid == nid) return own.name;
  }
  if (nid != NID_undef) {
    const char* sn = OBJ_nid2sn(nid);
    const char* name = sn != nullptr ? sn : OBJ_nid2ln(nid);
    // A name the one-line text could not carry as a key ("RSA-SHA512/256")
    // would read back as other entries: such an object is written by its
    // number, like one OpenSSL has no name for.
    if (name != nullptr && X509_NAME_oneline_is_key(name)) return name;
  }
  char dotted[kDottedMax + 1];
  // A final argument of 1 forces numeric output, so the result is always dotted digits. A failure
  // gives an empty key.
  const int n = OBJ_obj2txt(dotted, sizeof dotted, object, 1);
  return n > 0 ? std::string(dotted) : std::string();
}

// With a null buf, the result is allocated and has no length limit. With buf, at most size-1 bytes
// plus a NUL are written, and a size of zero or less returns null.
char* X509_NAME_oneline(const X509_NAME* name, char* buf, int size) {
  if (buf != nullptr && size <= 0) return nullptr;
  const int mode = X509_NAME_codepage_mode();
  std::string text;
  if (name == nullptr) {
    text = kNoName;
  } else {
    // Only whole entries are added. With size 10, "/CN=abc" (7 bytes) fits, but adding "/O=x"
    // would make 11 bytes, over the limit of 9, so every later entry is left out.
    const std::size_t limit = buf != nullptr ? static_cast<std::size_t>(size - 1) : SIZE_MAX;
    bool full = false;
    for_each_entry(name, [&](const Entry& e) {
      if (full) return;
      std::string piece = "/" + e.short_name + "=" + escape_for_mode(e.value, mode, kOnelineSpecials);
      if (text.size() + piece.size() > limit) {
        full = true;
        return;
      }
      text += piece;
    });
    text = convert_for_mode(std::move(text), mode);
  }
  if (buf == nullptr) return dup_out(text, nullptr, X509_F_X509_NAME_ONELINE);
  // Converting the text, to UTF-8 for example, can make it longer than the limit counted before
  // conversion, so it is cut again here.
  const std::size_t n = cut_point(text, static_cast<std::size_t>(size - 1), mode);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return buf;
}

// Splits only at a "/" that is not escaped, and checks keys with the same rule the printer uses.
// "/CN=a/b/O=x" gives CN="a/b" and O="x", because "b" has no key.
OnelineText X509_NAME_oneline_split(std::string_view text) {
  OnelineText out;
  // The text between one unescaped "/" and the next; escapes stay as written.
  std::vector<std::string_view> segments;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // the escaped character, whatever it is, belongs to the value
    } else if (text[i] == '/') {
      segments.push_back(text.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  segments.push_back(text.substr(begin));
  // There is always at least one segment. Any text before the first "/" is the prefix, and it is
  // empty when the text starts with "/".
  out.prefix = segments.front();
  for (std::size_t k = 1; k < segments.size(); ++k) {
    const std::string_view seg = segments[k];
    std::size_t eq = seg.npos;
    for (std::size_t i = 0; i < seg.size(); ++i) {
      if (seg[i] == '\\') {
        ++i;
      } else if (seg[i] == '=') {
        eq = i;
        break;
      }
    }
    if (eq != seg.npos && X509_NAME_oneline_is_key(seg.substr(0, eq))) {
      out.entries.push_back({std::string(seg.substr(0, eq)), std::string(seg.substr(eq + 1))});
    } else {
      // No key follows (nothing the printer writes as one): the "/" was part
      // of the value before it.
      std::string& into = out.entries.empty() ? out.prefix : out.entries.back().value;
      into += '/';
      into += seg;
    }
  }
  return out;
}

// Only \\, \/ and \= are undone, and \xHH escapes are left as they are: "a\/b\x0A" gives
// "a/b\x0A".
std::string X509_NAME_oneline_unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && kOnelineSpecials.find(value[i + 1]) != kOnelineSpecials.npos) {
      ++i;
    }
    out.push_back(value[i]);
  }
  return out;
}

namespace {

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// A value of a caller's one-line text as the printer would write it: the
// printer's escapes kept, a bare separator or a lone backslash escaped (texts
// made before separators were escaped, or typed by hand).
std::string canonical_oneline_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\') {
      const std::size_t rest = value.size() - i - 1;
      if (rest >= 1 && kOnelineSpecials.find(value[i + 1]) != kOnelineSpecials.npos) {
        out.append(value.substr(i, 2));
        ++i;
      } else if (rest >= 3 && value[i + 1] == 'x' && is_upper_hex(value[i + 2]) && is_upper_hex(value[i + 3])) {
        out.append(value.substr(i, 4));
        i += 3;
      } else {
        out += "\\\\";
      }
    } else if (c == '/' || c == '=') {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Returns 1 only when the text has no prefix, the entry counts are equal, each key is the same in
// order, and each value matches the name's value as rendered for the current mode. The matching
// ignores buffer limits.
int X509_NAME_oneline_matches(const X509_NAME* name, const char* text) {
  if (name == nullptr || text == nullptr) return 0;
  const OnelineText wanted = X509_NAME_oneline_split(text);
  // Equal counts keep k inside wanted.entries for every call of the lambda below.
  if (!wanted.prefix.empty() || static_cast<int>(wanted.entries.size()) != X509_NAME_entry_count(name)) return 0;
  const int mode = X509_NAME_codepage_mode();
  std::size_t k = 0;
  bool same = true;
  for_each_entry(name, [&](const Entry& e) {
    const OnelineEntry& w = wanted.entries[k++];
    same = same && w.key == e.short_name &&
           canonical_oneline_value(w.value) == convert_for_mode(escape_for_mode(e.value, mode, kOnelineSpecials), mode);
  });
  return same ? 1 : 0;
}

// Entries are joined with ", ", commas and backslashes are escaped, and the whole text is
// converted for the mode. indent is not used. A name with no entries writes nothing and returns 1.
int X509_NAME_print(BIO* bp, const X509_NAME* name, int /*indent*/) {
  if (bp == nullptr || name == nullptr) return 0;
  const int mode = X509_NAME_codepage_mode();
  std::string text;
  for_each_entry(name, [&](const Entry& e) {
    if (!text.empty()) text += ", ";
    text += e.short_name + "=" + escape_for_mode(e.value, mode, kCommaSpecials);
  });
  return write_all(bp, convert_for_mode(std::move(text), mode)) ? 1 : 0;
}

// The mode is not used here: values are written in the local code page, and only control bytes are
// hex-escaped, so bytes of 0x80 and above pass through. A negative indent counts as zero, and
// flags are ignored.
int X509_NAME_print_line(BIO* bp, const X509_NAME* name, int indent, unsigned long /*flags*/) {
  if (bp == nullptr || name == nullptr) return 0;
  std::string text(static_cast<std::size_t>(indent > 0 ? indent : 0), ' ');
  bool first = true;
  for_each_entry(name, [&](const Entry& e) {
    if (!first) text += ", ";
    first = false;
    text += e.short_name + "=";
    const std::string_view v = e.value;
    const bool quote = needs_quotes(v);
    if (quote) text.push_back('"');
    for (std::size_t i = 0; i < v.size(); ++i) {
      const char c = v[i];
      const auto b = static_cast<unsigned char>(c);
      // A bare value in quotes whose inside would itself be quoted ('" a"')
      // would read like that quoted value (' a'): its first quote is escaped.
      const bool looks_quoted =
          i == 0 && !quote && c == '"' && v.size() >= 2 && v.back() == '"' && needs_quotes(v.substr(1, v.size() - 2));
      if (b < 0x20 || b == 0x7F) {
        append_escaped(text, b);
      } else if (kCommaSpecials.find(c) != kCommaSpecials.npos || looks_quoted) {
        text.push_back('\\');
        text.push_back(c);
      } else {
        text.push_back(c);
      }
    }
    if (quote) text.push_back('"');
  });
  return write_all(bp, text) ? 1 : 0;
}

// Exactly length bytes are taken, with no NUL fallback. The mode is not checked, so an unknown
// value writes the text unchanged.
int BIO_write_codepage(BIO* bp, const char* text, int length, int mode) {
  if (bp == nullptr || text == nullptr || length < 0) return 0;
  const std::string converted = convert_for_mode(std::string(text, static_cast<std::size_t>(length)), mode);
  return write_all(bp, converted) ? 1 : 0;
}

// Hashes only the public key bits found in the key's X509_PUBKEY form. out must have room for the
// digest size of md.
int PUBKEY_digest(const EVP_PKEY* key, const EVP_MD* md, unsigned char* out, unsigned int* out_length) {
  X509_PUBKEY* pub = nullptr;
  if (key == nullptr || md == nullptr || out == nullptr || X509_PUBKEY_set(&pub, const_cast<EVP_PKEY*>(key)) != 1) {
    QERR(ERRLIB_EVP, EVP_F_PUBKEY_DIGEST, ERR_R_PASSED_NULL);
    return 0;
  }
  const unsigned char* bits = nullptr;
  int bits_length = 0;
  int ok = X509_PUBKEY_get0_param(nullptr, &bits, &bits_length, nullptr, pub) == 1 &&
           EVP_Digest(bits, static_cast<std::size_t>(bits_length), out, out_length, md, nullptr) == 1;
  // The pointer in bits points into pub, so pub is freed only after hashing.
  X509_PUBKEY_free(pub);
  if (!ok) QERR(ERRLIB_EVP, EVP_F_PUBKEY_DIGEST, ERR_R_INTERNAL);
  return ok ? 1 : 0;
}

}  // namespace qcrypto
