// The toolkit functions the main program's crypto session calls, as one
// table of function pointers: the session calls nothing else, so a test can
// put a recording table in the place of the real one (quillon2_toolkit()).
#pragma once

#include "quillon2/ql_certinfo.h"
#include "quillon2/ql_frame.h"

namespace dossar::certdir {

using quillon2::QL_CERT_INFO;
using quillon2::QL_KEY_RETRY_CALLBACK;
using quillon2::QL_MEDIUM_MESSAGE_CALLBACK;
using quillon2::QL_PASSWORD_CALLBACK;
using quillon2::QL_RANDOM_SENSOR_CALLBACK;
using quillon2::QL_TOKEN_PASSWORD_CALLBACK;

struct Toolkit {
  // Start and stop.
  int (*init)(const char* container_path, int flag);
  int (*cleanup)();
  // The callback installers.
  void (*set_random_sensor_callback)(QL_RANDOM_SENSOR_CALLBACK callback);
  void (*set_password_callback)(QL_PASSWORD_CALLBACK callback);
  void (*set_key_retry_callback)(QL_KEY_RETRY_CALLBACK callback);
  void (*set_medium_message_callback)(QL_MEDIUM_MESSAGE_CALLBACK callback);
  void (*set_token_password_callback)(QL_TOKEN_PASSWORD_CALLBACK callback);
  // Media and files.
  int (*medium_present)(const char* path);
  int (*erase_file)(const char* path);
  int (*token_present)(const char* medium);
  const char* (*get_key_file_name)();
  int (*copy_file)(const char* source, const char* target, int fail_if_exists);
  // Certificates.
  int (*get_cert_info)(const unsigned char* bytes, long length, QL_CERT_INFO* info);
  int (*get_cert_info_file)(const char* path, QL_CERT_INFO* info);
  void (*free_cert_info)(QL_CERT_INFO* info);
  void (*free_buffer)(void* block);
  // Key containers and keys.
  int (*check_medium_pse)(const char* medium, int create);
  int (*find_key_for_cert_file)(const char* cert_file, const char* medium, char* name, long name_size);
  int (*find_key_for_cert)(const unsigned char* cert, long cert_length, const char* medium, char* name, long name_size);
  int (*check_key_for_cert)(const unsigned char* cert, long cert_length, const char* medium, int unused,
                            const unsigned char* key, long key_length, const char* password);
  int (*check_pse_key_for_cert_file)(const char* cert_file, const char* medium, const char* key_file,
                                     const char* password);
  int (*check_key_file_for_cert_file)(const char* cert_file, const char* key_file, const char* password,
                                      const char* medium);
  int (*check_key_file_for_cert)(const unsigned char* cert, long cert_length, const char* key_file,
                                 const char* password, const char* medium);
};

// The main program's own copy of the toolkit.
const Toolkit& quillon2_toolkit();

}  // namespace dossar::certdir
