// Copying a file from one key medium to another (any of the file system,
// token and Touch-Memory media, in either direction). Only the main program
// copies files between media, so this is a library of its own
// (crypto_cadb_medium) that the engine's deliverable does not carry.
#pragma once

namespace qcrypto {

// Blocks move in this size; a shorter read is the end of the file.
constexpr int CADB_COPY_BLOCK = 4096;

// Copies `source` to `target`. Both paths must be shorter than 260
// characters; the source must be a regular file on the file system, or
// present on its medium. With `no_overwrite` set an existing target fails the
// copy and is left as it was. The target never shows a part of the data: on
// the file system the bytes go to a temporary name in the target's folder,
// are synced and renamed into place (without replacing a target that
// appeared meanwhile when `no_overwrite` is set); on a token or Touch-Memory
// medium they go through the medium's BIO, which writes the file whole when
// it is flushed. 1 copied, 0 failed with (66, 328).
int CADB_copy_file(const char* source, const char* target, int no_overwrite);

}  // namespace qcrypto
