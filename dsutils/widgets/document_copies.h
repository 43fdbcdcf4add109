// The documents the protocol window hands to programs outside ("Печать" to
// the print spooler, "Просмотр" to the program that opens their type, or
// the one chosen for it): each in a private folder of its own
// (dsutils/engine/core/document_folders.h) that goes as soon as nothing
// needs the document any more. For a signed and encrypted file the document
// is the plaintext.
//
//  - printed by the spooler, or handed to nobody: erased at once;
//  - handed to a program this process started: the program holds the
//    folder's lock from its start; the folder is erased once the program
//    and what it started with the lock have ended (checked every
//    `pollInterval`, not before `settleTime` after the start, since a
//    program may hand the file to a copy of itself that runs already and
//    end at once);
//  - handed to a program started without a process of ours (through the
//    session bus) or to a program chooser nobody hears back from: kept
//    while this process runs;
//  - when the process ends, every folder no program holds is erased; one a
//    program still holds goes at the first start after that program ended.
//
// GUI thread only (the checks run from its event loop).
#pragma once

#include <QString>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/temp_lock.h"

namespace dsutils::widgets {

class DocumentCopies {
 public:
  // The process's one list, whose end erases what is left.
  static DocumentCopies& instance();

  DocumentCopies() = default;
  ~DocumentCopies() { endOfProcess(); }
  DocumentCopies(const DocumentCopies&) = delete;
  DocumentCopies& operator=(const DocumentCopies&) = delete;

  // A new private folder held by this process; empty on failure.
  QString makeFolder();
  // The lock a program started for the folder's document is to hold.
  std::string lockPath(const QString& folder) const;
  // The document was handed to the program with process id `pid` (0: to
  // one started without a process of ours, or to nobody we hear from).
  void handedTo(const QString& folder, long pid);
  // The document is needed no more: erased now unless a program holds it.
  void finished(const QString& folder);
  // The folders of this list that are left.
  int pending() const;
  // Erases what no program holds any more (the periodic check).
  void check();
  // What the end of the process does; the list is empty afterwards.
  void endOfProcess();

  void setSettleTime(std::chrono::milliseconds time) { settleTime_ = time; }
  void setPollInterval(std::chrono::milliseconds interval) { pollInterval_ = interval; }

 private:
  struct Entry {
    platform::TempLock lock;  // this process's hold; released once handed to a started program
    long pid = 0;
    bool watched = false;
    std::chrono::steady_clock::time_point handedAt;
  };
  void schedule();

  mutable std::mutex mutex_;
  std::map<QString, Entry> entries_;
  std::chrono::milliseconds settleTime_{10000};
  std::chrono::milliseconds pollInterval_{2000};
  bool scheduled_ = false;
};

}  // namespace dsutils::widgets
