/*
 * Answers boxes and file dialogs at once, without any window. UnseenLines writes each line to its
 * stream and counts the questions nobody answered. Both services call it before they call done.
 */
#include "dsutils/kit/unseen_windows.h"

#include "platform/message_box.h"

namespace dsutils::widgets {

void UnseenLines::tell(const QString& text) {
  const QByteArray bytes = text.trimmed().toUtf8();
  std::fprintf(out_, "Dossar: %s\n", bytes.constData());
  std::fflush(out_);
}

void UnseenLines::cancelled(const QString& what) {
  ++unanswered_;
  tell(QString::fromUtf8(kNoScreenLine).arg(what));
}

void UnseenPromptService::open(const QString& text, unsigned flags, std::function<void(int)> done) {
  lines_.tell(text);
  // Only a plain MB_OK box is simply told. Any other button set counts as unanswered and gets the
  // refusing answer.
  if ((flags & MB_TYPEMASK) != MB_OK) lines_.cancelled(QStringLiteral("вопрос"));
  done(RefusingAnswer(flags));
}

void UnseenFileDialogService::open(const FileDialogRequest& request, std::function<void(std::optional<QString>)> done) {
  const QString what = request.save ? QStringLiteral("сохранить как") : QStringLiteral("открыть файл");
  lines_.cancelled(request.initialPath.isEmpty() ? what : what + QStringLiteral(", ") + request.initialPath);
  done(std::nullopt);
}

}  // namespace dsutils::widgets
