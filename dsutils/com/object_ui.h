// The interface a DSUtil object asks and tells through, by one rule for
// every program that makes objects (libDSUtils.so's hosts, dsutils-service).
#pragma once

#include <memory>

#include "dsutils/engine/ui/ui.h"

namespace dsutils {

// In a test build, a test script's answers (DOSSAR_TEST_UI_SCRIPT); where
// nobody sees the program's windows (`windowsUnseen`: the offscreen or
// minimal platform), texts on standard error and every question cancelled
// with its line, since a box would wait for ever; the widgets where the
// program has an application with windows; else the terminal.
std::unique_ptr<EngineUi> MakeObjectUi(bool windowsUnseen);

}  // namespace dsutils
