// How a source that an operation takes keeps what it is. The source stays at
// its path, the same file, for the whole operation; what its sorting asks
// (erase it, leave it, move it into a folder) happens when the operation
// ends, and only to the content the working copy was made from: a source
// written to or saved anew meanwhile stays where it is. Copies that stand
// for the source carry its metadata.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <functional>
#include <vector>

namespace dsutils {

class EngineHelper;

// A copy of `source` at `target` made as DS_CopyFile makes it (a temporary
// name beside the target, renamed into place), carrying the source's owner
// and group (where this process may give them), mode, extended attributes
// (ACLs among them) and access and modification times. Set-user and
// set-group bits are kept only when the owner and group are. An attribute
// the target's file system refuses is left out; the copy still counts.
bool CopyFileKeepingMetadata(const QString& source, const QString& target, bool failIfExists);

// A kept copy an older version left in its working folder, put at `target`:
// renamed there where it can be (the same inode, so the same file), else
// copied with its metadata. With `replace` unset a taken target is not
// written over. The kept copy is gone after a rename.
bool PlaceKeptCopy(const QString& kept, const QString& target, bool replace);

// The source of the working folder of `work` (when it is `source`) stays:
// the operation's end neither erases nor moves what its path holds. True
// when that is still the very file the operation took up.
bool KeepSourceInPlace(const QString& work, const QString& source);

// The source of the operation on this thread whose source is `source` stays
// where it is: its operation's end neither erases nor moves it.
void KeepSourceAsIs(const QString& source);

// When the operation on this thread whose source is `source` has `result`
// with the source's very bytes to place at the source's path (a file that
// was only verified), the source itself is that result: it stays as it is.
// True when the source is then at its path.
bool ReturnSourceAsResult(const QString& source, const QString& result);

// What the path of the source of the operation on this thread holds now.
enum class SourcePlace {
  kNotTaken,   // no open working folder of this thread has that source
  kUnchanged,  // the source, as the working copy was made from it
  kMissing,    // nothing
  kOther,      // another file, or the source changed since it was read
};
SourcePlace SourceAtItsPath(const QString& source);

// Where a result of the operation on this thread takes the place of its
// source (a signature added to an archive), `result` is copied whole beside
// the source under a private name first and then exchanged with whatever the
// source's path holds (one atomic step); what was taken is compared, through
// a descriptor, with the source as the operation read it. The source then
// keeps the private name until the operation's end sorts it (or puts it back
// over the result when the operation fails). Anything else gets its path
// back at once, and the result goes beside it under a free name
// (`placedAt`), which the event log says, and the operation ends 10009.
enum class PlacedResult {
  kFailed,   // nothing was placed; the path holds what it held
  kInPlace,  // the result is at the source's path
  kBeside,   // the path holds the person's file; the result is at `placedAt`
};
PlacedResult PlaceResultInSourcePlace(const QString& source, const QString& result, QString& placedAt);

// The operation on this thread placed its result at its source's path: the
// file there is no longer the source, and that is no news at the end.
void NoteResultInPlace(const QString& source);

// The source of the working copy `work` goes to `target` when its operation
// ends (sorted into a folder): into the folder open as `folderFd`, the one
// its choice was checked against (the descriptor is handed over, and closed
// when the working folder ends; -1, with errno, when it could not be
// opened: the end then says the source was not moved), under the name of
// `target`'s last part. `replaces`: a file of that name may be written
// over, but never the operation's `result` as it is now, nor the source
// itself. False when the folder is not an open one, or its source was
// sorted back to its own place.
bool MoveSourceAtEnd(const QString& work, int folderFd, const QString& target, bool replaces, const QString& result);

// True when `work` is the working copy of an open working folder.
bool SourceTakenBy(const QString& work);

// The names the engine gives a user's file for an instant, beside it:
// ".dossar-taken-" and six letters or digits.
inline constexpr const char* kPrivateNamePrefix = ".dossar-taken-";
QByteArray PrivateNameIn(const QByteArray& folder);
// The six random letters or digits such a name ends with; empty when the
// kernel gives no random bytes.
QByteArray RandomNameTail();

// A whole copy of `from` under a fresh private name in `folder`, with the
// owner, group, mode and extended attributes of `metadataFrom` and, with
// `keepTimes`, its times (else the copy's own). `record(name, inode)` is called before the name exists (with
// inode 0 where the file system gives no unnamed files and the copy is named
// from the start, and again once it is whole); false from it ends the copy.
// 0 or an errno value; `name` is the copy's name.
int CopyToPrivateName(const QString& from, const QString& folder, const QString& metadataFrom, bool keepTimes,
                      const std::function<bool(const QByteArray&, ino_t)>& record, QByteArray& name);

// The start-up's part: finishes what dead operations recorded of the names
// they gave files in users' folders (a source taken to be checked is given
// its name back or, when it was being erased, erased; a result not yet in
// place goes; a source whose result a killed operation placed gets its path
// back). Records of live operations are left alone. Returns how many were
// finished.
int FinishRecordedNames();

// How many sources operations on this thread have left in place because
// they changed while the operation had them (each said in the event log).
// An operation compares the count before and after to tell its result.
unsigned SourcesKeptChanged();

// How many sources operations on this thread were to erase or move and left
// in place because they could not be taken safely (no record of the private
// name they would have had could be written, no such name, a name that
// could not be taken), or were taken and then could not be erased or moved
// (a read-only file, a full sort folder): each said in the event log and on
// standard error.
unsigned SourcesLeftUntaken();

// A source an operation on this thread left in place against what it was
// asked, as the event log says it: what was not done, its path and why.
struct KeptSource {
  QString path;
  QString text;
  bool changed = false;  // it changed while the operation had it (10009)
};

// The sources an operation on this thread left in place against what it was
// asked, counted from its start: they give its result when it has no other,
// and the run tells them to the person once, at its end.
class SourcesLeftInPlace {
 public:
  SourcesLeftInPlace();
  ~SourcesLeftInPlace();
  SourcesLeftInPlace(const SourcesLeftInPlace&) = delete;
  SourcesLeftInPlace& operator=(const SourcesLeftInPlace&) = delete;

  // `result`, or, where that is 0 and a source stayed since the start, 10010
  // (kOpSourceLeft: one could not be taken safely, erased or moved) or 10009
  // (kOpSourceChanged: one changed while the operation had it).
  int resultFor(int result) const;
  // Each source left in place since the start, in the order it was said.
  std::vector<KeptSource> kept() const;
  // The lines of kept(), one paragraph each; empty when none.
  QString text() const;
  // Where a person watches the run: one warning box naming each source left
  // since the start and why, shown once (a second call shows nothing new).
  // The sources are already in the event log and on standard error; the box
  // is for the person, who reads neither.
  void tell(EngineHelper& helper);

 private:
  unsigned changed_;
  unsigned untaken_;
  std::size_t first_;
};

}  // namespace dsutils
