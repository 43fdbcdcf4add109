// Temporary entries that must not outlive the programs using them: a folder
// holding a document handed to a program outside (a viewer, the print
// spooler), a private copy of a file a library reads by its name. Each entry
// E has a lock file "E.lock" beside it. Every process that uses the entry
// holds that lock shared (flock), a started program too when it inherits
// the lock; the entry is removed only by whoever takes the lock exclusively
// without waiting, which succeeds only once no live process holds it. The
// kernel drops the locks of a killed program, so the next start tells its
// leftovers from what a running program still uses without reading process
// ids that may have been reused.
//
// Entries are made private (0700 folders, 0600 files) and only this user's
// entries that are what this code makes are ever removed: a link, a foreign
// entry or an entry of another type is left as it is. Files inside are
// erased (overwritten, then unlinked): they may be decrypted documents.
#pragma once

#include <string>

namespace platform {

inline constexpr char kTempLockSuffix[] = ".lock";

// A shared hold of an entry's lock; released when it goes.
class TempLock {
 public:
  TempLock() = default;
  ~TempLock() { release(); }
  TempLock(TempLock&& other) noexcept;
  TempLock& operator=(TempLock&& other) noexcept;
  TempLock(const TempLock&) = delete;
  TempLock& operator=(const TempLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // The lock file's path (kept after a release).
  const std::string& path() const { return path_; }
  // Drops this process's hold; the entry stays for whoever removes it.
  void release();
  // For the owner that has removed the entry itself: the lock file goes
  // too, then the hold.
  void releaseAndRemove();

 private:
  friend std::string MakeLockedTempFolder(const std::string&, const std::string&, TempLock&);
  friend std::string MakeLockedTempFile(const std::string&, const std::string&, TempLock&);
  int fd_ = -1;
  std::string path_;
};

// A new private folder "<parent>/<prefix>XXXXXX" with its lock held in
// `lock`; empty when none could be made.
std::string MakeLockedTempFolder(const std::string& parent, const std::string& prefix, TempLock& lock);
// A new empty private file "<parent>/<prefix>XXXXXX" with its lock held in
// `lock`; empty when none could be made.
std::string MakeLockedTempFile(const std::string& parent, const std::string& prefix, TempLock& lock);

// Removes the entry (a folder made above with everything in it, or a file)
// and its lock when no process holds the lock: true when both are gone, also
// when they already were. The caller releases its own hold first.
bool RemoveTempEntryIfFree(const std::string& entry);

// Every entry of this user in `parent` named "<prefix>..." that no live
// process holds, with its lock (and a lock left without its entry): the
// start-up clean-up of what killed programs left. The number of entries
// removed.
int RemoveUnheldTempEntries(const std::string& parent, const std::string& prefix);

// Whether the process runs (a zombie does not).
bool ProcessAlive(long pid);

}  // namespace platform
