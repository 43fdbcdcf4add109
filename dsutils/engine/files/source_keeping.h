// How a source that an operation takes up keeps what it is: its inode, owner,
// group, mode, times, other names (hard links), extended attributes and
// ACLs. Where the working folder shares the source's file system the source
// itself is renamed into the kept-copy folder and renamed back, so nothing
// of it changes; elsewhere it stays at its path while the operation works on
// copies, and whatever must be copied back carries the source's metadata.
#pragma once

#include <QString>

namespace dsutils {

// A copy of `source` at `target` made as DS_CopyFile makes it (a temporary
// name beside the target, renamed into place), carrying the source's owner
// and group (where this process may give them), mode, extended attributes
// (ACLs among them) and access and modification times. Set-user and
// set-group bits are kept only when the owner and group are. An attribute
// the target's file system refuses is left out; the copy still counts.
bool CopyFileKeepingMetadata(const QString& source, const QString& target, bool failIfExists);

// `result` copied to `target` where it takes the place of the file
// `replaced` (a signature added to an archive): the new bytes with the
// replaced file's owner, group, mode and extended attributes; the times are
// the new bytes' own.
bool CopyFileInPlaceOf(const QString& result, const QString& target, bool failIfExists, const QString& replaced);

// The kept copy at `target`: renamed there where it can be (the same inode,
// so the same file), else copied with its metadata. With `replace` unset a
// taken target is not written over. The kept copy is gone after a rename.
bool PlaceKeptCopy(const QString& kept, const QString& target, bool replace);

// True when the path `source` of the working folder of `work` still holds
// the very file the operation took up (it was left in place, or is back):
// it is then marked as staying there, and no later step erases it.
bool KeepSourceInPlace(const QString& work, const QString& source);

// When the operation on this thread whose source is `source` has `result`
// with the source's very bytes to place at the source's path (a file that
// was only verified), the source itself goes there instead: left as it is
// where it never left its path, else its kept copy renamed back. True when
// the source is then at its path.
bool ReturnSourceAsResult(const QString& source, const QString& result);

// The kept copy of the operation on this thread whose source is `source`,
// while its working folder is open and the kept copy is there; else empty.
// A result that takes its source's place takes the source's metadata from it.
QString KeptCopyOfOpenSource(const QString& source);

}  // namespace dsutils
