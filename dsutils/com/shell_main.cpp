// dsutils-shell: the program the file managers start on a selection. All of
// its work is in libDSUtils.so (DSUtilsShellRun).
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dsutils/com/idsutil.h"
#include "platform/display_check/display_check.h"
#include "platform/environment.h"
#include "platform/file_dialog/qt_translation.h"

int main(int argc, char** argv) {
  // The selection's names reach the library untouched: QApplication is given
  // the program's name only, so a file called "-style" or "-platform" is
  // never taken for one of Qt's own options.
  const std::vector<const char*> arguments(argv + 1, argv + argc);
  const bool registration = arguments.size() == 1 && (std::strcmp(arguments[0], "--register") == 0 ||
                                                      std::strcmp(arguments[0], "--unregister") == 0);
  if (registration) return DSUtilsShellRun(static_cast<int>(arguments.size()), arguments.data());
  // Everything else shows windows: without a display Qt would abort.
  const platform::DisplayFound display = platform::FindDisplay(platform::env);
  if (display.kind == platform::DisplayKind::kNone) {
    std::fputs(platform::NoDisplayLine("dsutils-shell", display).c_str(), stderr);
    return platform::kNoDisplayStatus;
  }
  // On the offscreen or minimal platform nobody sees a window: a box would
  // wait for ever for a click. The library then tells on standard error and
  // cancels its questions.
  if (display.kind == platform::DisplayKind::kHeadless) DSUtilSetWindowsUnseen(1);
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication app(qtArgc, qtArgv);
  platform::InstallQtTranslation();
  return DSUtilsShellRun(static_cast<int>(arguments.size()), arguments.data());
}
