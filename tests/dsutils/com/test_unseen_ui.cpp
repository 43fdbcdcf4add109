// The services of a program whose windows nobody sees: the engine's
// ConsoleUi in its unseen mode and the main program's own box and file
// dialog services. A box that only tells writes its text and goes on; every
// question is cancelled with the one no-screen line and counted.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "dsutils/engine/ui/ui_console.h"
#include "dsutils/kit/unseen_windows.h"

namespace dsutils {
namespace {

// What was written to a temporary stream.
class Told {
 public:
  Told() : file_(std::tmpfile()) {}
  ~Told() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Told(const Told&) = delete;
  Told& operator=(const Told&) = delete;
  std::FILE* file() const { return file_; }
  std::string text() const {
    std::fflush(file_);
    if (std::fseek(file_, 0, SEEK_SET) != 0) return {};
    std::string out;
    char buffer[512];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
    return out;
  }

 private:
  std::FILE* file_;
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kNoScreen = "Dossar: нет экрана, чтобы спросить (";

// Every question of the engine's interface, asked where nobody sees: each
// takes its cancel and its one line; a box that only tells takes OK and no
// such line.
TEST(UnseenConsoleUi, EveryQuestionIsCancelledWithItsLine) {
  Told told;
  ConsoleUi ui(UnseenConsoleOptions(), told.file());
  EXPECT_EQ(ui.showMessage({QStringLiteral("Документ подписан"), MB_OK | MB_ICONINFORMATION, nullptr}), IDOK);
  EXPECT_EQ(ui.unansweredQuestions(), 0);
  EXPECT_EQ(count(told.text(), kNoScreen), 0);
  EXPECT_EQ(count(told.text(), "Dossar: Документ подписан\n"), 1) << told.text();

  struct Row {
    const char* name;
    std::function<bool()> cancelled;  // asks; true when the answer is the cancel
  };
  PasswordBuffer password;
  const Row rows[] = {
      {"yes/no",
       [&] {
         return ui.showMessage({QStringLiteral("Заменить?"), MB_YESNO, nullptr}) == IDNO;
       }},
      {"yes/no/cancel",
       [&] {
         return ui.showMessage({QStringLiteral("Сохранить?"), MB_YESNOCANCEL, nullptr}) == IDCANCEL;
       }},
      {"ok/cancel",
       [&] {
         return ui.showMessage({QStringLiteral("Дальше?"), MB_OKCANCEL, nullptr}) == IDCANCEL;
       }},
      {"retry/cancel",
       [&] {
         return ui.showMessage({QStringLiteral("Повторить?"), MB_RETRYCANCEL, nullptr}) == IDCANCEL;
       }},
      {"key medium", [&] { return !ui.askKeyMedium({}).accepted; }},
      {"sign", [&] { return !ui.askSign({}).accepted; }},
      {"encrypt", [&] { return !ui.askEncrypt({}).accepted; }},
      {"sign and encrypt", [&] { return !ui.askSignEncrypt({}).accepted; }},
      {"recipients", [&] { return !ui.askRecipients({}).accepted; }},
      {"decrypt", [&] { return !ui.askDecrypt({}).accepted; }},
      {"folder", [&] { return !ui.chooseFolder(QStringLiteral("/tmp")).has_value(); }},
      {"save file",
       [&] {
         return !ui.chooseSaveFile({QStringLiteral("/tmp/a.txt"), QString()}).has_value();
       }},
      {"password",
       [&] {
         return ui.askPassword({PasswordRequest::Kind::KeyContainer, QStringLiteral("k")}, password) < 0;
       }},
      {"token password",
       [&] {
         return ui.askPassword({PasswordRequest::Kind::Token, QString()}, password) < 0;
       }},
      {"key medium retry", [&] { return ui.touchMemoryMessage(3) != 1; }},
  };
  int asked = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.cancelled());
    ++asked;
    EXPECT_EQ(ui.unansweredQuestions(), asked);
    EXPECT_EQ(count(told.text(), kNoScreen), asked) << told.text();
  }
}

// The seed's keystrokes, which the toolkit asks for again at its next need
// of a random number: one line, every later ask cancelled too, and the
// running operation stops at its next progress step.
TEST(UnseenConsoleUi, TheSeedAskedAgainEndsTheRun) {
  Told told;
  ConsoleUi ui(UnseenConsoleOptions(), told.file());
  OperationProgress progress(ui, QStringLiteral("Подпись"));
  ui.progressStep(progress, 0, 0, 1);
  EXPECT_FALSE(progress.cancelled());
  for (int i = 1; i <= 5; ++i) EXPECT_LT(ui.randomSensor({QChar(u'a'), i, 16}), 1);
  EXPECT_EQ(count(told.text(), kNoScreen), 1) << told.text();
  ui.progressStep(progress, 0, 0, 1);
  EXPECT_TRUE(progress.cancelled());
}

// The console of a program that was given answers (dsengine) keeps them:
// only the unseen mode cancels.
TEST(UnseenConsoleUi, AnswersGivenInTheOptionsStayWithoutTheUnseenMode) {
  Told told;
  ConsoleUiOptions options;
  options.questionAnswer = IDYES;
  options.folder = QStringLiteral("/tmp");
  ConsoleUi ui(options, told.file());
  EXPECT_EQ(ui.showMessage({QStringLiteral("Заменить?"), MB_YESNO, nullptr}), IDYES);
  EXPECT_EQ(ui.chooseFolder(QString()), QStringLiteral("/tmp"));
  EXPECT_EQ(ui.unansweredQuestions(), 0);
  EXPECT_EQ(count(told.text(), kNoScreen), 0);
}

// The main program's own boxes and file dialogs where nobody sees: at once,
// the same lines.
TEST(UnseenWindows, TheProgramsOwnBoxesAndFileDialogsAnswerAtOnce) {
  Told told;
  widgets::UnseenLines lines(told.file());
  widgets::UnseenPromptService prompts(lines);
  widgets::UnseenFileDialogService files(lines);
  int answer = 0;
  prompts.open(QStringLiteral("Конфигурация сохранена"), MB_OK, [&](int a) { answer = a; });
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(lines.unanswered(), 0);
  prompts.open(QStringLiteral("Сохранить конфигурацию в файл?"), MB_YESNO | MB_ICONQUESTION,
               [&](int a) { answer = a; });
  EXPECT_EQ(answer, IDNO);
  EXPECT_EQ(lines.unanswered(), 1);
  std::optional<QString> chosen = QStringLiteral("not answered");
  widgets::FileDialogRequest request;
  request.save = true;
  request.initialPath = QStringLiteral("/tmp/Настройки.cfg");
  files.open(request, [&](std::optional<QString> a) { chosen = std::move(a); });
  EXPECT_FALSE(chosen.has_value());
  EXPECT_EQ(lines.unanswered(), 2);
  const std::string text = told.text();
  EXPECT_EQ(count(text, "Dossar: Конфигурация сохранена\n"), 1) << text;
  EXPECT_EQ(count(text, "Dossar: Сохранить конфигурацию в файл?\n"), 1) << text;
  EXPECT_EQ(count(text, kNoScreen), 2) << text;
  EXPECT_EQ(count(text, "/tmp/Настройки.cfg"), 1) << text;
}

}  // namespace
}  // namespace dsutils
