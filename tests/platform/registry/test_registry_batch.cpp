// One transaction over many calls (RegistryBatch), the delete wrappers of
// RegistryKey, and the write-fault hook the settings tests use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/registry/registry_key.h"
#include "tests/platform/registry/registry_test_util.h"

namespace platform::reg {
namespace {

constexpr const char* kBase = "SOFTWARE\\Test";

// TearDown clears the write-fault hook, so a test that stops while the hook is set does not leave
// it active for the next test.
class RegistryBatchTest : public testing::ScratchRegistry {
 protected:
  void TearDown() override {
#ifdef QCRYPTO_TEST_HOOKS
    Store::set_write_fault_hook(nullptr);
#endif
    ScratchRegistry::TearDown();
  }
  // Opens a fresh RegistryKey on every call, and returns true only if the key opens and a DWORD
  // named value can be read from it.
  static bool Has(const std::string& path, const std::string& value) {
    RegistryKey k;
    std::uint32_t v = 0;
    return k.OpenKey(HKEY_CURRENT_USER, path) && k.QueryDword(value, v);
  }
};

TEST_F(RegistryBatchTest, CommitLandsEverythingAndAnUncommittedBatchNothing) {
  RegistryKey k;
  ASSERT_TRUE(k.CreateKey(HKEY_CURRENT_USER, std::string(kBase) + "\\Old"));
  ASSERT_TRUE(k.SetDword("kept", 1));
  {
    // This batch goes out of scope without Commit, so its delete and its writes are expected to be
    // rolled back, and only Old/kept remains.
    RegistryBatch batch;
    ASSERT_TRUE(batch.ok());
    RegistryKey root;
    ASSERT_TRUE(root.DeleteTree(HKEY_CURRENT_USER, std::string(kBase) + "\\Old"));
    RegistryKey n;
    ASSERT_TRUE(n.CreateKey(HKEY_CURRENT_USER, std::string(kBase) + "\\New"));
    ASSERT_TRUE(n.SetDword("v", 2));
    // Inside the batch its own writes are seen.
    EXPECT_TRUE(Has(std::string(kBase) + "\\New", "v"));
  }  // not committed
  EXPECT_TRUE(Has(std::string(kBase) + "\\Old", "kept"));
  EXPECT_FALSE(Has(std::string(kBase) + "\\New", "v"));
  {
    RegistryBatch batch;
    RegistryKey root;
    ASSERT_TRUE(root.DeleteTree(HKEY_CURRENT_USER, std::string(kBase) + "\\Old"));
    RegistryKey n;
    ASSERT_TRUE(n.CreateKey(HKEY_CURRENT_USER, std::string(kBase) + "\\New"));
    ASSERT_TRUE(n.SetDword("v", 2));
    EXPECT_TRUE(batch.Commit());
  }
  EXPECT_FALSE(Has(std::string(kBase) + "\\Old", "kept"));
  EXPECT_TRUE(Has(std::string(kBase) + "\\New", "v"));
}

// Only one batch may be open at a time: a second batch made while the first is open reports ok()
// false.
TEST_F(RegistryBatchTest, AFailedWriteUndoesOnlyItselfAndBatchesDoNotNest) {
#ifndef QCRYPTO_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#else
  RegistryKey k;
  ASSERT_TRUE(k.CreateKey(HKEY_CURRENT_USER, kBase));
  RegistryBatch batch;
  ASSERT_TRUE(batch.ok());
  RegistryBatch nested;
  EXPECT_FALSE(nested.ok());
  ASSERT_TRUE(k.SetDword("a", 1));
  // static so the captureless lambda can use it without a capture. It is reset because it outlives
  // each run, and the hook returns true only on the first call, so only the write of "b" fails.
  static int calls;
  calls = 0;
  Store::set_write_fault_hook([] { return ++calls == 1; });
  EXPECT_FALSE(k.SetDword("b", 2));
  EXPECT_EQ(k.last_error(), ERROR_CANTWRITE);
  Store::set_write_fault_hook(nullptr);
  ASSERT_TRUE(k.SetDword("c", 3));
  // The commit keeps a and c: the failed write undid only itself and not the batch.
  ASSERT_TRUE(batch.Commit());
  EXPECT_TRUE(Has(kBase, "a"));
  EXPECT_FALSE(Has(kBase, "b"));
  EXPECT_TRUE(Has(kBase, "c"));
#endif
}

TEST_F(RegistryBatchTest, OtherThreadsWaitForTheBatch) {
  RegistryKey k;
  ASSERT_TRUE(k.CreateKey(HKEY_CURRENT_USER, kBase));
  Store::current_user();  // opened here, shared by the thread
  std::atomic<bool> wrote{false};
  std::thread other;
  {
    RegistryBatch batch;
    ASSERT_TRUE(batch.ok());
    ASSERT_TRUE(k.SetDword("inside", 1));
    // The thread starts while the batch is open. The batch then ends without Commit, so "inside"
    // is rolled back before the thread's blocked read can go on, and the thread finds nothing and
    // writes "outside".
    other = std::thread([&] {
      RegistryKey t;
      // Until the batch ends this call waits: it must neither join the batch
      // nor see its uncommitted value.
      std::uint32_t v = 0;
      const bool seen = t.OpenKey(HKEY_CURRENT_USER, kBase) && t.QueryDword("inside", v);
      wrote = seen;
      t.SetDword("outside", 1);
    });
  }  // rolled back
  // Joined only after the batch's scope: the thread waits for the batch to end, so joining inside
  // that scope would never return.
  other.join();
  EXPECT_FALSE(wrote);
  EXPECT_FALSE(Has(kBase, "inside"));
  EXPECT_TRUE(Has(kBase, "outside"));
}

// DeleteKey refuses a key that has subkeys with ERROR_ACCESS_DENIED. DeleteTree removes the whole
// subtree, and deleting a path that is already gone reports ERROR_FILE_NOT_FOUND.
TEST_F(RegistryBatchTest, DeleteWrappers) {
  RegistryKey k;
  ASSERT_TRUE(k.CreateKey(HKEY_CURRENT_USER, std::string(kBase) + "\\A\\B"));
  ASSERT_TRUE(k.SetDword("v", 1));
  EXPECT_TRUE(k.DeleteValue("v"));
  EXPECT_FALSE(k.DeleteValue("v"));
  EXPECT_EQ(k.last_error(), ERROR_FILE_NOT_FOUND);
  RegistryKey r;
  EXPECT_FALSE(r.DeleteKey(HKEY_CURRENT_USER, std::string(kBase) + "\\A"));  // has a subkey
  EXPECT_EQ(r.last_error(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(r.DeleteKey(HKEY_CURRENT_USER, std::string(kBase) + "\\A\\B"));
  ASSERT_TRUE(k.CreateKey(HKEY_CURRENT_USER, std::string(kBase) + "\\A\\C\\D"));
  EXPECT_TRUE(r.DeleteTree(HKEY_CURRENT_USER, std::string(kBase) + "\\A"));
  RegistryKey gone;
  EXPECT_FALSE(gone.OpenKey(HKEY_CURRENT_USER, std::string(kBase) + "\\A"));
  EXPECT_FALSE(r.DeleteTree(HKEY_CURRENT_USER, std::string(kBase) + "\\A"));
  EXPECT_EQ(r.last_error(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace platform::reg
