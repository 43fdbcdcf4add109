// Runs an outside program as a program path and an argument list: nothing
// goes through a shell, so no argument is ever split, expanded or taken for
// an option of something else. Both programs start their helpers (printing,
// the file manager's registration) through this one runner.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace dsutils {

// How a started program ended.
struct ProcessResult {
  bool started = false;  // false: the program could not be run (missing, not executable)
  bool crashed = false;  // ended by a signal
  int exitCode = -1;     // valid when started and not crashed
  QString errorText;     // why it did not start or end normally
  QByteArray output;     // standard output, at most kMaxProcessOutput bytes
};
inline constexpr qsizetype kMaxProcessOutput = 1 << 20;

// Runs `program` with `arguments` as they are (no shell, nothing joined
// into a command line), its standard input the null device, and waits for
// it to end. With `withErrors` its standard error goes into `output` too (a
// tool that explains a failure there, such as lp).
ProcessResult RunProcess(const QString& program, const QStringList& arguments, bool withErrors = false);

}  // namespace dsutils
