/*
 * Implements the key-medium exports: creating and erasing a container, finding or checking the
 * private key that belongs to a certificate, reading certificate files, and copying between media.
 * Exports that touch a medium hold a LibraryHold while they run, and the look-ups and checks
 * report through the thread's last result code. Containers are opened as format 3.1 first and as
 * the old format otherwise. The format decides whether a key is a whole key file decoded through
 * password_for_key or a fixed-length old record decoded with the container. find_key walks the key
 * folder with try_key_file through a KeySearch that carries the certificate, the container and the
 * walk's outcome.
 */
#include "quillon2/medium/ql_medium.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "crypto/bio/media.h"
#include "crypto/cadb/buffer.h"
#include "crypto/cadb/cadb_file.h"
#include "crypto/cadb/library.h"
#include "crypto/cadb/medium/cadb_copy.h"
#include "crypto/cclib/ossl_owners.h"
#include "crypto/cclib/secret.h"
#include "crypto/err/err.h"
#include "crypto/pkey/key_envelope.h"
#include "crypto/prov/gost_pkey.h"
#include "crypto/pse/medium/pse_medium.h"
#include "crypto/pse/pse_files.h"
#include "platform/codepage/native_path.h"
#include "quillon2/ql_frame.h"
#include "quillon2/ql_keys.h"

namespace quillon2 {

using qcrypto::EVP_PKEY_ENVELOPE;
using qcrypto::PSE;
using qcrypto::UniquePtr;

namespace {

// One reference of the crypto library for the length of a call.
class LibraryHold {
 public:
  // Pairs each init with a cleanup, so the reference is dropped on every return path of the
  // calling export, early failures included.
  LibraryHold() { qcrypto::cadb_library_init(); }
  ~LibraryHold() { qcrypto::cadb_library_cleanup(); }
  LibraryHold(const LibraryHold&) = delete;
  LibraryHold& operator=(const LibraryHold&) = delete;
};

// The key-file name the password prompt shows, for the length of a decode.
class KeyNameShown {
 public:
  // The name is set only while this object lives; the destructor resets it to null, so a later
  // prompt does not show a stale file.
  explicit KeyNameShown(const char* name) { mputil_set_key_file_name(name); }
  ~KeyNameShown() { mputil_set_key_file_name(nullptr); }
  KeyNameShown(const KeyNameShown&) = delete;
  KeyNameShown& operator=(const KeyNameShown&) = delete;
};

// How a key's password is found: the given one, else the prompt; whether
// the prompt was cancelled.
struct PasswordSource {
  // An empty string counts as not given, so the prompt is used instead.
  const char* given = nullptr;
  bool cancelled = false;
};

// Decode callback: a given password wins over the prompt, and the result is the byte count placed
// in buffer.
int password_for_key(char* buffer, int size, int flag, void* user) {
  auto* source = static_cast<PasswordSource*>(user);
  if (source->given != nullptr && source->given[0] != '\0') {
    // Truncated to the buffer's size and copied without a terminator; a 12-character password into
    // an 8-byte buffer yields 8.
    const int n = static_cast<int>(std::min<std::size_t>(std::strlen(source->given), static_cast<std::size_t>(size)));
    std::memcpy(buffer, source->given, static_cast<std::size_t>(n));
    return n;
  }
  const int n = mputil_password_callback(buffer, size, flag);
  // A zero or negative answer from the prompt is taken as a cancel, which try_key_file uses to
  // stop the whole walk.
  if (n <= 0) source->cancelled = true;
  return n;
}

// Null and zero-length strings are treated the same by every argument check here.
bool empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The whole file when it is a readable regular file of at most `max` bytes
// (a FIFO or an over-long file is refused before a byte is read).
UniquePtr<qcrypto::BUFFER> read_bounded(const char* path, long max) {
  const long size = qcrypto::media_file_size(path);
  if (size > max) return nullptr;
  // A negative size means it could not be learned; for a plain file that is refused, while other
  // medium kinds go on to the read.
  if (size < 0 && qcrypto::media_kind(path) == qcrypto::MediumKind::File) return nullptr;
  UniquePtr<qcrypto::BUFFER> file(qcrypto::BUFFER_read_file(path));
  // Checked again after the read, since the size may have been unknown or the file may have grown
  // since it was measured.
  if (file && file->length > max) return nullptr;
  return file;
}

// A private key decoded from key-file bytes; `code` says why not.
UniquePtr<EVP_PKEY_ENVELOPE> decode_key(const unsigned char* bytes, long length, PSE* container,
                                        PasswordSource& password, int& code) {
  UniquePtr<EVP_PKEY_ENVELOPE> key(
      qcrypto::EVP_PKEY_decode_private(bytes, length, container, password_for_key, &password));
  // A key is accepted only when the envelope holds one and reports it decrypted; every other
  // outcome maps to QL_ERR_KEY_DECODE.
  if (!key || key->pkey == nullptr || key->decrypted == 0) {
    code = QL_ERR_KEY_DECODE;
    return nullptr;
  }
  code = QL_OK;
  return key;
}

// A null key is no match; only a result of exactly 1 counts.
bool key_matches(X509* cert, EVP_PKEY* key) { return key != nullptr && ::X509_check_private_key(cert, key) == 1; }

// The old container's key of a 42-byte record: 1 match, 0 none, and `code`
// 168 when the record does not decode.
bool old_key_matches(X509* cert, PSE* container, const unsigned char* record, int& code) {
  // A failure in either the record load or the conversion gives QL_ERR_KEY_PATH.
  UniquePtr<qcrypto::R3410> r3410(qcrypto::R3410_load_old_pse_key(container, record, QL_OLD_KEY_FILE_BYTES));
  UniquePtr<EVP_PKEY> pkey(r3410 ? qcrypto::evp_pkey_from_r3410(r3410.get()) : nullptr);
  if (!pkey) {
    code = QL_ERR_KEY_PATH;
    return false;
  }
  code = QL_OK;
  return key_matches(cert, pkey.get());
}

// The certificate's bytes decoded; last code 159 or 186 when not.
UniquePtr<X509> decode_cert(const unsigned char* bytes, long length) {
  if (bytes == nullptr || length <= 0) {
    // A null pointer or a negative length is an argument fault; a non-null pointer with length
    // zero is reported as undecodable.
    QL_set_last_error(bytes == nullptr || length < 0 ? QL_ERR_ARGUMENT : QL_ERR_CERT_DECODE);
    return nullptr;
  }
  UniquePtr<X509> cert(QL_read_certificate(bytes, length));
  // Keeps a code QL_read_certificate already set and falls back to QL_ERR_CERT_DECODE only when it
  // left QL_OK.
  if (!cert) QL_set_last_error(QL_get_last_error() != QL_OK ? QL_get_last_error() : QL_ERR_CERT_DECODE);
  return cert;
}

// The medium's container: format 3.1, else the old format. The random
// generator is not touched for 3.1 (nothing here draws from it).
UniquePtr<PSE> open_container(const char* medium, bool& old_format) {
  UniquePtr<PSE> container(qcrypto::PSE_open(medium, 0));
  // old_format is set before the fallback, so it is also true when both opens fail; callers test
  // the pointer first.
  old_format = !container;
  if (!container) container.reset(qcrypto::PSE30_open(medium, nullptr));
  return container;
}

// A folder of the file system itself, not one reached through a link.
bool is_folder(const char* path) {
  // lstat on the native-encoded path: a link to a folder is not a folder here, and neither is a
  // path that cannot be converted.
  const std::optional<std::string> native = platform::native_path(path);
  struct stat st {};
  return native && ::lstat(native->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The match context of one search.
struct KeySearch {
  PSE* container;
  bool old_format;
  X509* cert;
  std::string found;  // the matching key file's name
  // Set when the password prompt is cancelled; the walk then stops.
  bool cancelled = false;
  // Counts every callback call, matched or not; find_key reads zero as a missing folder.
  int visited = 0;
};

// Walk callback: it returns 1 to go on to the next file and 0 to stop, either on a match (found
// set) or on a cancelled prompt (found left empty).
int try_key_file(const char* path, void* user) {
  auto* search = static_cast<KeySearch*>(user);
  ++search->visited;
  bool match = false;
  if (search->old_format) {
    // An old key record is its file's first 42 bytes.
    qcrypto::SecretBuffer<QL_OLD_KEY_FILE_BYTES> record;
    int code = QL_OK;
    // A file shorter than the record is no match, and so is a record that does not decode; the
    // walk goes on.
    match = qcrypto::CADB_read_bytes(path, record.data(), QL_OLD_KEY_FILE_BYTES) == QL_OLD_KEY_FILE_BYTES &&
            old_key_matches(search->cert, search->container, record.data(), code);
  } else {
    // An unreadable, oversize or empty key file is skipped without a prompt.
    UniquePtr<qcrypto::BUFFER> file = read_bounded(path, QL_KEY_FILE_MAX_BYTES);
    if (file && file->length > 0) {
      KeyNameShown shown(path);
      PasswordSource password;
      int code = QL_OK;
      UniquePtr<EVP_PKEY_ENVELOPE> key = decode_key(file->data, file->length, search->container, password, code);
      match = key && key_matches(search->cert, key->pkey);
      // Tested after the match, so a cancel stops the walk and no further file raises the prompt
      // again.
      if (password.cancelled) {
        search->cancelled = true;
        return 0;
      }
    }
  }
  if (!match) return 1;
  search->found = path;
  return 0;
}

// Returns 1 with the name copied, the needed length when name is null, or 0; when nothing matches,
// the last code stays as the caller set it.
int find_key(X509* cert, const char* medium, char* name, long name_size) {
  bool old_format = false;
  UniquePtr<PSE> container = open_container(medium, old_format);
  if (!container) {
    QL_set_last_error(QL_ERR_CONTAINER);
    return 0;
  }
  char directory[qcrypto::PSE_PATH_BUFFER];
  const char* dir =
      old_format ? qcrypto::PSE_sign_dir_path(medium, directory) : qcrypto::PSE_keys_dir_path(directory, medium);
  // A file-kind path that is not a real folder is refused before the walk; other medium kinds go
  // straight to the walk.
  if (dir == nullptr || (qcrypto::media_kind(dir) == qcrypto::MediumKind::File && !is_folder(dir))) {
    QL_set_last_error(QL_ERR_KEY_PATH);
    return 0;
  }
  // found starts empty; a non-empty found after the walk is the only sign of a match.
  KeySearch search{container.get(), old_format, cert, {}};
  const int walked = qcrypto::CADB_enum_files(dir, 0, try_key_file, &search);
  // Files that failed to decode leave library errors behind; they are cleared before the result is
  // judged.
  qcrypto::ERR_clear_error();
  // A token or Touch-Memory walk that failed before it saw a file: the
  // folder is not there.
  if (walked != 1 && search.visited == 0) {
    QL_set_last_error(QL_ERR_KEY_PATH);
    return 0;
  }
  // Tested after the folder check, so a cancel reports QL_ERR_KEY_DECODE rather than a missing
  // folder.
  if (search.cancelled) {
    QL_set_last_error(QL_ERR_KEY_DECODE);
    return 0;
  }
  if (search.found.empty()) return 0;
  // Example: a 30-character name needs 31 bytes; a name_size of 30 is refused with
  // QL_ERR_BUFFER_SMALL, and 31 or more receives the name with its terminator.
  const long needed = static_cast<long>(search.found.size()) + 1;
  if (name == nullptr) return static_cast<int>(needed);
  if (name_size < needed) {
    QL_set_last_error(QL_ERR_BUFFER_SMALL);
    return 0;
  }
  std::memcpy(name, search.found.c_str(), static_cast<std::size_t>(needed));
  return 1;
}

// A key file's path: a name without a folder lies in `folder`.
std::string key_file_path(const char* name, const char* folder) {
  // A name with either slash is used as given, as is any name when the folder could not be
  // resolved; otherwise it is joined to the folder, or empty when joining fails.
  if (std::strpbrk(name, "\\/") != nullptr || folder == nullptr) return name;
  char path[qcrypto::PSE_PATH_BUFFER];
  return qcrypto::media_make_path(path, folder, name, nullptr) != nullptr ? std::string(path) : std::string();
}

// Reads a key file and decodes it (without the container when it is null):
// 1 match, else 0 and the last code set.
int check_key_file(X509* cert, const char* path, PSE* container, const char* password) {
  // Unreadable, oversize and empty files all give QL_ERR_KEY_FILE.
  UniquePtr<qcrypto::BUFFER> file = read_bounded(path, QL_KEY_FILE_MAX_BYTES);
  if (!file || file->length <= 0) {
    QL_set_last_error(QL_ERR_KEY_FILE);
    return 0;
  }
  KeyNameShown shown(path);
  PasswordSource source{password};
  int code = QL_OK;
  UniquePtr<EVP_PKEY_ENVELOPE> key = decode_key(file->data, file->length, container, source, code);
  if (!key) {
    QL_set_last_error(code);
    return 0;
  }
  // A decodable key that is not the certificate's returns 0 and leaves the last code as the caller
  // set it.
  return key_matches(cert, key->pkey) ? 1 : 0;
}

int check_key_file_against(X509* cert, const char* key_file, const char* password, const char* medium) {
  if (empty(key_file)) {
    QL_set_last_error(QL_ERR_ARGUMENT);
    return 0;
  }
  // A medium that does not open as format 3.1 leaves the container null, and the key is then
  // decoded without one; the open's library errors are cleared.
  UniquePtr<PSE> container(empty(medium) ? nullptr : qcrypto::PSE_open(medium, 0));
  qcrypto::ERR_clear_error();
  return check_key_file(cert, key_file, container.get(), password);
}

}  // namespace

// Needs a started toolkit; the two int parameters are ignored.
int QL_create_medium_pse(const char* medium, int /*unused1*/, int /*unused2*/, int flags) {
  if (QL_is_initialized() == 0) return QL_ERR_NOT_INITIALISED;
  if (empty(medium)) return QL_ERR_ARGUMENT;
  LibraryHold library;
  // An existing container is either refused under QL_PSE_KEEP or erased first; a failed erase
  // returns its code, and nothing is created.
  if (qcrypto::PSE31_present(medium) == 1) {
    if ((flags & QL_PSE_KEEP) != 0) return QL_ERR_PSE_PRESENT;
    const int code = QL_erase_medium_pse(medium);
    if (code != QL_OK) return code;
  }
  return qcrypto::PSE31_create(medium) == 1 ? QL_OK : QL_ERR_PSE_CREATE;
}

int QL_erase_medium_pse(const char* medium) {
  if (QL_is_initialized() == 0) return QL_ERR_NOT_INITIALISED;
  return PSE_erase_medium(medium);
}

namespace {

int collect_entry(const char* path, void* user) {
  static_cast<std::vector<std::string>*>(user)->emplace_back(path);
  return 1;
}

}  // namespace

// Key-folder entries are collected before progress starts, so the total is known: the entries plus
// the container's four files.
int PSE_erase_medium(const char* medium) {
  if (empty(medium)) return QL_ERR_ARGUMENT;
  if (QL_settings_get() == nullptr) return QL_ERR_NOT_INITIALISED;
  LibraryHold library;
  char keys[qcrypto::PSE_PATH_BUFFER];
  std::vector<std::string> entries;
  // A missing key folder leaves entries empty, and only the four container files are erased.
  if (qcrypto::PSE_keys_dir_path(keys, medium) != nullptr && qcrypto::media_exists(keys) == 1)
    qcrypto::CADB_enum_files(keys, 0, collect_entry, &entries);
  qcrypto::ERR_clear_error();
  ProgressReport progress(QL_STAGE_ERASE_PSE, static_cast<long>(entries.size()) + 4);
  // A cancel at the first report aborts before anything is erased.
  if (progress.begin() != QL_OK) return QL_ERR_CANCELLED;
  // Each erased file is one progress step; the first failure returns with the later files
  // untouched.
  for (int kind : {qcrypto::PSE31_MKEY, qcrypto::PSE31_MASKS, qcrypto::PSE31_KEK, qcrypto::PSE31_RAND}) {
    char path[qcrypto::PSE_PATH_BUFFER];
    if (qcrypto::PSE_file_path(path, medium, kind) == nullptr || qcrypto::CADB_erase(path) != 1) return QL_ERR_ERASE;
    if (progress.advance(1) != QL_OK) return QL_ERR_CANCELLED;
  }
  for (const std::string& entry : entries) {
    // Entries without a key number of 1 or more are skipped and do not advance progress, so it may
    // end below its total: three entries, one not a key, give a total of 7 and a last step of 6.
    if (qcrypto::PSE_key_number(entry.c_str()) < 1) continue;
    if (qcrypto::CADB_erase(entry.c_str()) != 1) return QL_ERR_ERASE;
    if (progress.advance(1) != QL_OK) return QL_ERR_CANCELLED;
  }
  qcrypto::ERR_clear_error();
  return QL_OK;
}

// Unlike create and erase, this reports through the last code and returns 1 or 0.
int QL_check_medium_pse(const char* medium, int create) {
  QL_set_last_error(QL_OK);
  if (empty(medium)) {
    QL_set_last_error(QL_ERR_ARGUMENT);
    return 0;
  }
  LibraryHold library;
  // An existing container returns 1 without being touched.
  if (qcrypto::PSE31_present(medium) == 1) return 1;
  if (create == 0) return 0;
  // With QL_PSE_KEEP the creation never erases; its code, QL_OK on success, becomes the last code.
  const int code = QL_create_medium_pse(medium, 0, 0, QL_PSE_KEEP);
  QL_set_last_error(code);
  return code == QL_OK ? 1 : 0;
}

// A null or non-positive certificate is rejected here, before decode_cert, so every such case
// gives QL_ERR_ARGUMENT.
int QL_find_key_for_cert(const unsigned char* cert, long length, const char* medium, char* name, long name_size) {
  QL_set_last_error(QL_OK);
  if (cert == nullptr || length <= 0 || empty(medium)) {
    QL_set_last_error(QL_ERR_ARGUMENT);
    return 0;
  }
  LibraryHold library;
  UniquePtr<X509> decoded = decode_cert(cert, length);
  if (!decoded) return 0;
  return find_key(decoded.get(), medium, name, name_size);
}

int QL_find_key_for_cert_file(const char* cert_file, const char* medium, char* name, long name_size) {
  QL_set_last_error(QL_OK);
  if (empty(medium)) {
    QL_set_last_error(QL_ERR_ARGUMENT);
    return 0;
  }
  LibraryHold library;
  UniquePtr<X509> cert(QL_read_cert_file(cert_file));
  // A failed read leaves QL_read_cert_file's code as the last code.
  if (!cert) return 0;
  return find_key(cert.get(), medium, name, name_size);
}

// Format 3.1 is tried first; the old container opens only when that fails, and the two branches
// read the key differently.
int QL_check_key_for_cert(const unsigned char* cert, long length, const char* medium, int /*unused*/,
                          const unsigned char* key, long key_length, const char* password) {
  QL_set_last_error(QL_OK);
  if (empty(medium)) {
    QL_set_last_error(QL_ERR_ARGUMENT);
    return 0;
  }
  LibraryHold library;
  UniquePtr<X509> decoded = decode_cert(cert, length);
  if (!decoded) return 0;
  // A key counts as given only with a non-null pointer and a positive length; otherwise the
  // container's own key is used.
  const bool given = key != nullptr && key_length > 0;
  UniquePtr<PSE> container(qcrypto::PSE_open(medium, 0));
  if (container) {
    if (!given) {
      char first[qcrypto::PSE_PATH_BUFFER];
      if (qcrypto::PSE_first_key_path(first, medium) == nullptr) {
        QL_set_last_error(QL_ERR_KEY_PATH);
        return 0;
      }
      return check_key_file(decoded.get(), first, container.get(), password);
    }
    PasswordSource source{password};
    int code = QL_OK;
    UniquePtr<EVP_PKEY_ENVELOPE> decoded_key = decode_key(key, key_length, container.get(), source, code);
    if (!decoded_key) {
      QL_set_last_error(code);
      return 0;
    }
    return key_matches(decoded.get(), decoded_key->pkey) ? 1 : 0;
  }
  // The 3.1 open returned null, so resetting the holder releases nothing.
  container.reset(qcrypto::PSE30_open(medium, nullptr));
  if (!container) {
    QL_set_last_error(QL_ERR_CONTAINER);
    return 0;
  }
  qcrypto::SecretBuffer<QL_OLD_KEY_FILE_BYTES> record;
  // A given old key must be at least one record long, and bytes beyond it are ignored; without
  // one, the container's signature record is read into the buffer.
  if (given ? key_length < QL_OLD_KEY_FILE_BYTES : qcrypto::PSE_read_sec_sgn_old(medium, record.data()) != 1) {
    QL_set_last_error(QL_ERR_KEY_PATH);
    return 0;
  }
  if (given) std::memcpy(record.data(), key, QL_OLD_KEY_FILE_BYTES);
  int code = QL_OK;
  const bool match = old_key_matches(decoded.get(), container.get(), record.data(), code);
  QL_set_last_error(code);
  return match ? 1 : 0;
}

int QL_check_pse_key_for_cert_file(const char* cert_file, const char* medium, const char* key_file,
                                   const char* password) {
  QL_set_last_error(QL_OK);
  if (empty(medium)) {
    QL_set_last_error(QL_ERR_ARGUMENT);
    return 0;
  }
  LibraryHold library;
  UniquePtr<X509> cert(QL_read_cert_file(cert_file));
  if (!cert) return 0;
  bool old_format = false;
  UniquePtr<PSE> container = open_container(medium, old_format);
  if (!container) {
    QL_set_last_error(QL_ERR_CONTAINER);
    return 0;
  }
  char folder[qcrypto::PSE_PATH_BUFFER];
  // The old format reads a fixed-length record: the signature record when no name is given, else
  // the named file resolved against the signature folder.
  if (old_format) {
    qcrypto::SecretBuffer<QL_OLD_KEY_FILE_BYTES> record;
    bool read = false;
    if (empty(key_file)) {
      read = qcrypto::PSE_read_sec_sgn_old(medium, record.data()) == 1;
    } else {
      const std::string path = key_file_path(key_file, qcrypto::PSE_sign_dir_path(medium, folder));
      read = !path.empty() &&
             qcrypto::CADB_read_bytes(path.c_str(), record.data(), QL_OLD_KEY_FILE_BYTES) == QL_OLD_KEY_FILE_BYTES;
    }
    if (!read) {
      // A missing name reports the key path; a named file that cannot be read or is too short
      // reports the key file.
      QL_set_last_error(empty(key_file) ? QL_ERR_KEY_PATH : QL_ERR_KEY_FILE);
      return 0;
    }
    int code = QL_OK;
    const bool match = old_key_matches(cert.get(), container.get(), record.data(), code);
    QL_set_last_error(code);
    return match ? 1 : 0;
  }
  std::string path;
  if (empty(key_file)) {
    // Without a name the container's first key path is used, with folder as the buffer for that
    // path.
    if (qcrypto::PSE_first_key_path(folder, medium) != nullptr) path = folder;
  } else {
    path = key_file_path(key_file, qcrypto::PSE_keys_dir_path(folder, medium));
  }
  if (path.empty()) {
    QL_set_last_error(QL_ERR_KEY_PATH);
    return 0;
  }
  return check_key_file(cert.get(), path.c_str(), container.get(), password);
}

int QL_check_key_file_for_cert_file(const char* cert_file, const char* key_file, const char* password,
                                    const char* medium) {
  QL_set_last_error(QL_OK);
  // The key-file name is checked before the certificate file is read.
  if (empty(key_file)) {
    QL_set_last_error(QL_ERR_ARGUMENT);
    return 0;
  }
  LibraryHold library;
  UniquePtr<X509> cert(QL_read_cert_file(cert_file));
  if (!cert) return 0;
  return check_key_file_against(cert.get(), key_file, password, medium);
}

// No argument check of its own: decode_cert reports the certificate's faults and
// check_key_file_against the key-file name's.
int QL_check_key_file_for_cert(const unsigned char* cert, long length, const char* key_file, const char* password,
                               const char* medium) {
  QL_set_last_error(QL_OK);
  LibraryHold library;
  UniquePtr<X509> decoded = decode_cert(cert, length);
  if (!decoded) return 0;
  return check_key_file_against(decoded.get(), key_file, password, medium);
}

X509* QL_read_cert_file(const char* path) {
  QL_set_last_error(QL_OK);
  if (empty(path)) {
    QL_set_last_error(QL_ERR_ARGUMENT);
    return nullptr;
  }
  LibraryHold library;
  // The bounded read refuses an over-long file, or a plain file of unknown size, before reading
  // it.
  UniquePtr<qcrypto::BUFFER> file = read_bounded(path, QL_CERT_FILE_MAX_BYTES);
  // Library errors from the read are cleared whatever its outcome.
  qcrypto::ERR_clear_error();
  if (!file) {
    QL_set_last_error(QL_ERR_CERT_FILE);
    return nullptr;
  }
  // An empty file is reported as undecodable, not unreadable.
  if (file->length <= 0) {
    QL_set_last_error(QL_ERR_CERT_DECODE);
    return nullptr;
  }
  return QL_read_certificate(file->data, file->length);
}

int QL_get_cert_info_file(const char* path, QL_CERT_INFO* info) {
  // The record is zeroed before the argument check, so a caller sees an empty record on every
  // failure with a record.
  if (info != nullptr) std::memset(info, 0, sizeof *info);
  if (info == nullptr || empty(path)) {
    QL_set_last_error(QL_ERR_ARGUMENT);
    return QL_ERR_ARGUMENT;
  }
  LibraryHold library;
  UniquePtr<X509> cert(QL_read_cert_file(path));
  // On a read failure the code is QL_read_cert_file's last code, otherwise the fill's result;
  // either becomes both the return value and the last code.
  const int code = cert ? QL_CERT_INFO_fill(cert.get(), info) : QL_get_last_error();
  QL_set_last_error(code);
  return code;
}

int QL_copy_file(const char* source, const char* target, int no_overwrite) {
  LibraryHold library;  // binds the token and Touch-Memory drivers
  // The target is tested here as well as the flag being passed to the copy, so an existing target
  // gives QL_ERR_TARGET_EXISTS rather than a failed copy.
  if (no_overwrite != 0 && target != nullptr && qcrypto::media_exists(target) == 1) return QL_ERR_TARGET_EXISTS;
  return qcrypto::CADB_copy_file(source, target, no_overwrite) == 1 ? QL_OK : QL_ERR_COPY;
}

}  // namespace quillon2
