// The main program's session over its own copy of the toolkit.
#include "dossar/certdir/crypto_session.h"
#include "dossar/certdir/toolkit.h"
#include "quillon2/ql_keys.h"

// The key container and look-up functions only the main program's toolkit
// carries.
namespace quillon2 {
int QL_check_medium_pse(const char* medium, int create);
int QL_find_key_for_cert_file(const char* cert_file, const char* medium, char* name, int size);
int QL_find_key_for_cert(const unsigned char* cert, long cert_length, const char* medium, char* name, int size);
int QL_check_key_for_cert(const unsigned char* cert, long cert_length, const char* medium, int unused,
                          const unsigned char* key, long key_length, const char* password);
int QL_check_pse_key_for_cert_file(const char* cert_file, const char* medium, const char* key_file,
                                   const char* password);
int QL_check_key_file_for_cert_file(const char* cert_file, const char* medium, const char* key_file,
                                    const char* password);
int QL_check_key_file_for_cert(const unsigned char* cert, long cert_length, const char* key_file, const char* password);
int QL_get_cert_info_file(const char* path, QL_CERT_INFO* info);
int QL_copy_file(const char* source, const char* target, int fail_if_exists);
}  // namespace quillon2

namespace dossar::certdir {

const Toolkit& quillon2_toolkit() {
  namespace ql = quillon2;
  static const Toolkit table{
      &ql::QL_init,
      &ql::QL_cleanup,
      &ql::QL_set_random_sensor_callback,
      &ql::QL_set_password_callback,
      &ql::QL_set_key_retry_callback,
      &ql::QL_set_medium_message_callback,
      &ql::QL_set_token_password_callback,
      &ql::QL_medium_present,
      &ql::QL_erase_file,
      &ql::QL_token_present,
      &ql::QL_get_key_file_name,
      &ql::QL_copy_file,
      &ql::QL_get_cert_info,
      &ql::QL_get_cert_info_file,
      &ql::QL_CERT_INFO_clear,
      &ql::QL_free,
      &ql::QL_check_medium_pse,
      &ql::QL_find_key_for_cert_file,
      &ql::QL_find_key_for_cert,
      &ql::QL_check_key_for_cert,
      &ql::QL_check_pse_key_for_cert_file,
      &ql::QL_check_key_file_for_cert_file,
      &ql::QL_check_key_file_for_cert,
  };
  return table;
}

CryptoSession& main_crypto_session() {
  static auto* session = new CryptoSession(quillon2_toolkit());  // lives as long as the process
  return *session;
}

}  // namespace dossar::certdir
