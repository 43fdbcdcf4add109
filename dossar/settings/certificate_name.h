// The two things the settings need of a certificate: its serial text (the
// name it is stored under) and its issuer's eight name texts, decoded by the
// main program's own toolkit copy.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "dossar/settings/settings_store.h"

namespace dossar::settings {

struct CertificateName {
  std::string serial;  // "-" when negative, then upper-case hex digits
  IssuerFields issuer;
};

// 0 with `out` filled, else the toolkit's result code (186: the bytes do not
// decode as a certificate).
int DecodeCertificateName(std::span<const std::uint8_t> der, CertificateName& out);

// Whether `name` has the form of a serial text: an optional "-", then 1 to
// 126 upper-case hex digits (at most 127 characters in all).
bool IsSerialText(std::string_view name);

}  // namespace dossar::settings
