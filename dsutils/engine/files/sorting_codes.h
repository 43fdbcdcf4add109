// The operation codes the sorting settings are kept under (Sorting\<code>):
// one owner for the codes that several operations place their files by.
#pragma once

#include <QString>

namespace dsutils::sorting_code {

// Decrypted files and their sources.
inline const QString kUnenc = QStringLiteral("UNENC");
// Verified files and their sources.
inline const QString kChek = QStringLiteral("CHEK");
// Documents taken out of signed files.
inline const QString kDoc = QStringLiteral("DOC");

}  // namespace dsutils::sorting_code
