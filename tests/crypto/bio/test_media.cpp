#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto/bio/media.h"
#include "crypto/bio/media_codes.h"
#include "crypto/bio/tm_bio.h"
#include "crypto/bio/token_codes.h"
#include "crypto/bio/vexil_bio.h"
#include "crypto/bio/vxsdk_bio.h"
#include "platform/dynlib.h"

namespace qcrypto {
namespace {

namespace fs = std::filesystem;

TEST(MediaKeywords, PrefixTestIsCaseInsensitiveOverTheKeywordOnly) {
  struct Case {
    const char* path;
    MediumKind kind;
  };
  const Case cases[] = {
      {"Vexil:/3f00/e007", MediumKind::Vexil},
      {"vexil:/3f00", MediumKind::Vexil},
      {"VEXIL:/3f00", MediumKind::Vexil},
      {"vexil Reader:/3f00", MediumKind::Vexil},
      {"Vexilxyz:/3f00", MediumKind::Vexil},
      {"vxR2:/3f00", MediumKind::VxR2},
      {"VXR2 1:/3f00", MediumKind::VxR2},
      {"iButton:\\key .001", MediumKind::IButton},
      {"iBUTTON:\\key .001", MediumKind::IButton},
      {"Vexi", MediumKind::File},
      {"vxR", MediumKind::File},
      {"iButto:\\x.1", MediumKind::File},
      {" Vexil:/3f00", MediumKind::File},
      {"C:\\Keys\\mk.db3", MediumKind::File},
      {"", MediumKind::File},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_kind(c.path), c.kind) << c.path;
    EXPECT_EQ(media_is_vexil(c.path), c.kind == MediumKind::Vexil) << c.path;
    EXPECT_EQ(media_is_vxr2(c.path), c.kind == MediumKind::VxR2) << c.path;
    EXPECT_EQ(media_is_ibutton(c.path), c.kind == MediumKind::IButton) << c.path;
    EXPECT_EQ(media_is_token(c.path), c.kind == MediumKind::Vexil || c.kind == MediumKind::VxR2) << c.path;
  }
  EXPECT_EQ(media_is_vexil(nullptr), 0);
  EXPECT_EQ(media_is_vxr2(nullptr), 0);
  EXPECT_EQ(media_is_ibutton(nullptr), 0);
  EXPECT_EQ(media_is_token(nullptr), 0);
  EXPECT_EQ(media_exists(nullptr), 0);
}

TEST(MediaModes, ModeTextsToBioFlags) {
  struct Case {
    const char* mode;
    int flags;
  };
  const Case cases[] = {
      {"r", 3},   {"rb", 3},  {"w", 5},  {"wb", 5},  {"r+", 7}, {"rb+", 7},  {"r+b", 7}, {"wb+", 7},
      {"w+b", 7}, {"w+", -1}, {"a", -1}, {"ab", -1}, {"R", -1}, {"rb ", -1}, {"", -1},   {"rw", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(media_open_flags(c.mode), c.flags) << c.mode;
  EXPECT_EQ(media_open_flags(nullptr), -1);
}

std::string join(const char* dir, const char* name, const char* ext) {
  char out[MEDIA_PATH_MAX + 1] = "";
  return media_make_path(out, dir, name, ext);
}

TEST(MediaMakePath, JoinsWithOneSeparatorAndCutsAt260) {
  struct Case {
    const char* dir;
    const char* name;
    const char* ext;
    std::string out;
  };
  const std::string d259 = "D:\\" + std::string(256, 'd');
  const std::string d260 = d259 + "e";
  const std::string d261 = d260 + "f";
  const Case cases[] = {
      {"A:\\DB", "mk", "db3", "A:\\DB\\mk.db3"},
      {"A:/DB/", "SIGN", nullptr, "A:\\DB\\SIGN"},
      {"A:\\", nullptr, nullptr, "A:"},
      {"A:\\DB", "mk", ".db3", "A:\\DB\\mk.db3"},
      {"/home/u/keys", "mk", "db3", "\\home\\u\\keys\\mk.db3"},
      {"", "mk", "db3", "mk.db3"},
      {"", nullptr, nullptr, ""},
      {"dir", nullptr, "001", "dir\\.001"},
      // Only one trailing separator is dropped.
      {"//", nullptr, nullptr, "\\"},
      // 259 characters: the separator still fits, the name does not, and
      // the separator left at the end is removed.
      {d259.c_str(), "n", nullptr, d259},
      // 260: full, nothing more is added, not even the separator.
      {d260.c_str(), "n", "x", d260},
      // 261: cut to 260.
      {d261.c_str(), nullptr, nullptr, d260},
  };
  for (const auto& c : cases) {
    const std::string got = join(c.dir, c.name, c.ext);
    EXPECT_EQ(got, c.out) << (c.dir ? c.dir : "(null)");
    EXPECT_LE(got.size(), MEDIA_PATH_MAX);
  }
}

TEST(MediaMakePath, NullDirectoryNormalisesTheBufferInPlace) {
  char out[MEDIA_PATH_MAX + 1] = "A:/DB/sub/";
  EXPECT_STREQ(media_make_path(out, nullptr, nullptr, nullptr), "A:\\DB\\sub");
  char out2[MEDIA_PATH_MAX + 1] = "A:/DB/";
  EXPECT_STREQ(media_make_path(out2, nullptr, "mk", "db3"), "A:\\DB\\mk.db3");
}

TEST(MediaParsePath, EachMediumHasItsForm) {
  struct Case {
    const char* text;
    bool ok;
    MediumKind kind;
    std::string reader;
    int reader_number;
    std::vector<uint16_t> ids;
  };
  const Case cases[] = {
      {"Vexil:/3f00/e007", true, MediumKind::Vexil, "", -1, {0x3f00, 0xe007}},
      {"vexil:\\3F00\\E007\\", true, MediumKind::Vexil, "", -1, {0x3f00, 0xe007}},
      {"Vexil  My Reader :/3f00", true, MediumKind::Vexil, "My Reader", -1, {0x3f00}},
      {"Vexil:", true, MediumKind::Vexil, "", -1, {}},
      {"Vexil:3f00", true, MediumKind::Vexil, "", -1, {0x3f00}},
      {"Vexil:/3f0", false, MediumKind::Vexil, "", -1, {}},
      {"Vexil:/3f00e007", false, MediumKind::Vexil, "", -1, {}},
      {"Vexil:/3g00", false, MediumKind::Vexil, "", -1, {}},
      {"Vexil:/3f00//e007", false, MediumKind::Vexil, "", -1, {}},
      {"Vexil/3f00", false, MediumKind::Vexil, "", -1, {}},
      {"vxR2:/3f00", true, MediumKind::VxR2, "", -1, {0x3f00}},
      {"vxR2 2:/3f00", true, MediumKind::VxR2, "", 2, {0x3f00}},
      {"vxR2/ACS ACR 38U 00 00:/3f00", true, MediumKind::VxR2, "ACS ACR 38U 00 00", -1, {0x3f00}},
      {"vxR2 12:/3f00", false, MediumKind::VxR2, "", -1, {}},
      {"vxR2 :/3f00", false, MediumKind::VxR2, "", -1, {}},
      {"vxR2/:/3f00", false, MediumKind::VxR2, "", -1, {}},
  };
  for (const auto& c : cases) {
    const auto p = media_parse_path(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (!p) continue;
    EXPECT_EQ(p->kind, c.kind) << c.text;
    EXPECT_EQ(p->reader, c.reader) << c.text;
    EXPECT_EQ(p->reader_number, c.reader_number) << c.text;
    EXPECT_EQ(p->file_ids, c.ids) << c.text;
  }
  EXPECT_EQ(media_pcsc_reader_name(*media_parse_path("Vexil My Reader:/3f00")), "QRL ifdh My Reader");
  EXPECT_EQ(media_pcsc_reader_name(*media_parse_path("vxR2 3:/3f00")), "QRL ifdh 3");
  EXPECT_EQ(media_pcsc_reader_name(*media_parse_path("vxR2\\Some Reader:/3f00")), "Some Reader");
  EXPECT_EQ(media_pcsc_reader_name(*media_parse_path("Vexil:/3f00")), "");
}

TEST(MediaParsePath, TouchMemoryNamesAreShortAndExtensionsDecimal) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> folders;
    std::string name;
    int ext;
  };
  const Case cases[] = {
      {"iButton:\\key .001", true, {}, "key ", 1},
      {"iBUTTON:/a/bcd/f.12", true, {"a", "bcd"}, "f", 12},
      {"iButton:\\DB\\", true, {"DB"}, "", -1},
      {"iButton:\\", true, {}, "", -1},
      {"iButton:\\a\\b\\c\\d\\e\\f\\g\\h\\i\\j\\k.1", true, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, "k", 1},
      {"iButton:\\a\\b\\c\\d\\e\\f\\g\\h\\i\\j\\k\\l.1", false, {}, "", -1},
      {"iButton:\\keys5.1", false, {}, "", -1},
      {"iButton:\\abcde\\k.1", false, {}, "", -1},
      {"iButton:\\key", false, {}, "", -1},
      {"iButton:\\key.", false, {}, "", -1},
      {"iButton:\\key.x", false, {}, "", -1},
      {"iButton:\\key.127", false, {}, "", -1},
      {"iButton:\\key.126", true, {}, "key", 126},
      {"iButton:\\.1", false, {}, "", -1},
      {"iButton:\\a\\\\k.1", false, {}, "", -1},
      {"iButton:key.1", false, {}, "", -1},
  };
  for (const auto& c : cases) {
    const auto p = media_parse_path(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (!p) continue;
    EXPECT_EQ(p->kind, MediumKind::IButton);
    EXPECT_EQ(p->folders, c.folders) << c.text;
    EXPECT_EQ(p->file_name, c.name) << c.text;
    EXPECT_EQ(p->extension, c.ext) << c.text;
  }
}

TEST(MediaParsePath, LengthLimitIs260) {
  const std::string p260 = "/" + std::string(259, 'x');
  ASSERT_EQ(p260.size(), 260u);
  EXPECT_TRUE(media_parse_path(p260).has_value());
  EXPECT_FALSE(media_parse_path(p260 + "y").has_value());
  EXPECT_FALSE(media_parse_path("").has_value());
  EXPECT_FALSE(media_parse_path(std::string("/a\0b", 4)).has_value());
  const auto file = media_parse_path("C:\\Keys\\mk.db3");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->kind, MediumKind::File);
  EXPECT_EQ(file->file_path, "C:\\Keys\\mk.db3");
}

// The reason of the newest entry: a failed open also queues the system
// error that caused it, ahead of ours.
int last_reason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  return e ? ERR_GET_REASON_CODE(e) : 0;
}

class MediaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dossar-media-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ERR_clear_error();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The directory as a stored text with backslashes.
  std::string stored(const std::string& leaf) const {
    std::string s = dir_ + "/" + leaf;
    for (auto& c : s) {
      if (c == '/') c = '\\';
    }
    return s;
  }
  std::string dir_;
};

std::string read_all(BIO* b) {
  std::string out;
  char buf[64];
  int n;
  while ((n = BIO_read(b, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST_F(MediaFiles, WriteThenReadThroughTheFileBio) {
  const std::string path = stored("mk.db3");
  BIO* w = media_fopen(path.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(BIO_write(w, "hello", 5), 5);
  BIO_free(w);
  EXPECT_EQ(media_exists(path.c_str()), 1);
  EXPECT_TRUE(fs::exists(dir_ + "/mk.db3"));

  BIO* r = media_bio_open(path.c_str(), "rb", MEDIUM_OPT_PASSWORD, "secret");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(read_all(r), "hello");
  // The options lived only for the open: the slot is empty afterwards.
  EXPECT_EQ(BIO_get_ex_data(r, 0), nullptr);
  // A read-only BIO refuses writes.
  EXPECT_LE(BIO_write(r, "x", 1), 0);
  BIO_free(r);

  BIO* rw = media_fopen(path.c_str(), "r+b");
  ASSERT_NE(rw, nullptr);
  ASSERT_EQ(BIO_write(rw, "J", 1), 1);
  BIO_free(rw);
  std::ifstream in(dir_ + "/mk.db3");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "Jello");
}

TEST_F(MediaFiles, ReadWriteOpenNeedsAnExistingFile) {
  const std::string path = stored("absent");
  EXPECT_EQ(media_fopen(path.c_str(), "wb+"), nullptr);
  EXPECT_EQ(last_reason(), VEXIL_R_CANNOT_OPEN_FILE);
  EXPECT_EQ(media_exists(path.c_str()), 0);
}

TEST_F(MediaFiles, RefusedOpensSayWhy) {
  const std::string path = stored("mk.db3");
  struct Case {
    std::string path;
    const char* mode;
    int reason;
  };
  const std::string long_path = dir_ + "/" + std::string(MEDIA_PATH_MAX, 'x');
  const Case cases[] = {
      {path, "w+", VEXIL_R_UNKNOWN_OPEN_MODE},
      {path, "a", VEXIL_R_UNKNOWN_OPEN_MODE},
      {"vexil:/3f00", "rb", VEXIL_R_MEDIUM_NOT_AVAILABLE},
      {"vxR2:/3f00", "rb", VEXIL_R_MEDIUM_NOT_AVAILABLE},
      {"iBUTTON:\\key .001", "rb", VEXIL_R_MEDIUM_NOT_AVAILABLE},
      {"D:\\Keys\\mk.db3", "rb", VEXIL_R_PATH_NOT_USABLE},
      {long_path, "wb", VEXIL_R_PATH_TOO_LONG},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_fopen(c.path.c_str(), c.mode), nullptr) << c.path << " " << c.mode;
    EXPECT_EQ(last_reason(), c.reason) << c.path << " " << c.mode;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/mk.db3"));  // the refused "w+" created nothing

  // The reason reads as text for whoever shows the error.
  ERR_load_crypto_strings();
  EXPECT_EQ(media_fopen("Vexil:/3f00", "rb"), nullptr);
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  EXPECT_EQ(ERR_error_string(e),
            "error:460960A0"
            ":VEXIL routines:media_bio_open:key medium not available in this build");
}

TEST_F(MediaFiles, PathOfExactly260CharactersOpens) {
  std::string name = dir_ + "/";
  name += std::string(MEDIA_PATH_MAX - name.size(), 'n');
  ASSERT_EQ(name.size(), MEDIA_PATH_MAX);
  BIO* w = media_fopen(name.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  BIO_free(w);
  EXPECT_EQ(media_exists(name.c_str()), 1);
}

TEST_F(MediaFiles, LocalCodePageNamesBecomeUtf8OnDisk) {
  const std::string path = stored("\xCA\xEB\xFE\xF7.db3");  // "Ключ" in Windows-1251
  BIO* w = media_fopen(path.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  BIO_free(w);
  EXPECT_TRUE(fs::exists(dir_ + "/\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87.db3"));
  EXPECT_EQ(media_exists(path.c_str()), 1);
}

TEST(MediaPresence, TokensAndButtonsWithoutDrivers) {
  EXPECT_EQ(media_exists("Vexil:/3f00"), 0);
  EXPECT_EQ(media_exists("vxR2:/3f00"), 0);
  EXPECT_EQ(media_stat_mode("iButton:\\DB\\"), MEDIA_KIND_DIRECTORY);
  EXPECT_EQ(media_stat_mode("iButton:/DB/"), MEDIA_KIND_DIRECTORY);
  EXPECT_EQ(media_exists("iButton:/DB/"), 1);
  EXPECT_EQ(media_stat_mode("iButton:\\key .001"), 0);
  EXPECT_EQ(media_stat_mode("/tmp/"), 0);
  EXPECT_EQ(media_stat_mode(nullptr), 0);
  const std::string long_dir = "iButton:\\" + std::string(300, 'a') + "\\";
  EXPECT_EQ(media_stat_mode(long_dir.c_str()), 0);  // cut at 261 characters: no separator at the end
}

// ---- Every driver call failing in turn ----
//
// Each medium's BIO over its driver stand-in, one operation at a time (load,
// write back in place and resized, create in a new folder, erase, list).
// A clean run counts the calls of every driver export; then each export
// fails at its first call, at its last and at every call. Whatever fails,
// the operation either succeeds with exactly the right result or fails with
// the medium's own error, and never costs the file that was there: a
// rewritten file is the old one byte for byte unless the medium says that
// it is lost (reason 140), and a failed erase leaves the file (its bytes
// or, once the wipe before the deletion ran, zeros).

using Bytes = std::vector<unsigned char>;

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + seed * 7 + 1) & 0xFF);
  return b;
}

std::map<std::string, Bytes> tree_of(const fs::path& root) {
  std::map<std::string, Bytes> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    out[it->path().string()] = Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

struct Err {
  int lib;
  int function;
  int reason;
};

std::vector<Err> drain_errors() {
  std::vector<Err> out;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error())
    out.push_back({ERR_GET_LIB_CODE(e), ERR_GET_FUNC_CODE(e), ERR_GET_REASON_CODE(e)});
  return out;
}

std::string describe(const std::vector<Err>& errors) {
  std::string s;
  for (const Err& e : errors)
    s += " (" + std::to_string(e.lib) + "," + std::to_string(e.function) + "," + std::to_string(e.reason) + ")";
  return s.empty() ? " none" : s;
}

int answer_pin(char* buffer, int size, int /*flags*/, void* /*argument*/) {
  std::snprintf(buffer, static_cast<std::size_t>(size), "1234");
  return 4;
}

enum class Hw { Vexil, VxR2, IButton };
enum class Op { Load, LoadLoggingOut, Rewrite, Resize, Create, Erase, List };

const char* op_name(Op op) {
  switch (op) {
    case Op::Load:
      return "load";
    case Op::LoadLoggingOut:
      return "load, logging out after each call";
    case Op::Rewrite:
      return "write back, same size";
    case Op::Resize:
      return "write back, other size";
    case Op::Create:
      return "create in a new folder";
    case Op::Erase:
      return "erase";
    case Op::List:
      return "list the folder";
  }
  return "?";
}

struct HwMedium {
  Hw kind;
  const char* name;
  const char* library;  // the driver stand-in
  const char* folder;   // its tree below the test's root
  fs::path device;      // the token or button below that tree
  const char* file;     // the file every operation starts from, on the medium
  fs::path file_backing;
  const char* fresh;  // a file in a folder that does not exist yet
  fs::path fresh_backing;
  const char* listed;               // the folder that holds `file` (a button's folder without
                                    // the separator that would spare asking the button)
  int errlib;                       // the library of the medium's own errors
  std::vector<std::string> calls;   // every export the BIO calls
  std::vector<std::string> unused;  // exports bound but never called
  std::vector<Op> ops;
};

const std::vector<HwMedium>& hw_media() {
  static const std::vector<HwMedium> media = {
      {Hw::Vexil,
       "Vexil",
       "vxsdk",
       "vxsdk",
       fs::path("QRL ifdh 0") / "token",
       "Vexil:\\a001\\c001",
       fs::path("3f00") / "e007" / "a001" / "c001",
       "Vexil:\\b001\\c002",
       fs::path("3f00") / "e007" / "b001" / "c002",
       "Vexil:\\a001",
       ERRLIB_BIO,
       {"VXReadersEnumOpen", "VXReadersEnumNext", "VXReadersEnumClose", "VXTokenBind",   "VXTokenUnbind",
        "VXTokenLogin",      "VXTokenLogout",     "VXRootDirOpen",      "VXDirCreate",   "VXDirOpen",
        "VXDirGetInfo",      "VXDirClose",        "VXDirEnumOpen",      "VXDirEnumNext", "VXDirEnumClose",
        "VXFilesEnumOpen",   "VXFilesEnumNext",   "VXFilesEnumClose",   "VXFileOpen",    "VXFileCreate",
        "VXFileRead",        "VXFileWrite",       "VXFileDelete",       "VXFileGetInfo", "VXFileClose"},
       {"VXTokenPinChange", "VXTokenMaxPinGet", "VXTokenMinPinGet", "VXTokenLabelGet", "VXTokenIDGet", "VXDirDelete"},
       {Op::Load, Op::LoadLoggingOut, Op::Rewrite, Op::Resize, Op::Create, Op::Erase, Op::List}},
      {Hw::VxR2,
       "vxR2",
       "vxapi.dll",
       "vxapi",
       fs::path("QRL ifdh 0") / "token",
       "vxR2:\\a001\\c001",
       fs::path("3f00") / "e007" / "a001" / "c001",
       "vxR2:\\b001\\c002",
       fs::path("3f00") / "e007" / "b001" / "c002",
       "vxR2:\\a001",
       ERRLIB_BIO,
       {"VEXIL_init", "VEXIL_close", "VEXIL_create_directory", "VEXIL_create_file", "VEXIL_delete", "VEXIL_write",
        "VEXIL_read", "VEXIL_is_file_exist", "VEXIL_get_file_info", "VEXIL_get_config", "VEXIL_list_files"},
       {"VEXIL_login", "VEXIL_logout", "VEXIL_change_password"},
       {Op::Load, Op::Rewrite, Op::Resize, Op::Create, Op::Erase, Op::List}},
      {Hw::IButton,
       "iButton",
       "ibfs32.dll",
       "ibfs",
       fs::path("port-1-1") / "button",
       "iButton:\\DB\\mk.1",
       fs::path("DB") / "mk.1",
       "iButton:\\NEW\\mk.2",
       fs::path("NEW") / "mk.2",
       "iButton:\\DB",
       ERRLIB_TOUCH_MEMORY,
       {"TMExtendedStartSession", "TMEndSession", "TMFirstFile", "TMNextFile", "TMOpenFile", "TMCreateFile",
        "TMCloseFile", "TMReadFile", "TMWriteFile", "TMDeleteFile", "TMChangeDirectory", "TMDirectoryMR",
        "TMCreateProgramJob", "TMDoProgramJob", "TMFirst", "TMSetup"},
       {},
       {Op::Load, Op::Rewrite, Op::Resize, Op::Create, Op::Erase, Op::List}},
  };
  return media;
}

constexpr std::size_t kOldSize = 300;

class DriverFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("dossar-bio-failures-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    ::setenv("DOSSAR_LIB_PATH", (std::string(DOSSAR_BINARY_DIR) + "/stand-ins/media").c_str(), 1);
    ::unsetenv("DOSSAR_STANDIN_LOG");
    for (const HwMedium& m : hw_media()) ASSERT_TRUE(libs_[m.kind].open(m.library)) << m.library;
    ASSERT_EQ(load_token_sdk(), 1);
    ASSERT_EQ(VEXIL_load(), 1);
    ASSERT_EQ(TM_load(), 1);
    ASSERT_EQ(TM_bound(), 1);
    vx_set_password_callback(answer_pin);
    tm_set_message_callback(nullptr);
    ERR_clear_error();
  }
  void TearDown() override {
    ::unsetenv("DOSSAR_STANDIN_LOG");
    vx_set_password_callback(nullptr);
    unload_token_sdk();
    VEXIL_unload();
    TM_unload();
    libs_.clear();
    ERR_clear_error();
    fs::remove_all(root_);
  }

  void control(const HwMedium& m, const std::string& extra) {
    using Control = void (*)(const char*);
    const std::string text = "root=" + (root_ / m.folder).string() + (extra.empty() ? "" : "," + extra);
    reinterpret_cast<Control>(libs_[m.kind].symbol("StandinMediaControl"))(text.c_str());
  }
  fs::path device(const HwMedium& m) const { return root_ / m.folder / m.device; }

  // The medium as every operation finds it: one file of kOldSize bytes and
  // a second one beside it that nothing may touch.
  void reset(const HwMedium& m) {
    fs::remove_all(root_ / m.folder);
    const fs::path file = device(m) / m.file_backing;
    fs::create_directories(file.parent_path());
    const Bytes old = pattern(kOldSize, 1);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(old.data()), kOldSize);
    const Bytes other = pattern(40, 5);
    const fs::path beside = file.parent_path() / (m.kind == Hw::IButton ? "ot.1" : "c00f");
    std::ofstream(beside, std::ios::binary).write(reinterpret_cast<const char*>(other.data()), 40);
    // The port cache of the Touch-Memory medium would spare the port set-up
    // after the first run: every run starts from an unbound driver.
    if (m.kind == Hw::IButton) {
      TM_unload();
      ASSERT_EQ(TM_load(), 1);
    }
    control(m, "");
  }

  static bool write_file(const char* path, const Bytes& data) {
    BIO* bio = media_fopen(path, "wb");
    if (bio == nullptr) return false;
    const bool ok = BIO_write(bio, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size()) &&
                    BIO_flush(bio) == 1;
    BIO_free(bio);
    return ok;
  }

  // One operation; true when it reports success. What it read or listed
  // goes to `got`.
  static bool perform(const HwMedium& m, Op op, Bytes* got) {
    got->clear();
    switch (op) {
      case Op::Load:
      case Op::LoadLoggingOut: {
        BIO* bio =
            op == Op::Load ? media_fopen(m.file, "rb") : media_bio_open(m.file, "rb", MEDIUM_OPT_LOGIN_1, nullptr);
        if (bio == nullptr) return false;
        unsigned char buf[128];
        for (int n; (n = BIO_read(bio, buf, sizeof buf)) > 0;) got->insert(got->end(), buf, buf + n);
        BIO_free(bio);
        return true;
      }
      case Op::Rewrite:
        return write_file(m.file, pattern(kOldSize, 2));
      case Op::Resize:
        return write_file(m.file, pattern(200, 3));
      case Op::Create:
        return write_file(m.fresh, pattern(100, 4));
      case Op::Erase:
        switch (m.kind) {
          case Hw::Vexil:
            return vxdk_erase(m.file, 0, nullptr) == 1;
          case Hw::VxR2:
            return vx_erase(m.file) == 1;
          case Hw::IButton:
            return tm_erase(m.file) == 1;
        }
        return false;
      case Op::List: {
        if (m.kind == Hw::IButton) {
          const int mode = media_stat_mode(m.listed);
          got->push_back(static_cast<unsigned char>(mode == MEDIA_KIND_DIRECTORY ? 1 : 0));
          return mode == MEDIA_KIND_DIRECTORY;
        }
        std::vector<VEXIL_FILE_INFO*> entries;
        const int ok =
            m.kind == Hw::Vexil ? vxdk_list_directory(m.listed, &entries) : vx_list_files(m.listed, &entries);
        // What was listed, as "name:size;" for the files.
        std::string text;
        for (VEXIL_FILE_INFO* e : entries) {
          if (e->is_file != 0) text += std::string(e->name) + ":" + std::to_string(e->size) + ";";
          vxdk_file_info_free(e);
        }
        got->assign(text.begin(), text.end());
        return ok == 1;
      }
    }
    return false;
  }

  std::map<Hw, platform::DynLib> libs_;
  fs::path root_;
};

// The calls a clean run of `op` makes, by export.
std::map<std::string, int> count_calls(const fs::path& log) {
  std::map<std::string, int> n;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) ++n[line];
  return n;
}

bool has_error(const std::vector<Err>& errors, int lib, int reason = -1) {
  return std::any_of(errors.begin(), errors.end(),
                     [&](const Err& e) { return e.lib == lib && (reason < 0 || e.reason == reason); });
}

TEST_F(DriverFailures, EveryDriverCallFailingFirstLastAndAlwaysLosesNothing) {
  int failed_runs = 0;
  int runs = 0;
  for (const HwMedium& m : hw_media()) {
    SCOPED_TRACE(m.name);
    std::set<std::string> called;
    const fs::path file = device(m) / m.file_backing;
    const fs::path fresh = device(m) / m.fresh_backing;
    const Bytes old = pattern(kOldSize, 1);
    for (Op op : m.ops) {
      SCOPED_TRACE(op_name(op));
      // The clean run: what the operation gives, and its calls.
      reset(m);
      const fs::path log = root_ / "calls.log";
      fs::remove(log);
      ::setenv("DOSSAR_STANDIN_LOG", log.c_str(), 1);
      Bytes clean;
      const bool clean_ok = perform(m, op, &clean);
      ::unsetenv("DOSSAR_STANDIN_LOG");
      ASSERT_TRUE(clean_ok) << describe(drain_errors());
      ERR_clear_error();
      const std::map<std::string, int> calls = count_calls(log);
      for (const auto& [name, n] : calls) {
        called.insert(name);
        EXPECT_TRUE(std::find(m.calls.begin(), m.calls.end(), name) != m.calls.end()) << name << " is not listed";
      }

      for (const std::string& fn : m.calls) {
        const auto it = calls.find(fn);
        if (it == calls.end()) continue;
        std::vector<std::string> controls = {"fail=" + fn + "@1", "fail=" + fn};
        if (it->second > 1) controls.push_back("fail=" + fn + "@" + std::to_string(it->second));
        for (const std::string& c : controls) {
          SCOPED_TRACE(c);
          reset(m);
          const auto before = tree_of(device(m));
          control(m, c);
          ERR_clear_error();
          Bytes got;
          const bool ok = perform(m, op, &got);
          const std::vector<Err> errors = drain_errors();
          control(m, "");
          // The token medium finishes or undoes an interrupted write at the
          // next open of its folder: what counts is the state after that.
          const bool settles = m.kind == Hw::Vexil && (op == Op::Rewrite || op == Op::Resize || op == Op::Create);
          if (settles) {
            BIO* next = media_fopen(op == Op::Create ? m.fresh : m.file, "rb");
            if (next != nullptr) BIO_free(next);
            ERR_clear_error();
          }
          auto after = tree_of(device(m));
          ++runs;
          failed_runs += ok ? 0 : 1;
          if (!ok) {
            EXPECT_TRUE(has_error(errors, m.errlib) || op == Op::Erase || op == Op::List) << describe(errors);
          }
          switch (op) {
            case Op::Load:
            case Op::LoadLoggingOut:
            case Op::List:
              // A failed read hands back nothing; a successful one all of it.
              if (ok) {
                EXPECT_EQ(got, clean);
              }
              EXPECT_EQ(after, before);
              break;
            case Op::Rewrite:
            case Op::Resize: {
              const Bytes wanted = op == Op::Rewrite ? pattern(kOldSize, 2) : pattern(200, 3);
              const auto stored = after.find(file.string());
              if (ok) {
                ASSERT_NE(stored, after.end());
                EXPECT_EQ(stored->second, wanted);
              } else if (settles) {
                ASSERT_NE(stored, after.end()) << "the old file went" << describe(errors);
                EXPECT_TRUE(stored->second == old || stored->second == wanted) << "torn" << describe(errors);
              } else if (!has_error(errors, ERRLIB_BIO, VXBIO_R_OLD_FILE_LOST) || m.kind == Hw::IButton) {
                ASSERT_NE(stored, after.end()) << "the old file went without a word" << describe(errors);
                EXPECT_EQ(stored->second, old) << describe(errors);
              }
              after.erase(file.string());
              auto rest = before;
              rest.erase(file.string());
              EXPECT_EQ(after, rest);
              break;
            }
            case Op::Create: {
              const auto stored = after.find(fresh.string());
              if (ok) {
                ASSERT_NE(stored, after.end());
                EXPECT_EQ(stored->second, pattern(100, 4));
              } else if (settles && stored != after.end()) {
                EXPECT_EQ(stored->second, pattern(100, 4)) << "a failed write left a torn file";
              } else {
                EXPECT_EQ(stored, after.end()) << "a failed write left a file";
              }
              after.erase(fresh.string());
              EXPECT_EQ(after, before);
              break;
            }
            case Op::Erase: {
              const auto stored = after.find(file.string());
              if (ok) {
                EXPECT_EQ(stored, after.end()) << "erased, yet still there";
              } else {
                ASSERT_NE(stored, after.end()) << "a failed erase removed the file";
                EXPECT_TRUE(stored->second == old || stored->second == Bytes(kOldSize, 0));
              }
              after.erase(file.string());
              auto rest = before;
              rest.erase(file.string());
              EXPECT_EQ(after, rest);
              break;
            }
          }
        }
      }
    }
    for (const std::string& fn : m.calls) EXPECT_TRUE(called.count(fn) == 1) << fn << " is never called";
    for (const std::string& fn : m.unused) EXPECT_EQ(called.count(fn), 0u) << fn;
  }
  // Most failures cannot be worked around: the table is about them.
  EXPECT_GT(failed_runs, runs / 2) << failed_runs << " of " << runs;
}

// A token whose PIN is locked: every operation that needs the PIN asks for
// it once, is refused with the token's own error and changes nothing; the
// next operation asks again.
int g_prompts = 0;
int count_and_answer_pin(char* buffer, int size, int flags, void* argument) {
  ++g_prompts;
  return answer_pin(buffer, size, flags, argument);
}

TEST_F(DriverFailures, LockedPinRefusesEveryOperationAndChangesNothing) {
  vx_set_password_callback(count_and_answer_pin);
  struct Expect {
    int lib;
    int reason;
  };
  for (const HwMedium& m : hw_media()) {
    if (m.kind == Hw::IButton) continue;  // a button has no PIN
    SCOPED_TRACE(m.name);
    // The older API says why in its own library, and the BIO's step after
    // it; the SDK's BIO says that the log-in failed.
    const std::vector<Expect> wanted =
        m.kind == Hw::VxR2
            ? std::vector<Expect>{{ERRLIB_VEXIL, VXAPI_R_PIN_LOCKED}, {ERRLIB_BIO, VXBIO_R_WRITE_BACK_BEFORE_REOPEN}}
            : std::vector<Expect>{{ERRLIB_BIO, VXBIO_R_LOGIN}};
    struct Run {
      Op op;
      bool empty_old;  // the file replaced is empty: its removal is the first call that needs the PIN
    };
    const Run runs[] = {{Op::Load, false},   {Op::Rewrite, false}, {Op::Resize, false},
                        {Op::Create, false}, {Op::Erase, false},   {Op::Resize, true}};
    for (const auto& [op, empty_old] : runs) {
      SCOPED_TRACE(std::string(op_name(op)) + (empty_old ? ", over an empty file" : ""));
      reset(m);
      if (empty_old) std::ofstream(device(m) / m.file_backing, std::ios::binary | std::ios::trunc).flush();
      const auto before = tree_of(device(m));
      control(m, "locked");
      g_prompts = 0;
      ERR_clear_error();
      Bytes got;
      EXPECT_FALSE(perform(m, op, &got));
      const std::vector<Err> errors = drain_errors();
      EXPECT_EQ(g_prompts, 1);
      for (const Expect& e : wanted) EXPECT_TRUE(has_error(errors, e.lib, e.reason)) << describe(errors);
      // Nothing reached the token: no loss to report.
      EXPECT_FALSE(has_error(errors, ERRLIB_BIO, VXBIO_R_OLD_FILE_LOST)) << describe(errors);
      EXPECT_TRUE(got.empty());
      control(m, "");
      EXPECT_EQ(tree_of(device(m)), before);
    }
  }
}

// The older API answers a file's size, and the medium sizes its buffer by
// it: a size no token file can have (more than 16 bits) is refused by
// reading, writing back and erasing alike, and the file stays as it was.
TEST_F(DriverFailures, OlderApiSizesBeyondATokenFileAreRefused) {
  const HwMedium& m = hw_media()[1];
  ASSERT_EQ(m.kind, Hw::VxR2);
  const fs::path file = device(m) / m.file_backing;
  struct Row {
    std::size_t size;
    bool accepted;
  };
  for (const Row& row : {Row{0xFFFF, true}, Row{0x10000, false}, Row{1000000, false}}) {
    SCOPED_TRACE(row.size);
    reset(m);
    const Bytes big = pattern(row.size, 6);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
    const auto before = tree_of(device(m));
    for (Op op : {Op::Load, Op::Rewrite, Op::Erase}) {
      SCOPED_TRACE(op_name(op));
      ERR_clear_error();
      Bytes got;
      const bool ok = perform(m, op, &got);
      const std::vector<Err> errors = drain_errors();
      EXPECT_EQ(ok, row.accepted) << describe(errors);
      if (row.accepted) {
        // Put the file back for the next operation.
        if (op == Op::Load) {
          EXPECT_EQ(got, big);
        }
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
      } else {
        EXPECT_TRUE(has_error(errors, ERRLIB_BIO, VXBIO_R_FILE_TOO_LARGE)) << describe(errors);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(tree_of(device(m)), before);
      }
    }
  }
}

// The older API records why a call failed; the medium passes that reason on
// in the API's library, ahead of its own step, and goes no further: a
// look-up that failed is not taken for a file that is not there.
TEST_F(DriverFailures, OlderApiReasonsReachTheCaller) {
  const HwMedium& m = hw_media()[1];
  ASSERT_EQ(m.kind, Hw::VxR2);
  struct Row {
    Op op;
    const char* control;
    int reason;  // of library 70
  };
  const Row rows[] = {
      {Op::Load, "nodevice", VXAPI_R_NO_TOKEN},
      {Op::Load, "fail=VEXIL_read", VXAPI_R_DEVICE},
      {Op::Load, "fail=VEXIL_get_file_info", VXAPI_R_DEVICE},
      {Op::Rewrite, "fail=VEXIL_is_file_exist", VXAPI_R_DEVICE},
      {Op::Resize, "fail=VEXIL_is_file_exist", VXAPI_R_DEVICE},
      {Op::Rewrite, "fail=VEXIL_get_file_info", VXAPI_R_DEVICE},
      {Op::Create, "fail=VEXIL_create_directory", VXAPI_R_DEVICE},
      {Op::Erase, "fail=VEXIL_is_file_exist", VXAPI_R_DEVICE},
      {Op::Erase, "fail=VEXIL_delete", VXAPI_R_DEVICE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(op_name(row.op)) + " [" + row.control + "]");
    reset(m);
    const auto before = tree_of(device(m));
    control(m, row.control);
    ERR_clear_error();
    Bytes got;
    EXPECT_FALSE(perform(m, row.op, &got));
    const std::vector<Err> errors = drain_errors();
    control(m, "");
    EXPECT_TRUE(has_error(errors, ERRLIB_VEXIL, row.reason)) << describe(errors);
    EXPECT_TRUE(has_error(errors, ERRLIB_BIO)) << describe(errors);
    // A reason from a later call the failure should have stopped.
    for (int other : {VXAPI_R_BAD_PATH, VXAPI_R_NOT_FOUND})
      EXPECT_FALSE(has_error(errors, ERRLIB_VEXIL, other)) << describe(errors);
    if (row.op != Op::Erase) {
      EXPECT_EQ(tree_of(device(m)), before);
    }
  }
}

// A button path's extension and port number are read as numbers: one that
// does not fit (an extension from 127, a port beyond 15, a sign) makes the
// path unusable rather than wrap round to another file or port.
TEST(TouchMemoryPath, NumbersThatDoNotFitAreRefusedNotWrapped) {
  constexpr int kRefused = -1;  // tm_parse_path fails
  struct Case {
    const char* path;
    int extension;  // TM_FOLDER_EXTENSION: the entry is marked unusable
    int port_number;
  };
  const Case cases[] = {
      {"iButton:\\key .001", 1, 0},
      {"iButton:\\DB\\mk.db3", 0, 0},
      {"iButton:\\mk.", 0, 0},
      {"iButton:\\mk.126", 126, 0},
      {"iButton:\\mk.127", TM_FOLDER_EXTENSION, 0},
      {"iButton:\\mk.257", TM_FOLDER_EXTENSION, 0},
      {"iButton:\\mk.383", TM_FOLDER_EXTENSION, 0},
      {"iButton:\\mk.99999999999999999999999", TM_FOLDER_EXTENSION, 0},
      {"iButton:\\mk.-1", TM_FOLDER_EXTENSION, 0},
      {"iButton:\\mk.-255", TM_FOLDER_EXTENSION, 0},
      {"COM3:\\mk.1", 1, 3},
      {"COM15:\\mk.1", 1, 15},
      {"LPT1:\\mk.1", 1, 1},
      {"COM16:\\mk.1", 0, kRefused},
      {"COM65539:\\mk.1", 0, kRefused},
      {"COM99999999999999999999:\\mk.1", 0, kRefused},
      {"COM-1:\\mk.1", 0, kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    short number = -7;
    short type = -7;
    TM_DIR_PATH dir{};
    TM_FILE_ENTRY file{};
    const int ok = tm_parse_path(c.path, &number, &type, &dir, &file);
    if (c.port_number == kRefused) {
      EXPECT_EQ(ok, 0);
      continue;
    }
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(file.extension, c.extension);
    EXPECT_EQ(number, c.port_number);
  }
}

// On the button itself: a path whose extension wraps round to the one of an
// existing file neither reads, writes nor erases that file.
TEST_F(DriverFailures, ButtonExtensionsDoNotWrapOntoAnotherFile) {
  const HwMedium& m = hw_media()[2];
  ASSERT_EQ(m.kind, Hw::IButton);
  reset(m);
  const auto before = tree_of(device(m));
  for (const char* path : {"iButton:\\DB\\mk.257", "iButton:\\DB\\mk.-255"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(media_fopen(path, "rb"), nullptr);
    const Bytes data = pattern(50, 9);
    BIO* bio = media_fopen(path, "wb");
    if (bio != nullptr) {
      BIO_write(bio, data.data(), static_cast<int>(data.size()));
      EXPECT_NE(BIO_flush(bio), 1);
      BIO_free(bio);
    }
    EXPECT_EQ(tm_erase(path), 0);
    EXPECT_EQ(tree_of(device(m)), before);
    ERR_clear_error();
  }
}

// A button path holds at most 10 folder levels: a deeper one is unusable,
// not cut to the 10 first levels (which would name another file).
TEST(TouchMemoryPath, MoreThanTenFolderLevelsAreRefusedNotCut) {
  struct Case {
    int levels;
    bool usable;
  };
  const Case cases[] = {{0, true}, {1, true}, {10, true}, {11, false}, {12, false}, {30, false}};
  for (const Case& c : cases) {
    std::string path = "iButton:";
    for (int i = 0; i < c.levels; ++i) path += "\\d" + std::to_string(i);
    path += "\\mk.1";
    SCOPED_TRACE(path);
    short number = -7;
    short type = -7;
    TM_DIR_PATH dir{};
    TM_FILE_ENTRY file{};
    ASSERT_EQ(tm_parse_path(path.c_str(), &number, &type, &dir, &file), 1);
    EXPECT_EQ(file.extension, c.usable ? 1 : TM_FOLDER_EXTENSION);
    EXPECT_EQ(dir.levels, std::min(c.levels, 10));
  }
}

// On the button itself: a path one level deeper than a file's 10 levels
// neither reads, writes nor erases that file.
TEST_F(DriverFailures, ButtonPathsDeeperThanTenLevelsDoNotReachAnotherFile) {
  const HwMedium& m = hw_media()[2];
  ASSERT_EQ(m.kind, Hw::IButton);
  reset(m);
  const std::string ten = "iButton:\\a\\b\\c\\d\\e\\f\\g\\h\\i\\j";
  const std::string deep = ten + "\\k\\mk.1";
  const Bytes data = pattern(60, 7);
  ASSERT_TRUE(write_file((ten + "\\mk.1").c_str(), data));
  const auto before = tree_of(device(m));
  ERR_clear_error();
  EXPECT_EQ(media_fopen(deep.c_str(), "rb"), nullptr);
  const std::vector<Err> errors = drain_errors();
  EXPECT_TRUE(has_error(errors, ERRLIB_TOUCH_MEMORY, TM_R_DRIVER_STEP)) << describe(errors);
  EXPECT_FALSE(write_file(deep.c_str(), pattern(80, 8)));
  EXPECT_EQ(tm_erase(deep.c_str()), 0);
  EXPECT_EQ(tm_probe_file(deep.c_str()), 0);
  EXPECT_EQ(tree_of(device(m)), before);
  // The file is still there under its own path.
  BIO* bio = media_fopen((ten + "\\mk.1").c_str(), "rb");
  ASSERT_NE(bio, nullptr);
  Bytes got(200);
  const int n = BIO_read(bio, got.data(), static_cast<int>(got.size()));
  BIO_free(bio);
  got.resize(static_cast<size_t>(std::max(n, 0)));
  EXPECT_EQ(got, data);
  ERR_clear_error();
}

// Erasing a file that is not there succeeds only on a token's word: the
// readers are asked in turn until one cannot be initialised, and any reader
// whose answer was a failure rather than "not there" fails the erase.
TEST_F(DriverFailures, OlderApiErasesWhatIsNotThereOnlyOnATokensWord) {
  const HwMedium& m = hw_media()[1];
  ASSERT_EQ(m.kind, Hw::VxR2);
  struct Row {
    const char* control;
    int result;
  };
  const Row rows[] = {
      {"", 1},
      {"fail=VEXIL_init@2", 1},           // reader 0 said "not there", reader 1 ends the walk
      {"fail=VEXIL_init@1", 0},           // no reader was asked
      {"fail=VEXIL_is_file_exist@1", 0},  // reader 0 could not say
      {"fail=VEXIL_is_file_exist@2", 0},  // reader 1 could not say
      {"nodevice", 0},                    // no token said anything
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.control);
    reset(m);
    fs::remove(device(m) / m.file_backing);
    const auto before = tree_of(device(m));
    control(m, row.control);
    ERR_clear_error();
    EXPECT_EQ(vx_erase(m.file), row.result);
    const std::vector<Err> errors = drain_errors();
    EXPECT_EQ(errors.empty(), row.result == 1) << describe(errors);
    control(m, "");
    EXPECT_EQ(tree_of(device(m)), before);
  }
}

}  // namespace
}  // namespace qcrypto
