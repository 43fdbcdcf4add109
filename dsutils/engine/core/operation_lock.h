// One file or mail operation at a time per process.
//
// The process has one toolkit session, and what an operation sets up in it
// belongs to the whole process: the toolkit takes the key container only at
// its first start and keeps it while any start is counted, and loading a
// key clears every key of the session. Two operations with different
// authors running side by side would sign or decrypt with each other's
// container and keys, so each operation holds this lock for its run, and so
// does any short-lived session that starts the toolkit. Decoding a
// certificate starts nothing and needs no lock.
//
// An operation's windows run on the GUI thread while its worker waits for
// them, and what a window does for the operation (the protocol window
// extracting the document it shows) takes this lock there. Waiting for the
// GUI thread while holding the lock the GUI thread takes would never end, so
// a holder that waits for the GUI thread lends it the lock for the wait
// (OperationLockLoan): the window's work runs inside the operation, and the
// operation's own thread stands still until the wait ends, so still only
// one of them works at a time. Every other thread keeps waiting.
#pragma once

namespace dsutils {

// Waits until no other thread runs an operation. Re-entrant: a thread that
// holds it may take it again (a look-up inside its own operation), and so
// may the GUI thread while the holder has lent it the lock.
class OperationLock {
 public:
  OperationLock();
  ~OperationLock();
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

  // Whether the calling thread holds the lock (its own or a lent one).
  static bool heldByThisThread();

 private:
  bool borrowed_ = false;
};

// Lends the lock of the calling thread to the application's GUI thread for
// the guard's life; nothing when the caller holds no lock, is the GUI thread
// itself or there is no application. The caller must only wait meanwhile:
// the guard is made around a wait for the GUI thread. Its end waits until
// the GUI thread has given back every take it made under the loan.
class OperationLockLoan {
 public:
  OperationLockLoan();
  ~OperationLockLoan();
  OperationLockLoan(const OperationLockLoan&) = delete;
  OperationLockLoan& operator=(const OperationLockLoan&) = delete;

  bool lent() const { return lent_; }

 private:
  bool lent_ = false;
};

}  // namespace dsutils
