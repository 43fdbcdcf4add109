// Stands in for a desktop application: writes each argument it was started
// with on a line of the file named by $FAKE_OPENER_OUT. Optionally, as a
// viewer would, it also (before that, so a test that sees the arguments
// finds these written)
//  - appends what its last argument's file holds to $FAKE_OPENER_CONTENT;
//  - appends the lock files it holds open (what it inherited) to
//    $FAKE_OPENER_LOCKS, one path a line;
// and afterwards stays running until the file $FAKE_OPENER_WAIT exists (at
// most two minutes), as a viewer stays open until the person closes it.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

void held_locks(std::ofstream& out) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (const dirent* e = ::readdir(fds)) {
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string path(target, static_cast<std::size_t>(n));
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".lock") == 0) out << path << '\n';
  }
  ::closedir(fds);
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = std::getenv("FAKE_OPENER_OUT");
  if (out == nullptr) return 2;
  if (const char* content = std::getenv("FAKE_OPENER_CONTENT"); content != nullptr && argc > 1) {
    std::ifstream in(argv[argc - 1], std::ios::binary);
    std::ofstream(content, std::ios::app | std::ios::binary) << std::string(std::istreambuf_iterator<char>(in), {});
  }
  if (const char* locks = std::getenv("FAKE_OPENER_LOCKS"); locks != nullptr) {
    std::ofstream file(locks, std::ios::app);
    held_locks(file);
  }
  {
    std::ofstream file(out, std::ios::app);
    for (int i = 1; i < argc; ++i) file << argv[i] << '\n';
  }
  if (const char* wait = std::getenv("FAKE_OPENER_WAIT"); wait != nullptr) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::access(wait, F_OK) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
