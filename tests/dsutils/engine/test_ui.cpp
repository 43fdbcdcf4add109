/*
 * Tests the seam between the engine's operations and the person answering them. ScriptedUi answers
 * each kind of question from its own FIFO queue. It records every call and request, and counts the
 * questions asked with an empty queue as unscripted. OperationProgress carries a cancel flag per
 * operation, and OperationUiScope sends an operation's questions to its own interface. ConsoleUi
 * answers from its options, reads passwords from a descriptor and prints its boxes and
 * cancellations to the given stream.
 */
#include <unistd.h>

#include <QDir>
#include <cstring>

#include "dsutils/engine/ui/ui_console.h"
#include "tests/dsutils/engine/engine_test_util.h"

namespace dsutils {
namespace {

// Tests on this fixture use the `ui_` and `engine_helper()` that EngineTest supplies; `ui_`
// answers whenever no OperationUiScope is active.
class Seam : public testing::EngineTest {};

// A stand-in for an operation: reports `blocks` progress steps per file
// and stops at the first step the person cancelled.
int run_operation(OperationProgress& progress, const QStringList& files, int blocks, int& stepsDone) {
  progress.start();
  for (const QString& f : files) {
    progress.setFile(f);
    for (int b = 0; b < blocks; ++b) {
      // `step` returns false once the operation is cancelled. The return comes before
      // `++stepsDone`, so the cancelled step is not counted and `stop()` is never reached.
      if (!progress.step(7, std::uint64_t(b) * 4096, std::uint64_t(blocks) * 4096)) return kOpCancelled;
      ++stepsDone;
    }
  }
  progress.stop();
  return kOpOk;
}

TEST_F(Seam, CancelAtTheKthProgressStep) {
  struct Case {
    int cancelAt;
    int result;
    int steps;  // completed before the cancel
    int files;  // shown
  };
  // Steps are counted from 1 over 3 files × 3 blocks, and 0 means no cancel, so all 9 steps finish
  // on 3 files. Cancelling at 5 finishes 3 steps of /a and 1 of /b, giving 4 steps with 2 files
  // shown.
  const Case cases[] = {{0, kOpOk, 9, 3}, {1, kOpCancelled, 0, 1}, {5, kOpCancelled, 4, 2}, {9, kOpCancelled, 8, 3}};
  for (const auto& c : cases) {
    ScriptedUi ui;
    ui.cancelAtStep(c.cancelAt);
    OperationProgress progress(ui, "Выполняется операция: подписать");
    int steps = 0;
    EXPECT_EQ(run_operation(progress, {"/a", "/b", "/c"}, 3, steps), c.result) << c.cancelAt;
    EXPECT_EQ(steps, c.steps) << c.cancelAt;
    EXPECT_EQ(ui.progressFiles().size(), c.files) << c.cancelAt;
    EXPECT_EQ(progress.cancelled(), c.result == kOpCancelled);
  }
}

// A queued `nullopt` is a cancel the script asked for. An empty queue also cancels, but it adds to
// `unscripted()`.
TEST_F(Seam, SaveFileAnswersComeFromTheQueueAndTheRequestIsKept) {
  ScriptedUi ui;
  ui.queueSaveFile(QStringLiteral("/out/chosen.doc"));
  ui.queueSaveFile(std::nullopt);
  const SaveFileRequest request{"/out/report.doc", "Все файлы (*.*)|*.*|"};
  EXPECT_EQ(ui.chooseSaveFile(request), std::optional<QString>("/out/chosen.doc"));
  EXPECT_FALSE(ui.chooseSaveFile(request).has_value());
  EXPECT_EQ(ui.unscripted(), 0);
  // The request is recorded even when the queue is empty, which is why three requests are kept
  // below.
  EXPECT_FALSE(ui.chooseSaveFile(request).has_value());  // nothing queued: cancelled and counted
  EXPECT_EQ(ui.unscripted(), 1);
  ASSERT_EQ(ui.saveFileRequests().size(), 3u);
  EXPECT_EQ(ui.saveFileRequests()[0].initialPath, request.initialPath);
  EXPECT_EQ(ui.saveFileRequests()[0].filter, request.filter);
  EXPECT_EQ(ui.calls(), (std::vector<std::string>{"saveFile", "saveFile", "saveFile"}));
}

TEST_F(Seam, EachOperationHasItsOwnCancelWord) {
  ScriptedUi ui;
  // Both progresses share one interface, yet a cancel on `first` must leave `second` stepping.
  OperationProgress first(ui, "first"), second(ui, "second");
  first.cancel();
  EXPECT_FALSE(first.step(3, 0, 1));
  EXPECT_TRUE(second.step(3, 0, 1));
}

TEST_F(Seam, AnswersAreTakenInOrderAndUnexpectedQuestionsAreCounted) {
  ui_.queueMessage(IDYES);
  ui_.queueMessage(IDNO);
  SignAnswer sign;
  sign.accepted = true;
  sign.outputName = "/out/a.sgn";
  ui_.queueSign(sign);
  ui_.queuePassword(std::string("secret"));
  ui_.queuePassword(std::nullopt);
  // `h` is created outside any scope, so its messages reach the fixture's `ui_`.
  EngineHelper h;
  EXPECT_EQ(h.ShowMessage("q1", MB_YESNO), IDYES);
  EXPECT_EQ(h.ShowMessage("q2", MB_YESNO), IDNO);
  EXPECT_EQ(ui_.askSign({}).outputName, "/out/a.sgn");
  PasswordBuffer pw;
  // The result is the password's length in bytes, 6 for "secret".
  EXPECT_EQ(ui_.askPassword({}, pw), 6);
  EXPECT_STREQ(reinterpret_cast<const char*>(pw.data()), "secret");
  // A queued `nullopt` returns -1 and zeroes the buffer, wiping the previous "secret".
  EXPECT_EQ(ui_.askPassword({}, pw), -1);
  EXPECT_EQ(pw.data()[0], 0);  // a cancelled prompt leaves nothing behind
  EXPECT_EQ(ui_.unscripted(), 0);
  // With an empty queue a yes/no box answers IDNO.
  EXPECT_EQ(h.ShowMessage("q3", MB_YESNO), IDNO);  // nothing queued: the safe answer
  EXPECT_FALSE(ui_.askEncrypt({}).accepted);
  EXPECT_EQ(ui_.unscripted(), 2);
  // Every question is logged in call order, the unscripted ones included.
  EXPECT_EQ(ui_.calls(),
            (std::vector<std::string>{"message", "message", "sign", "password", "password", "message", "encrypt"}));
}

TEST_F(Seam, MessageBoxesHideTheProgressOfTheirOperation) {
  OperationProgress progress(ui_, "t");
  progress.start();
  ui_.queueMessage(IDOK);
  // While the box is up its operation's progress is hidden, and afterwards the progress gets back
  // the visibility it had before.
  engine_helper().ShowMessage("box", MB_OK, &progress);
  ASSERT_EQ(ui_.messages().size(), 1u);
  EXPECT_FALSE(ui_.messages()[0].progressWasShown);
  EXPECT_TRUE(progress.shown());
  progress.stop();
  ui_.queueMessage(IDOK);
  engine_helper().ShowMessage("box", MB_OK, &progress);
  EXPECT_FALSE(progress.shown());  // not shown before: not shown after
}

// An operation's boxes and its sorting folder choice reach the interface of
// that operation's thread, not the process-wide one.
TEST_F(Seam, ShowMessageAndTheSortingFolderChoiceReachTheOperationsUi) {
  ScriptedUi operationUi;
  SortSettings s;
  // No target folder is set, so GroupSortFile must ask for one through the folder question queued
  // below.
  s.Result = 1;  // into a folder, and none is set: the person chooses one
  ASSERT_TRUE(engine_helper().SetSortSettings("SGN", s));
  write_file("doc.txt.sgn", "result");
  QString result = path("doc.txt.sgn");
  {
    // Until this block ends, ShowMessage and GroupSortFile ask `operationUi` instead of `ui_`.
    const OperationUiScope scope(&operationUi);
    operationUi.queueMessage(IDYES);
    EXPECT_EQ(engine_helper().ShowMessage("question", MB_YESNO | MB_ICONQUESTION), IDYES);
    operationUi.queueMessage(IDOK);
    operationUi.queueFolder(path("chosen"));
    ASSERT_TRUE(QDir().mkpath(path("chosen")));
    // A result of 1 is success, and `result` is rewritten to the file's place in the chosen
    // folder.
    EXPECT_EQ(engine_helper().GroupSortFile(path("src/doc.txt"), result, "SGN", false), 1);
  }
  EXPECT_EQ(result, path("chosen/doc.txt.sgn"));
  EXPECT_EQ(operationUi.calls(), (std::vector<std::string>{"message", "message", "folder"}));
  EXPECT_EQ(operationUi.unscripted(), 0);
  // The process-wide interface saw none of the scoped questions.
  EXPECT_TRUE(ui_.calls().empty());

  // Without a scope the process-wide interface answers.
  ui_.queueMessage(IDNO);
  EXPECT_EQ(engine_helper().ShowMessage("question", MB_YESNO), IDNO);
  EXPECT_EQ(ui_.calls(), std::vector<std::string>{"message"});
  EXPECT_EQ(operationUi.calls().size(), 3u);
}

class ConsoleSeam : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // `tmpfile` gives an anonymous read/write stream that every ConsoleUi of the test writes into.
    out_ = tmpfile();
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    fclose(out_);
    EngineTest::TearDown();
  }
  // Each call rewinds to the start, so it returns everything printed so far, not only what is new.
  std::string printed() {
    fflush(out_);
    if (fseek(out_, 0, SEEK_SET) != 0) return {};
    std::string s;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }
  std::FILE* out_ = nullptr;
};

TEST_F(ConsoleSeam, PasswordsComeFromADescriptorOneLineEach) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const char input[] = "first pass\nвторой\r\n";
  // Both lines are written and the write end is closed, so a third read meets end of file.
  ASSERT_EQ(write(fds[1], input, sizeof(input) - 1), ssize_t(sizeof(input) - 1));
  close(fds[1]);
  ConsoleUiOptions options;
  options.passwordFd = fds[0];
  ConsoleUi ui(options, out_);
  PasswordBuffer pw;
  // 10 is the length of "first pass". The "\r\n" ending the second line is stripped as well.
  ASSERT_EQ(ui.askPassword({}, pw), 10);
  EXPECT_STREQ(reinterpret_cast<const char*>(pw.data()), "first pass");
  // `strlen` counts UTF-8 bytes, so this is 12 and not 6.
  ASSERT_EQ(ui.askPassword({}, pw), int(std::strlen("второй")));
  EXPECT_STREQ(reinterpret_cast<const char*>(pw.data()), "второй");
  EXPECT_EQ(ui.askPassword({}, pw), -1);  // the descriptor is at its end
  close(fds[0]);

  // Without a `passwordFd` the console has no source of passwords and returns -1.
  ConsoleUi none(ConsoleUiOptions{}, out_);
  EXPECT_EQ(none.askPassword({}, pw), -1);

  // Longer than the buffer: refused and wiped, not cut.
  ASSERT_EQ(pipe(fds), 0);
  // The password is ten bytes longer than the buffer holds, and it has no newline.
  const std::string longpw(kPasswordBytes + 10, 'p');
  ASSERT_EQ(write(fds[1], longpw.data(), longpw.size()), ssize_t(longpw.size()));
  close(fds[1]);
  ConsoleUiOptions o2;
  o2.passwordFd = fds[0];
  ConsoleUi ui2(o2, out_);
  EXPECT_EQ(ui2.askPassword({}, pw), -1);
  EXPECT_EQ(pw.data()[0], 0);
  close(fds[0]);
}

TEST_F(ConsoleSeam, BoxesGoToTheStreamAndQuestionsTakeTheGivenAnswer) {
  struct Case {
    int option;
    unsigned flags;
    int answer;
  };
  // Only yes/no boxes take the configured option. MB_OK always gives IDOK, and boxes with a cancel
  // button give IDCANCEL even when the option is IDYES or IDNO.
  const Case cases[] = {
      {IDYES, MB_YESNO | MB_ICONQUESTION, IDYES}, {IDNO, MB_YESNO, IDNO},           {IDYES, MB_OK, IDOK},
      {IDYES, MB_RETRYCANCEL, IDCANCEL},          {IDNO, MB_YESNOCANCEL, IDCANCEL},
  };
  for (const auto& c : cases) {
    ConsoleUiOptions o;
    o.questionAnswer = c.option;
    ConsoleUi ui(o, out_);
    EXPECT_EQ(ui.showMessage({"Заменить?", c.flags, nullptr}), c.answer);
  }
  // Each box is printed as one line prefixed "Dossar: ".
  EXPECT_NE(printed().find("Dossar: Заменить?\n"), std::string::npos);

  ConsoleUi ui(ConsoleUiOptions{}, out_);
  // The console prints a line naming the cancelled "sign" question.
  EXPECT_FALSE(ui.askSign({}).accepted);  // not answered by the options: cancelled, and said
  EXPECT_NE(printed().find("\"sign\""), std::string::npos);
}

TEST_F(ConsoleSeam, TheRecipientsSheetTakesTheChosenNamesElseItIsCancelled) {
  ConsoleUiOptions o;
  // The chosen names come back unchanged, with the sheet accepted.
  o.chosenRecipients = {"Иванов", "b@example.org"};
  ConsoleUi chosen(o, out_);
  const RecipientsAnswer a = chosen.askRecipients({"Задайте получателя"});
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.names, o.chosenRecipients);

  ConsoleUi none(ConsoleUiOptions{}, out_);
  const RecipientsAnswer b = none.askRecipients({"Задайте получателя"});
  EXPECT_FALSE(b.accepted);
  EXPECT_TRUE(b.names.isEmpty());
  EXPECT_NE(printed().find("\"recipients\""), std::string::npos);
}

TEST_F(Seam, TheRecipientsSheetAnswersFromItsQueue) {
  ui_.queueRecipients({true, {"first", "second"}});
  const RecipientsAnswer a = ui_.askRecipients({"Задайте получателя"});
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.names, (QStringList{"first", "second"}));
  EXPECT_FALSE(ui_.askRecipients({"again"}).accepted);  // nothing queued: cancelled and counted
  EXPECT_EQ(ui_.unscripted(), 1);
  // The caption of every request is kept, the unscripted one included.
  EXPECT_EQ(ui_.recipientCaptions(), (QStringList{"Задайте получателя", "again"}));
}

// The save-file dialog: --save-as= answers every one; without it each is
// cancelled with a line naming the offered file.
TEST_F(ConsoleSeam, SaveFileTakesTheGivenPathElseCancelsWithALine) {
  const SaveFileRequest request{"/home/u/report.doc", "Все файлы (.*)|*.*|"};
  ConsoleUiOptions given;
  given.saveAs = QStringLiteral("/home/u/copy.doc");
  ConsoleUi answering(given, out_);
  EXPECT_EQ(answering.chooseSaveFile(request), std::optional<QString>("/home/u/copy.doc"));
  // A path given in the options is answered silently, and nothing has been printed to the shared
  // stream yet.
  EXPECT_EQ(printed(), "");
  ConsoleUi none(ConsoleUiOptions{}, out_);
  // This time the console prints a line naming the question and the offered initial path.
  EXPECT_FALSE(none.chooseSaveFile(request).has_value());
  const std::string text = printed();
  EXPECT_NE(text.find("\"save file\""), std::string::npos) << text;
  EXPECT_NE(text.find("/home/u/report.doc"), std::string::npos) << text;
}

// The key-medium question: the scripted UI keeps each request (with the
// owner's certificate); the console's answer without a medium keeps the
// entry's medium, key file and key format.
TEST_F(ConsoleSeam, KeyMediumRequestsAndAnswersCarryTheKeyFormat) {
  // The certificate bytes are only compared on the way through; the fourth field asks for key
  // format 3.1.
  const KeyMediumRequest request{"Исполнитель", "/keys/exec", "exec.key", true, QByteArray("\x30\x00", 2)};
  ScriptedUi scripted;
  scripted.queueKeyMedium(KeyMediumAnswer{true, "/keys/moved", "other.key", false});
  const KeyMediumAnswer moved = scripted.askKeyMedium(request);
  EXPECT_EQ(moved.mediumPath, "/keys/moved");
  EXPECT_FALSE(moved.keyFormat31);
  ASSERT_EQ(scripted.keyMediumRequests().size(), 1u);
  EXPECT_EQ(scripted.keyMediumRequests()[0].certificate, QByteArray("\x30\x00", 2));

  ConsoleUiOptions keep;
  // An empty medium and key file in the option mean "keep the entry's". The request's medium, key
  // file and key format 3.1 come back, even though the option says false.
  keep.keyMedium = KeyMediumAnswer{true, {}, {}, false};
  const KeyMediumAnswer kept = ConsoleUi(keep, out_).askKeyMedium(request);
  EXPECT_TRUE(kept.accepted);
  EXPECT_EQ(kept.mediumPath, "/keys/exec");
  EXPECT_EQ(kept.keyFile, "exec.key");
  EXPECT_TRUE(kept.keyFormat31);
  ConsoleUiOptions other;
  other.keyMedium = KeyMediumAnswer{true, "/media/usb", "k.key", false};
  // When a medium is given, the option's path and key format are used instead of the request's.
  const KeyMediumAnswer given = ConsoleUi(other, out_).askKeyMedium(request);
  EXPECT_EQ(given.mediumPath, "/media/usb");
  EXPECT_FALSE(given.keyFormat31);
  // Without a `keyMedium` option the question is cancelled.
  EXPECT_FALSE(ConsoleUi(ConsoleUiOptions{}, out_).askKeyMedium(request).accepted);
}

}  // namespace
}  // namespace dsutils
