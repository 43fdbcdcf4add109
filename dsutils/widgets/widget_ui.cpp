/*
 * WidgetUi answers the engine's requests with Qt windows: each ask or show method builds its
 * dialog or operation sheet on the GUI thread through UiBridge, the calling worker waits, and the
 * answer is read before the widgets are deleted. Progress windows are tracked per
 * OperationProgress in entries_ under mutex_. Each start gives its entry a fresh id, so queued GUI
 * work for an operation that has since stopped or restarted sees a different id and does nothing.
 * HostWindow keeps a process-wide count of open progress windows and keeps the host disabled while
 * that count is above zero. progressStarted must come before progressFile, and progressStopped
 * removes the entry and its window before it returns.
 */
#include "dsutils/widgets/widget_ui.h"

#include <QFile>
#include <QWidget>
#include <cstdio>
#include <vector>

#include "dsutils/engine/core/operation_lock.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/operation_sheet.h"
#include "dsutils/kit/password_dialogs.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/kit/random_seed_prompt.h"
#include "dsutils/kit/touch_memory_messages.h"
#include "dsutils/kit/ui_bridge.h"
#include "dsutils/widgets/encrypt_pages.h"
#include "dsutils/widgets/progress_dialog.h"
#include "dsutils/widgets/recipients_page.h"

namespace dsutils::widgets {

namespace {
// QPointer turns null by itself when the host widget is destroyed, so the enable and disable calls
// below never touch a deleted window.
QPointer<QWidget> g_host;
// Number of acquire calls not yet matched by release, counted over every WidgetUi of the process.
int g_holders = 0;

const QString kDocumentTab = QStringLiteral(" Документ ");
const QString kRecipientsTab = QStringLiteral(" Получатели ");
constexpr int kEncryptPageTemplate = 204;
constexpr int kSignPageTemplate = 219;
constexpr int kRecipientsPageTemplate = 205;
// The sheets with the recipients page share the size the person gave one.
const QString kRecipientsSheetSize = QStringLiteral("RecipientsSheet");

FileDialogService& qt_file_dialogs() {
  static auto* service = new QtFileDialogService();  // lives as long as the process
  return *service;
}

void not_yet(const char* what) {
  std::fprintf(stderr, "Dossar: the %s dialog is not available in this build; the operation is cancelled\n", what);
}
}  // namespace

// While holds are active, the old host is enabled again and the new one disabled, so the disabled
// state moves with the window that is current.
void HostWindow::set(QWidget* window) {
  UiBridge::run([window] {
    if (g_host && g_holders > 0) g_host->setEnabled(true);
    g_host = window;
    if (g_host && g_holders > 0) g_host->setEnabled(false);
  });
}
QWidget* HostWindow::get() { return g_host; }
void HostWindow::acquire() {
  // Only the first holder (0 to 1) disables the host; later holders just add to the count.
  if (g_holders++ == 0 && g_host) g_host->setEnabled(false);
}
void HostWindow::release() {
  // A release with no holder is ignored, so the count never goes negative; only the last release
  // (1 to 0) enables the host.
  if (g_holders > 0 && --g_holders == 0 && g_host) g_host->setEnabled(true);
}
int HostWindow::holders() { return g_holders; }

WidgetUi::WidgetUi(PromptService& prompts, WidgetUiOptions options) : prompts_(prompts), options_(options) {}

WidgetUi::~WidgetUi() {
  // The map is taken under the lock and the dialogs are deleted on the GUI thread without it.
  // Entries whose window was already closed, or never made, have no hold left to release.
  std::map<OperationProgress*, Entry> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(entries_);
  }
  UiBridge::run([&left] {
    for (auto& [progress, entry] : left) {
      if (!entry.dialog) continue;
      entry.dialog->closeProgress();
      delete entry.dialog;
      HostWindow::release();
    }
  });
}

int WidgetUi::showMessage(const MessageRequest& request) {
  const OperationLockLoan loan;
  // The answer starts as safe_answer's value for these flags and stays that way when the prompt
  // cannot be shown.
  int answer = safe_answer(request.flags);
  const bool shown = UiBridge::runUntilDone([&](std::function<void()> done) {
    prompts_.open(request.text, request.flags, [&answer, done = std::move(done)](int a) {
      answer = a;
      done();
    });
  });
  if (!shown) std::fprintf(stderr, "Dossar: %s\n", request.text.toUtf8().constData());
  return answer;
}

// Returns true only when the sheet was run and accepted. `accepted` runs inside the finished
// handler, before deleteLater, while the pages still exist.
bool WidgetUi::runSheet(COperationSheet* sheet, const std::function<void()>& accepted) {
  bool ok = false;
  const bool ran = UiBridge::runUntilDone([&](std::function<void()> done) {
    QObject::connect(sheet, &QDialog::finished, sheet, [sheet, &ok, &accepted, done = std::move(done)](int result) {
      // The pages are read before the sheet (their parent) goes.
      if (result == QDialog::Accepted) {
        ok = true;
        accepted();
      }
      sheet->deleteLater();
      done();
    });
    sheet->open();
    if (sheetShown_) sheetShown_(*sheet);
  });
  if (!ran) delete sheet;  // never shown: no application
  return ran && ok;
}

EncryptAnswer WidgetUi::askEncrypt(const EncryptRequest& request) {
  const OperationLockLoan loan;
  EncryptAnswer answer;
  COperationSheet* sheet = nullptr;
  CEncryptFilePage* document = nullptr;
  CRecipientsPage* recipients = nullptr;
  // The sheet and pages are built on the GUI thread. If that cannot happen, the default answer
  // goes back unaccepted and no sheet is run.
  if (!UiBridge::run([&] {
        sheet = new COperationSheet();
        sheet->setTitle(request.caption);
        sheet->setHelpContext(request.helpContext);
        FileDialogService& files = fileDialogs_ != nullptr ? *fileDialogs_ : qt_file_dialogs();
        document = new CEncryptFilePage(prompts_, files);
        document->setGroup(request.group);
        document->setInput(request.documentName);
        recipients = new CRecipientsPage(prompts_);
        sheet->setSizeEntry(kRecipientsSheetSize);
        sheet->AddPage(document, kDocumentTab, kEncryptPageTemplate);
        sheet->AddPage(recipients, kRecipientsTab, kRecipientsPageTemplate);
      })) {
    return answer;
  }
  // document and recipients belong to the sheet, so they may be read only from this callback.
  answer.accepted = runSheet(sheet, [&] {
    answer.outputName = document->outputName();
    answer.replaceAgreed = document->replaceAgreed();
    answer.recipients = recipients->results();
  });
  return answer;
}

SignEncryptAnswer WidgetUi::askSignEncrypt(const SignEncryptRequest& request) {
  const OperationLockLoan loan;
  SignEncryptAnswer answer;
  COperationSheet* sheet = nullptr;
  CSignPage* document = nullptr;
  CRecipientsPage* recipients = nullptr;
  if (!UiBridge::run([&] {
        sheet = new COperationSheet();
        sheet->setTitle(request.caption);
        sheet->setHelpContext(request.helpContext);
        FileDialogService& files = fileDialogs_ != nullptr ? *fileDialogs_ : qt_file_dialogs();
        document = new CSignPage(prompts_, files);
        document->setGroup(request.group);
        document->setDocument(request.documentName);
        recipients = new CRecipientsPage(prompts_);
        sheet->setSizeEntry(kRecipientsSheetSize);
        sheet->AddPage(document, kDocumentTab, kSignPageTemplate);
        sheet->AddPage(recipients, kRecipientsTab, kRecipientsPageTemplate);
      })) {
    return answer;
  }
  answer.accepted = runSheet(sheet, [&] {
    answer.outputName = document->outputName();
    answer.replaceAgreed = document->replaceAgreed();
    answer.author = document->author();
    answer.detached = document->detached();
    answer.includeCertificate = document->includeCertificate();
    answer.includeSigningTime = document->includeSigningTime();
    answer.recipients = recipients->results();
  });
  return answer;
}

RecipientsAnswer WidgetUi::askRecipients(const RecipientsRequest& request) {
  const OperationLockLoan loan;
  RecipientsAnswer answer;
  COperationSheet* sheet = nullptr;
  CRecipientsPage* recipients = nullptr;
  if (!UiBridge::run([&] {
        sheet = new COperationSheet();
        sheet->setTitle(request.caption);
        sheet->setHelpContext(0);
        recipients = new CRecipientsPage(prompts_);
        sheet->setSizeEntry(kRecipientsSheetSize);
        sheet->AddPage(recipients, kRecipientsTab, kRecipientsPageTemplate);
      })) {
    return answer;
  }
  answer.accepted = runSheet(sheet, [&] { answer.names = recipients->results(); });
  return answer;
}

// The progress windows of this thread's operations are hidden for the seed prompt and shown again
// afterwards; the two calls must surround the prompt.
int WidgetUi::randomSensor(const RandomSensorRequest& request) {
  const OperationLockLoan loan;
  holdProgress(true);
  const int answer = RandomSeedPrompt::ask(request.character.unicode(), request.ordinal, request.total);
  holdProgress(false);
  return answer;
}
std::optional<QString> WidgetUi::chooseSaveFile(const SaveFileRequest& request) {
  const OperationLockLoan loan;
  // Made on the first call and used whenever options_.files is null.
  static QtFileDialogService platform;
  FileDialogService& files = options_.files != nullptr ? *options_.files : platform;
  std::optional<QString> answer;
  // No default extension: the name is kept as the person typed it.
  const FileDialogRequest dialog{true, QString(), request.initialPath, request.filter, QString()};
  const bool shown = UiBridge::runUntilDone([&](std::function<void()> done) {
    files.open(dialog, [&answer, done = std::move(done)](std::optional<QString> a) {
      answer = std::move(a);
      done();
    });
  });
  if (!shown) {
    not_yet("save file");
    return std::nullopt;
  }
  return answer;
}

// QPointer copies are collected under the lock and used on the GUI thread without it. A window
// deleted in between shows up there as null and is skipped. When nothing is collected, the GUI
// round trip is skipped.
void WidgetUi::holdProgress(bool on) {
  const OperationLockLoan loan;
  const std::thread::id me = std::this_thread::get_id();
  std::vector<QPointer<CProgressDlg>> dialogs;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [progress, entry] : entries_)
      if (entry.thread == me && entry.dialog) dialogs.push_back(entry.dialog);
  }
  if (dialogs.empty()) return;
  UiBridge::run([&dialogs, on] {
    for (const QPointer<CProgressDlg>& dlg : dialogs)
      if (dlg) dlg->hold(on);
  });
}

int WidgetUi::askPassword(const PasswordRequest& request, PasswordBuffer& out) {
  const OperationLockLoan loan;
  // Wiped first, so a cancel or failure never leaves an earlier password in `out`.
  out.wipe();
  int length = -1;
  const bool key = request.kind == PasswordRequest::Kind::KeyContainer;
  const bool shown = UiBridge::runUntilDone([&](std::function<void()> done) {
    QDialog* dialog = nullptr;
    std::function<int(PasswordBuffer&)> take;
    // Key-container requests get CKeyPasswordDlg, with the key name and help_; every other kind
    // gets CPasswordDlg.
    if (key) {
      auto* dlg = new CKeyPasswordDlg(help_, HostWindow::get());
      dlg->setKeyName(request.keyName);
      take = [dlg](PasswordBuffer& b) { return dlg->takePassword(b); };
      dialog = dlg;
    } else {
      auto* dlg = new CPasswordDlg(HostWindow::get());
      take = [dlg](PasswordBuffer& b) { return dlg->takePassword(b); };
      dialog = dlg;
    }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [take = std::move(take), done = std::move(done), &out, &length](int result) {
                       // `take` runs before the dialog's WA_DeleteOnClose deletion. A rejected
                       // dialog leaves length at -1.
                       if (result == QDialog::Accepted) length = take(out);
                       done();
                     });
    dialog->open();
  });
  // A dialog that cannot be shown counts as cancelled.
  if (!shown || length < 0) {
    // A negative length from `take` also lands here, and `out` is wiped again so nothing it wrote
    // remains.
    out.wipe();
    return -1;
  }
  return length;
}

int WidgetUi::touchMemoryMessage(int status) {
  const TouchMemoryMessage* message = find_touch_memory_message(status);
  // A status with no known message shows nothing and returns 0.
  if (message == nullptr) return 0;
  const unsigned attention = MB_TASKMODAL | MB_SETFOREGROUND;
  const unsigned flags =
      message->retry ? (MB_RETRYCANCEL | MB_ICONQUESTION | attention) : (MB_OK | MB_ICONSTOP | attention);
  const int answer = showMessage(MessageRequest{QString::fromUtf8(message->text), flags, nullptr});
  // Returns 1 only for a retry message answered with Retry. A stop message has only OK, so it
  // always gives 0.
  return message->retry && answer == IDRETRY ? 1 : 0;
}

void WidgetUi::progressStarted(OperationProgress& progress) {
  const OperationLockLoan loan;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // Reusing an object resets its entry and gives it a new id. For example, a first run has id 1
    // and a restart id 2, so a flush still queued for id 1 is ignored.
    Entry& e = entries_[&progress];
    e = Entry{};
    id = e.id = nextId_++;
    // Recorded so that holdProgress can find the windows of the thread that later prompts.
    e.thread = std::this_thread::get_id();
  }
  OperationProgress* key = &progress;
  const QString title = progress.title();
  const QString file = progress.file();
  UiBridge::run([this, key, id, title, file] {
    // Cancel reaches this operation only while its window is open: the
    // window is gone before progressStopped returns.
    auto* dlg = new CProgressDlg(title, options_.showDelay, [this, key, id] {
      {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.id != id) return;
        // cancel is called only while the lock is held and the id still matches, so the entry is
        // still registered at that moment.
        key->cancel();
      }
      // Called after the lock is released, because closeDialog takes mutex_ itself and std::mutex
      // is not recursive.
      closeDialog(key);
    });
    dlg->setFileName(file);
    dlg->setOnShown([this] {
      std::lock_guard lock(mutex_);
      // Counted for shownCount.
      ++shown_;
    });
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key);
      // The operation stopped or restarted before this GUI work ran, so the window is discarded
      // and no host hold is taken.
      if (it == entries_.end() || it->second.id != id) {
        delete dlg;
        return;
      }
      it->second.dialog = dlg;
    }
    // One hold per stored window, matched by closeDialog or the destructor.
    HostWindow::acquire();
  });
}

// Throttles name updates. The newest name is kept in pendingFile, and at most one flush is queued.
// For example, with a 100 ms interval and the last flush 30 ms ago, wait is 70 ms. Calls made
// meanwhile only replace pendingFile.
void WidgetUi::progressFile(OperationProgress& progress) {
  std::uint64_t id = 0;
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(&progress);
    // An operation that was never started, or has stopped, is ignored.
    if (it == entries_.end()) return;
    Entry& e = it->second;
    e.pendingFile = progress.file();
    if (e.flushQueued) return;  // the queued update takes the newest name
    e.flushQueued = true;
    id = e.id;
    const auto since = std::chrono::steady_clock::now() - e.lastFile;
    if (since < options_.fileInterval)
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(options_.fileInterval - since);
  }
  OperationProgress* key = &progress;
  UiBridge::post([this, key, id, wait] {
    QPointer<CProgressDlg> dlg;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.id == id) dlg = it->second.dialog;
    }
    // With no window to time the delay, the flush runs at once, so flushQueued is still cleared
    // and later updates are not blocked.
    if (wait.count() > 0 && dlg) {
      dlg->callAfter(wait, [this, key, id] { flushFile(key, id); });
      return;
    }
    flushFile(key, id);
  });
}

void WidgetUi::flushFile(OperationProgress* progress, std::uint64_t id) {
  QPointer<CProgressDlg> dlg;
  QString name;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(progress);
    // The operation stopped (or restarted) meanwhile: its object may be gone.
    if (it == entries_.end() || it->second.id != id) return;
    Entry& e = it->second;
    // Cleared here so the next progressFile queues a new update, and lastFile starts the next
    // interval.
    e.flushQueued = false;
    e.lastFile = std::chrono::steady_clock::now();
    name = e.pendingFile;
    dlg = e.dialog;
  }
  if (dlg) dlg->setFileName(name);
}

// Called from the toolkit's inner loop: no widget, no lock, no wait.
void WidgetUi::progressStep(OperationProgress&, int, std::uint64_t, std::uint64_t) {}

void WidgetUi::closeDialog(OperationProgress* progress) {
  QPointer<CProgressDlg> dlg;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(progress);
    if (it == entries_.end()) return;
    // The window is detached under the lock, so a second call finds null and does not release the
    // host twice.
    dlg = it->second.dialog;
    it->second.dialog = nullptr;
  }
  if (!dlg) return;
  dlg->closeProgress();
  // Deletion is deferred because this can run from inside the window's own cancel callback.
  dlg->deleteLater();
  HostWindow::release();
}

void WidgetUi::progressStopped(OperationProgress& progress) {
  const OperationLockLoan loan;
  OperationProgress* key = &progress;
  // Runs on the GUI thread and returns after it: once back, no window and
  // no queued update refers to this operation any more.
  const bool ran = UiBridge::run([this, key] {
    closeDialog(key);
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  });
  // Without a GUI thread, the entry is still removed so later calls for this object find nothing.
  if (!ran) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }
}

CProgressDlg* WidgetUi::dialogFor(const OperationProgress& progress) const {
  std::lock_guard lock(mutex_);
  // The const_cast only matches the map's key type for the lookup.
  auto it = entries_.find(const_cast<OperationProgress*>(&progress));
  return it == entries_.end() ? nullptr : it->second.dialog.data();
}

int WidgetUi::openDialogs() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  // Only entries whose window still exists are counted.
  for (const auto& [key, e] : entries_) n += e.dialog ? 1 : 0;
  return n;
}

int WidgetUi::shownCount() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace dsutils::widgets
