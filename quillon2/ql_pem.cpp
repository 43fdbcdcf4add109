/*
 * Turns one PEM certificate text into its DER bytes, returning an empty string on any failure. The
 * text must hold only printable ASCII and blanks, one BEGIN/END CERTIFICATE pair with only blanks
 * around it, and base64 in between. The body is stripped of whitespace, decoded with
 * EVP_DecodeBlock, and accepted only if d2i_X509 consumes exactly the decoded length.
 */
#include "quillon2/ql_pem.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

namespace quillon2 {

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string PemCertificateToDer(std::string_view text) {
  if (text.empty() || text.size() > kMaxPemCertificateChars) return {};
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x7E || (c < 0x20 && c != '\n' && c != '\r' && c != '\t')) return {};
  }
  const std::string_view ascii = trim(text);
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  if (ascii.size() < kBegin.size() + kEnd.size() || ascii.substr(0, kBegin.size()) != kBegin ||
      ascii.substr(ascii.size() - kEnd.size()) != kEnd)
    return {};
  const std::string_view body = ascii.substr(kBegin.size(), ascii.size() - kBegin.size() - kEnd.size());
  // Any dash in the body means further marker lines, such as a second block.
  if (body.find('-') != std::string_view::npos) return {};  // a second block inside
  std::string compact;
  compact.reserve(body.size());
  for (const char c : body) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.push_back(c);
  }
  // Unbroken base64 is always whole groups of four characters.
  if (compact.empty() || compact.size() % 4 != 0) return {};
  std::vector<unsigned char> decoded(compact.size() / 4 * 3);
  const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                static_cast<int>(compact.size()));
  if (n <= 0) return {};
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t length = static_cast<std::size_t>(n);
  // For example "QQ==" decodes to 3 bytes; the two '=' remove 2, leaving 1 real byte.
  if (compact.back() == '=') --length;
  if (compact.size() >= 2 && compact[compact.size() - 2] == '=') --length;
  const unsigned char* p = decoded.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(length));
  // Bytes left after the certificate reject the text.
  const bool whole = x != nullptr && p == decoded.data() + length;
  X509_free(x);
  if (!whole) return {};
  return std::string(reinterpret_cast<const char*>(decoded.data()), length);
}

}  // namespace quillon2
