// The library's end while other threads are inside calls. Each run is a
// child process that logs in over the fake PC/SC, starts a thread per export
// (VXDirGetInfo, VXTokenLabelGet, VXFileRead) calling it in a loop over a
// card that takes a little while per command, and calls exit(0) from main.
// An exit handler registered before the SDK's statics exist runs after their
// end, lets each thread make a few more calls, and checks that the login was
// ended and that every call answered success or the code of an ended library.
// A call that touched what the end freed is a heap-use-after-free under
// AddressSanitizer, or a call on a destroyed object under
// UndefinedBehaviorSanitizer (the child aborts); under ThreadSanitizer a race
// makes the child's exit status 66.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/card_core.h"
#include "tests/support/fake_pcsc.h"
#include "vxsdk/api/vxsdk_api.h"
#include "vxsdk/ca_exception.h"
#include "vxsdk/pcsc.h"

// Each child ends with _exit while its calling thread still runs, where
// ThreadSanitizer would otherwise wait a second for that thread's reports.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer runtime looks for this name
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }

namespace {

using test_support::Persona;

// What the looping threads report to the exit handler: the calls each made.
constexpr int kThreads = 3;
std::atomic<long> g_rounds[kThreads];
std::atomic<int32_t> g_unexpected{0};
std::shared_ptr<test_support::CardCore> g_card;
// Once set, every command takes a little while on the card: a thread inside
// a call then spends its time between its object's lookup and its object's
// last use, where the end must not free the object.
std::atomic<bool> g_slowCard{false};

// Success, or the code of a library that has ended.
bool Expected(int32_t rc) { return rc == VX_OK || rc == vxsdk::kScardEServiceStopped; }

// Runs after the SDK's statics went: each thread finishes the call it was
// in and makes two more against the ended library, then the state is
// checked. A thread that stops making calls is stuck or reporting a fault:
// the run fails either way.
void AfterTheEnd() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& rounds : g_rounds) {
    const long seen = rounds.load();
    while (rounds.load() < seen + 2) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "after the end: a calling thread made no progress\n");
        _exit(1);
      }
      std::this_thread::yield();
    }
  }
  auto& f = test_support::FakePcsc::Get();
  bool reset = false;
  bool loggedIn = true;
  {
    std::lock_guard<std::mutex> g(f.mutex);
    for (uint32_t d : f.disconnects) {
      reset = reset || d == vxsdk::kPcscResetCard;
    }
    loggedIn = g_card->loggedIn();
  }
  const int32_t bad = g_unexpected.load();
  if (bad != 0 || loggedIn || !reset) {
    std::fprintf(stderr, "after the end: unexpected result 0x%08X, card %s, %s\n", static_cast<unsigned>(bad),
                 loggedIn ? "STILL LOGGED IN" : "logged out", reset ? "reset" : "not reset");
    _exit(1);
  }
  _exit(0);
}

[[noreturn]] void ExitWhileACallRuns(Persona persona) {
  std::atexit(AfterTheEnd);
  auto& f = test_support::FakePcsc::Get();
  f.Install();
  f.recordTrace = false;
  g_card = std::make_shared<test_support::CardCore>(persona);
  // The card answers through the responder; the card core stays in the
  // reader, so a reset reaches it.
  f.AddReader("R", g_card).responder = [](const std::vector<uint8_t>& cmd, std::vector<uint8_t>* resp) {
    if (g_slowCard.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return g_card->Process(cmd.data(), cmd.size(), resp) == test_support::CardCore::Outcome::Answer;
  };
  const std::string top = persona == Persona::K1 ? "3F00" : "3F00/6666";
  std::string why;
  if (!g_card->LoadFixture("dir " + top + "/E007\nfile " + top + "/E007/0001 200 1\n", &why)) {
    std::fprintf(stderr, "fixture: %s\n", why.c_str());
    _exit(2);
  }
  VXHandle token = nullptr, root = nullptr, file = nullptr;
  if (VXTokenBind(&token, "R") != 0 || VXTokenLogin(token, "1234") != 0 || VXRootDirOpen(&root, token, 0xF007) != 0 ||
      VXFileOpen(&file, root, 0x0001) != 0) {
    std::fprintf(stderr, "bind or login failed\n");
    _exit(2);
  }
  // One thread per call, each in a loop: the end meets a call in flight
  // more often than with both calls in one thread.
  const std::function<int32_t()> calls[kThreads] = {
      [root] {
        VXObjectInfo info{};
        return VXDirGetInfo(root, &info);
      },
      [token] {
        char label[64];
        uint32_t size = sizeof label;
        return VXTokenLabelGet(token, label, &size);
      },
      [file] {
        uint8_t data[200];
        return VXFileRead(file, 0, 0xFFFF, data, sizeof data);
      },
  };
  g_slowCard.store(true);
  for (int i = 0; i < kThreads; ++i) {
    std::thread([call = calls[i], &rounds = g_rounds[i]] {
      for (;;) {
        const int32_t rc = call();
        if (!Expected(rc)) {
          g_unexpected.store(rc);
        }
        rounds.fetch_add(1);
      }
    }).detach();
  }
  // Well inside the loops, so the end meets a call at any point of it.
  for (auto& rounds : g_rounds) {
    while (rounds.load() < 3) {
      std::this_thread::yield();
    }
  }
  std::exit(0);
}

// On the table that freed its objects at exit, 63 to 79 of 100 runs hit a
// heap-use-after-free under AddressSanitizer and nearly all the others a
// call on a destroyed object under UndefinedBehaviorSanitizer;
// ThreadSanitizer reported races in every run.
constexpr int kRuns = 20;

// Runs `runs` children, alternating the two generations; the count of
// children that failed, with the first failure's status.
int FailedRuns(int runs, int* firstStatus) {
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      return runs;
    }
    if (child == 0) {
      ExitWhileACallRuns(i % 2 == 0 ? Persona::K2Long : Persona::K1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      if (failed++ == 0) {
        *firstStatus = status;
      }
    }
  }
  return failed;
}

// The end of a process with threads inside the token calls: every run ends
// the login, and no call touches freed memory or answers anything but
// success or the ended library's code.
TEST(VxsdkExit, ThreadsInsideCallsWhenTheProcessExits) {
  const char* env = std::getenv("VXSDK_EXIT_RUNS");
  const int runs = env != nullptr ? std::atoi(env) : kRuns;
  int firstStatus = 0;
  const int failed = FailedRuns(runs, &firstStatus);
  EXPECT_EQ(failed, 0) << failed << " of " << runs << " runs failed; the first with status 0x" << std::hex
                       << firstStatus;
}

}  // namespace
