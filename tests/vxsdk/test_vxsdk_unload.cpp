// What the library's statics close when they go (process exit, or dlclose
// of libvxsdk.so). An exit handler registered before the library's statics
// exist runs after their destructors and checks the fake's counts:
//   test_vxsdk_unload registry  the reader registry closes the card connection
//                               and its context of a token bound in the core
//   test_vxsdk_unload handles-k1|handles-k2
//                               a process that logs in through the exports
//                               and ends with its token handle still open
//                               resets the card: the next one finds no login
//   test_vxsdk_unload fork-k1|fork-k2
//                               a process logged in with its handles open
//                               forks; the child finds the inherited handles
//                               refused, binds the token afresh and exits:
//                               it closes its own connection only, and the
//                               parent reads on and ends its login at exit
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_pcsc.h"
#include "vxsdk/api/vxsdk_api.h"
#include "vxsdk/pcsc.h"
#include "vxsdk/registry.h"

namespace {

std::shared_ptr<test_support::CardCore> g_card;

void CheckRegistryClosed() {
  auto& f = test_support::FakePcsc::Get();
  const bool ok = f.calls.connect == 1 && f.calls.disconnect == 1 && f.calls.establish == f.calls.release;
  std::printf("connect %d disconnect %d establish %d release %d: %s\n", f.calls.connect, f.calls.disconnect,
              f.calls.establish, f.calls.release, ok ? "released" : "NOT released");
  std::fflush(stdout);
  _exit(ok ? 0 : 1);
}

void CheckLoginEnded() {
  auto& f = test_support::FakePcsc::Get();
  const bool reset = f.disconnects.size() == 1 && f.disconnects[0] == vxsdk::kPcscResetCard;
  const bool ok = reset && !g_card->loggedIn() && f.calls.establish == f.calls.release;
  std::printf("disconnects %zu (first %s) logged in %d establish %d release %d: %s\n", f.disconnects.size(),
              f.disconnects.empty()                       ? "none"
              : f.disconnects[0] == vxsdk::kPcscResetCard ? "reset"
                                                          : "not reset",
              g_card->loggedIn() ? 1 : 0, f.calls.establish, f.calls.release, ok ? "login ended" : "STILL LOGGED IN");
  std::fflush(stdout);
  _exit(ok ? 0 : 1);
}

// The fake's counts when the child was made: the child's own copy of the
// fake must show nothing done to what it inherited.
test_support::FakeCalls g_atFork;
size_t g_disconnectsAtFork = 0;
bool g_isChild = false;
int32_t g_inheritedRc = 0;
int g_inheritedCommands = 0;

// In the child: the connection it made itself closed (left as it was, it
// never logged in), the inherited one neither closed nor reset.
void CheckChildTouchedNothing() {
  auto& f = test_support::FakePcsc::Get();
  const std::vector<uint32_t> after(f.disconnects.begin() + static_cast<std::ptrdiff_t>(g_disconnectsAtFork),
                                    f.disconnects.end());
  const int established = f.calls.establish - g_atFork.establish;
  const int released = f.calls.release - g_atFork.release;
  const bool ok = g_inheritedRc == VX_E_INVALIDARG && g_inheritedCommands == 0 &&
                  after == std::vector<uint32_t>{vxsdk::kPcscLeaveCard} && g_card->loggedIn() &&
                  f.calls.connect > g_atFork.connect && established > 0 && released == established;
  std::printf("child: an inherited handle answered 0x%08X after %d commands\n", static_cast<unsigned>(g_inheritedRc),
              g_inheritedCommands);
  std::printf(
      "child: disconnects since the fork %zu (first %s), connects %d, contexts %d made %d released, card %s: "
      "%s\n",
      after.size(),
      after.empty()                       ? "none"
      : after[0] == vxsdk::kPcscResetCard ? "reset"
                                          : "left",
      f.calls.connect - g_atFork.connect, established, released, g_card->loggedIn() ? "logged in" : "logged out",
      ok ? "inherited session untouched" : "TOUCHED");
  std::fflush(stdout);
  _exit(ok ? 0 : 1);
}

void CheckAtExitAfterFork() {
  if (g_isChild) {
    CheckChildTouchedNothing();
  }
  CheckLoginEnded();
}

int ForkCase(test_support::Persona persona) {
  std::atexit(CheckAtExitAfterFork);
  auto& f = test_support::FakePcsc::Get();
  f.Install();
  g_card = std::make_shared<test_support::CardCore>(persona);
  const std::string root = persona == test_support::Persona::K1 ? "3F00" : "3F00/6666";
  std::string why;
  if (!g_card->LoadFixture("dir " + root + "/E007\nfile " + root + "/E007/0001 8 1 0011223344556677\n", &why)) {
    std::printf("fixture: %s\n", why.c_str());
    return 2;
  }
  f.AddReader("R", g_card);
  VXHandle token = nullptr, dir = nullptr, file = nullptr;
  uint8_t data[8] = {};
  if (VXTokenBind(&token, "R") != 0 || VXTokenLogin(token, "1234") != 0 || VXRootDirOpen(&dir, token, 0xF007) != 0 ||
      VXFileOpen(&file, dir, 0x0001) != 0 || VXFileRead(file, 0, 0xFFFF, data, sizeof data) != 0 || data[1] != 0x11) {
    std::printf("bind, login or read failed\n");
    return 2;
  }
  std::fflush(stdout);
  g_atFork = f.calls;
  g_disconnectsAtFork = f.disconnects.size();
  const pid_t child = ::fork();
  if (child < 0) {
    std::printf("fork failed\n");
    return 2;
  }
  if (child == 0) {
    g_isChild = true;
    // The parent's handles are not the child's: refused, with nothing sent.
    const int transmits = f.calls.transmit;
    g_inheritedRc = VXFileRead(file, 0, 0xFFFF, data, sizeof data);
    g_inheritedCommands = f.calls.transmit - transmits;
    // Its own bind is a connection of its own, left open for the exit.
    VXHandle mine = nullptr;
    char label[64];
    uint32_t size = sizeof label;
    if (VXTokenBind(&mine, "R") != 0 || VXTokenLabelGet(mine, label, &size) != 0) {
      std::printf("child: its own bind failed\n");
      std::fflush(stdout);
      _exit(1);
    }
    std::exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("the child failed (status 0x%x)\n", static_cast<unsigned>(status));
    std::fflush(stdout);
    _exit(4);  // not through the exit handler, which would check the parent's end
  }
  std::memset(data, 0, sizeof data);
  if (VXFileRead(file, 0, 0xFFFF, data, sizeof data) != 0 || data[1] != 0x11 || !f.disconnects.empty()) {
    std::printf("the parent's session did not survive its child\n");
    std::fflush(stdout);
    _exit(5);
  }
  // Still logged in with the handles open: the parent's end resets the card.
  std::exit(0);
}

int RegistryCase() {
  std::atexit(CheckRegistryClosed);
  auto& f = test_support::FakePcsc::Get();
  f.Install();
  f.AddReader("R", std::make_shared<test_support::CardCore>(test_support::Persona::K2Short));
  try {
    vxsdk::CReaderRegistry::Instance().BindReader("R");
  } catch (...) {
    std::printf("bind failed\n");
    return 2;
  }
  if (f.calls.disconnect != 0) {
    std::printf("closed too early\n");
    return 3;
  }
  return 0;
}

// Logs in and exits with the token handle, a folder and a file still open,
// as a program does that ends without cleaning up.
int HandlesCase(test_support::Persona persona) {
  std::atexit(CheckLoginEnded);
  auto& f = test_support::FakePcsc::Get();
  f.Install();
  g_card = std::make_shared<test_support::CardCore>(persona);
  f.AddReader("R", g_card);
  VXHandle token = nullptr, root = nullptr;
  if (VXTokenBind(&token, "R") != 0 || VXTokenLogin(token, "1234") != 0 || VXRootDirOpen(&root, token, 0xF007) != 0) {
    std::printf("bind or login failed\n");
    return 2;
  }
  if (!g_card->loggedIn() || !f.disconnects.empty()) {
    std::printf("not logged in before the exit\n");
    return 3;
  }
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "registry";
  if (std::strcmp(mode, "registry") == 0) {
    return RegistryCase();
  }
  if (std::strcmp(mode, "handles-k1") == 0) {
    return HandlesCase(test_support::Persona::K1);
  }
  if (std::strcmp(mode, "handles-k2") == 0) {
    return HandlesCase(test_support::Persona::K2Long);
  }
  if (std::strcmp(mode, "fork-k1") == 0) {
    return ForkCase(test_support::Persona::K1);
  }
  if (std::strcmp(mode, "fork-k2") == 0) {
    return ForkCase(test_support::Persona::K2Long);
  }
  std::printf("usage: test_vxsdk_unload registry|handles-k1|handles-k2|fork-k1|fork-k2\n");
  return 2;
}
