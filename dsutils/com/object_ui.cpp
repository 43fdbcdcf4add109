/*
 * Chooses a new object's EngineUi, checking in order a test build's script, then unseen windows,
 * then a widget application, and falling back to the terminal console.
 */
#include "dsutils/com/object_ui.h"

#include <QApplication>

#include "dsutils/engine/ui/ui_console.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/widgets/widget_ui.h"
#ifdef QCRYPTO_TEST_HOOKS
#include "dsutils/com/script_ui.h"
#include "dsutils/kit/test_script.h"
#endif

namespace dsutils {

std::unique_ptr<EngineUi> MakeObjectUi(bool windowsUnseen) {
#ifdef QCRYPTO_TEST_HOOKS
  // The script wins even when windows are unseen.
  if (const std::optional<QString> script = widgets::TestScriptPath()) return LoadScriptUi(*script);
#endif
  if (windowsUnseen) return std::make_unique<ConsoleUi>(UnseenConsoleOptions());
  // qobject_cast yields null when there is no application object, or only a non-widget one, so
  // those fall to the terminal.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
    // Made on the first call, shared by every later WidgetUi and never deleted.
    static auto* prompts = new widgets::BoxPromptService();  // lives as long as the process
    return std::make_unique<widgets::WidgetUi>(*prompts);
  }
  return std::make_unique<ConsoleUi>(ConsoleUiOptions{});
}

}  // namespace dsutils
