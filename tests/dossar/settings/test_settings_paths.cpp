// The path helpers shared by the main program and the engine, on Linux
// paths, and the template reader.
#include <fcntl.h>

#include "platform/paths.h"
#include "tests/dossar/settings/settings_test_util.h"

namespace {

using dossar::settings::CSettingsStore;
using settings_test::SettingsTest;
using settings_test::Slurp;
using settings_test::Spit;

// Table checks for the static path helpers of CSettingsStore and the platform functions beside
// them, each row giving an input and the expected output so one loop compares all helpers on the
// same path. The directory checks build real trees under the fixture's dir_, using symlinks and
// chmod to show that the deletion walk does not leave the tree through links, returns false when
// anything stays, and stops at platform::kMaxFolderDepth. The template check rewrites the Shablon
// value before each case and reads it with ReadTemplateFile. The last check ties the private temp
// root and folder creation to the effective user.
class SettingsStorePaths : public SettingsTest {};

TEST_F(SettingsStorePaths, SplittingTable) {
  // The two store helpers give empty strings when there is no slash or only a root-level file,
  // while the KeepRoot variant keeps "/" and the OrWhole variant returns the whole text; for
  // "/c.txt" the store gives folder "" but KeepRoot gives "/".
  struct Case {
    const char* path;
    const char* folder;
    const char* file;
    const char* folderKeepRoot;
    const char* fileOrWhole;
  } cases[] = {
      {"/a/b/c.txt", "/a/b", "c.txt", "/a/b", "c.txt"},
      {"c.txt", "", "", "", "c.txt"},
      {"/c.txt", "", "", "/", "c.txt"},
      {"a/b", "a", "b", "a", "b"},
      {"/a/", "/a", "", "/a", ""},
      {"//srv/x", "//srv", "x", "//srv", "x"},
      {"", "", "", "", ""},
      {"/", "", "", "/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CSettingsStore::GetPathFromName(c.path), c.folder) << c.path;
    EXPECT_EQ(CSettingsStore::GetFileFromName(c.path), c.file) << c.path;
    EXPECT_EQ(platform::GetPathFromNameKeepRoot(c.path), c.folderKeepRoot) << c.path;
    EXPECT_EQ(platform::GetFileFromNameOrWhole(c.path), c.fileOrWhole) << c.path;
  }
}

TEST_F(SettingsStorePaths, NormalizeTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a//b", "/a/b"}, {"/a///b", "/a//b"}, {"//srv//share", "//srv/share"},
      {"///a", "//a"},   {"////a", "//a"},    {"a//b//", "a/b/"},
      {"", ""},          {"/", "/"},          {"//", "//"},
      {"/ж//ё", "/ж/ё"},
  };
  for (const auto& c : cases) {
    std::string p = c.in;
    CSettingsStore::NormalizePath(p);
    EXPECT_EQ(p, c.out) << c.in;
  }
}

TEST_F(SettingsStorePaths, DisplayPathTable) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"", false, ""},    {"rel/x", false, ""}, {"/a/./b/../c//", true, "/a/c"},
      {"/..", true, "/"}, {"//a", true, "/a"},  {"/a/b", true, "/a/b"},
  };
  for (const auto& c : cases) {
    // out starts as "unchanged" so a failing call is seen to leave it alone; only absolute paths
    // succeed, with . and .. resolved in the text, .. at the root staying "/" and a leading "//"
    // folded to one slash.
    std::string out = "unchanged";
    EXPECT_EQ(CSettingsStore::GetDisplayPath(c.in, out), c.ok) << c.in;
    EXPECT_EQ(out, c.ok ? c.out : "unchanged") << c.in;
  }
}

TEST_F(SettingsStorePaths, CreateDirectoryPathTable) {
  // A regular file named file blocks both making a folder under that name and making anything
  // beneath it, while the existing dir_ counts as success.
  Spit(dir_ + "/file", "x");
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {dir_ + "/new/a/b", true}, {dir_ + "/new/c/", true}, {dir_, true}, {dir_ + "/file/sub", false},
      {dir_ + "/file", false},   {"relative/name", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CSettingsStore::CreateDirectoryPath(c.path), c.ok) << c.path;
    struct stat st {};
    std::string p = c.path;
    // The trailing slash is dropped before stat, and the empty path is short-circuited so it
    // counts as not a folder.
    if (p.size() > 1 && p.ends_with('/')) p.pop_back();
    EXPECT_EQ(c.ok, !p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << c.path;
  }
  struct stat st {};
  EXPECT_NE(stat("relative", &st), 0);  // nothing made in the current folder
}

TEST_F(SettingsStorePaths, DeleteDirectoryTreeNeverFollowsLinks) {
  const std::string tree = dir_ + "/tree", outside = dir_ + "/outside";
  ASSERT_TRUE(CSettingsStore::CreateDirectoryPath(tree + "/sub/deeper"));
  ASSERT_TRUE(CSettingsStore::CreateDirectoryPath(outside));
  Spit(outside + "/keep.txt", "keep");
  Spit(tree + "/a.txt", "a");
  Spit(tree + "/sub/deeper/b.txt", "b");
  // One link points at a folder outside the tree and one at a file outside it; afterwards the tree
  // root remains but is empty and keep.txt keeps its content, so the links were removed without
  // being followed.
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/link-to-folder").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (tree + "/sub/link-to-file").c_str()), 0);
  EXPECT_TRUE(CSettingsStore::DeleteDirectoryTree(tree));
  EXPECT_TRUE(std::filesystem::is_directory(tree));
  EXPECT_TRUE(std::filesystem::is_empty(tree));
  EXPECT_EQ(Slurp(outside + "/keep.txt"), "keep");
  // The folder itself given as a link is not entered.
  ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_FALSE(CSettingsStore::DeleteDirectoryTree(dir_ + "/link"));
  EXPECT_EQ(Slurp(outside + "/keep.txt"), "keep");
  // A missing folder is reported as a failure rather than as nothing to do.
  EXPECT_FALSE(CSettingsStore::DeleteDirectoryTree(dir_ + "/missing"));
}

TEST_F(SettingsStorePaths, DeleteDirectoryTreeReportsWhatStayed) {
  if (geteuid() == 0) GTEST_SKIP() << "root deletes from a read-only folder";
  const std::string tree = dir_ + "/tree";
  ASSERT_TRUE(CSettingsStore::CreateDirectoryPath(tree + "/locked"));
  Spit(tree + "/locked/stays.txt", "x");
  Spit(tree + "/goes.txt", "x");
  // Mode 0500 takes write permission from locked, so stays.txt cannot be unlinked; the walk still
  // removes goes.txt beside it and returns false.
  ASSERT_EQ(chmod((tree + "/locked").c_str(), 0500), 0);
  EXPECT_FALSE(CSettingsStore::DeleteDirectoryTree(tree));
  EXPECT_FALSE(std::filesystem::exists(tree + "/goes.txt"));
  EXPECT_TRUE(std::filesystem::exists(tree + "/locked/stays.txt"));
  // Write permission is restored so the folder can be removed afterwards.
  chmod((tree + "/locked").c_str(), 0700);
}

TEST_F(SettingsStorePaths, DeleteDirectoryTreeStopsAtItsDepthBound) {
  std::string deep = dir_ + "/deep";
  // The loop appends kMaxFolderDepth + 2 levels, so the deepest folder lies beyond the bound;
  // top.txt is still deleted, the chain below the bound remains and the call returns false.
  for (int i = 0; i <= platform::kMaxFolderDepth + 1; ++i) deep += "/d";
  ASSERT_TRUE(CSettingsStore::CreateDirectoryPath(deep));
  Spit(dir_ + "/deep/top.txt", "x");
  EXPECT_FALSE(CSettingsStore::DeleteDirectoryTree(dir_ + "/deep"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/deep/top.txt"));
  EXPECT_TRUE(std::filesystem::exists(deep));  // below the bound nothing was touched
}

TEST_F(SettingsStorePaths, TemplateFileTable) {
  const std::string big = dir_ + "/big.tpl";
  // ftruncate grows the file to one byte past kMaxTemplateBytes without writing any data.
  const int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(CSettingsStore::kMaxTemplateBytes) + 1), 0);
  close(fd);
  Spit(dir_ + "/empty.tpl", "");
  Spit(dir_ + "/отчёт.tpl", "TEMPLATE");
  struct Case {
    std::string shablon;
    bool ok;
  } cases[] = {{"", false},  {dir_ + "/missing.tpl", false}, {dir_ + "/empty.tpl", false}, {dir_, false},
               {big, false}, {dir_ + "/отчёт.tpl", true}};
  CSettingsStore store(data_);
  for (const auto& c : cases) {
    platform::reg::RegistryKey k;
    // The key and the Shablon value are rewritten on every pass, so each case reads only its own
    // template name.
    ASSERT_TRUE(k.CreateKey(platform::reg::HKEY_CURRENT_USER, dossar::settings::SettingsKeyPath("Property\\Log")));
    ASSERT_TRUE(k.SetString("Shablon", c.shablon));
    std::string name;
    std::vector<std::uint8_t> bytes;
    // Fails for no name, a missing file, an empty file, a folder and an oversized file; on success
    // name holds only the file part of Shablon.
    EXPECT_EQ(store.ReadTemplateFile(name, bytes), c.ok) << c.shablon;
    if (c.ok) {
      EXPECT_EQ(name, "отчёт.tpl");
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "TEMPLATE");
    }
  }
}

TEST_F(SettingsStorePaths, PrivateFolderCheckOnTheEffectiveUser) {
  const std::string root = platform::private_temp_root();
  EXPECT_EQ(root, tmp_ + "/DOSSAR-" + std::to_string(geteuid()));
  EXPECT_TRUE(platform::is_trusted_private_folder(root));
  const std::string open = dir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  // chmod sets exactly 0755 in case the umask narrowed the mode mkdir gave; that open folder, a
  // link to the accepted root and a relative name are all rejected.
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  EXPECT_FALSE(platform::is_trusted_private_folder(open));
  ASSERT_EQ(symlink(root.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_FALSE(platform::is_trusted_private_folder(dir_ + "/link"));
  EXPECT_FALSE(platform::is_trusted_private_folder("relative"));
  // make_private_folder returns the empty string for the existing open folder and the path itself
  // for a new one.
  EXPECT_EQ(platform::make_private_folder(open), "");
  EXPECT_EQ(platform::make_private_folder(dir_ + "/fresh"), dir_ + "/fresh");
  EXPECT_EQ(platform::user_data_folder().empty(), false);
  // RemoveTempDirectory returns true, yet the private root is still there afterwards.
  EXPECT_TRUE(CSettingsStore::RemoveTempDirectory());
  EXPECT_TRUE(std::filesystem::is_directory(root));  // deletes nothing
}

}  // namespace
