#include "dossar/certdir/prompts.h"

#include <QDialog>
#include <QPointer>
#include <cstring>
#include <mutex>
#include <utility>

#include "dsutils/engine/session/password_memory.h"
#include "dsutils/engine/ui/touch_memory_messages.h"
#include "dsutils/engine/ui/ui.h"
#include "dsutils/widgets/file_dialog_service.h"
#include "dsutils/widgets/key_file_dialog.h"
#include "dsutils/widgets/password_dialogs.h"
#include "dsutils/widgets/prompt_service.h"
#include "dsutils/widgets/random_seed_prompt.h"
#include "dsutils/widgets/ui_bridge.h"
#include "platform/codepage/codepage.h"
#include "quillon2/ql_frame.h"

namespace dossar::certdir {

namespace w = dsutils::widgets;

// The retry box's text as the program has always shown it, spelling and the
// two blanks included.
const char kKeyFileRetryText[] =
    "Файл ключа: %s\nЛибо не являеться ключем, либо  не верно введен пароль !\nПовторить чтение ?";

namespace {

std::mutex g_setup_mutex;
PromptSetup g_setup;

PromptSetup setup() {
  std::lock_guard lock(g_setup_mutex);
  return g_setup;
}

w::PromptService& prompts_of(const PromptSetup& s) {
  static auto* boxes = new w::BoxPromptService();  // lives as long as the process
  return s.prompts != nullptr ? *s.prompts : *boxes;
}

w::FileDialogService& files_of(const PromptSetup& s) {
  static auto* dialogs = new w::QtFileDialogService();  // lives as long as the process
  return s.files != nullptr ? *s.files : *dialogs;
}

QWidget* owner_of(const PromptSetup& s) { return s.owner ? s.owner() : nullptr; }

QString prompt_text_from_local(const char* text) {
  return text == nullptr ? QString() : QString::fromStdString(platform::ansi_to_utf8(text));
}

// A box of the prompt service with the system-wide attention of the
// toolkit's boxes: task-modal and brought to the foreground (the service
// keeps every box on top). The engine's answer; Cancel when no box could be
// shown.
int show_box(const QString& text, unsigned flags) {
  const PromptSetup s = setup();
  w::PromptService& service = prompts_of(s);
  int answer = dsutils::IDCANCEL;
  const unsigned attention = dsutils::MB_TASKMODAL | dsutils::MB_SETFOREGROUND;
  const bool shown = w::UiBridge::runUntilDone([&](std::function<void()> done) {
    service.open(text, flags | attention, [&answer, done = std::move(done)](int a) {
      answer = a;
      done();
    });
  });
  return shown ? answer : dsutils::IDCANCEL;
}

// Runs `dialog` (made on the GUI thread by `make`) modally until it closes;
// `accepted` reads it on the GUI thread after OK, before it goes. False when
// it could not be shown or did not end with OK.
bool run_dialog(const std::function<QDialog*()>& make, const std::function<void(QDialog*)>& accepted) {
  bool ok = false;
  const bool shown = w::UiBridge::runUntilDone([&](std::function<void()> done) {
    QDialog* dialog = make();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::finished, dialog, [&ok, &accepted, dialog, done = std::move(done)](int result) {
      if (result == QDialog::Accepted) {
        ok = true;
        accepted(dialog);
      }
      done();
    });
    dialog->open();
  });
  return shown && ok;
}

}  // namespace

void SetPromptSetup(PromptSetup s) {
  std::lock_guard lock(g_setup_mutex);
  g_setup = std::move(s);
}

int OnRandomSensor(int character, int current, int total, void*) {
  return w::RandomSeedPrompt::ask(character, current, total);
}

int OnKeyPassword(char* buffer, int size, int, void*) {
  if (buffer == nullptr || size <= 0) return -1;
  const PromptSetup s = setup();
  const QString keyName = prompt_text_from_local(quillon2::QL_get_key_file_name());
  dsutils::PasswordBuffer answer;
  int length = -1;
  const bool ok = run_dialog(
      [&] {
        auto* dlg = new w::CKeyPasswordDlg(s.help, owner_of(s), w::KeyPasswordForm::MainProgram);
        dlg->setKeyName(keyName);
        return dlg;
      },
      [&](QDialog* d) { length = static_cast<w::CKeyPasswordDlg*>(d)->takePassword(answer); });
  // The toolkit takes the length: no terminator is written, and a password
  // that does not fit is not cut into another one.
  if (!ok || length < 0 || length > size) return -1;
  std::memcpy(buffer, answer.data(), static_cast<std::size_t>(length));
  return length;
}

int OnKeyFileRetry(int, const char* keyFileName) {
  QString text = QString::fromUtf8(kKeyFileRetryText);
  text.replace(QStringLiteral("%s"), prompt_text_from_local(keyFileName));
  const unsigned flags = dsutils::MB_YESNO | dsutils::MB_ICONQUESTION;
  return show_box(text, flags) == dsutils::IDYES ? 1 : 0;
}

int OnTouchMemoryMessage(int, int, int status) {
  const dsutils::TouchMemoryMessage* message = dsutils::find_touch_memory_message(status);
  if (message == nullptr) return 0;
  const unsigned flags =
      message->retry ? (dsutils::MB_RETRYCANCEL | dsutils::MB_ICONQUESTION) : (dsutils::MB_OK | dsutils::MB_ICONSTOP);
  const int answer = show_box(QString::fromUtf8(message->text), flags);
  return message->retry && answer == dsutils::IDRETRY ? 1 : 0;
}

int OnTokenPassword(char* buffer, int size, int, void*) {
  if (buffer == nullptr || size <= 0) return 0;
  const PromptSetup s = setup();
  dsutils::PasswordBuffer answer;
  int length = -1;
  const bool ok = run_dialog([&] { return new w::CPasswordDlg(owner_of(s), w::TokenOk::NeedsText); },
                             [&](QDialog* d) { length = static_cast<w::CPasswordDlg*>(d)->takePassword(answer); });
  if (!ok || length <= 0 || length >= size) return 0;
  std::memcpy(buffer, answer.data(), static_cast<std::size_t>(length) + 1);
  return length;
}

bool AskKeyFile(const QString& mediumFolder, QString& keyFile, QWidget* owner) {
  const PromptSetup s = setup();
  w::FileDialogService& files = files_of(s);
  QString chosen;
  const bool ok = run_dialog(
      [&] {
        auto* dlg = new w::CKeyFileDlg(files, owner != nullptr ? owner : owner_of(s));
        dlg->setMediumFolder(mediumFolder);
        dlg->setKeyFile(keyFile);
        return dlg;
      },
      [&](QDialog* d) { chosen = static_cast<w::CKeyFileDlg*>(d)->keyFile(); });
  if (ok) keyFile = chosen;
  return ok;
}

}  // namespace dossar::certdir
