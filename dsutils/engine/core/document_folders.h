// Documents of signed files handed to programs outside the process (the
// print spooler, the program that opens their type) live each in a private
// folder "$TMPDIR/dossar-document-XXXXXX" of their own, whose lock
// (platform/temp_lock.h) the process holds while it needs the document and
// a started program holds while it runs. The protocol window makes and
// removes them (dsutils/widgets/document_copies.h); what a killed program
// left goes at the next start.
#pragma once

#include <QString>

#include "platform/temp_lock.h"

namespace dsutils {

inline constexpr char kDocumentFolderPrefix[] = "dossar-document-";

// A new document folder, its lock held in `lock`; empty when none could be
// made.
QString MakeDocumentFolder(platform::TempLock& lock);

// The start-up clean-up: every document folder of this user that no live
// process holds is erased. The number removed.
int RemoveStaleDocumentFolders();

}  // namespace dsutils
