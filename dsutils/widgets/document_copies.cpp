/*
 * Tracks each private document folder together with this process's lock on it and whether a
 * started program is being followed. makeFolder adds an entry, handedTo or finished hand the entry
 * over to polling, and check erases folders whose program has ended. All state is guarded by
 * mutex_; the platform removal runs under it except in endOfProcess. schedule keeps at most one
 * timer pending on the application's event loop.
 */
#include "dsutils/widgets/document_copies.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <vector>

#include "dsutils/engine/core/document_folders.h"

namespace dsutils::widgets {

namespace {

// Paths for the platform calls, in the file system's 8-bit encoding.
std::string fs(const QString& path) { return QFile::encodeName(path).toStdString(); }

}  // namespace

DocumentCopies& DocumentCopies::instance() {
  static DocumentCopies copies;
  return copies;
}

QString DocumentCopies::makeFolder() {
  platform::TempLock lock;
  const QString folder = MakeDocumentFolder(lock);
  if (folder.isEmpty()) return {};
  const std::lock_guard guard(mutex_);
  entries_[folder].lock = std::move(lock);
  return folder;
}

std::string DocumentCopies::lockPath(const QString& folder) const {
  const std::lock_guard guard(mutex_);
  const auto it = entries_.find(folder);
  // A folder not in the list still gets the lock name the platform derives from the folder.
  return it != entries_.end() ? it->second.lock.path() : fs(folder) + platform::kTempLockSuffix;
}

void DocumentCopies::handedTo(const QString& folder, long pid) {
  {
    const std::lock_guard guard(mutex_);
    const auto it = entries_.find(folder);
    // Without a process to follow, the hold stays until the process ends.
    if (it == entries_.end() || pid <= 0) return;
    Entry& e = it->second;
    e.watched = true;
    e.pid = pid;
    e.handedAt = std::chrono::steady_clock::now();
    // The program took its own hold before it ran its first instruction.
    e.lock.release();
  }
  // Called after the guard is released: schedule takes mutex_ itself, and std::mutex is not
  // recursive.
  schedule();
}

void DocumentCopies::finished(const QString& folder) {
  {
    const std::lock_guard guard(mutex_);
    const auto it = entries_.find(folder);
    if (it == entries_.end()) return;
    it->second.lock.release();
    if (platform::RemoveTempEntryIfFree(fs(folder))) {
      entries_.erase(it);
      return;
    }
    // A program still holds it: it goes once that one has ended.
    it->second.watched = true;
    it->second.pid = 0;
    // Backdated by settleTime_, so the next check need not wait out the settling period.
    it->second.handedAt = std::chrono::steady_clock::now() - settleTime_;
  }
  schedule();
}

int DocumentCopies::pending() const {
  const std::lock_guard guard(mutex_);
  return static_cast<int>(entries_.size());
}

void DocumentCopies::check() {
  bool watching = false;
  {
    const std::lock_guard guard(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      const Entry& e = it->second;
      // An entry is erased only when all four conditions hold; a failed removal keeps it for the
      // next round.
      if (e.watched && now - e.handedAt >= settleTime_ && !platform::ProcessAlive(e.pid) &&
          platform::RemoveTempEntryIfFree(fs(it->first))) {
        it = entries_.erase(it);
        continue;
      }
      watching = watching || e.watched;
      ++it;
    }
  }
  // Polling stops once no remaining entry is watched.
  if (watching) schedule();
}

void DocumentCopies::endOfProcess() {
  std::map<QString, Entry> left;
  {
    const std::lock_guard guard(mutex_);
    // Swapped out under the lock, then released and removed without it; a removal that fails is
    // not retried by this process.
    left.swap(entries_);
  }
  for (auto& [folder, entry] : left) {
    entry.lock.release();
    // One a program still holds stays for the first start after it ended.
    platform::RemoveTempEntryIfFree(fs(folder));
  }
}

void DocumentCopies::schedule() {
  QCoreApplication* app = QCoreApplication::instance();
  {
    const std::lock_guard guard(mutex_);
    // Without an application there is no event loop, so nothing is polled.
    if (scheduled_ || app == nullptr) return;
    scheduled_ = true;
  }
  QTimer::singleShot(pollInterval_, app, [this] {
    {
      const std::lock_guard guard(mutex_);
      // Cleared before check runs, so check can arm the next round.
      scheduled_ = false;
    }
    check();
  });
}

}  // namespace dsutils::widgets
