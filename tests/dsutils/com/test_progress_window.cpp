// The progress window of the engine's operations, driven the way the engine
// drives it: an operation on a worker thread with its OperationProgress,
// the GUI thread pumping events meanwhile.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <atomic>
#include <latch>
#include <memory>
#include <semaphore>
#include <thread>

#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/widgets/progress_dialog.h"
#include "dsutils/widgets/widget_ui.h"
#include "tests/support/gui_test.h"

namespace dsutils::widgets {
namespace {

using namespace std::chrono_literals;

// Every test whose operation is not given its own title expects the progress window's title to
// equal this text.
const QString kTitle = QStringLiteral("Выполняется операция: подписать");

// An operation on a worker: start, then each step the test releases.
class FakeOperation {
 public:
  // Each FakeOperation owns its own OperationProgress, so two of them on one ui are two operations
  // that the ui must tell apart, as the two-window test checks.
  FakeOperation(EngineUi& ui, QString title = kTitle) : progress_(std::make_unique<OperationProgress>(ui, title)) {}
  // The destructor joins, so a test that ends early still waits for its worker. Destroying a
  // joinable std::thread would call std::terminate.
  ~FakeOperation() { join(); }

  // Runs `body` on the worker with the progress, started first.
  void run(std::function<void(OperationProgress&)> body) {
    // Call run at most once per object: assigning a new thread to a thread_ that is still joinable
    // calls std::terminate.
    thread_ = std::thread([this, body = std::move(body)] {
      // The body runs between start and stop, the same order an engine operation follows.
      progress_->start();
      body(*progress_);
      progress_->stop();
      // done_ is set only after stop returns, so a wait on done() also covers whatever stop does
      // to the window.
      done_.store(true);
    });
  }
  // Pumps the GUI thread until the worker is done.
  void join() {
    // join returns at once on an operation that never ran, and on a second call, since thread_ is
    // no longer joinable after the first join.
    if (!thread_.joinable()) return;
    // qWaitFor keeps processing GUI events while it waits, so work the worker's progress hands to
    // the GUI thread still gets done. If the worker has not finished after 5 s the test fails, and
    // thread_.join() then blocks anyway.
    EXPECT_TRUE(QTest::qWaitFor([this] { return done_.load(); }, 5000));
    thread_.join();
  }
  OperationProgress& progress() { return *progress_; }
  bool done() const { return done_.load(); }

 private:
  std::unique_ptr<OperationProgress> progress_;
  std::thread thread_;
  // This flag is atomic because the worker writes it and the GUI thread reads it.
  std::atomic<bool> done_{false};
};

class ProgressWindow : public ::testing::Test {
 protected:
  // WidgetUi keeps a reference to this prompt service, so it must outlive every ui a test builds.
  ScriptedPromptService prompts_;
};

TEST_F(ProgressWindow, AnOperationShorterThanTheDelayNeverShowsIt) {
  // A 200 ms delay is longer than the whole operation, which sets one name and stops, so the
  // window must never appear.
  WidgetUi ui(prompts_, {200ms, 100ms});
  FakeOperation op(ui);
  op.run([](OperationProgress& p) { p.setFile(QStringLiteral("/tmp/short.txt")); });
  op.join();
  QTest::qWait(300);  // past the delay: nothing may show now
  // shownCount counts windows ever shown, and openDialogs counts those open now. Both must stay at
  // zero.
  EXPECT_EQ(ui.shownCount(), 0);
  EXPECT_EQ(ui.openDialogs(), 0);
  // This scan also catches a progress window that exists outside the ui's own bookkeeping.
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(dynamic_cast<CProgressDlg*>(w) && w->isVisible());
}

TEST_F(ProgressWindow, ShowsItsTextsAndTheFileNamesAfterTheDelay) {
  WidgetUi ui(prompts_, {50ms, 100ms});
  // Both semaphores start at 0, so the worker blocks at each acquire. next holds the first name on
  // screen while the texts are checked, and finish keeps the window up after the burst of names.
  std::binary_semaphore next{0}, finish{0};
  FakeOperation op(ui);
  op.run([&](OperationProgress& p) {
    p.setFile(QStringLiteral("/home/user/Документы/договор.doc"));
    next.acquire();
    // A name every 5 ms for a quarter of a second: the window takes at most
    // ten a second, the last one at the end.
    for (int i = 0; i < 50; ++i) {
      // 50 names at least 5 ms apart last about 250 ms. At ten a second that is roughly three
      // updates of the field, plus the final name.
      p.setFile(QStringLiteral("/data/file%1.bin").arg(i));
      std::this_thread::sleep_for(5ms);
    }
    finish.acquire();
  });
  CProgressDlg* dlg = nullptr;
  // dialogFor stays null until the delay has passed and the window is created, so the test polls
  // for up to 3 s.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return (dlg = ui.dialogFor(op.progress())) != nullptr && dlg->isVisible(); }, 3000));
  EXPECT_EQ(ui.shownCount(), 1);
  EXPECT_EQ(dlg->windowTitle(), kTitle);
  EXPECT_EQ(dlg->frameBox()->title(), QStringLiteral(" Имя текущего обрабатываемого файла  "));
  EXPECT_EQ(dlg->cancelButton()->text(), QStringLiteral("Отмена"));
  EXPECT_TRUE(dlg->fileEdit()->isReadOnly());
  // The first name can reach the window after it appears, hence a wait rather than a direct
  // comparison.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return dlg->fileName() == QStringLiteral("/home/user/Документы/договор.doc"); }, 2000));
  // The animation loops.
  const int frame = dlg->animation()->frame();
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->animation()->frame() != frame; }, 1000));
  gui_test::screenshot(dlg, "progress_dialog");
  gui_test::expect_no_clipped_text(dlg);
  EXPECT_GE(dlg->frameBox()->width(), dlg->frameBox()->minimumSizeHint().width()) << "clipped frame title";

  int updates = 0;
  // The counter is connected after the first name is on screen, so only names from the burst are
  // counted.
  QObject::connect(dlg->fileEdit(), &QLineEdit::textChanged, [&] { ++updates; });
  next.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->fileName() == QStringLiteral("/data/file49.bin"); }, 2000));
  // The extra 150 ms lets a last, deferred update land before the count is checked.
  QTest::qWait(150);
  // The bounds follow from the burst: about 250 ms at ten a second gives 3 updates, and 5 leaves
  // slack. At least 2 are needed, because the final name must arrive.
  EXPECT_LE(updates, 5) << "the window took more than ten names a second";
  EXPECT_GE(updates, 2);
  finish.release();
  op.join();
  // stop closes the window, so no window is left open after join.
  EXPECT_EQ(ui.openDialogs(), 0);
}

TEST_F(ProgressWindow, CancelSetsTheOperationsWordAndClosesAtOnce) {
  // With a 0 ms delay the window appears as soon as the operation starts.
  WidgetUi ui(prompts_, {0ms, 100ms});
  std::atomic<bool> sawCancel{false};
  FakeOperation op(ui);
  op.run([&](OperationProgress& p) {
    // The first loop spins until step answers true. The second keeps stepping while step answers
    // true and ends at the first false, which the cancel click must bring about for sawCancel to
    // be set.
    while (!p.step(1, 0, 100)) {
    }
    // The operation polls its word, as the toolkit's callback does.
    while (p.step(1, 1, 100)) std::this_thread::sleep_for(1ms);
    sawCancel = true;
  });
  CProgressDlg* dlg = nullptr;
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return (dlg = ui.dialogFor(op.progress())) != nullptr && dlg->isVisible(); }, 3000));
  // QPointer turns null if the window is deleted, so the check below accepts a window that is
  // either deleted or just hidden.
  QPointer<CProgressDlg> watched = dlg;
  dlg->cancelButton()->click();
  // No events are processed between the click and these checks: the cancel word is set and the
  // window leaves the ui's map within the click itself.
  EXPECT_TRUE(op.progress().cancelled());
  EXPECT_EQ(ui.dialogFor(op.progress()), nullptr);
  EXPECT_TRUE(watched.isNull() || !watched->isVisible());
  op.join();
  EXPECT_TRUE(sawCancel);
}

TEST_F(ProgressWindow, TwoOperationsHaveTwoWindowsAndCancelReachesItsOwn) {
  WidgetUi ui(prompts_, {0ms, 100ms});
  // Each operation blocks on its own semaphore, so both windows stay up until the test releases
  // them.
  std::binary_semaphore end1{0}, end2{0};
  FakeOperation op1(ui, QStringLiteral("Выполняется операция: зашифровать"));
  FakeOperation op2(ui, QStringLiteral("Выполняется операция: подписать"));
  op1.run([&](OperationProgress&) { end1.acquire(); });
  op2.run([&](OperationProgress&) { end2.acquire(); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui.openDialogs() == 2; }, 3000));
  CProgressDlg* d1 = ui.dialogFor(op1.progress());
  CProgressDlg* d2 = ui.dialogFor(op2.progress());
  ASSERT_TRUE(d1 != nullptr && d2 != nullptr);
  EXPECT_NE(d1, d2);
  EXPECT_EQ(d1->windowTitle(), op1.progress().title());
  EXPECT_EQ(d2->windowTitle(), op2.progress().title());
  // Cancelling the second window must reach only op2. d1 stays mapped to op1, and one window
  // remains open.
  d2->cancelButton()->click();
  EXPECT_TRUE(op2.progress().cancelled());
  EXPECT_FALSE(op1.progress().cancelled());
  EXPECT_EQ(ui.dialogFor(op1.progress()), d1);
  EXPECT_EQ(ui.openDialogs(), 1);
  // op2 ends first; op1 must still end uncancelled, and then no window is left.
  end2.release();
  op2.join();
  end1.release();
  op1.join();
  EXPECT_FALSE(op1.progress().cancelled());
  EXPECT_EQ(ui.openDialogs(), 0);
}

// Notes, when each box opens, whether the operation's window was up.
class WatchingPrompts : public PromptService {
 public:
  // ui and progress are set after construction, because the progress belongs to an operation built
  // on a ui that needs this service first.
  WidgetUi* ui = nullptr;
  const OperationProgress* progress = nullptr;
  // This starts true, so if open were never called the EXPECT_FALSE on it would fail rather than
  // pass.
  bool windowWhileBox = true;
  QString text;
  // Records the text and whether the operation's window was still mapped at the moment the box
  // opened, then answers IDYES at once, before returning.
  void open(const QString& t, unsigned, std::function<void(int)> done) override {
    text = t;
    windowWhileBox = ui->dialogFor(*progress) != nullptr;
    done(IDYES);
  }
};

TEST_F(ProgressWindow, ABoxHidesTheWindowAndBringsItBack) {
  // prompts is declared before ui, which keeps a reference to it, so it is destroyed after ui.
  WatchingPrompts prompts;
  WidgetUi ui(prompts, {0ms, 100ms});
  std::binary_semaphore end{0};
  // 0 means not answered yet. The test waits for any non-zero value.
  std::atomic<int> answer{0};
  FakeOperation op(ui);
  prompts.ui = &ui;
  prompts.progress = &op.progress();
  // asked makes sure the box is asked only once the window is up, so hiding it is really
  // exercised.
  std::binary_semaphore asked{0};
  op.run([&](OperationProgress& p) {
    const OperationUiScope scope(&ui);
    asked.acquire();
    // Passing &p ties the box to this operation, whose window must be hidden while the box is
    // open.
    answer = engine_helper().ShowMessage(QStringLiteral("Заменить?"), MB_YESNO | MB_ICONQUESTION, &p);
    // The worker stays alive after the answer, so the test can see the window come back.
    end.acquire();
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui.dialogFor(op.progress()) != nullptr; }, 3000));
  asked.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer.load() != 0; }, 3000));
  EXPECT_EQ(prompts.text, QStringLiteral("Заменить?"));
  EXPECT_FALSE(prompts.windowWhileBox);
  EXPECT_EQ(answer.load(), IDYES);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui.dialogFor(op.progress()) != nullptr; }, 3000));
  end.release();
  op.join();
}

TEST_F(ProgressWindow, StopWithoutStartAndTheHostWindow) {
  QWidget host;
  host.show();
  // HostWindow is set before the ui is built and cleared after the inner block ends, so every ui
  // and operation inside is gone before the host is unset.
  HostWindow::set(&host);
  {
    WidgetUi ui(prompts_, {0ms, 100ms});
    OperationProgress never(ui, kTitle);
    // A stop for an operation that never started has no window to close, and must leave the host
    // enabled.
    ui.progressStopped(never);  // never started: nothing to close
    EXPECT_TRUE(host.isEnabled());
    EXPECT_EQ(ui.openDialogs(), 0);

    std::binary_semaphore end1{0}, end2{0};
    FakeOperation op1(ui), op2(ui);
    op1.run([&](OperationProgress&) { end1.acquire(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui.openDialogs() == 1; }, 3000));
    // The host is disabled while any progress window is open.
    EXPECT_FALSE(host.isEnabled());
    op2.run([&](OperationProgress&) { end2.acquire(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui.openDialogs() == 2; }, 3000));
    end1.release();
    op1.join();
    // The host stays disabled until the last window closes: one window ending among two is not
    // enough.
    EXPECT_FALSE(host.isEnabled()) << "enabled while a window is still up";
    end2.release();
    op2.join();
    EXPECT_TRUE(host.isEnabled());
  }
  HostWindow::set(nullptr);
}

TEST_F(ProgressWindow, ACancelAfterTheEndGoesNowhere) {
  WidgetUi ui(prompts_, {0ms, 100ms});
  auto progress = std::make_unique<OperationProgress>(ui, kTitle);
  // On the GUI thread with a 0 ms delay, start opens the window before it returns.
  progress->start();  // on the GUI thread: straight through
  QPointer<CProgressDlg> dlg = ui.dialogFor(*progress);
  ASSERT_FALSE(dlg.isNull());
  progress->stop();
  EXPECT_EQ(ui.dialogFor(*progress), nullptr);
  // Destroying the progress leaves only the QPointer, which tracks whether the window still
  // exists.
  progress.reset();  // the operation's object is gone
  // A click still queued for the closed window must not reach it.
  if (dlg) dlg->cancelButton()->click();
  // The 10 ms wait lets pending events run, a deferred deletion among them. The window must be
  // gone by then.
  QTest::qWait(10);
  EXPECT_TRUE(dlg.isNull());
}

TEST_F(ProgressWindow, StepsNeverWaitForTheGuiThread) {
  WidgetUi ui(prompts_, {0ms, 100ms});
  // This progress is never started, so there is no window at all.
  OperationProgress p(ui, kTitle);
  // The GUI thread does not pump while the worker steps: a step that went to
  // a widget would hang here.
  std::thread worker([&] {
    // The GUI thread is blocked in worker.join and processes nothing, so every one of the 100000
    // steps must return true without reaching the GUI thread.
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(p.step(1, static_cast<std::uint64_t>(i), 100000));
  });
  worker.join();
}

// Every box of the library: caption, buttons, icon and the engine's answers.
TEST(PromptBoxes, FlagsMapToButtonsIconsAndAnswers) {
  // Each case pairs the engine's box flags with the Qt buttons and icon expected, plus a
  // screenshot name.
  struct Case {
    unsigned flags;
    QMessageBox::StandardButtons buttons;
    QMessageBox::Icon icon;
    const char* shot;
  };
  const Case cases[] = {
      {MB_OK | MB_ICONSTOP, QMessageBox::Ok, QMessageBox::Critical, "box_ok_stop"},
      {MB_YESNO | MB_ICONQUESTION, QMessageBox::Yes | QMessageBox::No, QMessageBox::Question, "box_yesno_question"},
      {MB_RETRYCANCEL | MB_ICONEXCLAMATION, QMessageBox::Retry | QMessageBox::Cancel, QMessageBox::Warning,
       "box_retry"},
      {MB_OKCANCEL | MB_ICONINFORMATION, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Information,
       "box_okcancel"},
      {MB_YESNOCANCEL, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::NoIcon, "box_ync"},
  };
  for (const Case& c : cases) {
    // makeBox returns a box that the caller owns, so unique_ptr deletes it each round.
    std::unique_ptr<QMessageBox> box(
        BoxPromptService::makeBox(QStringLiteral("Установите ключевой носитель!"), c.flags));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Dossar"));
    EXPECT_EQ(box->standardButtons(), c.buttons) << c.shot;
    EXPECT_EQ(box->icon(), c.icon) << c.shot;
    // Every box is made to stay on top of other windows.
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    box->show();
    // The 1 ms wait lets the show be processed before the screenshot is taken.
    QTest::qWait(1);
    gui_test::screenshot(box.get(), c.shot);
    gui_test::expect_no_english(box.get());
    gui_test::expect_no_clipped_text(box.get());
  }
  // Each Qt button maps back to the engine's matching ID code.
  EXPECT_EQ(BoxPromptService::answerOf(QMessageBox::Yes), IDYES);
  EXPECT_EQ(BoxPromptService::answerOf(QMessageBox::No), IDNO);
  EXPECT_EQ(BoxPromptService::answerOf(QMessageBox::Ok), IDOK);
  EXPECT_EQ(BoxPromptService::answerOf(QMessageBox::Retry), IDRETRY);
  EXPECT_EQ(BoxPromptService::answerOf(QMessageBox::Cancel), IDCANCEL);
}

// A real box asked from a worker: the worker waits for the click, the GUI
// thread stays free to serve it.
TEST(PromptBoxes, AWorkersBoxIsAnsweredOnTheGuiThread) {
  // A real BoxPromptService is used here, so the box is a real QMessageBox that the test must find
  // and click.
  BoxPromptService prompts;
  WidgetUi ui(prompts, {0ms, 100ms});
  std::atomic<int> answer{0};
  // showMessage blocks the worker until the box is answered, while the test pumps events on the
  // GUI thread.
  std::thread worker([&] {
    answer = ui.showMessage(
        {QStringLiteral("Файл уже существует: \n /tmp/a\n\nЗаменить?"), MB_YESNO | MB_ICONQUESTION, nullptr});
  });
  QMessageBox* box = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // Scans every top-level widget and keeps the last visible QMessageBox found.
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
        return box != nullptr;
      },
      3000));
  EXPECT_EQ(box->windowTitle(), QStringLiteral("Dossar"));
  box->button(QMessageBox::No)->click();
  // The answer arrives on the worker only after the click, so the test polls before joining.
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer.load() != 0; }, 3000));
  worker.join();
  EXPECT_EQ(answer.load(), IDNO);
}

}  // namespace
}  // namespace dsutils::widgets

namespace dsutils::widgets {
namespace {

TEST(FileDialogs, FiltersInQtsForm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Зашифрованные файлы(*.enc)|*.enc||", "Зашифрованные файлы (*.enc)"},
      {"Архив (*.sga)|*.sga||", "Архив (*.sga)"},
      {"Все файлы (*.*)|*.*||", "Все файлы (*)"},
      {"Подписанные файлы (.sgn;.sga)|*.sgn;*.sga|", "Подписанные файлы (*.sgn *.sga)"},
      {"Сертификаты (*.pem;*.der)|*.pem;*.der|Все файлы (*.*)|*.*|", "Сертификаты (*.pem *.der);;Все файлы (*)"},
      {"Файлы конфигурации (*.cfg)|*.cfg| Все файлы (*.*)|*.*|", "Файлы конфигурации (*.cfg);;Все файлы (*)"},
  };
  // The engine's "|"-separated description/pattern pairs become Qt filters joined by ";;". For
  // example, "Сертификаты (*.pem;*.der)|*.pem;*.der|Все файлы (*.*)|*.*|" gives "Сертификаты
  // (*.pem *.der);;Все файлы (*)": ";" becomes a space, "*.*" becomes "*", a bare ".sgn" becomes
  // "*.sgn", a missing space before "(" is added, and a leading space is dropped.
  for (const auto& c : cases) EXPECT_EQ(qt_filter(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(FileDialogs, TheDialogOpensWithoutBlockingAndAnswersOnce) {
  QtFileDialogService files;
  int calls = 0;
  // The answer starts with a value, so seeing nullopt at the end proves the callback wrote it.
  std::optional<QString> answer = QStringLiteral("unset");
  // The first field set to true asks for a save dialog, as the AcceptSave check below confirms.
  // open returns without waiting for the user.
  files.open({true, QStringLiteral("Сохранить"), QStringLiteral("/tmp/out.enc"),
              QStringLiteral("Зашифрованные файлы(*.enc)|*.enc||"), QStringLiteral("enc")},
             [&](std::optional<QString> a) {
               ++calls;
               answer = std::move(a);
             });
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
        return dialog != nullptr;
      },
      3000));
  EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("Зашифрованные файлы (*.enc)")});
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("enc"));
  gui_test::screenshot(dialog, "file_dialog_save");
  gui_test::expect_no_english(dialog);
  // Rejecting the dialog must call the callback once, with no path.
  dialog->reject();
  ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 2000));
  EXPECT_FALSE(answer.has_value());
}

// The engine's save-file question from an operation's worker: the path
// chosen, nothing on cancel, the filter handed on as the engine wrote it.
TEST(FileDialogs, TheEnginesSaveQuestionAnswersThePathOrNothing) {
  ScriptedPromptService prompts;
  ScriptedFileDialogService scripted;
  // With options.files set, the ui asks the scripted service instead of showing a real dialog.
  WidgetUiOptions options;
  options.files = &scripted;
  WidgetUi ui(prompts, options);
  // Queued answers are handed out in order: a path for the first question, then nothing, as a
  // cancel gives.
  scripted.queue(QStringLiteral("/home/u/other.doc"));
  scripted.queue(std::nullopt);
  // The malformed "(.*)" filter is passed on untouched; seen[0].filter must equal it byte for
  // byte.
  const SaveFileRequest request{QStringLiteral("/home/u/report.doc"), QStringLiteral("Все файлы (.*)|*.*|")};
  std::optional<QString> first, second;
  std::atomic<bool> done{false};
  // Each chooseSaveFile call blocks the worker until its answer arrives.
  std::thread worker([&] {
    first = ui.chooseSaveFile(request);
    second = ui.chooseSaveFile(request);
    done.store(true);
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
  worker.join();
  EXPECT_EQ(first, std::optional<QString>(QStringLiteral("/home/u/other.doc")));
  EXPECT_FALSE(second.has_value());
  const auto seen = scripted.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].save);
  EXPECT_EQ(seen[0].initialPath, request.initialPath);
  EXPECT_EQ(seen[0].filter, request.filter);
  // The engine's question carries no default suffix.
  EXPECT_TRUE(seen[0].defaultSuffix.isEmpty());
  // No question arrived beyond the two that were queued.
  EXPECT_EQ(scripted.unexpected(), 0);

  // The platform's dialog: a save dialog offering the name, OK answers it.
  const QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const QString dir = scratch.path();
  // Without a files option the ui opens the platform's QFileDialog, which the test then finds
  // among the top-level widgets.
  WidgetUi platform(prompts);
  std::optional<QString> chosen;
  // The done flag from the scripted part is reused, so it is cleared before the second worker
  // starts.
  done.store(false);
  std::thread second_worker([&] {
    chosen = platform.chooseSaveFile({dir + QStringLiteral("/report.doc"), QStringLiteral("Все файлы (*.*)|*.*|")});
    done.store(true);
  });
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
        return dialog != nullptr;
      },
      3000));
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  // The engine's "(*.*)" / "*.*" filter reaches the dialog as "Все файлы (*)".
  EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("Все файлы (*)")});
  gui_test::screenshot(dialog, "file_dialog_engine_save");
  gui_test::expect_no_english(dialog);
  // The offered name, then another typed over it.
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  // Only the base name of the initial path is offered in the name field.
  EXPECT_EQ(name->text(), QStringLiteral("report.doc"));
  name->setText(QStringLiteral("report-copy.doc"));
  static_cast<QDialog*>(dialog)->accept();
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
  second_worker.join();
  ASSERT_TRUE(chosen.has_value());
  // Only the file name is compared, since the directory part comes from the dialog.
  EXPECT_EQ(QFileInfo(*chosen).fileName(), QStringLiteral("report-copy.doc"));
}

}  // namespace
}  // namespace dsutils::widgets
