#include "dsutils/com/script_ui.h"

#include <QFile>
#include <QThread>
#include <cstdio>

#include "dsutils/engine/ui/ui_scripted.h"
#include "dsutils/kit/test_script.h"

namespace dsutils {

namespace {

class ScriptFileUi : public ScriptedUi {
 public:
  ~ScriptFileUi() override {
    if (unscripted() > 0) std::fprintf(stderr, "dsutils-service: %d unscripted question(s)\n", unscripted());
  }
  void setDelay(int ms) { delayMs_ = ms; }
  int askPassword(const PasswordRequest& request, PasswordBuffer& out) override {
    // Counted by the tests: a password remembered by one object must not
    // spare another object's prompt.
    std::fprintf(stderr, "dsutils-service: password prompt\n");
    wait();
    return ScriptedUi::askPassword(request, out);
  }
  int showMessage(const MessageRequest& request) override {
    wait();
    return ScriptedUi::showMessage(request);
  }
  KeyMediumAnswer askKeyMedium(const KeyMediumRequest& request) override {
    wait();
    return ScriptedUi::askKeyMedium(request);
  }
  SignAnswer askSign(const SignRequest& request) override {
    wait();
    return ScriptedUi::askSign(request);
  }
  EncryptAnswer askEncrypt(const EncryptRequest& request) override {
    wait();
    return ScriptedUi::askEncrypt(request);
  }
  SignEncryptAnswer askSignEncrypt(const SignEncryptRequest& request) override {
    wait();
    return ScriptedUi::askSignEncrypt(request);
  }
  DecryptAnswer askDecrypt(const DecryptRequest& request) override {
    wait();
    return ScriptedUi::askDecrypt(request);
  }

 private:
  // A person taking their time over the question.
  void wait() const {
    if (delayMs_ > 0) QThread::msleep(static_cast<unsigned long>(delayMs_));
  }

  int delayMs_ = 0;
};

}  // namespace

std::unique_ptr<EngineUi> LoadScriptUi(const QString& file) {
  auto ui = std::make_unique<ScriptFileUi>();
  const std::optional<widgets::TestScript> script = widgets::ReadTestScript(file);
  if (!script) {
    std::fprintf(stderr, "dsutils-service: cannot read %s\n", QFile::encodeName(file).constData());
    return ui;
  }
  for (const std::string& password : script->passwords) ui->queuePassword(password);
  for (int answer : script->messages) ui->queueMessage(answer);
  ui->setDelay(script->delayMs);
  return ui;
}

}  // namespace dsutils
