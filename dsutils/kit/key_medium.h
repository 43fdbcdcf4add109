// What decides whether a key medium is there, kept apart from any window so
// that both programs' dialogs share one rule: a medium path is classified by
// its leading keyword, and the presence tests go through a MediumProbe, so
// the rules are tested with a fake probe and scripted boxes.
#pragma once

#include <QString>
#include <functional>

namespace dsutils::widgets {

class PromptService;

// The presence tests the acceptance makes.
class MediumProbe {
 public:
  virtual ~MediumProbe() = default;
  // The medium (or file) of a path is there.
  virtual bool mediumPresent(const QString& path) = 0;
  // The token test: the toolkit started, the token asked, the toolkit stopped.
  virtual void openToolkit() = 0;
  virtual bool tokenPresent(const QString& path) = 0;
  virtual void closeToolkit() = 0;
  // A removable medium is mounted (the "A:" of platform::native_path).
  virtual bool removablePresent() = 0;
};

// The folder the removable drive "A:\" maps to exists.
bool removable_medium_present();

inline constexpr const char* kInsertMediumText = "Установите ключевой носитель!";
inline constexpr const char* kMediumNotFoundText = "Ключевой носитель не найден!";
inline constexpr qsizetype kMaxMediumPath = 260;

// How the keyword at the start of a medium path is compared: the operations'
// key-medium dialog takes it as written, the owner dialogs of the
// certificate directory in any letter case.
enum class KeywordCase { Exact, Insensitive };

// How a medium path is accepted, by its leading characters: a token
// ("vexil"), a Touch-Memory device ("ibutton", taken untested), a path; a
// text with a control character or longer than 260 characters names nothing.
enum class MediumClass { Token, IButton, Path, Invalid };
MediumClass ClassifyMedium(const QString& path, KeywordCase keywordCase = KeywordCase::Exact);

// True when the medium of `path` is not there; no window is involved.
bool IsMediumMissing(const QString& path, MediumProbe& probe);

// The acceptance of a medium path: a token is asked until it answers, with
// Retry/Cancel; "ibutton" is accepted; a present path is accepted; a path
// on "a:" or "A:" waits with Retry/Cancel for a removable medium; anything
// else gets "Ключевой носитель не найден!". `done` is called once: true to
// accept, false to keep the dialog open. The boxes go through `prompts`
// without blocking; `probe` and `prompts` must outlive the call.
void AcceptMedium(const QString& path, MediumProbe& probe, PromptService& prompts, std::function<void(bool)> done,
                  KeywordCase keywordCase = KeywordCase::Exact);

// AcceptMedium answered before it returns (the windows stay served meanwhile).
bool AcceptMediumNow(const QString& path, MediumProbe& probe, PromptService& prompts,
                     KeywordCase keywordCase = KeywordCase::Exact);

}  // namespace dsutils::widgets
