/*
 * Starts a program with posix_spawnp, its standard streams tied to pipes, collects what it prints
 * until the output pipes close, then reaps it. child_environment and pointers build the arrays the
 * spawn takes, exchange moves the bytes in one poll loop, and Deadline decides when to kill.
 * SIGPIPE is ignored from just before the spawn until the child is reaped, and the previous
 * handler is restored on both the failed-spawn and the normal path.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace test_support {
namespace {

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// "NAME=" of an environment entry.
std::string variable_prefix(const std::string& entry) { return entry.substr(0, entry.find('=')) + "="; }

// Inherited variables starting with any prefix in `replaced` are dropped: LD_PRELOAD always, plus
// each name in `environment` or `unset`. With environment {"A=1"}, an inherited "A=old" goes but
// "AB=x" stays, because the prefix includes the '='; the preload and "A=1" are then appended.
std::vector<std::string> child_environment(const ProgramOptions& options) {
  std::vector<std::string> replaced = {"LD_PRELOAD="};
  for (const auto& entry : options.environment) replaced.push_back(variable_prefix(entry));
  for (const auto& name : options.unset) replaced.push_back(name + "=");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool keep = true;
    for (const auto& prefix : replaced) keep = keep && !starts_with(*e, prefix.c_str());
    if (keep) env.emplace_back(*e);
  }
  if (!options.preload.empty()) env.push_back("LD_PRELOAD=" + options.preload);
  env.insert(env.end(), options.environment.begin(), options.environment.end());
  return env;
}

// The pointers point into `texts`, which must outlive them and must not be resized; the trailing
// null ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct Drain {
  int fd;
  std::string* text;
};

// Kills the program once, when its time is up.
struct Deadline {
  pid_t pid = 0;
  int timeout_ms = 0;  // 0: none
  std::chrono::steady_clock::time_point end{};
  bool expired = false;

  // The poll timeout until the deadline (-1: none); kills at the deadline,
  // then gives the pipes a moment to close (a child of the program may
  // still hold them).
  int wait_ms() {
    constexpr int kGraceMs = 2000;
    if (timeout_ms <= 0) return -1;
    if (expired) return kGraceMs;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left > 0) return static_cast<int>(left);
    // Set before the kill so the kill happens once; later calls return only the grace period.
    expired = true;
    kill(pid, SIGKILL);
    return kGraceMs;
  }
};

// Feeds the input and drains every output together, so no side can block
// another on a full pipe.
void exchange(int in_fd, std::array<Drain, 2> drains, const std::string& input, Deadline& deadline) {
  std::size_t sent = 0;
  if (input.empty() && in_fd >= 0) {
    close(in_fd);
    in_fd = -1;
  }
  std::array<char, 4096> buffer{};
  for (;;) {
    std::array<pollfd, 3> fds{{{drains[0].fd, POLLIN, 0}, {drains[1].fd, POLLIN, 0}, {in_fd, POLLOUT, 0}}};
    // The loop ends when both output pipes are closed; with merged errors drains[1].fd is -1 from
    // the start, so only the output decides. An input still open is closed after the loop.
    if (drains[0].fd < 0 && drains[1].fd < 0) break;
    // poll() skips entries with a negative descriptor.
    const int ready = poll(fds.data(), fds.size(), deadline.wait_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (deadline.expired) break;  // killed, and the pipes are still held
      continue;                     // the deadline: the next round kills
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      // The write end is non-blocking, so a full pipe gives a partial write or EAGAIN instead of a
      // stall; with SIGPIPE ignored, a program that closed its input makes this fail with EPIPE,
      // which closes our end, as does sending the last byte.
      const ssize_t n = write(in_fd, input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    for (std::size_t i = 0; i < drains.size(); ++i) {
      Drain& d = drains[i];
      // POLLHUP without data still needs a read: it returns 0, and that end of file closes the
      // drain.
      if (d.fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(d.fd, buffer.data(), buffer.size());
      if (n > 0) {
        d.text->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(d.fd);
        d.fd = -1;
      }
    }
  }
  for (const Drain& d : drains) {
    if (d.fd >= 0) close(d.fd);
  }
  if (in_fd >= 0) close(in_fd);
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, const ProgramOptions& options) {
  ProgramResult result;
  if (argv.empty()) return result;
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(env);

  // All pipes are close-on-exec, so the child keeps only the copies dup2 puts on descriptors 0 to
  // 2; once the program and its children close those, our reads see end of file.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  // Our end of the input pipe must not block, or a program that writes
  // before reading all of its input would deadlock with us.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || (options.separate_errors && pipe2(err_pipe, O_CLOEXEC) != 0) ||
      pipe2(in_pipe, O_CLOEXEC) != 0 || fcntl(in_pipe[1], F_SETFL, O_NONBLOCK) != 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
    return result;
  }
  // A reader that has gone away must not kill the test with SIGPIPE.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, options.separate_errors ? err_pipe[1] : out_pipe[1], STDERR_FILENO);
  pid_t pid = 0;
  // posix_spawnp looks argv[0] up in PATH when it has no slash, and returns an error number
  // instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawnp(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends at once; a write end left open here would keep the reads
  // from ever reaching end of file.
  close(out_pipe[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    if (err_pipe[0] >= 0) close(err_pipe[0]);
    close(in_pipe[1]);
    sigaction(SIGPIPE, &previous, nullptr);
    result.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  Deadline deadline{pid, options.timeout_ms,
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms)};
  exchange(in_pipe[1], {{{out_pipe[0], &result.output}, {err_pipe[0], &result.errors}}}, options.input, deadline);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  sigaction(SIGPIPE, &previous, nullptr);
  result.timed_out = deadline.expired;
  // A program ended by a signal, including the deadline's SIGKILL, reports -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string sanitizer_runtime() {
  std::string found;
  // The callback returns 1 to stop the walk at the first loaded object whose base name starts with
  // libasan.so or libtsan.so, keeping its full dlpi_name.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        const char* name = info->dlpi_name;
        const char* slash = std::strrchr(name, '/');
        const char* base = slash != nullptr ? slash + 1 : name;
        if (!starts_with(base, "libasan.so") && !starts_with(base, "libtsan.so")) return 0;
        *static_cast<std::string*>(data) = name;
        return 1;
      },
      &found);
  return found;
}

ProgramResult run_openssl_with_module(const std::string& openssl, const std::string& module_dir,
                                      std::vector<std::string> args) {
  // The provider options go right after the subcommand: {"dgst", "-sha256"} becomes {"dgst",
  // "-provider-path", dir, "-provider", "dossar", "-provider", "default", "-sha256"}, and the
  // openssl path is then put in front.
  args.insert(args.begin() + (args.empty() ? 0 : 1),
              {"-provider-path", module_dir, "-provider", "dossar", "-provider", "default"});
  args.insert(args.begin(), openssl);
  ProgramOptions options;
  options.preload = sanitizer_runtime();
  // Leak checking is turned off only when the runtime is preloaded; this entry replaces any
  // inherited ASAN_OPTIONS.
  if (!options.preload.empty()) options.environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  return run_program(args, options);
}

}  // namespace test_support
