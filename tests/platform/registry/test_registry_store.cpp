/*
 * Tests of the registry's SQLite-backed Store and of fold_name. Each test opens connections on the
 * fixture's db_ file through open(), works on keys by KeyId, and checks Win32 result codes rather
 * than exceptions. The name-listing helpers enumerate by index, so ordering and visibility are
 * read the same way a caller would read them. Several tests use two connections, or close one and
 * reopen, to show that what is written is kept in the file and not in a connection. The
 * damaged-file cases check that open refuses the file and leaves its bytes untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "platform/registry/name_fold.h"
#include "platform/registry/registry_store.h"
#include "tests/platform/registry/registry_test_util.h"

namespace platform::reg {
namespace {

using Store_ = testing::ScratchRegistry;
// open() returns a new connection to the same db_ file on each call; a failure is reported through
// the message, and the caller gets whatever Store::open left in the pointer.
class RegistryStore : public Store_ {
 protected:
  std::shared_ptr<Store> open() {
    std::shared_ptr<Store> s;
    std::string msg;
    EXPECT_EQ(Store::open(db_, s, &msg), ERROR_SUCCESS) << msg;
    return s;
  }
  // Enumerates from index 0 up to the first code that is not ERROR_SUCCESS, whether that is
  // ERROR_NO_MORE_ITEMS or an error, so an error shows up as a shorter list rather than as a
  // failure of its own.
  static std::vector<std::string> value_names(Store& s, KeyId k) {
    std::vector<std::string> names;
    std::string n;
    for (std::uint32_t i = 0; s.enum_value(k, i, n, nullptr, nullptr) == ERROR_SUCCESS; ++i) names.push_back(n);
    return names;
  }
  static std::vector<std::string> key_names(Store& s, KeyId k) {
    std::vector<std::string> names;
    std::string n;
    for (std::uint32_t i = 0; s.enum_key(k, i, n) == ERROR_SUCCESS; ++i) names.push_back(n);
    return names;
  }
};

// fold_name lowercases ASCII and Cyrillic letters; other bytes pass through unchanged, so names
// outside those blocks compare exactly.
TEST(RegistryNameFold, FoldsAsciiAndCyrillic) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Property\\Log", "property\\log"},
      {"КЛЮЧ Ёлка", "ключ ёлка"},
      {"ЀЏ", "ѐџ"},        // the first row of the block
      {"ключ", "ключ"},    // already folded
      {"Äpfel", "Äpfel"},  // outside the folded blocks: exact
      {"\xD0", "\xD0"},    // a cut sequence stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(fold_name(c.in), c.out) << c.in;
}

// One connection writes and is closed at the end of its scope; a fresh one reads. Byte counts are
// kept exactly: the (pointer, length) string constructor keeps embedded NULs, so "default\0" with
// length 8 stores 8 bytes, and the empty binary value stores 0.
TEST_F(RegistryStore, TypedValuesSurviveARoundTripAcrossConnections) {
  struct Case {
    const char* name;
    std::uint32_t type;
    std::string bytes;
  };
  const Case cases[] = {
      {"Path", REG_SZ, std::string("/home/user/Входящие\0", 28)},
      {"Limit", REG_DWORD, std::string("\x0a\x00\x00\x00", 4)},
      {"Users", REG_BINARY, std::string("\x01\x00\x03\xff\x00z", 6)},
      {"Empty", REG_BINARY, std::string()},
      {"", REG_SZ, std::string("default\0", 8)},  // the key's unnamed value
  };
  {
    auto s = open();
    KeyId k = 0;
    ASSERT_EQ(s->create_key(Store::kRoot, "SOFTWARE\\VELTRANA\\ORVANTA\\Dossar\\Property\\Log", k), ERROR_SUCCESS);
    for (const auto& c : cases)
      ASSERT_EQ(s->set_value(k, c.name, c.type, c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())),
                ERROR_SUCCESS);
  }
  auto s = open();
  KeyId k = 0;
  ASSERT_EQ(s->open_key(Store::kRoot, "SOFTWARE\\VELTRANA\\ORVANTA\\Dossar\\Property\\Log", k), ERROR_SUCCESS);
  for (const auto& c : cases) {
    // type starts at 99 so a query that never sets it is caught. The first query passes a null
    // buffer and asks only for the size.
    std::uint32_t type = 99, size = 0;
    ASSERT_EQ(s->query_value(k, c.name, &type, nullptr, &size), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(size, c.bytes.size());
    // The buffer is 3 bytes larger and filled with '#'; the test expects room to come back as the
    // value's length, so substr(0, room) must equal the stored bytes exactly.
    std::string got(size + 3, '#');
    std::uint32_t room = static_cast<std::uint32_t>(got.size());
    ASSERT_EQ(s->query_value(k, c.name, &type, got.data(), &room), ERROR_SUCCESS);
    EXPECT_EQ(got.substr(0, room), c.bytes) << c.name;
    if (size > 0) {
      // One byte too small gives ERROR_MORE_DATA. This is skipped for the empty value, where size
      // - 1 would wrap to 4294967295.
      std::uint32_t small = size - 1;
      EXPECT_EQ(s->query_value(k, c.name, &type, got.data(), &small), ERROR_MORE_DATA);
      EXPECT_EQ(small, size);  // the needed size comes back
    }
  }
}

// Three spellings of one path give one KeyId, and created is false the second time. Writing
// ISDEBUG updates the value first written as IsDebug, and the enumerations return the spellings
// used when each item was created.
TEST_F(RegistryStore, NamesCompareWithoutCaseAndKeepTheirSpelling) {
  auto s = open();
  KeyId a = 0, b = 0;
  bool created = false;
  ASSERT_EQ(s->create_key(Store::kRoot, "Software\\Сортировка", a, &created), ERROR_SUCCESS);
  EXPECT_TRUE(created);
  ASSERT_EQ(s->create_key(Store::kRoot, "SOFTWARE\\сортировка", b, &created), ERROR_SUCCESS);
  EXPECT_FALSE(created);
  EXPECT_EQ(a, b);
  ASSERT_EQ(s->open_key(Store::kRoot, "software\\СОРТИРОВКА", b), ERROR_SUCCESS);
  EXPECT_EQ(a, b);

  const std::uint32_t one = 1, two = 2;
  ASSERT_EQ(s->set_value(a, "IsDebug", REG_DWORD, &one, 4), ERROR_SUCCESS);
  ASSERT_EQ(s->set_value(a, "ISDEBUG", REG_DWORD, &two, 4), ERROR_SUCCESS);  // the same value
  EXPECT_EQ(value_names(*s, a), std::vector<std::string>{"IsDebug"});
  std::uint32_t got = 0, size = 4;
  ASSERT_EQ(s->query_value(a, "isdebug", nullptr, &got, &size), ERROR_SUCCESS);
  EXPECT_EQ(got, 2u);

  KeyId root = 0;
  ASSERT_EQ(s->open_key(Store::kRoot, "Software", root), ERROR_SUCCESS);
  EXPECT_EQ(key_names(*s, root), std::vector<std::string>{"Сортировка"});
}

// Values list in creation order: rewriting ALPHA keeps its place and the spelling Alpha, while
// deleting mid and writing it again moves it to the end. Subkeys list in name order without case,
// so "B2" falls between "b" and "C".
TEST_F(RegistryStore, ValuesKeepCreationOrderAndSubkeysNameOrder) {
  auto s = open();
  KeyId k = 0;
  ASSERT_EQ(s->create_key(Store::kRoot, "Order", k), ERROR_SUCCESS);
  const std::uint32_t v = 7;
  for (const char* n : {"zeta", "Alpha", "mid", "beta"}) ASSERT_EQ(s->set_value(k, n, REG_DWORD, &v, 4), ERROR_SUCCESS);
  ASSERT_EQ(s->set_value(k, "ALPHA", REG_SZ, "x", 2), ERROR_SUCCESS);  // rewritten in place
  ASSERT_EQ(s->delete_value(k, "MID"), ERROR_SUCCESS);
  ASSERT_EQ(s->set_value(k, "mid", REG_DWORD, &v, 4), ERROR_SUCCESS);  // re-created: goes last
  EXPECT_EQ(value_names(*s, k), (std::vector<std::string>{"zeta", "Alpha", "beta", "mid"}));

  for (const char* n : {"b", "C", "a", "B2"}) {
    KeyId sub = 0;
    ASSERT_EQ(s->create_key(k, n, sub), ERROR_SUCCESS);
  }
  EXPECT_EQ(key_names(*s, k), (std::vector<std::string>{"a", "b", "B2", "C"}));
}

// Key A holds only B, so index 1 is past its end. Names one byte over kMaxValueNameBytes or
// kMaxKeyNameBytes are refused with ERROR_INVALID_PARAMETER.
TEST_F(RegistryStore, Win32ResultCodes) {
  auto s = open();
  KeyId k = 0, sub = 0, x = 0;
  ASSERT_EQ(s->create_key(Store::kRoot, "A\\B\\C", sub), ERROR_SUCCESS);
  ASSERT_EQ(s->open_key(Store::kRoot, "A", k), ERROR_SUCCESS);
  std::string name;
  std::uint32_t size = 0;
  EXPECT_EQ(s->open_key(Store::kRoot, "A\\missing", x), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(s->query_value(k, "none", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(s->delete_value(k, "none"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(s->enum_value(sub, 0, name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);  // an empty key exists
  EXPECT_EQ(s->enum_key(sub, 0, name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(s->enum_key(k, 1, name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(s->delete_key(Store::kRoot, "A"), ERROR_ACCESS_DENIED);  // has subkeys
  EXPECT_EQ(s->set_value(k, std::string(kMaxValueNameBytes + 1, 'n'), REG_DWORD, &size, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(s->create_key(k, std::string(kMaxKeyNameBytes + 1, 'k'), x), ERROR_INVALID_PARAMETER);

  // The lowercase path still matches A\B. The handle sub, on the deleted C, now reports
  // ERROR_KEY_DELETED rather than ERROR_FILE_NOT_FOUND, and A, left with no subkeys, can be
  // deleted.
  ASSERT_EQ(s->delete_tree(Store::kRoot, "a\\b"), ERROR_SUCCESS);
  EXPECT_EQ(s->open_key(k, "B", x), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(s->enum_key(sub, 0, name), ERROR_KEY_DELETED);  // a handle on a deleted key
  EXPECT_EQ(s->set_value(sub, "v", REG_DWORD, &size, 4), ERROR_KEY_DELETED);
  ASSERT_EQ(s->delete_key(Store::kRoot, "A"), ERROR_SUCCESS);
  EXPECT_EQ(s->open_key(Store::kRoot, "A", x), ERROR_FILE_NOT_FOUND);
}

// Each connection keeps its queries prepared between calls. A kept query
// must not keep its snapshot: what another connection (another process)
// writes in between is what the next call reads, for every kind of read.
TEST_F(RegistryStore, KeptQueriesSeeWhatAnotherConnectionWroteSince) {
  // The test relies on a KeyId from the writer naming the same key in the reader; the ASSERT_EQ(k,
  // w) below checks this.
  auto reader = open();
  auto writer = open();
  KeyId k = 0, w = 0;
  ASSERT_EQ(writer->create_key(Store::kRoot, "Shared\\Sub", w), ERROR_SUCCESS);
  ASSERT_EQ(writer->open_key(Store::kRoot, "Shared", w), ERROR_SUCCESS);
  const std::uint32_t one = 1, two = 2;
  ASSERT_EQ(writer->set_value(w, "v", REG_DWORD, &one, 4), ERROR_SUCCESS);
  ASSERT_EQ(reader->open_key(Store::kRoot, "Shared", k), ERROR_SUCCESS);
  ASSERT_EQ(k, w);

  const auto dword = [&](std::uint32_t& out) {
    std::uint32_t type = 0, size = 4;
    return reader->query_value(k, "v", &type, &out, &size);
  };
  struct Step {
    const char* what;
    std::function<void()> change;  // by the writer, between two reads
    LSTATUS valueRc;
    std::uint32_t value;
    std::vector<std::string> values, subkeys;
  };
  // Steps run in order, each on the state the one before left. Writing "V" rewrites "v" without
  // changing its case. After the additions, values read {v, u} in creation order and subkeys read
  // {Another, Sub} in name order.
  const Step steps[] = {
      {"as written", [] {}, ERROR_SUCCESS, 1, {"v"}, {"Sub"}},
      {"value rewritten",
       [&] { ASSERT_EQ(writer->set_value(w, "V", REG_DWORD, &two, 4), ERROR_SUCCESS); },
       ERROR_SUCCESS,
       2,
       {"v"},
       {"Sub"}},
      {"value and subkey added",
       [&] {
         KeyId more = 0;
         ASSERT_EQ(writer->set_value(w, "u", REG_SZ, "x", 2), ERROR_SUCCESS);
         ASSERT_EQ(writer->create_key(w, "Another", more), ERROR_SUCCESS);
       },
       ERROR_SUCCESS,
       2,
       {"v", "u"},
       {"Another", "Sub"}},
      {"value deleted",
       [&] { ASSERT_EQ(writer->delete_value(w, "v"), ERROR_SUCCESS); },
       ERROR_FILE_NOT_FOUND,
       0,
       {"u"},
       {"Another", "Sub"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Twice each: the second read runs on the queries the first one kept.
    for (int round = 0; round < 2; ++round) {
      std::uint32_t got = 0;
      EXPECT_EQ(dword(got), step.valueRc);
      if (step.valueRc == ERROR_SUCCESS) {
        EXPECT_EQ(got, step.value);
      }
      EXPECT_EQ(value_names(*reader, k), step.values);
      EXPECT_EQ(key_names(*reader, k), step.subkeys);
    }
  }
  // Once the writer deletes the tree, the reader's KeyId reports ERROR_KEY_DELETED, while opening
  // the path again gives ERROR_FILE_NOT_FOUND.
  ASSERT_EQ(writer->delete_tree(Store::kRoot, "Shared"), ERROR_SUCCESS);
  std::uint32_t got = 0;
  EXPECT_EQ(dword(got), ERROR_KEY_DELETED);
  KeyId again = 0;
  EXPECT_EQ(reader->open_key(Store::kRoot, "Shared", again), ERROR_FILE_NOT_FOUND);
}

// An empty path makes delete_tree clear the key's values and whole subtree, while the key itself
// stays with the same KeyId.
TEST_F(RegistryStore, DeleteTreeWithoutPathEmptiesTheKeyButKeepsIt) {
  auto s = open();
  KeyId k = 0, sub = 0;
  ASSERT_EQ(s->create_key(Store::kRoot, "K\\S1\\S2", sub), ERROR_SUCCESS);
  ASSERT_EQ(s->open_key(Store::kRoot, "K", k), ERROR_SUCCESS);
  ASSERT_EQ(s->set_value(k, "v", REG_SZ, "a", 2), ERROR_SUCCESS);
  ASSERT_EQ(s->delete_tree(k, ""), ERROR_SUCCESS);
  EXPECT_TRUE(key_names(*s, k).empty());
  EXPECT_TRUE(value_names(*s, k).empty());
  KeyId again = 0;
  EXPECT_EQ(s->open_key(Store::kRoot, "K", again), ERROR_SUCCESS);
  EXPECT_EQ(again, k);
}

// In each of the three cases open returns ERROR_BADDB and the file's bytes are compared before and
// after, so the store neither repairs nor rewrites it.
TEST_F(RegistryStore, ADamagedOrForeignFileIsReportedAndLeftAsItIs) {
  // Garbage, a foreign SQLite database, and a registry with a smashed page.
  {
    std::ofstream(db_, std::ios::binary) << std::string(8192, 'Z');
    const std::string before = slurp(db_);
    std::shared_ptr<Store> s;
    std::string msg;
    EXPECT_EQ(Store::open(db_, s, &msg), ERROR_BADDB);
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(msg.find(db_), std::string::npos) << msg;
    EXPECT_NE(msg.find("left as it is"), std::string::npos) << msg;
    EXPECT_EQ(slurp(db_), before);
    // No -wal file appears, so the store wrote nothing next to the file either.
    EXPECT_FALSE(std::filesystem::exists(db_ + "-wal"));
    LSTATUS rc = ERROR_SUCCESS;
    // current_user() is expected to hit the same file, since default_path() is checked to equal
    // db_ in a later test, and to return null with rc set to ERROR_BADDB.
    EXPECT_EQ(Store::current_user(&rc), nullptr);
    EXPECT_EQ(rc, ERROR_BADDB);
    std::filesystem::remove(db_);
  }
  {
    // Needs the sqlite3 shell on PATH. It makes a valid SQLite file that holds a table the store
    // does not know.
    const std::string cmd = "sqlite3 '" + db_ + "' 'CREATE TABLE t(x); INSERT INTO t VALUES(1);'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string before = slurp(db_);
    std::shared_ptr<Store> s;
    std::string msg;
    EXPECT_EQ(Store::open(db_, s, &msg), ERROR_BADDB);
    EXPECT_NE(msg.find("another program"), std::string::npos) << msg;
    EXPECT_EQ(slurp(db_), before);
    std::filesystem::remove(db_);
  }
  {
    {
      auto s = open();
      KeyId k = 0;
      ASSERT_EQ(s->create_key(Store::kRoot, "Fill", k), ERROR_SUCCESS);
      // Forty values of 3000 bytes make about 120000 bytes, which keeps the file above the 8 pages
      // of 4096 bytes asserted below.
      const std::string blob(3000, 'b');
      for (int i = 0; i < 40; ++i)
        ASSERT_EQ(s->set_value(k, "v" + std::to_string(i), REG_BINARY, blob.data(), 3000), ERROR_SUCCESS);
    }  // the last close checkpoints the log into the file
    ASSERT_FALSE(std::filesystem::exists(db_ + "-wal"));
    std::string bytes = slurp(db_);
    ASSERT_GT(bytes.size(), 8u * 4096);
    // Page 3 onward: the b-tree pages of the tables.
    for (std::size_t i = 2 * 4096; i < 6 * 4096; ++i) bytes[i] = static_cast<char>(0xA5 ^ i);
    std::ofstream(db_, std::ios::binary | std::ios::trunc) << bytes;
    std::shared_ptr<Store> s;
    std::string msg;
    EXPECT_EQ(Store::open(db_, s, &msg), ERROR_BADDB) << msg;
    EXPECT_EQ(slurp(db_), bytes);
  }
}

TEST_F(RegistryStore, CreatesItsFolderAndDefaultPathFollowsTheEnvironment) {
  const std::string nested = dir_ + "/a/b/registry.db";
  std::shared_ptr<Store> s;
  // open creates the missing folders a and b; the folder holding the file must be owner-only
  // (0700) once masked with perms::all.
  ASSERT_EQ(Store::open(nested, s), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(nested));
  EXPECT_EQ(std::filesystem::status(dir_ + "/a/b").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // Order traced here: a non-empty DOSSAR_REGISTRY_DB gives the path. When it is empty or unset,
  // $XDG_CONFIG_HOME/dossar/registry.db is used, and a relative XDG_CONFIG_HOME falls back to
  // $HOME/.config/dossar/registry.db.
  EXPECT_EQ(Store::default_path(), db_);
  setenv("DOSSAR_REGISTRY_DB", "", 1);  // empty: as if unset
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(Store::default_path(), "/cfg/dossar/registry.db");
  unsetenv("DOSSAR_REGISTRY_DB");
  EXPECT_EQ(Store::default_path(), "/cfg/dossar/registry.db");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  // HOME is saved so it can be put back for the tests that follow.
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(Store::default_path(), "/home/u/.config/dossar/registry.db");
  setenv("HOME", saved.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace platform::reg
