// Qt's own texts in Russian: the one installer lives beside the suite's file
// dialog (platform/file_dialog), which the printing library shares.
#pragma once

#include "platform/file_dialog/qt_translation.h"

namespace dsutils::widgets {

using platform::InstallQtTranslation;

}  // namespace dsutils::widgets
