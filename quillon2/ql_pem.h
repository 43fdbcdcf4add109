// One PEM certificate as DER, shared by both programs: the engine's mail
// members take certificates out of address books in PEM, the certificate
// directory stores what a person picked in DER whatever the file held.
#pragma once

#include <string>
#include <string_view>

namespace quillon2 {

// Texts longer than this are no certificate.
inline constexpr std::size_t kMaxPemCertificateChars = 64 * 1024;

// ASCII only, one "CERTIFICATE" block, nothing but blanks around it, and
// base64 that decodes to exactly one certificate: its DER bytes. Empty for
// anything else.
std::string PemCertificateToDer(std::string_view text);

}  // namespace quillon2
