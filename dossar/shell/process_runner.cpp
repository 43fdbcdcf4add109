// The command line's runner over the kit's one process runner: an argument
// list, never a shell; what the program says goes to our standard error.
#include <cstdio>

#include "dossar/app/command_line.h"
#include "dsutils/kit/run_process.h"

namespace dossar::app {

namespace {

class KitProcessRunner : public ProcessRunner {
 public:
  int Run(const QString& program, const QStringList& arguments) override {
    const dsutils::ProcessResult result = dsutils::RunProcess(program, arguments, /*withErrors=*/true);
    if (!result.output.isEmpty()) {
      std::fwrite(result.output.constData(), 1, static_cast<std::size_t>(result.output.size()), stderr);
      std::fflush(stderr);
    }
    if (!result.started || result.crashed) return -1;
    return result.exitCode;
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> MakeProcessRunner() { return std::make_unique<KitProcessRunner>(); }

}  // namespace dossar::app
