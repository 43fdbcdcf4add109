/*
 * Publishes one DSUtilObject on the bus for the one connection that created it. Every member first
 * passes admit(), which turns a call from another connection, or one made while an operation runs,
 * into an error reply. Property and list members then forward to the object at once. File, mail
 * and command-line operations go through startOperation, which runs them on a worker thread and
 * answers later with a delayed reply. The worker is joined on this object's thread when its queued
 * workerDone arrives, or by the next startOperation or the destructor, so at most one worker
 * thread is held at a time.
 */
#include "dsutils/com/dbus/bus_object.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariant>
#include <system_error>

namespace dsutils::bus {

namespace {

// The HResult value becomes the bus method's integer return.
int code(HResult hr) { return static_cast<int>(hr); }

// A client's working folder is not ours: a relative path would be taken
// from the service's.
bool relative_path_in(const QString& line) {
  // Only these two path keys are checked; any other argument reaches the object as given.
  for (const char* key : {"--in=", "--out="}) {
    // The line gets the same trailing space that CommanLineEx adds before its own parsing, so both
    // read the same arguments.
    const std::optional<QString> arg = CommandLineArgument(line + QLatin1Char(' '), QLatin1String(key));
    // An empty argument is not a relative path and is left to the object. For example,
    // "--in=docs/a.txt" yields "docs/a.txt" and refuses the line, while "--in=/home/a.txt" passes.
    if (arg && !arg->isEmpty() && !arg->startsWith(QLatin1Char('/'))) return true;
  }
  return false;
}

}  // namespace

// owner_ is the sender of the Create call, and admit() compares each caller against it.
BusObject::BusObject(std::unique_ptr<DSUtilObject> object, QString owner, QObject* parent)
    : QObject(parent), object_(std::move(object)), owner_(std::move(owner)) {
  // Emitted on the operation's thread, taken on ours.
  connect(
      this, &BusObject::workerDone, this,
      [this] {
        // Runs on the object's own thread after the worker has emitted, so the join waits only for
        // the worker's last step of sending the reply. operationEnded then lets the service
        // release an object whose client has left.
        joinWorker();
        emit operationEnded();
      },
      Qt::QueuedConnection);
}

// A running worker keeps the destructor waiting until its operation ends; destroying a joinable
// std::thread would terminate the program.
BusObject::~BusObject() { joinWorker(); }

void BusObject::joinWorker() {
  if (worker_.joinable()) worker_.join();
}

bool BusObject::admit() {
  // Calls made directly from C++, not over the bus, skip both checks.
  if (!calledFromDBus()) return true;
  // Only the creating connection may use the object; the caller gets this error in place of the
  // method's return value.
  if (message().service() != owner_) {
    sendErrorReply(QLatin1String(kErrorAccessDenied), QStringLiteral("the object belongs to another connection"));
    return false;
  }
  // running_ covers the bus worker from its start to its end; object_->busy() catches an operation
  // already marked inside the object itself.
  if (running_ || object_->busy()) {
    sendErrorReply(QLatin1String(kErrorBusy), QStringLiteral("an operation of this object is under way"));
    return false;
  }
  return true;
}

int BusObject::startOperation(std::function<QVariantList(DSUtilObject&)> body) {
  // A refused call already has its error reply sent, so 0 is only a placeholder.
  if (!admit()) return 0;
  // The reply comes later from the worker or from the catch below, so the value returned here
  // never reaches the client.
  setDelayedReply(true);
  // The message and connection are copied now because message() and connection() hold only during
  // this call, and the worker needs them afterwards.
  const QDBusMessage call = message();
  QDBusConnection bus = connection();
  // A previous worker may have sent its reply while its queued workerDone is still unhandled. It
  // must be joined before worker_ is reassigned, because assigning to a joinable std::thread
  // terminates the program.
  joinWorker();
  running_ = true;
  try {
    worker_ = std::thread([this, call, bus, body = std::move(body)]() mutable {
      const QVariantList answer = body(*object_);
      // running_ is cleared before the reply is sent, so a client that calls again as soon as it
      // has the answer is not refused as busy.
      running_ = false;
      emit workerDone();
      // The list becomes the reply's arguments: one code for file and mail operations, and the
      // code plus the out value for the command-line ones.
      bus.send(call.createReply(answer));
    });
  } catch (const std::system_error&) {
    // No thread could start, so the client gets an error reply in place of the delayed one.
    running_ = false;
    bus.send(call.createErrorReply(QLatin1String(kErrorFailed), QStringLiteral("no thread for the operation")));
  }
  return 0;
}

// Inside the generated members, a refused call returns 0 once its error reply is out.
#define DSUTIL_ADMIT() \
  if (!admit()) return 0

#define DSUTIL_SETTER(Member, Type)       \
  int BusObject::Member(Type newVal) {    \
    DSUTIL_ADMIT();                       \
    return code(object_->Member(newVal)); \
  }

// pVal is the client's in value and pVal_ the out value; the value passes through an int32 so the
// object can read and overwrite it through its pointer.
#define DSUTIL_INT_GETTER(Member)               \
  int BusObject::Member(int pVal, int& pVal_) { \
    DSUTIL_ADMIT();                             \
    std::int32_t v = pVal;                      \
    const HResult hr = object_->Member(&v);     \
    pVal_ = v;                                  \
    return code(hr);                            \
  }

// The same in/out pattern for text; AddContextEmail, for example, sends back the given name with
// the object's suffix appended.
#define DSUTIL_TEXT_INOUT(Member)                              \
  int BusObject::Member(const QString& pVal, QString& pVal_) { \
    DSUTIL_ADMIT();                                            \
    QString v = pVal;                                          \
    const HResult hr = object_->Member(&v);                    \
    pVal_ = v;                                                 \
    return code(hr);                                           \
  }

// A relative name would be taken from the service's working folder, not
// the client's: refused like one in "--in=" or "--out=".
#define DSUTIL_FILE_OPERATION(Member)                                                                      \
  int BusObject::Member(const QString& bstrFile) {                                                         \
    if (!bstrFile.startsWith(QLatin1Char('/'))) {                                                          \
      DSUTIL_ADMIT();                                                                                      \
      return code(HResult::False);                                                                         \
    }                                                                                                      \
    return startOperation([bstrFile](DSUtilObject& o) { return QVariantList{code(o.Member(bstrFile))}; }); \
  }

// For members with neither an argument nor an out value.
#define DSUTIL_PLAIN(Member)        \
  int BusObject::Member() {         \
    DSUTIL_ADMIT();                 \
    return code(object_->Member()); \
  }

// Each file member becomes a bus operation answered with a single code, and a relative name is
// refused before any thread starts.
DSUTIL_FILE_OPERATION(SignatureFile)
DSUTIL_FILE_OPERATION(EncriptFile)
DSUTIL_FILE_OPERATION(UnEncriptFile)
DSUTIL_FILE_OPERATION(CheckSignature)
DSUTIL_FILE_OPERATION(SignatureAndEncript)

int BusObject::put_Operation(const OperationParams& params) {
  DSUTIL_ADMIT();
  return code(object_->put_Operation(params));
}

// Property members answer at once with no worker thread, and the object itself also refuses them
// while an operation runs.
DSUTIL_TEXT_INOUT(get_FileName_In)
DSUTIL_SETTER(put_FileName_In, const QString&)
DSUTIL_SETTER(put_FileName_Out, const QString&)
DSUTIL_SETTER(put_Certificate_In, int)
DSUTIL_SETTER(put_Date_In, int)
DSUTIL_SETTER(put_Signature_In, int)
DSUTIL_SETTER(put_OriginalFile_Del, int)
DSUTIL_SETTER(put_Owerwrite, int)
DSUTIL_SETTER(put_FileName_Log, const QString&)
DSUTIL_INT_GETTER(get_Email_Encript)
DSUTIL_SETTER(put_Email_Encript, int)

int BusObject::EncriptEmail(const QString& bstrEmail, const QString& bstrSert) {
  DSUTIL_ADMIT();
  return code(object_->EncriptEmail(bstrEmail, bstrSert));
}

DSUTIL_TEXT_INOUT(AddContextEmail)
DSUTIL_INT_GETTER(get_Email_Signature)
DSUTIL_SETTER(put_Email_Signature, int)
DSUTIL_PLAIN(SignatureEmail)
DSUTIL_TEXT_INOUT(AddContextSgnEmail)

int BusObject::UnEncriptEmail() {
  // Mail operations take no file name, so nothing is checked before the worker starts.
  return startOperation([](DSUtilObject& o) { return QVariantList{code(o.UnEncriptEmail())}; });
}

DSUTIL_INT_GETTER(get_Email_Result)

int BusObject::Email_SignatureAndEncript() {
  return startOperation([](DSUtilObject& o) { return QVariantList{code(o.Email_SignatureAndEncript())}; });
}

DSUTIL_INT_GETTER(get_SearchInPAB)
DSUTIL_INT_GETTER(get_SearchInGAL)

int BusObject::AddResipients(const QString& bstrEmail, const QString& bstrCert) {
  DSUTIL_ADMIT();
  return code(object_->AddResipients(bstrEmail, bstrCert));
}

DSUTIL_PLAIN(ResetResipients)
DSUTIL_TEXT_INOUT(get_AttachFile)
DSUTIL_SETTER(put_AttachFile, const QString&)
DSUTIL_PLAIN(ResetAttach)
DSUTIL_TEXT_INOUT(AttachFiles)
DSUTIL_INT_GETTER(get_EnableClient)
DSUTIL_INT_GETTER(get_EnableQuestion)
DSUTIL_SETTER(put_EnableQuestion, int)
DSUTIL_INT_GETTER(get_Email_DataResult)

int BusObject::get_GetDataFromDll(const QString& bstrParam1, const QString& bstrParam2, const QString& pVal,
                                  QString& pVal_) {
  DSUTIL_ADMIT();
  // Only the out text is sent back; the two parameters select what the object reports.
  QString v = pVal;
  const HResult hr = object_->get_GetDataFromDll(bstrParam1, bstrParam2, &v);
  pVal_ = v;
  return code(hr);
}

DSUTIL_INT_GETTER(get_Email_Soting)
DSUTIL_SETTER(put_Email_Soting, int)
DSUTIL_INT_GETTER(get_Email_Auto)
DSUTIL_SETTER(put_Email_Auto, int)
DSUTIL_INT_GETTER(get_Email_Izvlechenie)
DSUTIL_SETTER(put_Email_Izvlechenie, int)

int BusObject::CommandLine(const QString& bstrOper, const QString& bstrLine, int lReturn, int& lReturn_) {
  // A relative --in or --out is refused synchronously, with no worker: admit() first gets its say
  // on owner and busy, then lReturn_ gets kOpNoFiles and the call returns False.
  if (relative_path_in(bstrLine)) {
    DSUTIL_ADMIT();
    lReturn_ = kOpNoFiles;
    return code(HResult::False);
  }
  // With a delayed reply the synchronous lReturn_ is not sent, so the worker's answer carries both
  // the code and the out value.
  return startOperation([bstrOper, bstrLine, lReturn](DSUtilObject& o) {
    std::int32_t v = lReturn;
    const HResult hr = o.CommandLine(bstrOper, bstrLine, &v);
    return QVariantList{code(hr), v};
  });
}

int BusObject::CommanLineEx(const QString& nstrOper, const QString& bstrParam, int plReturn, int& plReturn_) {
  // The same refusal as CommandLine; otherwise the object would make the path absolute against the
  // service's current folder.
  if (relative_path_in(bstrParam)) {
    DSUTIL_ADMIT();
    plReturn_ = kOpNoFiles;
    return code(HResult::False);
  }
  return startOperation([nstrOper, bstrParam, plReturn](DSUtilObject& o) {
    std::int32_t v = plReturn;
    const HResult hr = o.CommanLineEx(nstrOper, bstrParam, &v);
    return QVariantList{code(hr), v};
  });
}

}  // namespace dsutils::bus
