// The main program's session over its own copy of the toolkit.
#include "dossar/certdir/crypto_session.h"
#include "dossar/certdir/toolkit.h"
#include "quillon2/medium/ql_medium.h"
#include "quillon2/ql_keys.h"

namespace dossar::certdir {

// Built once, on the first call, under the language's thread-safe initialisation of function-local
// statics.
const Toolkit& quillon2_toolkit() {
  namespace ql = quillon2;
  // The entries bind by position, so their order must follow Toolkit's own order of members.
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
  // Allocated and never deleted, so no destructor runs at exit and a call made during static
  // teardown still finds a live session; every call returns the same one.
  static auto* session = new CryptoSession(quillon2_toolkit());  // lives as long as the process
  return *session;
}

}  // namespace dossar::certdir
