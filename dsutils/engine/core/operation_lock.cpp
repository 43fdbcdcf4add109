#include "dsutils/engine/core/operation_lock.h"

#include <QCoreApplication>
#include <QThread>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace dsutils {
namespace {

// Who holds the lock, how often, and to whom it is lent. A lent lock keeps
// its owner: the loan only lets the borrower in beside the waiting owner.
struct LockState {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id owner;  // no thread when free
  int depth = 0;          // the owner's takes
  QThread* borrower = nullptr;
  int loans = 0;     // the owner's nested loans
  int borrowed = 0;  // the borrower's takes under the loan
};

LockState& state() {
  static auto* s = new LockState();  // used until the process ends
  return *s;
}

thread_local int t_depth = 0;

}  // namespace

OperationLock::OperationLock() {
  LockState& s = state();
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(s.mutex);
  if (s.owner == me) {
    ++s.depth;
    ++t_depth;
    return;
  }
  // The GUI thread may already be waiting here when the holder starts
  // waiting for it: the loan lets it in then.
  const auto lentHere = [&] { return s.borrower != nullptr && s.borrower == QThread::currentThread(); };
  s.changed.wait(lock, [&] { return s.owner == std::thread::id() || lentHere(); });
  if (s.owner == std::thread::id()) {
    s.owner = me;
    s.depth = 1;
  } else {
    borrowed_ = true;
    ++s.borrowed;
  }
  ++t_depth;
}

OperationLock::~OperationLock() {
  LockState& s = state();
  {
    const std::lock_guard lock(s.mutex);
    --t_depth;
    if (borrowed_) {
      --s.borrowed;
    } else if (--s.depth == 0) {
      s.owner = std::thread::id();
    }
  }
  s.changed.notify_all();
}

bool OperationLock::heldByThisThread() { return t_depth > 0; }

OperationLockLoan::OperationLockLoan() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() == app->thread()) return;
  LockState& s = state();
  {
    const std::lock_guard lock(s.mutex);
    if (s.owner != std::this_thread::get_id()) return;
    s.borrower = app->thread();
    ++s.loans;
    lent_ = true;
  }
  s.changed.notify_all();
}

OperationLockLoan::~OperationLockLoan() {
  if (!lent_) return;
  LockState& s = state();
  std::unique_lock lock(s.mutex);
  if (--s.loans > 0) return;
  // What the GUI thread took for the operation is given back before the
  // operation goes on; it never waits for this thread meanwhile.
  s.changed.wait(lock, [&] { return s.borrowed == 0; });
  s.borrower = nullptr;
}

}  // namespace dsutils
