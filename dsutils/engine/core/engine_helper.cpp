/*
 * Holds the engine's process-wide state: the debug word behind debug_log, the UI that message
 * boxes reach, and the shared helper. A box goes to the thread's scoped UI, else the global one,
 * else to stderr with a fixed answer.
 */
#include "dsutils/engine/core/engine_helper.h"

#include <QFile>
#include <cstdio>
#include <cstdlib>

#include "dsutils/engine/ui/error_text.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace dsutils {

std::atomic<std::uint32_t> g_debug_flag{0};

void debug_log(const QString& text) {
  // A relaxed load is enough here: the word only switches logging on and off and guards no other
  // data.
  if (g_debug_flag.load(std::memory_order_relaxed) == 0) return;
  error_text_loader().LogDebug(text);
}

void debug_log(const char* format, const QString& a, const QString& b) {
  if (g_debug_flag.load(std::memory_order_relaxed) == 0) return;
  error_text_loader().LogDebug(QString::fromUtf8(format).arg(a, b));
}

namespace {
std::atomic<EngineUi*> g_ui{nullptr};
// Being thread_local, each thread's operation sees only the UI that its own OperationUiScope set.
thread_local EngineUi* t_operation_ui = nullptr;
}  // namespace

void EngineHelper::setUi(EngineUi* ui) { g_ui.store(ui); }
EngineUi* EngineHelper::ui() { return g_ui.load(); }

// The previous value is kept so that nested scopes restore in reverse order.
OperationUiScope::OperationUiScope(EngineUi* ui) : previous_(t_operation_ui) { t_operation_ui = ui; }
OperationUiScope::~OperationUiScope() { t_operation_ui = previous_; }

EngineUi* operation_ui() { return t_operation_ui != nullptr ? t_operation_ui : g_ui.load(); }

int EngineHelper::ShowMessage(const QString& text, unsigned flags, OperationProgress* progress) {
  EngineUi* ui = operation_ui();
  if (!ui) {
    std::fprintf(stderr, "Dossar: %s\n", text.toUtf8().constData());
    // Without a UI, an OK box answers IDOK, a yes/no box IDNO, and any other box type IDCANCEL.
    const unsigned type = flags & MB_TYPEMASK;
    return type == MB_OK ? IDOK : type == MB_YESNO ? IDNO : IDCANCEL;
  }
  // The progress display is stopped only when it was shown, so it is restarted only in that case.
  const bool hide = progress && progress->shown();
  if (hide) progress->stop();
  MessageRequest request{text, flags, progress};
  const int answer = ui->showMessage(request);
  if (hide) progress->start();
  return answer;
}

EngineHelper& engine_helper() {
  static EngineHelper* helper = new EngineHelper();  // used until the process ends
  return *helper;
}

QString default_folder() {
  const std::optional<std::string> home = platform::env("HOME");
  // HOME counts only when it is set and starts with "/"; for example, an unset HOME or a HOME of
  // "home/me" gives "/".
  return home && home->starts_with('/') ? QFile::decodeName(home->c_str()) : QStringLiteral("/");
}

QString user_temp_folder() { return QFile::decodeName(platform::user_temp_folder().c_str()); }

}  // namespace dsutils
