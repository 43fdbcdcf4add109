/*
 * Texts come from the error-text library. ShowError builds the box text and then blocks in
 * UiBridge::runUntilDone until the box reports that it was closed.
 */
#include "dsutils/kit/error_text_loader.h"

#include "dsutils/kit/prompt_service.h"
#include "dsutils/kit/ui_bridge.h"
#include "platform/message_box.h"

namespace dsutils::widgets {

QString ErrorTextLoader::GetErrorText(int code) const { return QString::fromStdString(library_.text(code)); }

QString ErrorTextLoader::ErrorMessage(int code) const { return QString::fromStdString(library_.message(code)); }

void ErrorTextLoader::ShowError(int code) const {
  if (code == 0) return;
  const QString text = ErrorMessage(code);
  // done moves into the box's callback, so the wait ends on any button.
  UiBridge::runUntilDone([&](std::function<void()> done) {
    prompts_.open(text, MB_OK | MB_ICONEXCLAMATION | MB_TASKMODAL | MB_SETFOREGROUND,
                  [done = std::move(done)](int) { done(); });
  });
}

}  // namespace dsutils::widgets
