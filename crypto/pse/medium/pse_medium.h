// Making a key container of format 3.1 on a key medium, and reading key
// numbers back from key-file names. Only the main program creates
// containers, so this is a library of its own (crypto_pse_medium) that the
// engine's deliverable does not carry.
//
// A new container gets a fresh master key of 32 random bytes kept as eight
// shares: seven in "mk.db3" (written with the medium's protection flag), the
// eighth handed back and written to "masks.db3". The key-encryption key is 32
// more random bytes, sealed under the master key in "kek.opq", and the
// container's random state is sealed under the KEK in "rand.opq". Every
// container uses the default GOST 28147-89 S-box. Every secret is wiped on
// every path, and every file goes through the checked writers of
// pse_files.h (temporary name, sync, rename on the file system).
#pragma once

#include "crypto/pse/pse.h"

namespace qcrypto {

// 32 bytes from the installed random generator: 1, or 0 with (74, 107) and
// the bytes zeroed.
int PSE_key32_generate(unsigned char* out);

// A fresh master key written to the record file at `path` by PSE_save_mkey
// with the default S-box; the last *length / 32 shares (at most 7) are handed
// back in `second` and *length becomes their byte count. The master key
// itself is wiped before the return. 1, or 0 with (74, 110).
int PSE_generate_mkey(const char* path, unsigned char* second, int* length);

// A fresh key-encryption key for the container: sealed under its master key
// into `block` (36 bytes), kept in the container, and the container's
// fingerprint recomputed. 1, or 0 with (74, 112) and `block` zeroed.
int PSE_generate_kek(PSE* container, unsigned char* block);

// Steps of a new container up to its KEK: the master-key record at
// `mkey_path` (PSE_generate_mkey), the container opened from it and the
// handed-back shares (which also proves the record readable), and a fresh
// KEK sealed into `kek_block` (36 bytes). *length is the room at `second` on
// entry and the bytes handed back on return. The open container, or null
// with (66, 230) twice: the failed step's entry, then one for the call.
PSE* PSE31_generate(const char* mkey_path, unsigned char* second, int* length, unsigned char* kek_block);

// Draws a fresh 32-byte random state and seals it under the container's KEK
// into `block` (36 bytes). 1 / 0.
int PSE31_save_rand_state(PSE* container, unsigned char* block);

// A whole container of format 3.1 on the medium: "mk.db3" (230 bytes),
// "masks.db3" (32), "kek.opq" (36), "rand.opq" (36) and, on the file system,
// the empty key folder "keys" (token and Touch-Memory media have no empty
// folders: theirs comes with its first key file). 1, or 0 when any step
// failed (what was written stays; a later creation writes over it).
int PSE31_create(const char* medium);

// 1 when the medium holds a container of format 3.1: its files "mk.db3" and
// "kek.opq" both exist. 0 otherwise (also for a path too long to name them).
int PSE31_present(const char* medium);

// The key number a key-file name stands for on the medium that `path` names
// (its keyword): only the part after the last separator ("\" or "/") is read.
//  - token ("Vexil", "vxR2"): the whole name as a decimal number (leading
//    blanks and a sign allowed; 0 when it starts with no digit);
//  - Touch-Memory ("iButton"): within the first 8 characters, the decimal
//    number after the dot; -1 without a dot;
//  - folder: within the first 12 characters, the part before the dot read as
//    hexadecimal (leading blanks, a sign and "0x" allowed; the value taken
//    modulo 2^32 as a signed number); -1 without a dot or when the extension
//    is not "key" in any letter case; 0 when no digit can be read.
// -1 for a null path. `length` bounds the bytes read (the text may hold
// anything, a zero byte ends it).
int PSE_key_number(const char* path, std::size_t length);
int PSE_key_number(const char* path);

}  // namespace qcrypto
