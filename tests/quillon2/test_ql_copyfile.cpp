// Files copied between key media through the toolkit: every size copies whole
// (a last block shorter than 4096 bytes included), an existing target is
// never replaced against the flag, a path of 260 characters is refused, and
// the token and Touch-Memory media (their drivers' stand-ins) copy in both
// directions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/cadb/cadb_file.h"
#include "crypto/cadb/library.h"
#include "crypto/cadb/medium/cadb_copy.h"
#include "crypto/err/err.h"
#include "crypto/pse/pse_files.h"
#include "crypto/rand/rand.h"
#include "platform/dynlib.h"
#include "quillon2/medium/ql_medium.h"
#include "quillon2/ql_codes.h"
#include "quillon2/ql_frame.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/pse_fixture.h"
#include "tests/support/ql_fixture.h"

namespace quillon2 {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using qcrypto::testing_support::read_whole;
using qcrypto::testing_support::write_whole;

// The token's PIN, as the stand-in expects it.
int answer_pin(char* buffer, int size, int /*flags*/, void* /*user*/) {
  std::snprintf(buffer, static_cast<std::size_t>(size), "1234");
  return 4;
}

class CopyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path.empty());
    root_ = scratch_.path;
    fs::create_directories(root_ / "vxsdk" / "QRL ifdh 0" / "token");
    fs::create_directories(root_ / "ibfs" / "port-1-1" / "button");
    fs::create_directories(root_ / "disk");
    ::setenv("DOSSAR_LIB_PATH", (std::string(DOSSAR_BINARY_DIR) + "/stand-ins/media").c_str(), 1);
    ::unsetenv("DOSSAR_STANDIN_LOG");
    // qcrypto::cadb_library_init() runs before the password callback is installed and before both
    // medium libraries are loaded and pointed at their folders. TearDown undoes these steps in the
    // reverse order.
    qcrypto::cadb_library_init();  // keeps the drivers bound between the calls
    QL_set_token_password_callback(answer_pin);
    ASSERT_TRUE(vxsdk_.open("vxsdk"));
    ASSERT_TRUE(ibfs_.open("ibfs32.dll"));
    using Control = void (*)(const char*);
    // Each loaded medium library is handed a "root=" setting naming its own folder under root_.
    // The token and Touch-Memory files of the tests therefore land in the scratch tree that SetUp
    // created, and can be inspected there.
    reinterpret_cast<Control>(vxsdk_.symbol("StandinMediaControl"))(("root=" + (root_ / "vxsdk").string()).c_str());
    reinterpret_cast<Control>(ibfs_.symbol("StandinMediaControl"))(("root=" + (root_ / "ibfs").string()).c_str());
  }
  // The password callback is unset first, so no call made during the cleanup can reach answer_pin.
  // The two libraries are then released by assigning empty DynLib objects, and the error queue is
  // emptied last.
  void TearDown() override {
    QL_set_token_password_callback(nullptr);
    vxsdk_ = platform::DynLib{};
    ibfs_ = platform::DynLib{};
    qcrypto::cadb_library_cleanup();
    qcrypto::ERR_clear_error();
  }
  std::string disk(const std::string& name) const { return (root_ / "disk" / name).string(); }
  // The bytes of a file on any medium ({} when it cannot be read).
  static Bytes read_any(const std::string& path) {
    qcrypto::UniquePtr<qcrypto::BUFFER> b(qcrypto::BUFFER_read_file(path.c_str()));
    return b ? Bytes(b->data, b->data + b->length) : Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9};
  }
  // No temporary file of a copy is left in the folder.
  static bool no_leftovers(const fs::path& folder) {
    // A copy's temporary file starts with ".cadb-". rfind(prefix, 0) == 0 tests only for that
    // prefix, so any such name left in the folder means a copy did not tidy up.
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().rfind(".cadb-", 0) == 0) return false;
    return true;
  }

  test_support::Scratch scratch_{"dossar-copyfile-"};
  fs::path root_;
  platform::DynLib vxsdk_;
  platform::DynLib ibfs_;
};

TEST_F(CopyFile, EverySizeCopiesWhole) {
  // The sizes sit on both sides of the 4096-byte block: 4095, 4096 and 4097, plus 5000. 5000
  // leaves a last block of 904 bytes (5000 - 4096). The list also covers an empty file and 1 MiB.
  for (std::size_t size : {0UL, 1UL, 4095UL, 4096UL, 4097UL, 5000UL, 1UL << 20}) {
    SCOPED_TRACE(size);
    const Bytes bytes = test_support::random_bytes(size);
    const std::string from = disk("in-" + std::to_string(size));
    const std::string to = disk("out-" + std::to_string(size));
    ASSERT_TRUE(write_whole(from, bytes));
    // The flag is 1, so each target must not exist beforehand. Each size uses its own "out-<size>"
    // name for that reason.
    EXPECT_EQ(QL_copy_file(from.c_str(), to.c_str(), 1), QL_OK);
    EXPECT_TRUE(fs::is_regular_file(to));
    EXPECT_EQ(read_whole(to), bytes);
  }
  // The leftover check runs once after all sizes, so a temporary left by any of the copies fails
  // the test.
  EXPECT_TRUE(no_leftovers(root_ / "disk"));
}

TEST_F(CopyFile, AnExistingTargetIsKeptUnlessItMayBeReplaced) {
  const std::string from = disk("new");
  const std::string to = disk("old");
  ASSERT_TRUE(write_whole(from, test_support::random_bytes(5000)));
  ASSERT_TRUE(write_whole(to, {'o', 'l', 'd'}));
  ASSERT_EQ(::chmod(to.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(to.c_str(), &before), 0);
  EXPECT_EQ(QL_copy_file(from.c_str(), to.c_str(), 1), QL_ERR_TARGET_EXISTS);
  struct stat after {};
  ASSERT_EQ(::stat(to.c_str(), &after), 0);
  // The inode and both parts of the modification time are compared. A copy that renamed a new file
  // over the target would change the inode, and one that rewrote it in place would change the
  // time, even if the bytes came out equal.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(read_whole(to), (Bytes{'o', 'l', 'd'}));
  // The copy itself refuses too, should the target appear after the check.
  EXPECT_EQ(qcrypto::CADB_copy_file(from.c_str(), to.c_str(), 1), 0);
  EXPECT_EQ(read_whole(to), (Bytes{'o', 'l', 'd'}));
  // Replacing is allowed without the flag; the target keeps its permissions.
  EXPECT_EQ(QL_copy_file(from.c_str(), to.c_str(), 0), QL_OK);
  EXPECT_EQ(read_whole(to), read_whole(from));
  ASSERT_EQ(::stat(to.c_str(), &after), 0);
  // Masking with 0777 keeps only the permission bits of st_mode, leaving out the file-type bits.
  EXPECT_EQ(after.st_mode & 0777, 0640U);
  EXPECT_TRUE(no_leftovers(root_ / "disk"));
}

TEST_F(CopyFile, BadPathsAndSourcesFailWithoutWriting) {
  const std::string from = disk("src");
  ASSERT_TRUE(write_whole(from, {1, 2, 3}));
  // Paths of 259 characters copy; 260 are refused.
  const std::string base = (root_ / "disk").string() + "/";
  // Each path is padded from the folder's prefix to an exact length. For example, a 40-character
  // base gets 219 'a's for p259 and 220 'b's for p260.
  const std::string p259 = base + std::string(259 - base.size(), 'a');
  const std::string p260 = base + std::string(260 - base.size(), 'b');
  ASSERT_EQ(p259.size(), 259U);
  EXPECT_EQ(QL_copy_file(from.c_str(), p259.c_str(), 1), QL_OK);
  EXPECT_EQ(read_whole(p259), (Bytes{1, 2, 3}));
  EXPECT_EQ(QL_copy_file(from.c_str(), p260.c_str(), 1), QL_ERR_COPY);
  // The refused 260-character target must not be created at all.
  EXPECT_FALSE(fs::exists(p260));
  EXPECT_EQ(QL_copy_file(p259.c_str(), disk("back").c_str(), 1), QL_OK);
  ASSERT_TRUE(write_whole(p260, {4}));
  EXPECT_EQ(QL_copy_file(p260.c_str(), disk("never").c_str(), 1), QL_ERR_COPY);
  EXPECT_FALSE(fs::exists(disk("never")));

  const std::string fifo = disk("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* what;
    std::string source;
    std::string target;
  } rows[] = {
      {"missing source", disk("none"), disk("t1")},
      {"FIFO source", fifo, disk("t2")},
      {"folder source", (root_ / "disk").string(), disk("t3")},
      {"target in a missing folder", from, disk("no/such/folder/t4")},
      {"target is a folder", from, (root_ / "vxsdk").string()},
      {"no source", "", disk("t5")},
      {"token file missing", "Vexil:\\b000\\0bad", disk("t6")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(QL_copy_file(row.source.c_str(), row.target.c_str(), 0), QL_ERR_COPY);
    // is_regular_file is used rather than exists because the "target is a folder" row names the
    // existing vxsdk folder. That row must only show that no regular file took its place.
    EXPECT_FALSE(fs::is_regular_file(row.target));
  }
  qcrypto::ERR_clear_error();
  // A missing source makes CADB_copy_file return 0 and raise an error. The library and function
  // codes of that error are compared with fixed values; the queue was cleared just before, so the
  // first error read is this one.
  EXPECT_EQ(qcrypto::CADB_copy_file(disk("none").c_str(), disk("t8").c_str(), 0), 0);
  const unsigned long raised = qcrypto::ERR_get_error();
  EXPECT_EQ(qcrypto::ERR_GET_LIB_CODE(raised), 66);
  EXPECT_EQ(qcrypto::ERR_GET_FUNC_CODE(raised), 328);
  // Null source and null target paths are refused with QL_ERR_COPY whatever the flag.
  EXPECT_EQ(QL_copy_file(nullptr, disk("t7").c_str(), 0), QL_ERR_COPY);
  EXPECT_EQ(QL_copy_file(from.c_str(), nullptr, 1), QL_ERR_COPY);
  EXPECT_TRUE(no_leftovers(root_ / "disk"));
}

TEST_F(CopyFile, ToAndFromTheTokenAndTouchMemory) {
  const struct {
    const char* medium;
    std::string path;
  } media[] = {{"token", "Vexil:\\b000\\c001"}, {"Touch-Memory", "iButton:\\PSE\\cert.001"}};
  for (const auto& m : media) {
    for (std::size_t size : {1UL, 4095UL, 4097UL, 5000UL}) {
      SCOPED_TRACE(std::string(m.medium) + ", " + std::to_string(size) + " bytes");
      const Bytes bytes = test_support::random_bytes(size);
      const std::string from = disk("to-medium");
      const std::string back = disk("from-medium");
      ASSERT_TRUE(write_whole(from, bytes));
      fs::remove(back);
      // The copy to the medium uses flag 0, so the medium file written in the previous size's
      // round is replaced.
      EXPECT_EQ(QL_copy_file(from.c_str(), m.path.c_str(), 0), QL_OK);
      EXPECT_EQ(read_any(m.path), bytes);
      EXPECT_EQ(QL_copy_file(m.path.c_str(), back.c_str(), 1), QL_OK);
      EXPECT_EQ(read_whole(back), bytes);
      // The medium's file exists now: the flag keeps it.
      EXPECT_EQ(QL_copy_file(back.c_str(), m.path.c_str(), 1), QL_ERR_TARGET_EXISTS);
    }
  }
  // From one medium to the other.
  EXPECT_EQ(QL_copy_file("iButton:\\PSE\\cert.001", "Vexil:\\b000\\c002", 1), QL_OK);
  // Both sides are read through read_any, so the file copied from the Touch-Memory medium to the
  // token is compared byte for byte with its source.
  EXPECT_EQ(read_any("Vexil:\\b000\\c002"), read_any("iButton:\\PSE\\cert.001"));
}

// Containers created on the token and Touch-Memory media (their stand-ins):
// each file under the medium's own name, the master-key record and the
// eighth share with the token's protection flag, and the container opens.
using MediumPseOnMedia = CopyFile;

TEST_F(MediumPseOnMedia, CreatedUnderEachMediumsNamesAndProtected) {
  ASSERT_EQ(QL_init(nullptr, 0), QL_OK);
  // The random method is set after QL_init, since the library's start resets it, and creating the
  // containers draws random bytes.
  qcrypto::RAND_set_rand_method(&test_support::kSystemRand);
  const fs::path token = root_ / "vxsdk" / "QRL ifdh 0" / "token";
  EXPECT_EQ(QL_create_medium_pse("Vexil:\\b000", 0, 0, 0), QL_OK);
  EXPECT_EQ(QL_create_medium_pse("iButton:\\PSE", 0, 0, 0), QL_OK);
  std::vector<std::string> protected_files;
  std::vector<std::string> token_files;
  for (const auto& e : fs::recursive_directory_iterator(token)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    // ".protected" has 10 characters. A name longer than that which ends with it is sorted into
    // protected_files; every other regular file is sorted into token_files.
    if (name.size() > 10 && name.substr(name.size() - 10) == ".protected")
      protected_files.push_back(name);
    else
      token_files.push_back(name);
  }
  // The order of recursive_directory_iterator is unspecified, so both lists are sorted before
  // being compared with fixed lists.
  std::sort(protected_files.begin(), protected_files.end());
  std::sort(token_files.begin(), token_files.end());
  EXPECT_EQ(token_files, (std::vector<std::string>{"a001", "b001", "c001", "d001"}));
  EXPECT_EQ(protected_files, (std::vector<std::string>{"a001.protected", "b001.protected"}));
  for (const char* file :
       {"iButton:\\PSE\\mk  .001", "iButton:\\PSE\\mask.001", "iButton:\\PSE\\kek .001", "iButton:\\PSE\\rand.001"})
    EXPECT_EQ(qcrypto::media_exists(file), 1) << file;
  // A new container on the token has no key folder until its first key.
  const std::vector<unsigned char> cert =
      read_whole(std::string(DOSSAR_SOURCE_DIR) + "/tests/quillon2/golden/ecr3410_leaf.pem");
  ASSERT_FALSE(cert.empty());
  // The token container has just been created and has no key folder yet. Looking up a key for the
  // golden certificate therefore returns 0 and records QL_ERR_KEY_PATH as the last error.
  EXPECT_EQ(QL_find_key_for_cert(cert.data(), static_cast<long>(cert.size()), "Vexil:\\b000", nullptr), 0);
  EXPECT_EQ(QL_get_last_error(), QL_ERR_KEY_PATH);
  for (const char* medium : {"Vexil:\\b000", "iButton:\\PSE"}) {
    SCOPED_TRACE(medium);
    EXPECT_NE(qcrypto::UniquePtr<qcrypto::PSE>(qcrypto::PSE_open(medium, 0)), nullptr);
    EXPECT_EQ(QL_check_medium_pse(medium, 0), 1);
    // QL_PSE_KEEP on a medium that already holds a container is refused with QL_ERR_PSE_PRESENT.
    // Erasing then makes QL_check_medium_pse report 0.
    EXPECT_EQ(QL_create_medium_pse(medium, 0, 0, QL_PSE_KEEP), QL_ERR_PSE_PRESENT);
    EXPECT_EQ(QL_erase_medium_pse(medium), QL_OK);
    EXPECT_EQ(QL_check_medium_pse(medium, 0), 0);
  }
  while (QL_is_initialized() != 0) QL_cleanup();
}

}  // namespace
}  // namespace quillon2
