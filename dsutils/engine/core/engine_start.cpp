/*
 * Performs the engine's process-wide start-up once, whichever starter or thread calls first.
 */
#include "dsutils/engine/core/engine_start.h"

#include <mutex>

#include "dsutils/engine/core/document_folders.h"
#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/session/crypto_session.h"

namespace dsutils {

void StartEngine() {
  static std::once_flag once;
  // If the lambda throws, call_once leaves the flag unset, so the next call runs every step again.
  std::call_once(once, [] {
    CryptoSession& session = global_crypto_session();
    set_crypto_session(&session);
    setDirectoryCryptoFactory(toolkit_directory_factory());
    EngineHelper& helper = engine_helper();
    g_debug_flag = helper.GetDebugFlag();
    helper.ClearTmpRoot();
    RemoveStaleDocumentFolders();
  });
}

}  // namespace dsutils
