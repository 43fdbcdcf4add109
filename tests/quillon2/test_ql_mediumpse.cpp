// Key containers created and erased on a folder medium, key numbers read from
// key-file names, the key of a certificate found on a medium and given keys
// checked, and what bad input on a medium gives. The containers made here are
// opened by the landed container reader; key matches are OpenSSL's
// X509_check_private_key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crypto/bio/media.h"
#include "crypto/cadb/library.h"
#include "crypto/err/err.h"
#include "crypto/pse/medium/pse_medium.h"
#include "crypto/pse/pse.h"
#include "crypto/pse/pse_files.h"
#include "crypto/rand/rand.h"
#include "quillon2/medium/ql_medium.h"
#include "quillon2/ql_codes.h"
#include "quillon2/ql_frame.h"
#include "tests/support/gost_pki.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/pse_fixture.h"
#include "tests/support/ql_fixture.h"

namespace quillon2 {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using qcrypto::UniquePtr;
using qcrypto::testing_support::read_whole;
using qcrypto::testing_support::write_whole;

// The key-password prompt: counts its calls and gives the scripted answers
// in turn (the last repeats); "<cancel>" answers -1.
struct PasswordScript {
  // Incremented on every prompt call, and used as the index into answers before the increment. A
  // row's expected prompt count is compared with it after each call under test.
  int calls = 0;
  // When this is empty, every call cancels. Otherwise call i gets answers[min(i, size-1)].
  // Example: {"wrong", "wrong", "<cancel>"} gives "wrong" on calls 0 and 1 and a cancel on call 2
  // and every later call.
  std::vector<std::string> answers;
  std::vector<std::string> names;  // the key file name shown at each call
};
// The prompt ignores its user pointer and works on this global. SetUp and each table row assign a
// fresh PasswordScript so that counts and names never carry over from one case into the next.
PasswordScript g_password;

int password_prompt(char* buffer, int size, int /*flag*/, void* /*user*/) {
  // The index is taken before the increment, so the first prompt reads answers[0].
  const std::size_t i = static_cast<std::size_t>(g_password.calls++);
  // Records the name that the library reports at the moment of the prompt. The tests compare these
  // names with the paths the medium lists.
  g_password.names.emplace_back(QL_get_key_file_name());
  const std::string answer =
      g_password.answers.empty() ? "<cancel>" : g_password.answers[std::min(i, g_password.answers.size() - 1)];
  if (answer == "<cancel>") return -1;
  // snprintf stays within size and terminates the copy. The returned length is that of the
  // scripted answer.
  std::snprintf(buffer, static_cast<std::size_t>(size), "%s", answer.c_str());
  return static_cast<int>(answer.size());
}

// A snapshot of one path, used to prove a file was left alone. Equal inode, modification time in
// nanoseconds and contents mean the file was neither replaced nor rewritten.
struct FileId {
  ino_t inode = 0;
  // Inode 0 with -1 is what a path that lstat cannot find gets. So a file that has gone compares
  // unequal to its earlier snapshot.
  long long mtime_ns = -1;
  Bytes bytes;
  bool operator==(const FileId& o) const { return inode == o.inode && mtime_ns == o.mtime_ns && bytes == o.bytes; }
};

// lstat describes a link itself, not its target. A missing path returns the default FileId.
FileId id_of(const fs::path& p) {
  struct stat st {};
  FileId id;
  if (::lstat(p.c_str(), &st) != 0) return id;
  id.inode = st.st_ino;
  id.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  // Only regular files are read. Folders and FIFOs keep empty bytes and are never opened for
  // reading.
  if (S_ISREG(st.st_mode)) id.bytes = read_whole(p.string());
  return id;
}

// Every entry below a folder (files with their bytes, folders with none).
std::map<std::string, FileId> tree_of(const fs::path& root) {
  // Keys are paths relative to the root, so two snapshots of the same folder compare with map
  // equality. An iteration error ends the walk and keeps what was gathered.
  std::map<std::string, FileId> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out[fs::relative(it->path(), root).string()] = id_of(it->path());
  return out;
}

// Each test gets its own scratch folder and an initialised library. Random bytes come from the
// kernel, the scripted prompt is installed, and no progress callback is set.
class MediumPseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty scratch path means the scratch folder could not be made. Every medium path is built
    // from it.
    ASSERT_FALSE(scratch_.path.empty());
    ASSERT_EQ(QL_init(nullptr, 0), QL_OK);
    // The library's start installs its placeholder; the tests draw from the
    // kernel instead of asking for keystrokes.
    qcrypto::RAND_set_rand_method(&test_support::kSystemRand);
    qcrypto::cadb_library_init();
    // Resets the prompt script before the callback is installed, so each test starts at zero
    // calls.
    g_password = PasswordScript{};
    QL_set_password_callback(password_prompt);
    // Clears any progress callback left behind, together with the log pointer it was given.
    QL_set_progress_callback(nullptr, nullptr);
  }
  // Undoes SetUp in reverse. The cleanup loop calls QL_cleanup until QL_is_initialized reports
  // zero, so a test that initialised more than once still ends uninitialised.
  void TearDown() override {
    QL_set_progress_callback(nullptr, nullptr);
    qcrypto::cadb_library_cleanup();
    while (QL_is_initialized() != 0) QL_cleanup();
  }
  // Only a path inside the scratch folder; nothing is created here. Creation is left to the call
  // under test or to the test itself.
  std::string medium(const std::string& name) const { return scratch_.file(name); }
  // The key folder sits directly under the medium as "keys". The listed helper instead asks the
  // library for its own spelling of the folder.
  static fs::path keys_of(const std::string& medium) { return fs::path(medium) / "keys"; }

  // A certificate of its own for a key: its DER.
  static Bytes cert_der(EVP_PKEY* key, const char* name) {
    // The key is both subject key and signer, so the certificate is self-signed. Its public key is
    // exactly the key being checked.
    test_support::PkiCertSpec spec;
    spec.common_name = name;
    UniquePtr<X509> cert(test_support::pki_make_cert(key, spec, nullptr, key));
    // A failed build gives empty bytes. Calls that receive them then fail visibly rather than
    // crash.
    return cert ? test_support::to_der(cert.get()) : Bytes();
  }
  static UniquePtr<EVP_PKEY> new_key() {
    // Every key in these tests is of the same GOST type, so a match depends on the key pair alone.
    return UniquePtr<EVP_PKEY>(test_support::gost_new_key(test_support::GostKeyType::kEcr3410));
  }

  test_support::Scratch scratch_{"dossar-mediumpse-"};
};

// ---------------------------------------------------------------- creation

using MediumPseCreate = MediumPseTest;

TEST_F(MediumPseCreate, WritesTheFourFilesAndTheKeyFolderThatTheReaderOpens) {
  const std::string m = medium("pse");
  // Flags 0 means no keep flag, so any container already present would be replaced.
  ASSERT_EQ(QL_create_medium_pse(m.c_str(), 0, 0, 0), QL_OK);
  const std::map<std::string, FileId> tree = tree_of(m);
  // The exact sizes of the four container files that creation writes.
  const struct {
    const char* name;
    std::size_t size;
  } files[] = {{"mk.db3", 230}, {"masks.db3", 32}, {"kek.opq", 36}, {"rand.opq", 36}};
  for (const auto& f : files) {
    ASSERT_EQ(tree.count(f.name), 1U) << f.name;
    EXPECT_EQ(tree.at(f.name).bytes.size(), f.size) << f.name;
    EXPECT_TRUE(fs::is_regular_file(fs::path(m) / f.name)) << f.name;
  }
  EXPECT_TRUE(fs::is_directory(keys_of(m)));
  EXPECT_TRUE(fs::is_empty(keys_of(m)));
  // Five entries: the four files and the empty key folder. Creation writes nothing else.
  EXPECT_EQ(tree.size(), 5U);
  const Bytes mk = tree.at("mk.db3").bytes;
  // The first two bytes of the master key record are checked as fixed values.
  EXPECT_EQ(mk[0], 0x22);
  EXPECT_EQ(mk[1], 8);

  // The landed reader opens it: the record and the kept-apart share check,
  // the KEK's MAC checks, and the random state opens under the KEK.
  UniquePtr<qcrypto::PSE> container(qcrypto::PSE_open(m.c_str(), 0));
  ASSERT_NE(container, nullptr);
  // A container the reader accepts exposes a KEK and a fingerprint. Both are needed below.
  ASSERT_NE(container->kek, nullptr);
  ASSERT_NE(container->fingerprint, nullptr);
  unsigned char state[32];
  // Decodes the random state file under the KEK into 32 bytes. A null result would mean that the
  // file does not open with this container's KEK.
  EXPECT_NE(qcrypto::PSE_read_opaque(container.get(), tree.at("rand.opq").bytes.data(), state), nullptr);
  // The container is its own: a key sealed by it is found and checked.
  UniquePtr<EVP_PKEY> key = new_key();
  // The key is sealed with this container's own keys. The check below succeeds only if the reader
  // can unseal it again from the files creation wrote.
  const Bytes der = qcrypto::testing_support::sealed_key_der(key.get(), container.get());
  ASSERT_FALSE(der.empty());
  ASSERT_TRUE(write_whole((keys_of(m) / "00000001.key").string(), der));
  const Bytes cert = cert_der(key.get(), "Own key");
  // With no key bytes given, the check uses the container's first key file, here 00000001.key. A
  // result of 1 means the certificate's public key matches that file's key.
  EXPECT_EQ(QL_check_key_for_cert(cert.data(), static_cast<long>(cert.size()), m.c_str(), 0, nullptr, 0, nullptr), 1);

  // Two creations never share a master key or a KEK.
  const std::string other = medium("other");
  ASSERT_EQ(QL_create_medium_pse(other.c_str(), 0, 0, 0), QL_OK);
  // The master key and the KEK come from fresh random bytes on each creation, so two containers
  // differ.
  EXPECT_NE(read_whole(other + "/mk.db3"), mk);
  EXPECT_NE(read_whole(other + "/kek.opq"), tree.at("kek.opq").bytes);
}

TEST_F(MediumPseCreate, KeepFlagLeavesEveryFileAsItWas) {
  const std::string m = medium("pse");
  ASSERT_EQ(QL_create_medium_pse(m.c_str(), 0, 0, 0), QL_OK);
  ASSERT_TRUE(write_whole((keys_of(m) / "00000001.key").string(), {1, 2, 3}));
  const std::map<std::string, FileId> before = tree_of(m);
  // With QL_PSE_KEEP and a container already present, creation refuses at once. Its other
  // arguments do not matter then.
  EXPECT_EQ(QL_create_medium_pse(m.c_str(), 7, 9, QL_PSE_KEEP), QL_ERR_PSE_PRESENT);
  // Checking with 1 finds the container present, returns 1 and leaves the error code at QL_OK.
  EXPECT_EQ(QL_check_medium_pse(m.c_str(), 1), 1);
  EXPECT_EQ(QL_get_last_error(), QL_OK);
  // Every inode, modification time and content is unchanged, including the junk key file. So
  // nothing was rewritten in place either.
  EXPECT_EQ(tree_of(m), before);
}

TEST_F(MediumPseCreate, WithoutKeepOldKeyFilesGoAndOtherNamesStay) {
  const std::string m = medium("pse");
  ASSERT_EQ(QL_create_medium_pse(m.c_str(), 0, 0, 0), QL_OK);
  const Bytes old_mk = read_whole(m + "/mk.db3");
  // Only names that give a positive key number are erased. 0000001F.KEY reads as hexadecimal 1F,
  // which is 31, so it goes. 00000000.key gives 0 and stays. FFFFFFFF.key, nodot and readme.txt
  // give -1 and stay.
  const std::vector<std::pair<std::string, bool>> names = {
      // name, erased
      {"00000001.key", true}, {"0000001F.KEY", true}, {"00000000.key", false},
      {"nodot", false},       {"readme.txt", false},  {"FFFFFFFF.key", false},
  };
  for (const auto& [name, erased] : names) ASSERT_TRUE(write_whole((keys_of(m) / name).string(), {9, 9}));
  ASSERT_EQ(QL_create_medium_pse(m.c_str(), 0, 0, 0), QL_OK);
  for (const auto& [name, erased] : names) EXPECT_EQ(fs::exists(keys_of(m) / name), !erased) << name;
  // Recreating makes a new master key, not a copy of the old one.
  EXPECT_NE(read_whole(m + "/mk.db3"), old_mk);
  EXPECT_NE(UniquePtr<qcrypto::PSE>(qcrypto::PSE_open(m.c_str(), 0)), nullptr);
}

TEST_F(MediumPseCreate, HalfWrittenContainerCountsAsNoneAndIsMadeAnew) {
  const std::string m = medium("half");
  fs::create_directories(m);
  // Only a master key file, with filler bytes, so the container is incomplete.
  ASSERT_TRUE(write_whole(m + "/mk.db3", Bytes(230, 0x5A)));
  // Checking with 0 only looks. An incomplete container counts as absent, and that is not an
  // error.
  EXPECT_EQ(QL_check_medium_pse(m.c_str(), 0), 0);
  EXPECT_EQ(QL_get_last_error(), QL_OK);
  const Bytes cert = cert_der(new_key().get(), "Nobody");
  // The search refuses the medium with QL_ERR_CONTAINER before reading any key file.
  EXPECT_EQ(QL_find_key_for_cert(cert.data(), static_cast<long>(cert.size()), m.c_str(), nullptr), 0);
  EXPECT_EQ(QL_get_last_error(), QL_ERR_CONTAINER);
  // Checking with 1 creates the container anew and reports it present.
  EXPECT_EQ(QL_check_medium_pse(m.c_str(), 1), 1);
  EXPECT_EQ(QL_get_last_error(), QL_OK);
  // The filler is overwritten by a real master key, which the reader then opens.
  EXPECT_NE(read_whole(m + "/mk.db3"), Bytes(230, 0x5A));
  EXPECT_NE(UniquePtr<qcrypto::PSE>(qcrypto::PSE_open(m.c_str(), 0)), nullptr);
}

TEST_F(MediumPseCreate, RefusalsBeforeAnyWrite) {
  const std::string m = medium("never");
  // A null or empty medium path is refused before anything is written.
  EXPECT_EQ(QL_create_medium_pse(nullptr, 0, 0, 0), QL_ERR_ARGUMENT);
  EXPECT_EQ(QL_create_medium_pse("", 0, 0, 0), QL_ERR_ARGUMENT);
  EXPECT_EQ(QL_check_medium_pse(nullptr, 1), 0);
  EXPECT_EQ(QL_get_last_error(), QL_ERR_ARGUMENT);
  // A medium path too long for the container's file names.
  const std::string too_long = medium(std::string(250, 'x'));
  // 250 characters of name leave no room for the container's file names, so creation fails as a
  // creation error.
  EXPECT_EQ(QL_create_medium_pse(too_long.c_str(), 0, 0, 0), QL_ERR_PSE_CREATE);
  // A random generator that fails: nothing usable is left behind.
  qcrypto::RAND_METHOD failing = test_support::kSystemRand;
  // A captureless lambda converts to the function pointer that RAND_METHOD holds. It returns 0 on
  // every request.
  failing.bytes = [](unsigned char*, int) { return 0; };
  qcrypto::RAND_set_rand_method(&failing);
  // Empties the error queue so that only this creation's errors are read below.
  qcrypto::ERR_clear_error();
  EXPECT_EQ(QL_create_medium_pse(m.c_str(), 0, 0, 0), QL_ERR_PSE_CREATE);
  // Restored before the queue is read, so later creations draw from the kernel again.
  qcrypto::RAND_set_rand_method(&test_support::kSystemRand);
  // The queue names each step that failed, oldest first: the random key,
  // the master key, then the generation twice (the step, then the call).
  std::vector<std::pair<int, int>> raised;
  for (unsigned long e; (e = qcrypto::ERR_get_error()) != 0;)
    raised.emplace_back(qcrypto::ERR_GET_LIB_CODE(e), qcrypto::ERR_GET_FUNC_CODE(e));
  // Pairs of library and function codes, oldest first, as the queue gives them.
  const std::vector<std::pair<int, int>> expected = {{74, 107}, {74, 110}, {66, 230}, {66, 230}};
  EXPECT_EQ(raised, expected);
  // The failed creation leaves nothing that counts as a container.
  EXPECT_EQ(qcrypto::PSE31_present(m.c_str()), 0);
  // Shuts the library down completely to show that the entry points then refuse.
  qcrypto::cadb_library_cleanup();
  while (QL_is_initialized() != 0) QL_cleanup();
  // Each of the three calls returns QL_ERR_NOT_INITIALISED, and the folder check below shows none
  // of them created the medium.
  EXPECT_EQ(QL_create_medium_pse(m.c_str(), 0, 0, 0), QL_ERR_NOT_INITIALISED);
  EXPECT_EQ(QL_erase_medium_pse(m.c_str()), QL_ERR_NOT_INITIALISED);
  EXPECT_EQ(PSE_erase_medium(m.c_str()), QL_ERR_NOT_INITIALISED);
  EXPECT_FALSE(fs::exists(m));
  // Initialises again so that TearDown has a library to clean up.
  ASSERT_EQ(QL_init(nullptr, 0), QL_OK);
  qcrypto::cadb_library_init();
}

// ---------------------------------------------------------------- erasing

using MediumPseErase = MediumPseTest;

// The order the erase goes in, each with the progress call after it.
const std::vector<std::string> kEraseOrder = {
    "mk.db3", "masks.db3", "kek.opq", "rand.opq", "keys/00000001.key", "keys/00000002.key", "keys/0000000A.key"};

// Returns an empty string on success and a reason otherwise, so ASSERT_EQ prints the reason. Of
// the five key folder entries it writes, numbers 1, 2 and 0xA are erased, while 00000000.key and
// nodot stay.
std::string make_erasable(const std::string& m) {
  if (QL_create_medium_pse(m.c_str(), 0, 0, 0) != QL_OK) return "creation failed";
  for (const char* name : {"00000001.key", "00000002.key", "0000000A.key", "00000000.key", "nodot"})
    if (!write_whole((fs::path(m) / "keys" / name).string(), {1})) return "key file not written";
  return {};
}

TEST_F(MediumPseErase, ReportsEachFileAndCancelsAtEachStep) {
  const std::string m = medium("pse");
  // Without cancel: (14, 0, 9) first, then one call per erased file; the
  // total counts every entry of the key folder.
  ASSERT_EQ(make_erasable(m), "");
  test_support::ProgressLog log;
  QL_set_progress_callback(test_support::log_progress, &log);
  ASSERT_EQ(QL_erase_medium_pse(m.c_str()), QL_OK);
  // Eight calls: one before anything is erased, then one after each of the seven files in
  // kEraseOrder.
  ASSERT_EQ(log.calls.size(), kEraseOrder.size() + 1);
  for (std::size_t i = 0; i < log.calls.size(); ++i)
    EXPECT_EQ(log.calls[i], (std::array<long, 3>{14, static_cast<long>(i), 9})) << i;
  for (const std::string& name : kEraseOrder) EXPECT_FALSE(fs::exists(fs::path(m) / name)) << name;
  // Entries whose name gives no positive key number stay, and so does the key folder itself.
  EXPECT_TRUE(fs::exists(keys_of(m) / "00000000.key"));
  EXPECT_TRUE(fs::exists(keys_of(m) / "nodot"));
  EXPECT_TRUE(fs::is_directory(keys_of(m)));

  // Cancel at each call: what was erased before stays erased, everything
  // after is untouched.
  for (std::size_t cancel = 1; cancel <= kEraseOrder.size() + 1; ++cancel) {
    SCOPED_TRACE("cancel at call " + std::to_string(cancel));
    // Each round rebuilds the medium from nothing, so earlier rounds cannot affect it.
    fs::remove_all(m);
    ASSERT_EQ(make_erasable(m), "");
    const std::map<std::string, FileId> before = tree_of(m);
    test_support::ProgressLog cancelling;
    // Counts calls from 1. A cancel at call 1 comes before any erase, and the medium stays whole.
    cancelling.cancel_at = static_cast<int>(cancel);
    QL_set_progress_callback(test_support::log_progress, &cancelling);
    EXPECT_EQ(QL_erase_medium_pse(m.c_str()), QL_ERR_CANCELLED);
    // No progress call follows the one that cancelled.
    EXPECT_EQ(cancelling.calls.size(), cancel);
    for (std::size_t i = 0; i < kEraseOrder.size(); ++i) {
      const fs::path p = fs::path(m) / kEraseOrder[i];
      // Call i + 1 follows the erase of file i. So a cancel at call c keeps the erases of files 0
      // to c - 2. Example: a cancel at 3 leaves mk.db3 and masks.db3 erased, while kek.opq and
      // every later file are untouched.
      if (i + 1 < cancel)
        EXPECT_FALSE(fs::exists(p)) << kEraseOrder[i];
      else
        EXPECT_TRUE(id_of(p) == before.at(kEraseOrder[i])) << kEraseOrder[i];
    }
  }
}

TEST_F(MediumPseErase, AFileThatCannotBeErasedGives193) {
  const std::string m = medium("pse");
  ASSERT_EQ(make_erasable(m), "");
  // A folder named like a key file is not listed by the walk; a FIFO is
  // listed, and refused by the erase.
  fs::create_directories(keys_of(m) / "00000003.key");
  // A FIFO named like a key file sits between 00000002.key and 0000000A.key in number order.
  ASSERT_EQ(::mkfifo((keys_of(m) / "00000004.key").c_str(), 0600), 0);
  // The erase stops at the FIFO with QL_ERR_ERASE.
  EXPECT_EQ(QL_erase_medium_pse(m.c_str()), QL_ERR_ERASE);
  EXPECT_TRUE(fs::exists(keys_of(m) / "00000004.key"));
  // The container files erased before the FIFO stay erased.
  EXPECT_FALSE(fs::exists(fs::path(m) / "mk.db3"));

  // A read-only folder: the first file cannot go. Root passes every
  // permission, so the erase then runs in a child that is nobody.
  const std::string ro = medium("readonly");
  ASSERT_EQ(make_erasable(ro), "");
  const std::map<std::string, FileId> before = tree_of(ro);
  // Removes every write bit from the medium folder, so the first file, mk.db3, cannot be unlinked.
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
  int code = -1;
  if (::geteuid() != 0) {
    code = QL_erase_medium_pse(ro.c_str());
  } else {
    // The scratch folder keeps read and search for group and others, but not write. A child
    // without privileges can then reach the medium but change nothing above it.
    fs::permissions(scratch_.path, fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group is dropped before the user, because after setuid the process could no longer
      // change its group. Exit code 90 marks a failed drop and then fails the comparison below.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
      ::_exit(QL_erase_medium_pse(ro.c_str()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The erase's return code comes back as the child's exit status.
    code = WEXITSTATUS(status);
  }
  EXPECT_EQ(code, QL_ERR_ERASE);
  // Restores the owner's permissions so the tree can be walked and the scratch folder removed.
  fs::permissions(ro, fs::perms::owner_all);
  // The refused erase left every entry of the medium as it was.
  EXPECT_EQ(tree_of(ro), before);
}

// ---------------------------------------------------------------- key numbers

TEST(MediumPseKeyNumbers, EachMediumReadsItsOwnNames) {
  // The form of the path picks the rule. Example: "0000001F.KEY" reads as hexadecimal 1F, which is
  // 31. "0x10.key" reads as 16. "key .012" on Touch-Memory reads as decimal 12. A token name
  // "0042" reads as 42.
  const struct {
    const char* path;
    int number;
  } rows[] = {
      // folder: hexadecimal before ".key" (any case), first 12 characters
      {"/m/pse/keys/00000001.key", 1},
      {"C:\\pse\\keys\\0000001F.KEY", 31},
      {"/m/pse/keys/0000000a.Key", 10},
      {"/m/pse/keys/00000000.key", 0},
      {"/m/pse/keys/xyz.key", 0},
      {"/m/pse/keys/.key", 0},
      {"/m/pse/keys/nodot", -1},
      {"/m/pse/keys/00000001.txt", -1},
      {"/m/pse/keys/00000001.ke", -1},
      {"/m/pse/keys/0x10.key", 16},
      {"/m/pse/keys/FFFFFFFF.key", -1},
      {"/m/pse/keys/000000001.key", -1},  // the extension is past 12 characters
      {"\\00000002.key", 2},
      {"/a.b/00000003.key", 3},  // only the name after the last separator
      // Touch-Memory: decimal after the dot, first 8 characters
      {"iButton:\\PSE\\keys\\key .001", 1},
      {"iButton:\\PSE\\keys\\key .012", 12},
      {"iButton:\\PSE\\keys\\key .", 0},
      {"iButton:\\PSE\\keys\\keys", -1},
      {"iButton:\\PSE\\keys\\key 0001.9", -1},  // the dot is past 8 characters
      {"iButton:\\PSE\\keys\\k.-3", -3},
      // token: the whole name as a decimal number
      {"Vexil:\\b000\\aaaa\\0001", 1},
      {"Vexil T 00 00:\\b000\\aaaa\\0042", 42},
      {"vxR2:\\b000\\aaaa\\0007", 7},
      {"Vexil:\\b000\\aaaa\\abcd", 0},
      {"Vexil:\\b000\\aaaa\\-1", -1},
      {"Vexil:\\b000\\aaaa\\", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(qcrypto::PSE_key_number(row.path), row.number) << row.path;
  // A null path gives -1, the same as a name that follows no rule.
  EXPECT_EQ(qcrypto::PSE_key_number(nullptr), -1);
  // The length bounds the read: a name cut before its extension has none.
  EXPECT_EQ(qcrypto::PSE_key_number("/m/00000005.key", 13), -1);
}

// ---------------------------------------------------------------- key search

class FindKeyForCert : public MediumPseTest {
 protected:
  // Key files 1 and 2 of the fixture (sealed, no password), then three
  // password-protected keys of others, then the wanted key, last.
  void SetUp() override {
    MediumPseTest::SetUp();
    // Stops if the base SetUp already failed an assertion.
    if (HasFatalFailure()) return;
    fixture_ =
        qcrypto::testing_support::make_pse_fixture(medium("pse"), qcrypto::testing_support::PseFormat::V31, false, 1);
    ASSERT_NE(fixture_, nullptr);
    // The random method is set again after the fixture is built, so the keys below draw from the
    // kernel.
    qcrypto::RAND_set_rand_method(&test_support::kSystemRand);
    // The three other keys share the wanted key's password. The search therefore can only tell
    // them apart by comparing each key with the certificate.
    for (const char* name : {"00000003.key", "00000004.key", "00000005.key"}) {
      UniquePtr<EVP_PKEY> other = new_key();
      ASSERT_TRUE(write_whole((keys_of(fixture_->medium) / name).string(),
                              test_support::encrypted_pkcs8(other.get(), "right")));
    }
    wanted_ = new_key();
    // Number 6 is the highest in the folder, so this key comes last in the walk.
    wanted_path_ = (keys_of(fixture_->medium) / "00000006.key").string();
    ASSERT_TRUE(write_whole(wanted_path_, test_support::encrypted_pkcs8(wanted_.get(), "right")));
    test_support::PkiCertSpec spec;
    spec.common_name = "Wanted";
    wanted_cert_.reset(test_support::pki_make_cert(wanted_.get(), spec, nullptr, wanted_.get()));
    ASSERT_NE(wanted_cert_, nullptr);
    cert_ = test_support::to_der(wanted_cert_.get());
  }
  // With a null name, the search returns the size the name needs, terminator included.
  int find(const Bytes& cert, const std::string& m, char* name = nullptr, long size = QL_KEY_NAME_BYTES) {
    return QL_find_key_for_cert(cert.data(), static_cast<long>(cert.size()), m.c_str(), name, size);
  }
  // The medium's key folder written the way the medium lists it.
  std::string listed(const char* name) const {
    // Builds the expected name with the library's own folder and path functions, so comparisons
    // follow whatever separators the medium uses.
    char dir[qcrypto::PSE_PATH_BUFFER];
    char path[qcrypto::PSE_PATH_BUFFER];
    qcrypto::PSE_keys_dir_path(dir, fixture_->medium.c_str());
    return qcrypto::media_make_path(path, dir, name, nullptr);
  }

  std::unique_ptr<qcrypto::testing_support::PseFixture> fixture_;
  UniquePtr<EVP_PKEY> wanted_;
  UniquePtr<X509> wanted_cert_;
  std::string wanted_path_;
  Bytes cert_;
};

TEST_F(FindKeyForCert, TheMatchLastIsFoundAfterOnePromptPerProtectedFile) {
  g_password.answers = {"right"};
  // Without a buffer, the search returns the length of the found path plus its terminator.
  const int size = find(cert_, fixture_->medium);
  const std::string expected = listed("00000006.key");
  EXPECT_EQ(size, static_cast<int>(expected.size()) + 1);
  // Four prompts, one for each of key files 3 to 6. Keys 3 to 5 decode with "right" but do not
  // match.
  EXPECT_EQ(g_password.calls, 4);
  std::vector<char> name(static_cast<std::size_t>(size), 'x');
  EXPECT_EQ(find(cert_, fixture_->medium, name.data(), size), 1);
  EXPECT_EQ(std::string(name.data()), expected);
  EXPECT_EQ(QL_get_last_error(), QL_OK);
  // The prompt was shown each key file's name, in the medium's order.
  ASSERT_EQ(g_password.names.size(), 8U);
  EXPECT_EQ(g_password.names[0], listed("00000003.key"));
  // The fourth prompt belongs to the wanted file, so the walk stopped at the match.
  EXPECT_EQ(g_password.names[3], expected);
  // A buffer one byte short takes nothing.
  std::vector<char> small(static_cast<std::size_t>(size - 1), 'x');
  // A buffer one byte short gives 0 and QL_ERR_BUFFER_SMALL, and the buffer is not written.
  EXPECT_EQ(find(cert_, fixture_->medium, small.data(), size - 1), 0);
  EXPECT_EQ(QL_get_last_error(), QL_ERR_BUFFER_SMALL);
  EXPECT_EQ(small[0], 'x');
  // The sealed fixture keys need no password.
  const Bytes first = cert_der(fixture_->keys[0].key_pair.get(), "First");
  g_password = PasswordScript{};
  char buffer[QL_KEY_NAME_BYTES];
  EXPECT_EQ(find(first, fixture_->medium, buffer), 1);
  EXPECT_EQ(std::string(buffer), listed("00000001.key"));
  // The first fixture key matches at file 1, before any protected file is reached, so no prompt is
  // shown.
  EXPECT_EQ(g_password.calls, 0);
  // The file form.
  const std::string cert_file = scratch_.file("wanted.cer");
  ASSERT_TRUE(write_whole(cert_file, cert_));
  g_password.answers = {"right"};
  // The file form reads the certificate from disk, then searches just as the byte form does.
  EXPECT_EQ(QL_find_key_for_cert_file(cert_file.c_str(), fixture_->medium.c_str(), buffer), 1);
  EXPECT_EQ(std::string(buffer), expected);
}

TEST_F(FindKeyForCert, NoMatchNoContainerNoFolderAndCancel) {
  const Bytes stranger = cert_der(new_key().get(), "Stranger");
  char buffer[QL_KEY_NAME_BYTES] = "untouched";
  const std::string empty_medium = medium("empty");
  fs::create_directories(empty_medium);
  const std::string no_folder = medium("nofolder");
  ASSERT_EQ(QL_create_medium_pse(no_folder.c_str(), 0, 0, 0), QL_OK);
  fs::remove(keys_of(no_folder));
  // A wrong password counts as no match: the walk goes on and returns QL_OK after all four
  // prompts. A cancel stops the walk at that prompt with QL_ERR_KEY_DECODE.
  const struct {
    const char* what;
    const Bytes* cert;
    std::string medium;
    std::vector<std::string> answers;
    int result;
    int code;
    int prompts;
  } rows[] = {
      {"no match", &stranger, fixture_->medium, {"right"}, 0, QL_OK, 4},
      {"wrong password", &cert_, fixture_->medium, {"wrong"}, 0, QL_OK, 4},
      {"cancel at the first prompt", &cert_, fixture_->medium, {"<cancel>"}, 0, QL_ERR_KEY_DECODE, 1},
      {"cancel at the third prompt", &cert_, fixture_->medium, {"wrong", "wrong", "<cancel>"}, 0, QL_ERR_KEY_DECODE, 3},
      {"no container", &cert_, empty_medium, {"right"}, 0, QL_ERR_CONTAINER, 0},
      {"no key folder", &cert_, no_folder, {"right"}, 0, QL_ERR_KEY_PATH, 0},
      {"empty medium path", &cert_, "", {"right"}, 0, QL_ERR_ARGUMENT, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    g_password = PasswordScript{};
    g_password.answers = row.answers;
    EXPECT_EQ(find(*row.cert, row.medium, buffer), row.result);
    EXPECT_EQ(QL_get_last_error(), row.code);
    EXPECT_EQ(g_password.calls, row.prompts);
    // No failing row writes the name buffer.
    EXPECT_STREQ(buffer, "untouched");
  }
  // A null certificate is refused with QL_ERR_ARGUMENT even though a length is given.
  EXPECT_EQ(QL_find_key_for_cert(nullptr, 10, fixture_->medium.c_str(), buffer), 0);
  EXPECT_EQ(QL_get_last_error(), QL_ERR_ARGUMENT);
  const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'};
  EXPECT_EQ(find(garbage, fixture_->medium, buffer), 0);
  // Bytes that do not decode as a certificate give QL_ERR_CERT_DECODE.
  EXPECT_EQ(QL_get_last_error(), QL_ERR_CERT_DECODE);
}

TEST_F(FindKeyForCert, OldFormatKeysAreFoundInTheSignFolder) {
  auto old = qcrypto::testing_support::make_pse_fixture(medium("old"), qcrypto::testing_support::PseFormat::Old, true);
  ASSERT_NE(old, nullptr);
  qcrypto::RAND_set_rand_method(&test_support::kSystemRand);
  // Its signing secret lies in "DB\SIGN" after two key files of another form.
  const Bytes cert = cert_der(old->old_key.get(), "Old signer");
  char buffer[QL_KEY_NAME_BYTES];
  EXPECT_EQ(find(cert, old->medium, buffer), 1);
  const std::string name(buffer);
  // The old container's signing key is found under DB\SIGN, after the key files of the other form.
  EXPECT_NE(name.find("DB\\SIGN\\sec_sgn.key"), std::string::npos) << name;
  EXPECT_EQ(g_password.calls, 0);
  // A certificate whose key the old medium does not hold gives 0 and QL_OK, the same as a plain no
  // match.
  EXPECT_EQ(find(cert_, old->medium, buffer), 0);
  EXPECT_EQ(QL_get_last_error(), QL_OK);
  // The old container's own signature key checks without a key file.
  EXPECT_EQ(
      QL_check_key_for_cert(cert.data(), static_cast<long>(cert.size()), old->medium.c_str(), 0, nullptr, 0, nullptr),
      1);
  const std::string cert_file = scratch_.file("old.cer");
  ASSERT_TRUE(write_whole(cert_file, cert));
  // An empty name and "sec_sgn.key" both select the signing key. 00000001.key is not a path of the
  // old medium, which gives QL_ERR_KEY_PATH.
  EXPECT_EQ(QL_check_pse_key_for_cert_file(cert_file.c_str(), old->medium.c_str(), ""), 1);
  EXPECT_EQ(QL_check_pse_key_for_cert_file(cert_file.c_str(), old->medium.c_str(), "sec_sgn.key"), 1);
  EXPECT_EQ(QL_check_pse_key_for_cert_file(cert_file.c_str(), old->medium.c_str(), "00000001.key"), 0);
  EXPECT_EQ(QL_get_last_error(), QL_ERR_KEY_PATH);
}

// ---------------------------------------------------------------- checks

TEST_F(FindKeyForCert, GivenKeysAreCheckedWithThePasswordOrThePrompt) {
  const std::string m = fixture_->medium;
  const Bytes first = cert_der(fixture_->keys[0].key_pair.get(), "First");
  // The protected key file's bytes, passed to the check as a given key.
  const Bytes wanted_key = read_whole(wanted_path_);
  const std::string cert_file = scratch_.file("wanted.cer");
  const std::string first_file = scratch_.file("first.cer");
  ASSERT_TRUE(write_whole(cert_file, cert_));
  ASSERT_TRUE(write_whole(first_file, first));
  const std::string nowhere = medium("nowhere");
  struct Row {
    const char* what;
    std::function<int()> call;
    std::vector<std::string> answers;
    int result;
    int code;
    int prompts;
  };
  // The closure holds the certificate by reference and the medium path by copy. Each Bytes it
  // refers to outlives the rows loop.
  auto check = [&](const Bytes& cert, const std::string& medium_path, const Bytes* key, const char* password) {
    return [&cert, medium_path, key, password] {
      return QL_check_key_for_cert(cert.data(), static_cast<long>(cert.size()), medium_path.c_str(), 0,
                                   key != nullptr ? key->data() : nullptr,
                                   key != nullptr ? static_cast<long>(key->size()) : 0, password);
    };
  };
  // Rows where a password is given show zero prompts. Rows with a null password prompt once.
  const std::vector<Row> rows = {
      {"first key file of the container", check(first, m, nullptr, nullptr), {}, 1, QL_OK, 0},
      {"first key file, another certificate", check(cert_, m, nullptr, nullptr), {}, 0, QL_OK, 0},
      {"given key, given password", check(cert_, m, &wanted_key, "right"), {}, 1, QL_OK, 0},
      {"given key, prompted password", check(cert_, m, &wanted_key, nullptr), {"right"}, 1, QL_OK, 1},
      {"given key, wrong password", check(cert_, m, &wanted_key, "wrong"), {}, 0, QL_ERR_KEY_DECODE, 0},
      {"given key, prompt cancelled", check(cert_, m, &wanted_key, nullptr), {"<cancel>"}, 0, QL_ERR_KEY_DECODE, 1},
      {"no container", check(cert_, nowhere, &wanted_key, "right"), {}, 0, QL_ERR_CONTAINER, 0},
      {"named key of the container",
       [&] { return QL_check_pse_key_for_cert_file(cert_file.c_str(), m.c_str(), "00000006.key"); },
       {"right"},
       1,
       QL_OK,
       1},
      {"named key by its whole path, given password",
       [&] { return QL_check_pse_key_for_cert_file(cert_file.c_str(), m.c_str(), wanted_path_.c_str(), "right"); },
       {},
       1,
       QL_OK,
       0},
      {"first key when no name",
       [&] { return QL_check_pse_key_for_cert_file(first_file.c_str(), m.c_str(), ""); },
       {},
       1,
       QL_OK,
       0},
      {"named key missing",
       [&] { return QL_check_pse_key_for_cert_file(cert_file.c_str(), m.c_str(), "00000009.key"); },
       {},
       0,
       QL_ERR_KEY_FILE,
       0},
      {"pse check without container",
       [&] { return QL_check_pse_key_for_cert_file(cert_file.c_str(), nowhere.c_str(), ""); },
       {},
       0,
       QL_ERR_CONTAINER,
       0},
      {"key file, given password",
       [&] { return QL_check_key_file_for_cert_file(cert_file.c_str(), wanted_path_.c_str(), "right"); },
       {},
       1,
       QL_OK,
       0},
      {"key file, wrong then cancelled",
       [&] {
         // The null password prompts and is answered "wrong", which gives QL_ERR_KEY_DECODE.
         const int a = QL_check_key_file_for_cert_file(cert_file.c_str(), wanted_path_.c_str(), nullptr);
         const int code = QL_get_last_error();
         // An empty password also prompts, and that prompt is cancelled. That makes two prompts in
         // all.
         const int b = QL_check_key_file_for_cert_file(cert_file.c_str(), wanted_path_.c_str(), "");
         // 99 fails the row whenever the first call did not fail as expected.
         return a == 0 && code == QL_ERR_KEY_DECODE ? b : 99;
       },
       {"wrong", "<cancel>"},
       0,
       QL_ERR_KEY_DECODE,
       2},
      {"key file against certificate bytes",
       [&] {
         return QL_check_key_file_for_cert(cert_.data(), static_cast<long>(cert_.size()), wanted_path_.c_str(),
                                           "right");
       },
       {},
       1,
       QL_OK,
       0},
      {"sealed key file needs its medium's container",
       [&] {
         // A sealed key file decodes only with the container of the medium passed as the last
         // argument.
         return QL_check_key_file_for_cert(first.data(), static_cast<long>(first.size()),
                                           fixture_->keys[0].path.c_str(), nullptr, m.c_str());
       },
       {},
       1,
       QL_OK,
       0},
      {"sealed key file without a container",
       [&] {
         return QL_check_key_file_for_cert(first.data(), static_cast<long>(first.size()),
                                           fixture_->keys[0].path.c_str(), nullptr);
       },
       {},
       0,
       QL_ERR_KEY_DECODE,
       0},
      {"key file missing",
       [&] { return QL_check_key_file_for_cert_file(cert_file.c_str(), scratch_.file("none").c_str(), "x"); },
       {},
       0,
       QL_ERR_KEY_FILE,
       0},
      {"no key file name",
       [&] { return QL_check_key_file_for_cert_file(cert_file.c_str(), "", "x"); },
       {},
       0,
       QL_ERR_ARGUMENT,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Resets the prompt before each row, so the prompt counts are per row.
    g_password = PasswordScript{};
    g_password.answers = row.answers;
    EXPECT_EQ(row.call(), row.result);
    EXPECT_EQ(QL_get_last_error(), row.code);
    EXPECT_EQ(g_password.calls, row.prompts);
  }
}

// ---------------------------------------------------------------- bad input

TEST_F(FindKeyForCert, BadInputOnTheMediumGivesItsCodeAndNeverHangs) {
  const fs::path keys = keys_of(fixture_->medium);
  // A FIFO with no writer among the key files.
  ASSERT_EQ(::mkfifo((keys / "00000007.key").c_str(), 0600), 0);
  // A symbolic link named as a key file that points at /dev/zero.
  fs::create_symlink("/dev/zero", keys / "00000008.key");
  {
    std::FILE* big = std::fopen((keys / "00000009.key").c_str(), "wb");
    ASSERT_NE(big, nullptr);
    // A sparse file of 10 << 20 bytes, which is 10 MiB.
    ASSERT_EQ(::ftruncate(::fileno(big), 10L << 20), 0);
    std::fclose(big);
  }
  ASSERT_TRUE(write_whole((keys / "nodot").string(), {1, 2, 3}));
  ASSERT_TRUE(write_whole((keys / "00000000.key").string(), {0x30, 0x03, 0x02, 0x01, 0x00}));
  // The wanted key moves behind all of them.
  fs::rename(wanted_path_, keys / "0000000A.key");
  g_password.answers = {"right"};
  char buffer[QL_KEY_NAME_BYTES];
  // The walk passes the FIFO, the link and the large file, and still finds the wanted key.
  EXPECT_EQ(find(cert_, fixture_->medium, buffer), 1);
  EXPECT_EQ(std::string(buffer), listed("0000000A.key"));
  // Four prompts, for files 3, 4, 5 and 0xA. None of the bad files prompts.
  EXPECT_EQ(g_password.calls, 4);  // the protected files only

  // Certificate files.
  const std::string garbage = scratch_.file("garbage.cer");
  const std::string empty = scratch_.file("empty.cer");
  const std::string huge = scratch_.file("huge.cer");
  const std::string fifo = scratch_.file("fifo.cer");
  ASSERT_TRUE(write_whole(garbage, Bytes(300, 0xA5)));
  ASSERT_TRUE(write_whole(empty, {}));
  // One byte over the limit. The real PEM is at the front and newlines fill the rest, so only the
  // size is at fault.
  Bytes padded_pem(QL_CERT_FILE_MAX_BYTES + 1, '\n');
  const std::string pem = test_support::to_pem(wanted_cert_.get());
  std::copy(pem.begin(), pem.end(), padded_pem.begin());
  ASSERT_TRUE(write_whole(huge, padded_pem));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string file;
    int code;
  } rows[] = {{garbage, QL_ERR_CERT_DECODE},
              {empty, QL_ERR_CERT_DECODE},
              {huge, QL_ERR_CERT_FILE},
              {fifo, QL_ERR_CERT_FILE},
              {scratch_.file("none.cer"), QL_ERR_CERT_FILE},
              {"", QL_ERR_ARGUMENT}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(UniquePtr<X509>(QL_read_cert_file(row.file.c_str())), nullptr);
    EXPECT_EQ(QL_get_last_error(), row.code);
    EXPECT_EQ(QL_find_key_for_cert_file(row.file.c_str(), fixture_->medium.c_str(), buffer), 0);
    EXPECT_EQ(QL_get_last_error(), row.code);
    QL_CERT_INFO info;
    // Fills the record with 0x7F bytes, so a pointer field that was never cleared would not read
    // as null.
    std::memset(&info, 0x7F, sizeof info);
    EXPECT_EQ(QL_get_cert_info_file(row.file.c_str(), &info), row.code);
    // Even on failure, the version pointer is set to null.
    EXPECT_EQ(info.version, nullptr);
  }
  // The same PEM within the limit reads, and its record fills.
  ASSERT_TRUE(write_whole(huge, Bytes(pem.begin(), pem.end())));
  QL_CERT_INFO info{};
  EXPECT_EQ(QL_get_cert_info_file(huge.c_str(), &info), QL_OK);
  ASSERT_NE(info.subject.CN, nullptr);
  EXPECT_STREQ(info.subject.CN, "Wanted");
  // Clears the fields that were filled when reading.
  QL_CERT_INFO_clear(&info);
  // A null record pointer is refused with QL_ERR_ARGUMENT.
  EXPECT_EQ(QL_get_cert_info_file(huge.c_str(), nullptr), QL_ERR_ARGUMENT);
}

}  // namespace
}  // namespace quillon2
