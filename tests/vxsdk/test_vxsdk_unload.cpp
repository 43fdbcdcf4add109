// What the library's statics close when they go (process exit, or dlclose
// of libvxsdk.so). An exit handler registered before the library's statics
// exist runs after their destructors and checks the fake's counts:
//   test_vxsdk_unload registry  the reader registry closes the card connection
//                               and its context of a token bound in the core
//   test_vxsdk_unload handles-k1|handles-k2
//                               a process that logs in through the exports
//                               and ends with its token handle still open
//                               resets the card: the next one finds no login
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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
  std::printf("usage: test_vxsdk_unload registry|handles-k1|handles-k2\n");
  return 2;
}
