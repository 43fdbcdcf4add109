// Two copies of the toolkit in one process, as the main program has them:
// its own, linked in, and the one inside libDSUtils.so, loaded by name. Each
// keeps its own callbacks: registering one side's never changes the other's.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "crypto/rand/mprand.h"
#include "dossar/certdir/crypto_session.h"
#include "dossar/certdir/prompts.h"
#include "quillon2/ql_frame.h"

namespace dossar::certdir {
namespace {

using Slots = std::array<void*, 5>;
using CallbacksFn = void (*)(int reregister, void** out);

template <typename F>
void* address(F f) {
  return reinterpret_cast<void*>(f);
}

// The callbacks of this process's own copy, in registration order.
Slots main_copy() {
  return {address(qcrypto::mprand_callback()), address(quillon2::ql_password_callback()),
          address(quillon2::ql_key_retry_callback()), address(quillon2::QL_medium_message_callback()),
          address(quillon2::QL_token_password_callback())};
}

const Slots kMainCallbacks{address(&OnRandomSensor), address(&OnKeyPassword), address(&OnKeyFileRetry),
                           address(&OnTouchMemoryMessage), address(&OnTokenPassword)};

// The main program's session over the real installers of its copy; the
// start and stop answer without starting anything (nothing else is called).
Toolkit installers_only() {
  Toolkit t{};
  t.init = [](const char*, int) { return 0; };
  t.cleanup = [] { return 0; };
  t.set_random_sensor_callback = &quillon2::QL_set_random_sensor_callback;
  t.set_password_callback = &quillon2::QL_set_password_callback;
  t.set_key_retry_callback = &quillon2::QL_set_key_retry_callback;
  t.set_medium_message_callback = &quillon2::QL_set_medium_message_callback;
  t.set_token_password_callback = &quillon2::QL_set_token_password_callback;
  return t;
}

std::string library_of(void* p) {
  Dl_info info{};
  return p != nullptr && ::dladdr(p, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
}

TEST(ToolkitCopies, EachCopyKeepsItsOwnCallbacks) {
  void* library = ::dlopen(DSUTILS_DIR "/libDSUtils.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto library_callbacks = reinterpret_cast<CallbacksFn>(::dlsym(library, "DSUtilTestToolkitCallbacks"));
  ASSERT_NE(library_callbacks, nullptr) << ::dlerror();
  auto library_copy = [&](int reregister) {
    Slots s{};
    library_callbacks(reregister, s.data());
    return s;
  };

  // The library registers its four in its own copy (no key-file retry).
  const Slots library_own = library_copy(1);
  for (const std::size_t i : {0u, 1u, 3u, 4u}) {
    SCOPED_TRACE(i);
    ASSERT_NE(library_own[i], nullptr);
    EXPECT_NE(library_of(library_own[i]).find("libDSUtils"), std::string::npos) << library_of(library_own[i]);
  }
  EXPECT_EQ(library_own[2], nullptr);

  // The main program registers its five in its copy; the library's stay.
  const Toolkit toolkit = installers_only();
  CryptoSession session(toolkit);
  EXPECT_EQ(main_copy(), kMainCallbacks);
  EXPECT_EQ(library_copy(0), library_own);
  // A toolkit start of the main program registers them again: still only in its copy.
  EXPECT_EQ(session.Open(), 0);
  EXPECT_EQ(session.OpenCount(), 1);
  EXPECT_EQ(main_copy(), kMainCallbacks);
  EXPECT_EQ(library_copy(0), library_own);
  EXPECT_EQ(session.Close(), 0);

  // The library registering again leaves the main program's in place.
  EXPECT_EQ(library_copy(1), library_own);
  EXPECT_EQ(main_copy(), kMainCallbacks);
  for (std::size_t i = 0; i < kMainCallbacks.size(); ++i) EXPECT_NE(library_own[i], kMainCallbacks[i]) << i;
  // The library stays loaded (it is linked with nodelete).
}

}  // namespace
}  // namespace dossar::certdir
