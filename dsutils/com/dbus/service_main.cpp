// dsutils-service: the DSUtil objects of the session bus's mail clients.
// Started by the bus on the first call (dbus-1/services/DSUtils.DSUtil.service,
// written by registration); quits when its last object has been gone for a
// minute, or when the bus goes.
#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "dsutils/com/dbus/bus_service.h"
#include "dsutils/com/dsutil_object.h"
#include "dsutils/com/engine_operations.h"
#include "dsutils/com/object_ui.h"
#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/core/engine_start.h"
#include "dsutils/kit/qt_translation.h"
#include "platform/display_check/display_check.h"
#include "platform/environment.h"

namespace {

constexpr int kIdleMs = 60 * 1000;

// Decided once at the start: nobody sees the windows of the offscreen or
// minimal platform, where a box would wait for ever for a click.
bool g_windows_unseen = false;

std::unique_ptr<dsutils::EngineUi> make_ui() { return dsutils::MakeObjectUi(g_windows_unseen); }

int idle_ms() {
#ifdef QCRYPTO_TEST_HOOKS
  bool ok = false;
  const int ms = qEnvironmentVariableIntValue("DOSSAR_TEST_SERVICE_IDLE_MS", &ok);
  if (ok && ms >= 0) return ms;
#endif
  return kIdleMs;
}

}  // namespace

int main(int argc, char** argv) {
  // The service's dialogs need a display: without one Qt would abort, and
  // the bus would see a crash instead of a reason.
  const platform::DisplayFound display = platform::FindDisplay(platform::env);
  if (display.kind == platform::DisplayKind::kNone) {
    std::fputs(platform::NoDisplayLine("dsutils-service", display).c_str(), stderr);
    return platform::kNoDisplayStatus;
  }
  g_windows_unseen = display.kind == platform::DisplayKind::kHeadless;
  QApplication app(argc, argv);
  dsutils::widgets::InstallQtTranslation();
  // The service's windows come and go with its clients' operations.
  QApplication::setQuitOnLastWindowClosed(false);
  dsutils::StartEngine();
  const std::unique_ptr<dsutils::EngineUi> shared = make_ui();
  dsutils::EngineHelper::setUi(shared.get());
  int status = 0;
  {
    dsutils::bus::BusService service(
        QDBusConnection::sessionBus(),
        [] { return std::make_unique<dsutils::DSUtilObject>(dsutils::engine_operations(), make_ui()); }, idle_ms());
    QString error;
    if (!service.start(&error)) {
      std::fprintf(stderr, "dsutils-service: %s\n", error.toLocal8Bit().constData());
      return 1;
    }
    QObject::connect(&service, &dsutils::bus::BusService::finished, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    status = QApplication::exec();
  }
  // Off the bus before the application goes: a message the bus's own
  // thread takes in meanwhile (a client's name leaving it as the service
  // ends) is handed to this thread as an event, and one handed over after
  // the application was gone would never be delivered or freed.
  QDBusConnection::disconnectFromBus(QDBusConnection::sessionBus().name());
  QCoreApplication::sendPostedEvents();
  dsutils::EngineHelper::setUi(nullptr);
  return status;
}
