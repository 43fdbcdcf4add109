// Asks the X display named on the command line and waits for its answer
// far longer than any test runs: the process a test kills while the
// display check's child waits on a display that never answers.
#include <cstdio>
#include <string>

#include "platform/display_check/display_check.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: display_check_waiter DISPLAY\n");
    return 2;
  }
  constexpr int kHourMs = 3600 * 1000;
  const platform::DisplayAnswer answer = platform::AskX11Display(argv[1], kHourMs);
  std::printf("%d\n", static_cast<int>(answer));
  return 0;
}
