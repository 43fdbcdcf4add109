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
  // Every box told on standard error, the way the main program's scripted
  // prompts tell theirs, so a test of the real program sees what a person
  // would have read and in which order: one line a box, its line breaks
  // given as spaces.
  int showMessage(const MessageRequest& request) override {
    wait();
    const int answer = ScriptedUi::showMessage(request);
    const QString text = request.text.simplified();
    const QByteArray line = QStringLiteral("dsutils-service: box 0x%1 answered %2: %3")
                                .arg(QString::number(request.flags, 16), QString::number(answer), text)
                                .toUtf8();
    std::fprintf(stderr, "%s\n", line.constData());
    return answer;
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
