// The boxes and file dialogs of a program whose windows nobody sees (it
// runs on the offscreen or minimal platform, and no test script answers):
// a box would wait for ever for a click. A box that only tells writes its
// text to standard error and goes on; a question and a file dialog are
// cancelled with the line that there is no screen to ask on, the same line
// the engine's ConsoleUi gives for the library's questions.
#pragma once

#include <atomic>
#include <cstdio>

#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/prompt_service.h"

namespace dsutils::widgets {

// Where the two services tell: "Dossar: <text>" lines on `out`, and how many
// questions nobody answered.
class UnseenLines {
 public:
  explicit UnseenLines(std::FILE* out = stderr) : out_(out) {}
  void tell(const QString& text);
  void cancelled(const QString& what);
  int unanswered() const { return unanswered_.load(); }

 private:
  std::FILE* out_;
  std::atomic<int> unanswered_{0};
};

class UnseenPromptService : public PromptService {
 public:
  explicit UnseenPromptService(UnseenLines& lines) : lines_(lines) {}
  // Answers at once: OK for a box that only tells, else the refusing answer.
  void open(const QString& text, unsigned flags, std::function<void(int)> done) override;

 private:
  UnseenLines& lines_;
};

class UnseenFileDialogService : public FileDialogService {
 public:
  explicit UnseenFileDialogService(UnseenLines& lines) : lines_(lines) {}
  // Answers at once: cancelled.
  void open(const FileDialogRequest& request, std::function<void(std::optional<QString>)> done) override;

 private:
  UnseenLines& lines_;
};

}  // namespace dsutils::widgets
