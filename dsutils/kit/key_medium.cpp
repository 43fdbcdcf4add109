/*
 * Implements the medium-acceptance rules. ClassifyMedium sorts a path by its length, its control
 * characters and its leading keyword. AcceptMedium then handles each class, using the MediumProbe
 * for presence tests and PromptService for boxes, and reports through a done callback without
 * blocking. RetryWait runs the ask-and-retest loop through prompt callbacks and keeps itself alive
 * through the shared pointer each callback holds. AcceptMediumNow wraps AcceptMedium in
 * UiBridge::runUntilDone to give the answer as a return value.
 */
#include "dsutils/kit/key_medium.h"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "dsutils/kit/prompt_service.h"
#include "dsutils/kit/ui_bridge.h"
#include "platform/codepage/native_path.h"
#include "platform/message_box.h"

namespace dsutils::widgets {

namespace {

constexpr unsigned kInsertFlags = MB_RETRYCANCEL | MB_ICONEXCLAMATION | MB_TASKMODAL | MB_SETFOREGROUND;

// Asks with Retry/Cancel until `test` passes: done(true) then; on Cancel
// `cancelled` runs and done(false).
class RetryWait : public std::enable_shared_from_this<RetryWait> {
 public:
  RetryWait(PromptService& prompts, std::function<bool()> test, std::function<void()> cancelled,
            std::function<void(bool)> done)
      : prompts_(prompts), test_(std::move(test)), cancelled_(std::move(cancelled)), done_(std::move(done)) {}

  // The test comes first, so a medium that is already there gets no box at all; each Retry calls
  // run again and so retests.
  void run() {
    if (test_()) {
      done_(true);
      return;
    }
    // The captured shared pointer keeps this object alive while the box is open. Example: token
    // absent, Retry, absent, Retry, present: box, box, then done(true), after which no callback
    // holds it.
    prompts_.open(QString::fromUtf8(kInsertMediumText), kInsertFlags, [self = shared_from_this()](int answer) {
      // Any answer other than IDRETRY is treated as Cancel.
      if (answer == IDRETRY) {
        self->run();
        return;
      }
      // cancelled_ may be empty: the removable-drive wait passes nullptr.
      if (self->cancelled_) self->cancelled_();
      self->done_(false);
    });
  }

 private:
  PromptService& prompts_;
  std::function<bool()> test_;
  std::function<void()> cancelled_;
  std::function<void(bool)> done_;
};

}  // namespace

bool removable_medium_present() {
  // An empty optional (no local path for "A:\\") makes the function return false.
  const std::optional<std::string> medium = platform::native_path("A:\\");
  struct stat st {};
  return medium && ::stat(medium->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

MediumClass ClassifyMedium(const QString& path, KeywordCase keywordCase) {
  // Longer than 260 characters is Invalid; exactly 260 passes.
  if (path.size() > kMaxMediumPath) return MediumClass::Invalid;
  for (const QChar c : path) {
    const char16_t u = c.unicode();
    // C0 controls, DEL and the C1 range 0x80–0x9F make the whole path Invalid.
    if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) return MediumClass::Invalid;
  }
  const Qt::CaseSensitivity cs = keywordCase == KeywordCase::Exact ? Qt::CaseSensitive : Qt::CaseInsensitive;
  // A prefix match: "vexil1" is a Token, and with Insensitive so is "VEXIL1"; the token keyword is
  // checked before "ibutton".
  if (path.startsWith(QLatin1String("vexil"), cs)) return MediumClass::Token;
  if (path.startsWith(QLatin1String("ibutton"), cs)) return MediumClass::IButton;
  return MediumClass::Path;
}

bool IsMediumMissing(const QString& path, MediumProbe& probe) {
  // Uses the default Exact case, so "VEXIL1" is classified as a Path here and goes to
  // mediumPresent.
  return ClassifyMedium(path) == MediumClass::Invalid || !probe.mediumPresent(path);
}

void AcceptMedium(const QString& path, MediumProbe& probe, PromptService& prompts, std::function<void(bool)> done,
                  KeywordCase keywordCase) {
  // notFound moves `done` into the box's callback, so every branch that calls it returns right
  // after and uses done no more.
  const auto notFound = [&prompts, &done] {
    prompts.open(QString::fromUtf8(kMediumNotFoundText), MB_OK | MB_ICONSTOP,
                 [done = std::move(done)](int) { done(false); });
  };
  switch (ClassifyMedium(path, keywordCase)) {
    case MediumClass::Invalid:
      notFound();
      return;
    case MediumClass::IButton:
      done(true);
      return;
    case MediumClass::Token: {
      // The toolkit is opened once before the wait and closed exactly once: inside the test when
      // the token answers, or by the cancel action.
      probe.openToolkit();
      // A raw pointer is captured, so the probe must outlive the whole wait.
      MediumProbe* p = &probe;
      auto wait = std::make_shared<RetryWait>(
          prompts,
          [p, path] {
            if (!p->tokenPresent(path)) return false;
            p->closeToolkit();
            return true;
          },
          [p] { p->closeToolkit(); }, std::move(done));
      wait->run();
      return;
    }
    case MediumClass::Path:
      break;
  }
  if (probe.mediumPresent(path)) {
    done(true);
    return;
  }
  // The drive of removable media: its folder is not tested again once a
  // medium is there.
  if (path.startsWith(QLatin1Char('a')) || path.startsWith(QLatin1Char('A'))) {
    MediumProbe* p = &probe;
    auto wait = std::make_shared<RetryWait>(
        prompts, [p] { return p->removablePresent(); }, nullptr, std::move(done));
    wait->run();
    return;
  }
  notFound();
}

bool AcceptMediumNow(const QString& path, MediumProbe& probe, PromptService& prompts, KeywordCase keywordCase) {
  bool accepted = false;
  // accepted stays false unless the done callback runs; it is read after runUntilDone returns.
  UiBridge::runUntilDone([&](std::function<void()> finished) {
    AcceptMedium(
        path, probe, prompts,
        [&accepted, finished = std::move(finished)](bool a) {
          accepted = a;
          finished();
        },
        keywordCase);
  });
  return accepted;
}

}  // namespace dsutils::widgets
