// Test builds only: the answers of an object's dialogs read from a file
// (DOSSAR_TEST_UI_SCRIPT, the format of dsutils/kit/test_script.h), each
// object served from the top. A question with no answer left is counted
// and cancelled; the count goes to stderr when the object ends, and each
// password prompt is told there.
#pragma once

#include <QString>
#include <memory>

#include "dsutils/engine/ui/ui.h"

namespace dsutils {

std::unique_ptr<EngineUi> LoadScriptUi(const QString& file);

}  // namespace dsutils
