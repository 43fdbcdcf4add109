// Stale handles over a real pcscd with vpcd and the card emulator: a closed
// handle must stay refused after a new object took its memory. Freed memory
// goes straight back to the allocator here (no quarantine), as it does
// without the sanitizer, so a handle that were the object's address would
// name the new object.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/vxsdk/e2e_fixture.h"
#include "vxsdk/api/vxsdk_api.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer runtime looks for this name
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"; }

namespace {

using vxsdk::CReaderRegistry;
using vxsdk_e2e::TokenE2e;

constexpr int32_t kNotFound = static_cast<int32_t>(0x86E06A82u);

class StaleHandles : public TokenE2e {
 protected:
  void SetUp() override {
    TokenE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    Present("K2-13");
    CReaderRegistry::Instance().ClearForTest();
    ASSERT_EQ(VXTokenBind(&tok_, reader_.c_str()), 0);
    ASSERT_EQ(VXTokenLogin(tok_, "1234"), 0);
    ASSERT_EQ(VXRootDirOpen(&root_, tok_, 0xF007), 0);
  }
  void TearDown() override {
    if (root_ != nullptr) {
      VXDirClose(root_);
    }
    if (tok_ != nullptr) {
      VXTokenLogout(tok_);
      VXTokenUnbind(tok_);
    }
    TokenE2e::TearDown();
  }
  std::vector<uint8_t> ReadAll(VXHandle f) {
    VXObjectInfo info{};
    EXPECT_EQ(VXFileGetInfo(f, &info), 0);
    std::vector<uint8_t> v(info.size);
    EXPECT_EQ(VXFileRead(f, 0, 0xFFFF, v.data(), static_cast<uint32_t>(v.size())), 0);
    return v;
  }
  VXHandle tok_ = nullptr;
  VXHandle root_ = nullptr;
};

// Files 00A1 and 00B2; 00B2's handle closed, 00A1 opened again: the old
// 00B2 handle neither writes nor reads 00A1.
TEST_F(StaleHandles, StaleFileHandleAfterANewFileTookItsPlace) {
  VXHandle a1 = nullptr, b2 = nullptr;
  const std::vector<uint8_t> mine(8, 0xA1), theirs(8, 0x5E);
  ASSERT_EQ(VXFileCreate(&a1, root_, 0x00A1, 8, 0), 0);
  ASSERT_EQ(VXFileWrite(a1, 0, mine.data(), 8), 0);
  ASSERT_EQ(VXFileClose(a1), 0);
  ASSERT_EQ(VXFileCreate(&b2, root_, 0x00B2, 8, 0), 0);
  const VXHandle stale = b2;
  ASSERT_EQ(VXFileClose(b2), 0);
  VXHandle again = nullptr;
  ASSERT_EQ(VXFileOpen(&again, root_, 0x00A1), 0);
  EXPECT_NE(again, stale) << "a handle value was given out twice";
  EXPECT_EQ(VXFileWrite(stale, 0, theirs.data(), 8), VX_E_INVALIDARG);
  std::vector<uint8_t> buf(8);
  EXPECT_EQ(VXFileRead(stale, 0, 0xFFFF, buf.data(), 8), VX_E_INVALIDARG);
  VXObjectInfo info{};
  EXPECT_EQ(VXFileGetInfo(stale, &info), VX_E_INVALIDARG);
  EXPECT_EQ(VXFileClose(stale), VX_E_INVALIDARG);
  EXPECT_EQ(ReadAll(again), mine) << "written through a closed handle";
  EXPECT_EQ(VXFileDelete(again), 0);
  EXPECT_EQ(VXFileClose(again), 0);
}

// The same for folders: a closed folder handle creates nothing in the
// folder opened after it.
TEST_F(StaleHandles, StaleFolderHandleAfterANewFolderTookItsPlace) {
  VXHandle d1 = nullptr, d2 = nullptr;
  ASSERT_EQ(VXDirCreate(&d1, 0x0D01, root_, 0), 0);
  ASSERT_EQ(VXDirClose(d1), 0);
  ASSERT_EQ(VXDirCreate(&d2, 0x0D02, root_, 0), 0);
  const VXHandle stale = d2;
  ASSERT_EQ(VXDirClose(d2), 0);
  VXHandle again = nullptr;
  ASSERT_EQ(VXDirOpen(&again, 0x0D01, root_), 0);
  EXPECT_NE(again, stale) << "a handle value was given out twice";
  VXHandle f = nullptr;
  EXPECT_EQ(VXFileCreate(&f, stale, 0x00C1, 4, 0), VX_E_INVALIDARG);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(VXDirClose(stale), VX_E_INVALIDARG);
  EXPECT_EQ(VXFileOpen(&f, again, 0x00C1), kNotFound) << "created through a closed handle";
  EXPECT_EQ(VXDirDelete(again), 0);
  EXPECT_EQ(VXDirClose(again), 0);
}

// And for tokens: an unbound handle logs nobody in.
TEST_F(StaleHandles, StaleTokenHandleAfterANewBindTookItsPlace) {
  VXHandle t1 = nullptr;
  ASSERT_EQ(VXTokenBind(&t1, reader_.c_str()), 0);
  const VXHandle stale = t1;
  ASSERT_EQ(VXTokenUnbind(t1), 0);
  VXHandle again = nullptr;
  ASSERT_EQ(VXTokenBind(&again, reader_.c_str()), 0);
  EXPECT_NE(again, stale) << "a handle value was given out twice";
  EXPECT_EQ(VXTokenLogin(stale, "1234"), VX_E_INVALIDARG);
  EXPECT_EQ(VXTokenUnbind(stale), VX_E_INVALIDARG);
  // The new handle's own count: nothing was counted through the old one.
  EXPECT_EQ(VXTokenLogout(again), static_cast<int32_t>(0x86E06982u));
  EXPECT_EQ(VXTokenUnbind(again), 0);
}

}  // namespace
