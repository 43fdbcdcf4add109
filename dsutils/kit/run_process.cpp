#include "dsutils/kit/run_process.h"

#include <QProcess>

namespace dsutils {

ProcessResult RunProcess(const QString& program, const QStringList& arguments, bool withErrors) {
  ProcessResult result;
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setProcessChannelMode(withErrors ? QProcess::MergedChannels : QProcess::SeparateChannels);
  process.start(QIODevice::ReadOnly);
  if (!process.waitForStarted(-1)) {
    result.errorText = process.errorString();
    return result;
  }
  result.started = true;
  // Read as it comes, so a talkative child never blocks on a full pipe; past
  // the bound the rest is read and dropped.
  while (process.state() != QProcess::NotRunning) {
    process.waitForReadyRead(100);
    const QByteArray chunk = process.readAllStandardOutput();
    if (result.output.size() < kMaxProcessOutput) result.output += chunk.left(kMaxProcessOutput - result.output.size());
    // Merged, the errors come with the output; Qt warns on a read of the
    // error channel then.
    if (!withErrors) process.readAllStandardError();
  }
  process.waitForFinished(-1);
  const QByteArray rest = process.readAllStandardOutput();
  if (result.output.size() < kMaxProcessOutput) result.output += rest.left(kMaxProcessOutput - result.output.size());
  result.crashed = process.exitStatus() == QProcess::CrashExit;
  result.exitCode = result.crashed ? -1 : process.exitCode();
  if (result.crashed) result.errorText = process.errorString();
  return result;
}

}  // namespace dsutils
