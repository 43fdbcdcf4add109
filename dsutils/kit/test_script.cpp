/*
 * Reads a test's answer script into a TestScript and hands its box and file answers to the
 * scripted services. TestScriptPath only names a file when the build has the test hooks.
 * ReadTestScript parses it, and QueueTestScript then queues messages and files in file order.
 * Passwords and delayMs are not queued here and stay in the struct.
 */
#include "dsutils/kit/test_script.h"

#include <QFile>
#include <QList>

#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/prompt_service.h"

namespace dsutils::widgets {

std::optional<QString> TestScriptPath() {
#ifdef QCRYPTO_TEST_HOOKS
  const QByteArray path = qgetenv("DOSSAR_TEST_UI_SCRIPT");
  // An empty variable counts as unset; the bytes are decoded as a local file name.
  if (!path.isEmpty()) return QFile::decodeName(path);
#endif
  return std::nullopt;
}

std::optional<TestScript> ReadTestScript(const QString& path) {
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
  TestScript script;
  // Only the first 64 KiB is read, so a longer file loses its tail, possibly mid-line. Trimming
  // each piece also drops a trailing '\r'.
  const QList<QByteArray> lines = in.read(64 * 1024).split('\n');
  for (const QByteArray& raw : lines) {
    const QByteArray line = raw.trimmed();
    // The first space ends the kind: "file /a b.txt" gives kind "file" and value "/a b.txt", inner
    // space kept. A line with no space gets an empty value.
    const qsizetype space = line.indexOf(' ');
    const QByteArray kind = space < 0 ? line : line.left(space);
    const QByteArray value = space < 0 ? QByteArray() : line.mid(space + 1);
    if (kind == "password") {
      script.passwords.push_back(value.toStdString());
    } else if (kind == "message") {
      // A value that is not a number becomes 0, and that 0 is still queued as an answer.
      script.messages.push_back(value.toInt());
    } else if (kind == "file") {
      script.files.emplace_back(QFile::decodeName(value));
    } else if (kind == "file-cancel") {
      script.files.emplace_back(std::nullopt);
    } else if (kind == "delay") {
      // A later delay line replaces an earlier one.
      script.delayMs = value.toInt();
    }
  }
  return script;
}

void QueueTestScript(const TestScript& script, ScriptedPromptService& prompts, ScriptedFileDialogService& files) {
  for (int answer : script.messages) prompts.queue(answer);
  for (const std::optional<QString>& answer : script.files) files.queue(answer);
}

}  // namespace dsutils::widgets
