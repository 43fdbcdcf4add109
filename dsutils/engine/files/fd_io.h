// Whole writes to a file descriptor for the engine's file copies and lock
// files, and the folder sync that makes a rename or a new name last.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace dsutils {

#ifdef QCRYPTO_TEST_HOOKS
// Test builds: the file layer's fault injector. Every step of the file layer
// that can fail on a full or broken disk (a copy's open, each write, sync and
// rename, a folder made, synced or removed, a file erased, a writer's output)
// asks it first. Once armed, the n-th step counted from the arming fails with
// the armed errno value (ENOSPC: that step and every later one that needs
// room, as on a full disk; EROFS: that step and every later one, as on a file
// system remounted read-only after an error), or, for kFaultKill, ends the
// process right there as a kill -9 would.
inline constexpr int kFaultKill = -1;
void fault_injection_arm(long n, int fault);
void fault_injection_disarm();
// The steps counted since the last arming.
long fault_injection_steps();
// 0, or the errno value this step fails with. A step that takes no space (a
// rename, a removal) never fails with ENOSPC.
int file_layer_fault(bool needsSpace = true);
// The moments between a check of a path in a user's folder and the act that
// trusts it: "take" (the source was found as read, its name is about to be
// taken), "act" (what was taken was found to be the source), "place" (a
// result is about to be copied beside its source), "exchange" (the result is
// whole beside it and about to take its place), "exchanged" and "placed"
// (it took it), "taken off" (an undo without an exchange took the result
// off the path under a private name). A test's hook runs there, as
// a person's save or a second operation would.
using CheckActHook = std::function<void(const char* step, const QByteArray& path)>;
void set_check_act_hook(CheckActHook hook);
void check_act_point(const char* step, const QByteArray& path);
// While set, the exchange of two names fails as on a file system without it.
void set_exchange_test_unsupported(bool unsupported);
bool exchange_test_unsupported();
#else
inline int file_layer_fault(bool = true) { return 0; }
inline void check_act_point(const char*, const QByteArray&) {}
#endif

// write() may write less than asked or be interrupted; false on any other
// failure, with errno as write left it.
inline bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    if (const int fault = file_layer_fault(); fault != 0) {
      errno = fault;
      return false;
    }
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The mode of every file the engine makes for a person (a signed or
// encrypted file, an archive, a document or signature taken out of one, a
// working file a result is copied from): its owner's alone. A result that
// is a copy of its source's bytes keeps its source's mode instead; either
// way no result is more open to others than the file it came from.
inline constexpr mode_t kResultFileMode = 0600;

// The one way the engine writes a new file of its own making: `fill`
// writes the bytes to the descriptor of a file that nobody else can open
// (unnamed, or under a journaled temporary name beside the target, of mode
// kResultFileMode from its creation), and only the whole file gets the
// name `target`: a new name only with `failIfExists`, else over what is
// there (never through a link it holds). `durable`: the bytes and the name
// synced, for a file in a person's folder. `fill` gives 0 or an errno
// value; so does this.
int WriteResultFile(const QString& target, bool failIfExists, bool durable, const std::function<int(int fd)>& fill);

// Where a file the engine made itself lies. In the private working root
// (the working copy, what an operation unpacked, an old archive's second
// name) its owner is the engine, and a mode it took over from the person's
// source (read-only) is no reason to leave plaintext behind: it is made
// writable for its owner before it is overwritten. In a person's folder (a
// result placed there that gives way again) its mode is never touched.
enum class OwnFilePlace { kWorkingRoot, kPersonsFolder };

// The one way the engine erases or removes a file it made: `name` in the
// folder open as `folderFd` (AT_FDCWD: `name` is a path), `path` its full
// path for the session's erase and the logs. A regular file with one link is
// erased (zeroed, then removed) through the session; anything else (a link,
// a file with other names, a FIFO) only loses this name, and what it leads
// to is never opened. A folder is refused. True when the name is gone.
bool erase_own_file(int folderFd, const QByteArray& name, const QString& path, OwnFilePlace place);

// A folder of the working root that the engine made (or an operation
// unpacked) made usable again for its owner (read, write, search) when its
// mode closes it, so that what it holds can be erased. Only a real folder
// (no link) of the effective user is touched.
void let_owner_into_folder(int parentFd, const QByteArray& name);

// Whether the file open as `fd` still has the name `path` (a lock file
// removed while we waited for it is no lock any more); a relative `path` is
// taken in the folder open as `dirFd`.
bool still_linked(int fd, const QByteArray& path, int dirFd = AT_FDCWD);

// A small file's whole content from its start; empty when it is longer
// than `maxBytes` or cannot be read.
QByteArray read_small_file(int fd, qint64 maxBytes);

// Syncs a folder, so that the names made or renamed in it survive a power
// loss: 0 or an errno value.
int sync_folder(const char* folder);

// Notes a placing copy's temporary name in the journal of the working folder
// this thread is working in, before the copy is made, so that the start-up
// clean-up can remove what a dead operation left half-written: 0 or an errno
// value (0 too when the thread has no working folder).
int journal_placing_copy(const QByteArray& path);

// The event log's line of a copy of `source` to `target` that failed with `err`.
void log_copy_failure(int err, const QString& source, const QString& target);

// A name made through a folder's descriptor (/proc/self/fd/N/name) as the
// kernel places that folder now: the path a later start looks at, after
// the descriptor is gone. Any other path as it is.
QByteArray path_beyond_descriptor(const QByteArray& path);

// A placing copy made by a thread with no working folder (a result copied
// after its folder is gone, a clean-up's own copy) is journaled all the same:
// while one of these lives, such a thread has a journal of its own in the
// working root, under a locked working-folder number with no folder and no
// source. Both go when it ends; after a kill the clean-up finds them.
class LooseCopyJournal {
 public:
  LooseCopyJournal();
  ~LooseCopyJournal();
  LooseCopyJournal(const LooseCopyJournal&) = delete;
  LooseCopyJournal& operator=(const LooseCopyJournal&) = delete;

 private:
  QByteArray folder_;
  int fd_ = -1;
};

#ifdef QCRYPTO_TEST_HOOKS
// The folders synced since the last call; and, while set, every folder sync
// fails with EIO.
std::vector<std::string> sync_folder_test_calls();
void sync_folder_test_fail(bool fail);
#endif

}  // namespace dsutils
