/*
 * Reads a DER certificate's serial text and issuer name fields through the toolkit, and checks
 * whether a name has the serial text's form. The decode wraps its work in the certificate
 * library's init and cleanup, and releases the certificate, the two texts and the parsed name on
 * every path past the certificate read.
 */
#include "dossar/settings/certificate_name.h"

#include <openssl/x509.h>

#include "crypto/cadb/library.h"
#include "quillon2/ql_certinfo.h"
#include "quillon2/ql_codes.h"
#include "quillon2/ql_dn.h"
#include "quillon2/ql_frame.h"
#include "quillon2/ql_last_error.h"

namespace dossar::settings {

int DecodeCertificateName(std::span<const std::uint8_t> der, CertificateName& out) {
  // Returns before the library init, so no cleanup is owed.
  if (der.empty()) return quillon2::QL_ERR_CERT_DECODE;
  qcrypto::cadb_library_init();
  int code = quillon2::QL_OK;
  X509* cert = quillon2::QL_read_certificate(der.data(), static_cast<long>(der.size()));
  if (cert == nullptr) {
    code = quillon2::QL_get_last_error();
    // A failure the toolkit left unrecorded still yields a nonzero code, so a result of 0 always
    // means `out` was filled.
    if (code == quillon2::QL_OK) code = quillon2::QL_ERR_CERT_DECODE;
  } else {
    char* serial = quillon2::QL_cert_serial_text(cert);
    char* issuer = serial ? quillon2::QL_cert_issuer_text(cert) : nullptr;
    quillon2::QL_DN dn{};
    if (serial == nullptr || issuer == nullptr) {
      code = quillon2::QL_get_last_error();
      if (code == quillon2::QL_OK) code = quillon2::QL_ERR_CERT_DECODE;
    } else if ((code = quillon2::QL_DN_parse(issuer, &dn)) == quillon2::QL_OK) {
      out.serial = serial;
      const char* const* fields = quillon2::QL_DN_fields(&dn);
      // A field the parse left null is stored as an empty text, so every one of the issuer slots
      // is set.
      for (int i = 0; i < quillon2::QL_DN_FIELDS; ++i) out.issuer[i] = fields[i] ? fields[i] : "";
    }
    quillon2::QL_DN_clear(&dn);
    quillon2::QL_free(serial);
    quillon2::QL_free(issuer);
    X509_free(cert);
  }
  qcrypto::cadb_library_cleanup();
  return code;
}

bool IsSerialText(std::string_view name) {
  std::string_view digits = name;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  // The 127 bound counts the "-" too; "-" alone and lower-case hex fail, while "-0A1F" passes.
  if (digits.empty() || name.size() > 127) return false;
  for (const char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace dossar::settings
