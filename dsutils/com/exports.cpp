// The C entry points of libDSUtils.so.
#include <dlfcn.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "dsutils/com/dsutil_object.h"
#include "dsutils/com/engine_operations.h"
#include "dsutils/com/object_ui.h"
#include "dsutils/com/registration.h"
#include "dsutils/com/shell_host.h"
#include "dsutils/com/test_hooks.h"
#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/core/engine_start.h"
#include "dsutils/engine/session/crypto_session.h"
#include "dsutils/kit/qt_translation.h"
#include "dsutils/kit/ui_bridge.h"
#include "dsutils/widgets/widget_ui.h"
#ifdef QCRYPTO_TEST_HOOKS
#include "crypto/rand/mprand.h"
#include "quillon2/ql_frame.h"
#endif

namespace {

bool have_widgets() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

// Set by the program before its first object (DSUtilSetWindowsUnseen): its
// windows would be seen by nobody.
std::atomic<bool> g_windows_unseen{false};

std::unique_ptr<dsutils::EngineUi> make_ui() { return dsutils::MakeObjectUi(g_windows_unseen.load()); }

// Qt's own texts in the library's windows in Russian, for the application
// the host has now (it may make one only after its first object). The
// catalogue is installed on the GUI thread, whichever thread calls.
void use_application() {
  if (dsutils::widgets::UiBridge::onGuiThread()) {
    dsutils::widgets::InstallQtTranslation();
  } else if (have_widgets()) {
    dsutils::widgets::UiBridge::post([] { dsutils::widgets::InstallQtTranslation(); });
  }
}

void start_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    dsutils::StartEngine();
    // The engine's own boxes outside any object's operation.
    static std::unique_ptr<dsutils::EngineUi> shared = make_ui();
    dsutils::EngineHelper::setUi(shared.get());
  });
}

}  // namespace

extern "C" dsutils::IDSUtil* DSUtilCreate() {
  try {
    start_library();
    use_application();
    return new dsutils::DSUtilObject(dsutils::engine_operations(), make_ui());
  } catch (...) {
    return nullptr;
  }
}

extern "C" void DSUtilRelease(dsutils::IDSUtil* object) { delete static_cast<dsutils::DSUtilObject*>(object); }

extern "C" void DSUtilSetMainWindow(QWidget* window) { dsutils::widgets::HostWindow::set(window); }

extern "C" void DSUtilSetWindowsUnseen(int unseen) { g_windows_unseen.store(unseen != 0); }

namespace {

// A program installed with this library (dsutils-shell, dsutils-service).
QString installed_program(const QString& name) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&DSUtilsRegister), &info) == 0 || info.dli_fname == nullptr) return QString();
  const QString dir = QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
  // Beside it, the build tree's bin, the installed tree's bin seen from the
  // package's private library folder (DOSSAR_PKGLIB_TO_BIN), libexec.
  for (const char* rel : {"/", "/../bin/", "/" DOSSAR_PKGLIB_TO_BIN "/", "/../libexec/dossar/"}) {
    const QFileInfo program(dir + QLatin1String(rel) + name);
    if (program.isFile() && program.isExecutable()) return program.canonicalFilePath();
  }
  return QString();
}

int report(const dsutils::RegistrationResult& r) {
  if (r.ok) return 0;
  std::fprintf(stderr, "Dossar: %s\n", r.error.toLocal8Bit().constData());
  return 1;
}

}  // namespace

extern "C" int DSUtilsRegister() {
  try {
    const QString host = installed_program(QStringLiteral("dsutils-shell"));
    if (host.isEmpty()) {
      std::fprintf(stderr, "Dossar: программа dsutils-shell не установлена рядом с libDSUtils.so\n");
      return 1;
    }
    const QString service = installed_program(QStringLiteral("dsutils-service"));
    if (service.isEmpty()) {
      std::fprintf(stderr, "Dossar: программа dsutils-service не установлена рядом с libDSUtils.so\n");
      return 1;
    }
    return report(dsutils::RegisterFileManagers(host, dsutils::DefaultDataHome(), service));
  } catch (...) {
    return 1;
  }
}

extern "C" int DSUtilsUnregister() {
  try {
    return report(dsutils::UnregisterFileManagers(dsutils::DefaultDataHome()));
  } catch (...) {
    return 1;
  }
}

extern "C" int DSUtilsShellRun(int argc, const char* const* argv) {
  try {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QFile::decodeName(argv[i]);
    if (arguments == QStringList{QStringLiteral("--register")}) return DSUtilsRegister();
    if (arguments == QStringList{QStringLiteral("--unregister")}) return DSUtilsUnregister();
    if (!have_widgets()) {
      std::fprintf(stderr, "dsutils-shell: нет QApplication\n");
      return dsutils::kHostUsage;
    }
    start_library();
    use_application();
    dsutils::g_debug_flag = dsutils::engine_helper().GetDebugFlag();
    // The widgets, or in a test build a script's answers (make_ui).
    const std::unique_ptr<dsutils::EngineUi> ui = make_ui();
    dsutils::ShellHost host(dsutils::engine_host_operations(), *ui);
    return host.run(arguments);
  } catch (...) {
    return dsutils::kHostFailed;
  }
}

#ifdef QCRYPTO_TEST_HOOKS
extern "C" dsutils::IDSUtil* DSUtilTestCreateWithUi(dsutils::EngineUi* ui) {
  if (ui == nullptr) return nullptr;
  try {
    start_library();
    use_application();
    return new dsutils::DSUtilObject(dsutils::engine_operations(), *ui);
  } catch (...) {
    return nullptr;
  }
}

extern "C" void DSUtilTestToolkitCallbacks(int reregister, void** out) {
  if (out == nullptr) return;
  if (reregister != 0) {
    const dsutils::CryptoSession session;  // its construction registers them
  }
  out[0] = reinterpret_cast<void*>(qcrypto::mprand_callback());
  out[1] = reinterpret_cast<void*>(quillon2::ql_password_callback());
  out[2] = reinterpret_cast<void*>(quillon2::ql_key_retry_callback());
  out[3] = reinterpret_cast<void*>(quillon2::QL_medium_message_callback());
  out[4] = reinterpret_cast<void*>(quillon2::QL_token_password_callback());
}
#endif
