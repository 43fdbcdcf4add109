// The toolkit functions only the main program has: a key container created
// on a medium and erased with its key files, the key on a medium that belongs
// to a certificate, a given key checked against a certificate, certificate
// files, and a file copied between key media. They live in the library
// quillon2_medium, which the main program and the round trip link and the
// engine's deliverable does not carry.
//
// Conventions are the toolkit's: flat functions that return a result code of
// ql_codes.h, or a value and the calling thread's last result code (cleared
// at entry by the look-ups and checks). Key-file names are whole key-medium
// paths as the medium lists them ("<medium>\keys\00000001.key"), at most 259
// characters. Every function that touches a medium holds one reference of the
// crypto library for the call.
#pragma once

#include <openssl/x509.h>

#include "quillon2/ql_certinfo.h"
#include "quillon2/ql_codes.h"

namespace quillon2 {

// Flag bit of QL_create_medium_pse: an existing container is kept (180).
constexpr int QL_PSE_KEEP = 1;
// The progress stage of erasing a container.
constexpr int QL_STAGE_ERASE_PSE = 14;
// Room for a key-file name with its terminator.
constexpr long QL_KEY_NAME_BYTES = 260;
// A certificate file longer than this is not read (166).
constexpr long QL_CERT_FILE_MAX_BYTES = 1024L * 1024;

// A new container of format 3.1 on the medium. The two words are not used.
// 0 created; 161 toolkit not started; 159 no path; 180 a container is
// present and `flags` has QL_PSE_KEEP (nothing written); the code of
// QL_erase_medium_pse when the old container cannot be erased; 179 creation
// failed. "Present" means "mk.db3" and "kek.opq" both exist; a medium with
// only a part of a container gets a new one over it.
int QL_create_medium_pse(const char* medium, int unused1, int unused2, int flags);

// 161 when the toolkit is not started, else PSE_erase_medium's code.
int QL_erase_medium_pse(const char* medium);

// Erases the container's four files ("mk.db3", "masks.db3", "kek.opq",
// "rand.opq", in this order) and every key file whose key number is 1 or
// more; other names and the key folder stay. Progress goes to the calling
// thread's progress callback (QL_set_progress_callback) with stage 14, total
// = entries of the key folder + 4: (14, 0, total) first, then after each file
// erased. 0; 159 no path; 161 toolkit not started; 184 the callback answered
// 0 (nothing after that point is touched); 193 a file could not be erased
// (the walk stops there).
int PSE_erase_medium(const char* medium);

// Whether the medium holds a container: 1 present, 0 not (last code 0, or
// 159 without a path). With `create` nonzero a missing container is created
// first (QL_create_medium_pse with QL_PSE_KEEP): 1 once it is there, 0 with
// the creation's code as the last code.
int QL_check_medium_pse(const char* medium, int create);

// The key of the medium's container whose public key is the certificate's.
// Format 3.1 is tried first (the key folder, each key file decoded through
// the key-password callback), then the old format ("DB\SIGN" on a folder
// medium, the medium itself on Touch-Memory; each file's first 42 bytes
// opened with the old container). The walk takes the medium's order and
// stops at the first match.
//  - With `name`: 1 on a match and the key file's name copied there (it must
//    hold `name_size` bytes; a name that does not fit: 0, last code 160);
//    else 0.
//  - Without `name`: the length of the matching key file's name with its
//    terminator, else 0; the caller then asks again with a buffer that size.
// Last codes: 159 no certificate or an empty medium path, 186 certificate
// not decodable, 169 no container on the medium, 168 no key folder, 191 the
// key-password prompt was cancelled (the walk stops; no match).
int QL_find_key_for_cert(const unsigned char* cert, long length, const char* medium, char* name,
                         long name_size = QL_KEY_NAME_BYTES);
// The same for a certificate file (QL_read_cert_file's codes); `name` holds
// QL_KEY_NAME_BYTES (or `name_size`) bytes.
int QL_find_key_for_cert_file(const char* cert_file, const char* medium, char* name,
                              long name_size = QL_KEY_NAME_BYTES);

// 1 when the given key, or the container's first key, is the certificate's.
// Format 3.1: `key` (or, without it, key file number 1 of the container:
// 168 when it cannot be named, 107 when it cannot be read) decoded with
// `password` when one is given, else through the key-password callback (191
// when it does not decode). Otherwise the old format (169 when that does not
// open either): `key` as a 42-byte old key record, or without it the
// container's signature key (168 when it cannot be read). The word is not
// used. Last codes also 159 (no certificate or medium) and 186.
int QL_check_key_for_cert(const unsigned char* cert, long length, const char* medium, int unused,
                          const unsigned char* key, long key_length, const char* password);

// 1 when the named key file of the medium's container (its first key file
// when the name is empty or null) is the certificate's. A name without a
// folder is looked up in the container's key folder. The key is decoded with
// `password` when one is given, else through the key-password callback.
// Last codes: QL_read_cert_file's, 169 no container, 168 no key file name,
// 107 unreadable, 191 not decodable.
int QL_check_pse_key_for_cert_file(const char* cert_file, const char* medium, const char* key_file,
                                   const char* password = nullptr);

// 1 when the standalone key file holds the certificate's private key. The
// key is decoded with `password` when it is not empty, else through the
// key-password callback, without a container, or with the container of
// `medium` when one is given and opens (protected numbers need it). Last
// codes: 159 no key file name, 107 unreadable, 191 not decodable, and
// QL_read_cert_file's for the certificate.
int QL_check_key_file_for_cert_file(const char* cert_file, const char* key_file, const char* password,
                                    const char* medium = nullptr);
// The same against certificate bytes (159 / 186 for them).
int QL_check_key_file_for_cert(const unsigned char* cert, long length, const char* key_file, const char* password,
                               const char* medium = nullptr);

// The certificate of a file (DER or PEM) with one reference, or null with
// last code 159 (no path), 166 (not a readable regular file, or longer than
// QL_CERT_FILE_MAX_BYTES) or 186 (does not decode, empty included).
X509* QL_read_cert_file(const char* path);

// Zeroes the record, then fills it from the certificate file: 0; 159 when
// the record or the path is missing; else QL_read_cert_file's last code.
int QL_get_cert_info_file(const char* path, QL_CERT_INFO* info);

// Copies a file between key media (CADB_copy_file): 0 copied; 195 the flag
// is set and the target exists (the target is untouched); 194 the copy
// failed (paths of 260 characters or more included).
int QL_copy_file(const char* source, const char* target, int no_overwrite);

}  // namespace quillon2
