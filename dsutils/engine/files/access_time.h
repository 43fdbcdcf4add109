// The access time of a file the engine only reads. A read through the
// toolkit's input open (qcrypto::open_regular_file: the working copy, the
// kind of a file) leaves the access time of the user's own file as it was
// (O_NOATIME). Nothing sets a moved time back: any time set moves the change
// time, which backups and sync tools take for a change of the file, and an
// operation that erases or moves that file for a save made while it worked.
#pragma once

#include <sys/stat.h>

#include <QByteArray>

namespace dsutils {

// Sets no time, for the reason above; kept for the callers that still name
// it. A read that moved the access time (another's file, read as everybody
// reads it) leaves it moved, as any reader (cp, a viewer) does.
void RestoreAccessTime(const QByteArray& path, const struct stat& before);

}  // namespace dsutils
