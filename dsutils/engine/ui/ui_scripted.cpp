/*
 * Answers each EngineUi call from the queue for its kind through take(), which records the call's
 * kind in calls_ and, on an empty queue, counts the call as unscripted and returns the fallback
 * passed here. Requests a test may check are stored before the answer is taken: messages,
 * key-medium requests, recipient captions, save and verify requests, progress files and opened
 * paths. The progress calls count the displays shown now and every step taken, and that step count
 * drives cancelAtStep.
 */
#include "dsutils/engine/ui/ui_scripted.h"

#include <cstring>

namespace dsutils {
namespace {

// An unscripted box gets the answer that cancels it for its buttons: MB_YESNO gives IDNO, MB_OK
// gives IDOK, and any other type gives IDCANCEL.
int cancel_answer(unsigned flags) {
  switch (flags & MB_TYPEMASK) {
    case MB_YESNO:
      return IDNO;
    case MB_OK:
      return IDOK;
    default:
      return IDCANCEL;
  }
}

}  // namespace

int ScriptedUi::showMessage(const MessageRequest& request) {
  // A request without an operation records progressWasShown as false.
  messages_.push_back({request.text, request.flags, request.progress && request.progress->shown()});
  return take(messageAnswers_, "message", cancel_answer(request.flags));
}

KeyMediumAnswer ScriptedUi::askKeyMedium(const KeyMediumRequest& request) {
  keyMediumRequests_.push_back(request);
  return take(keyMedium_, "keyMedium", {});
}
SignAnswer ScriptedUi::askSign(const SignRequest&) { return take(sign_, "sign", {}); }
EncryptAnswer ScriptedUi::askEncrypt(const EncryptRequest&) { return take(encrypt_, "encrypt", {}); }
SignEncryptAnswer ScriptedUi::askSignEncrypt(const SignEncryptRequest&) {
  return take(signEncrypt_, "signEncrypt", {});
}
RecipientsAnswer ScriptedUi::askRecipients(const RecipientsRequest& request) {
  recipientCaptions_.append(request.caption);
  return take(recipients_, "recipients", {});
}
DecryptAnswer ScriptedUi::askDecrypt(const DecryptRequest&) { return take(decrypt_, "decrypt", {}); }

VerifyProtocolAnswer ScriptedUi::showVerifyProtocol(const VerifyProtocolRequest& request) {
  verifyRequests_.push_back(request);
  // When nothing is queued, the answer keeps the request's own extractDocument.
  return take(verify_, "verifyProtocol", VerifyProtocolAnswer{request.extractDocument});
}

void ScriptedUi::showFileInfo(const FileInfoRequest&) { calls_.emplace_back("fileInfo"); }

void ScriptedUi::openDocument(const QString& path) {
  calls_.emplace_back("openDocument");
  opened_.append(path);
}

std::optional<QString> ScriptedUi::chooseFolder(const QString&) {
  return take(folder_, "folder", std::optional<QString>());
}

std::optional<QString> ScriptedUi::chooseSaveFile(const SaveFileRequest& request) {
  saveRequests_.push_back(request);
  return take(saveFile_, "saveFile", std::optional<QString>());
}

int ScriptedUi::randomSensor(const RandomSensorRequest&) { return take(random_, "randomSensor", 0); }

int ScriptedUi::askPassword(const PasswordRequest&, PasswordBuffer& out) {
  const auto answer = take(password_, "password", std::optional<std::string>());
  // The buffer is wiped before every outcome, so a refused or cancelled prompt leaves no earlier
  // bytes. An answer must be shorter than the buffer: with size 64, a 63-byte answer is copied and
  // returns 63, while a 64-byte answer returns -1.
  out.wipe();
  if (!answer || answer->size() >= out.size()) return -1;
  std::memcpy(out.data(), answer->data(), answer->size());
  return static_cast<int>(answer->size());
}

int ScriptedUi::touchMemoryMessage(int) { return take(touch_, "touchMemory", 0); }

void ScriptedUi::progressStarted(OperationProgress&) { ++shownNow_; }
void ScriptedUi::progressFile(OperationProgress& progress) { files_.push_back(progress.file()); }

void ScriptedUi::progressStep(OperationProgress& progress, int, std::uint64_t, std::uint64_t) {
  ++steps_;
  // Steps count across all operations, and cancelAt_ 0 never cancels. For example, cancelAtStep(3)
  // with two-step operations cancels the second operation at its first step.
  if (cancelAt_ > 0 && steps_ == cancelAt_) progress.cancel();
}

void ScriptedUi::progressStopped(OperationProgress&) { --shownNow_; }

}  // namespace dsutils
