// CSettingsStore over the real registry store: each block's reader over an
// empty tree, a key without values and a full key; the writers' orders; the
// look-ups and walks over damaged entries; the text bound.
#include <functional>
#include <sstream>

#include "dossar/settings/certificate_name.h"
#include "tests/dossar/settings/settings_test_util.h"

namespace {

using dossar::settings::CSettingsStore;
using dossar::settings::EventLogSettings;
using dossar::settings::IssuerFields;
using dossar::settings::LogOptions;
using dossar::settings::MailSettings;
using dossar::settings::OwnerRecord;
using dossar::settings::SettingsKeyPath;
using dossar::settings::SortingSettings;
using platform::reg::HKEY_CURRENT_USER;
using platform::reg::RegistryKey;
using settings_test::Bytes;
using settings_test::SettingsTest;

// Runs CSettingsStore against the registry store with hand-built keys: MakeKey and FillMail plant
// trees, KeyExists and ValueNames inspect them afterwards, and Show flattens a reader's result
// into one string so a table can hold the expected text. The reader table pairs each block with a
// fill function and three expected strings for an empty tree, a bare key and a filled key, each
// run in its own database file. The writer check uses the failing-write hook to stop each writer
// at every position in turn, and the look-up checks plant damaged entries between good ones.
RegistryKey& MakeKey(RegistryKey& key, const std::string& subkey) {
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; the
  // key is returned so a write can be chained, as in MakeKey(k, ...).SetBinary.
  EXPECT_TRUE(key.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath(subkey))) << subkey;
  return key;
}

bool KeyExists(const std::string& subkey) {
  RegistryKey key;
  return key.OpenKey(HKEY_CURRENT_USER, SettingsKeyPath(subkey));
}

// Gives ok=0 or ok=1, then the numbers, then the texts in single quotes; Show(true, {5}, {"a"})
// gives "ok=1 5 'a'".
std::string Show(bool ok, std::initializer_list<std::uint32_t> numbers, std::initializer_list<std::string> texts = {}) {
  std::ostringstream out;
  out << "ok=" << ok;
  for (auto n : numbers) out << " " << n;
  for (const auto& t : texts) out << " '" << t << "'";
  return out.str();
}

// The values of a block written by hand (not by the store's writers).
void FillMail(RegistryKey& k) {
  // Values count up from 11 in the listed order, so Encript is 11 and Sorting is 23, matching the
  // full mail case.
  std::uint32_t v = 11;
  for (const char* name : {"Encript", "Signature", "LocalAdr", "GlobalAdr", "EnableClient", "EnableQuestion",
                           "EncOwner", "Result", "Min", "Password", "Izvlech", "Auto", "Sorting"})
    k.SetDword(name, v++);
}

// The tree a case is read from: no key, the key without values, or the key filled by the case's
// fill function.
enum class TreeState { kEmpty, kKeyOnly, kFull };

// read turns the reader's result into a Show string; empty, keyOnly and full are the strings it
// must give for each TreeState.
struct ReaderCase {
  const char* block;
  const char* key;
  std::function<void(RegistryKey&)> fill;
  std::function<std::string(CSettingsStore&)> read;
  std::string empty, keyOnly, full;
};

std::vector<ReaderCase> ReaderCases(const std::string& data) {
  return {
      {"mail", "Property\\Email", FillMail,
       [](CSettingsStore& s) {
         MailSettings m;  // as the callers set it
         // Over an empty tree and over a bare key alike the read succeeds and fills defaults, with
         // Min at 60, EnableClient, EnableQuestion, EncOwner, Auto and Sorting at 1 and the rest
         // 0.
         const bool ok = s.GetMailSettings(m);
         return Show(ok, {m.Encript, m.Signature, m.LocalAdr, m.GlobalAdr, m.EnableClient, m.EnableQuestion, m.EncOwner,
                          m.Result, m.Min, m.Password, m.Izvlech, m.Auto, m.Sorting});
       },
       "ok=1 0 0 0 0 1 1 1 0 60 0 0 1 1", "ok=1 0 0 0 0 1 1 1 0 60 0 0 1 1",
       "ok=1 11 12 13 14 15 16 17 18 19 20 21 22 23"},
      {"log options", "Property\\Log",
       [](RegistryKey& k) {
         std::uint32_t v = 31;
         for (const char* n : {"IsCert", "IsTime", "IsSgn", "IsOldEnc", "UnPackDoc", "Algoritm", "Format"})
           k.SetDword(n, v++);
       },
       [](CSettingsStore& s) {
         // Every field starts at 7 to show what the reader writes: over an empty tree only IsCert,
         // IsTime and IsSgn change (0 1 1) and the other four keep 7, while over a bare key all
         // seven are written (0 0 0 1 0 0 0).
         LogOptions o{7, 7, 7, 7, 7, 7, 7};
         const bool ok = s.GetLogOptions(o);
         return Show(ok, {o.IsCert, o.IsTime, o.IsSgn, o.IsOldEnc, o.UnPackDoc, o.Algoritm, o.Format});
       },
       "ok=1 0 1 1 7 7 7 7", "ok=1 0 0 0 1 0 0 0", "ok=1 31 32 33 34 35 36 37"},
      {"event log", "Property\\Log",
       [](RegistryKey& k) {
         k.SetDword("On", 0);
         k.SetDword("AutoOpen", 2);
         k.SetDword("Evry", 3);
         k.SetDword("Limit", 44);
         k.SetString("FileName", "журнал.log");
         k.SetString("Path", "/var/журнал");
         k.SetString("Shablon", "/t/шаблон.tpl");
       },
       [](CSettingsStore& s) {
         EventLogSettings e;
         // Over an empty tree or a bare key, On, AutoOpen and Evry default to 1, Limit to 10,
         // FileName and Shablon to empty and Path to data_ plus /Log.
         const bool ok = s.GetEventLogSettings(e);
         return Show(ok, {e.On, e.AutoOpen, e.Evry, e.Limit}, {e.FileName, e.Path, e.Shablon});
       },
       "ok=1 1 1 1 10 '' '" + data + "/Log' ''", "ok=1 1 1 1 10 '' '" + data + "/Log' ''",
       "ok=1 0 2 3 44 'журнал.log' '/var/журнал' '/t/шаблон.tpl'"},
      {"sorting", "Sorting\\ENC",
       [](RegistryKey& k) {
         // Error gets 1 and so on up to ResultExist at 6, the order the full case expects.
         std::uint32_t v = 1;
         for (const char* n : {"Error", "ErrorExist", "Source", "SourceExist", "Result", "ResultExist"})
           k.SetDword(n, v++);
         k.SetString("ResultPath", "/r");
         k.SetString("SourcePath", "/s");
         k.SetString("ErrorPath", "/e");
       },
       [](CSettingsStore& s) {
         // Over an empty tree the read returns true with the numbers set (Source 1, the rest 0)
         // but the paths still kept; over a bare key it returns false and changes nothing.
         SortingSettings x{9, 9, 9, 9, 9, 9, "kept", "kept", "kept"};
         const bool ok = s.GetSortSettings("ENC", x);
         return Show(ok, {x.Error, x.ErrorExist, x.Source, x.SourceExist, x.Result, x.ResultExist},
                     {x.ResultPath, x.SourcePath, x.ErrorPath});
       },
       "ok=1 0 0 1 0 0 0 'kept' 'kept' 'kept'", "ok=0 9 9 9 9 9 9 'kept' 'kept' 'kept'",
       "ok=1 1 2 3 4 5 6 '/r' '/s' '/e'"},
      {"ldap", "Ldap",
       [](RegistryKey& k) {
         k.SetString("Connect", "ldap.example");
         k.SetString("Port", "389");
         k.SetString("Search", "o=x");
         k.SetDword("Start", 1);
       },
       [](CSettingsStore& s) {
         // With no key or a bare key the read fails and leaves start and the three texts as passed
         // in; only the full key returns true.
         std::uint32_t start = 5;
         std::string c = "c", p = "p", q = "q";
         const bool ok = s.GetLdapSettings(start, c, p, q);
         return Show(ok, {start}, {c, p, q});
       },
       "ok=0 5 'c' 'p' 'q'", "ok=0 5 'c' 'p' 'q'", "ok=1 1 'ldap.example' '389' 'o=x'"},
      {"encryption", "Property\\Encript",
       [](RegistryKey& k) {
         k.SetDword("IsAuto", 0);
         k.SetObject("Users", {"a", "bc"});
       },
       [](CSettingsStore& s) {
         // isAuto starts at 5 and users holds stale, so the empty and bare-key cases show the
         // reader sets isAuto to 1 and clears the list; the numbers shown are isAuto and the list
         // size.
         std::uint32_t isAuto = 5;
         std::vector<std::string> users{"stale"};
         const bool ok = s.GetEncryptSettings(isAuto, users);
         std::string joined;
         for (const auto& u : users) joined += u + ";";
         return Show(ok, {isAuto, static_cast<std::uint32_t>(users.size())}, {joined});
       },
       "ok=1 1 0 ''", "ok=1 1 0 ''", "ok=1 0 2 'a;bc;'"},
  };
}

class SettingsStoreReaders : public SettingsTest {};

TEST_F(SettingsStoreReaders, EachBlockOverThreeTreeStates) {
  for (const TreeState state : {TreeState::kEmpty, TreeState::kKeyOnly, TreeState::kFull}) {
    for (const ReaderCase& c : ReaderCases(data_)) {
      // The file name differs per block and state, for example "rmail0.db" for mail over an empty
      // tree.
      UseDatabase(std::string("r") + c.block + std::to_string(static_cast<int>(state)) + ".db");
      if (state != TreeState::kEmpty) {
        RegistryKey k;
        MakeKey(k, c.key);
        if (state == TreeState::kFull) c.fill(k);
      }
      CSettingsStore store(data_);
      const std::string& want = state == TreeState::kEmpty     ? c.empty
                                : state == TreeState::kKeyOnly ? c.keyOnly
                                                               : c.full;
      EXPECT_EQ(c.read(store), want) << c.block << " state " << static_cast<int>(state);
      // Every reader leaves its key behind.
      EXPECT_TRUE(KeyExists(c.key)) << c.block;
    }
  }
}

TEST_F(SettingsStoreReaders, OneMissingSortingValueFailsTheWholeRead) {
  RegistryKey k;
  MakeKey(k, "Sorting\\DOC");
  for (const char* n : {"Error", "ErrorExist", "Source", "SourceExist", "Result", "ResultExist"}) k.SetDword(n, 2);
  k.SetString("ResultPath", "/r");  // SourcePath and ErrorPath missing
  CSettingsStore store(data_);
  // s stays default-constructed, so the checks below pass only if the reader wrote those fields
  // before stopping.
  SortingSettings s;
  EXPECT_FALSE(store.GetSortSettings("DOC", s));
  // The values before the missing one were read.
  EXPECT_EQ(s.Error, 2u);
  EXPECT_EQ(s.ResultExist, 2u);
  EXPECT_EQ(s.ResultPath, "/r");
}

TEST_F(SettingsStoreReaders, DamagedValuesCountAsMissing) {
  RegistryKey k;
  MakeKey(k, "Property\\Encript");
  k.SetString("Users", "not a list");
  // Users and IsAuto are both stored as text; the read still returns true, with isAuto at its
  // default 1 and users cleared, as for missing values.
  k.SetString("IsAuto", "1");
  CSettingsStore store(data_);
  std::uint32_t isAuto = 0;
  std::vector<std::string> users{"stale"};
  EXPECT_TRUE(store.GetEncryptSettings(isAuto, users));
  EXPECT_EQ(isAuto, 1u);
  EXPECT_TRUE(users.empty());
  // A list past the store's 1 MiB bound is not read either.
  const std::uint8_t big[] = {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x10, 0x00};
  std::vector<std::uint8_t> huge(big, big + sizeof big);
  // The buffer is the nine leading bytes followed by 1 MiB of 'x', 1048585 bytes in all.
  huge.resize(9 + (1u << 20), 'x');
  k.SetBinary("Users", huge.data(), static_cast<std::uint32_t>(huge.size()));
  // users is refilled so the check below shows that this read cleared it again.
  users = {"stale"};
  EXPECT_TRUE(store.GetEncryptSettings(isAuto, users));
  EXPECT_TRUE(users.empty());
}

TEST_F(SettingsStoreReaders, TextsUpToTheStoreBoundReadLongerOnesAreMissing) {
  RegistryKey k;
  MakeKey(k, "Certificats\\Users\\Profile");
  // kMaxStringBytes - 1 characters is the longest text that reads back; a text of exactly
  // kMaxStringBytes reads as empty, like a missing one.
  const std::string fits(platform::reg::kMaxStringBytes - 1, 'a');
  const std::string over(platform::reg::kMaxStringBytes, 'b');
  ASSERT_TRUE(k.SetString("A1", fits));
  ASSERT_TRUE(k.SetString("B2", over));
  CSettingsStore store(data_);
  EXPECT_EQ(store.GetUserProfile("A1"), fits);
  EXPECT_EQ(store.GetUserProfile("B2"), "");
  // The writer never stores what could not be read back.
  EXPECT_TRUE(store.SetUserProfile("C3", fits));
  // The over-long write fails and leaves C3's earlier value in place.
  EXPECT_FALSE(store.SetUserProfile("C3", over));
  EXPECT_EQ(store.GetUserProfile("C3"), fits);
  // An empty certificate name is refused.
  EXPECT_FALSE(store.SetUserProfile("", "x"));
}

class SettingsStoreWriters : public SettingsTest {};

struct WriterCase {
  // order holds the value names expected in the key, in the sequence ValueNames must report after
  // a partial write.
  const char* key;
  std::vector<std::string> order;
  std::function<bool(CSettingsStore&)> write;
};

// Enumerates value indices from 0 until the store stops returning ERROR_SUCCESS; a missing store
// or key gives an empty list.
std::vector<std::string> ValueNames(const std::string& subkey) {
  using namespace platform::reg;
  std::vector<std::string> names;
  auto store = Store::current_user();
  Key key;
  if (!store || Key::root(store).open(SettingsKeyPath(subkey), key) != ERROR_SUCCESS) return names;
  std::string name;
  for (std::uint32_t i = 0; store->enum_value(key.id(), i, name, nullptr, nullptr) == ERROR_SUCCESS; ++i)
    names.push_back(name);
  return names;
}

TEST_F(SettingsStoreWriters, StopAtTheFirstFailingValueKeepingTheOnesBefore) {
#ifndef QCRYPTO_TEST_HOOKS
  // The failing-write hook exists only with QCRYPTO_TEST_HOOKS, so the test is skipped otherwise.
  GTEST_SKIP() << "needs the test hooks of the registry store";
#else
  OwnerRecord owner;
  // This name makes the subkey Certificats\\Owner\\0A used by the last case.
  owner.Name = "0A";
  owner.SerNum = {1, 2, 3};
  const std::vector<WriterCase> cases = {
      {"Sorting\\SGN",
       {"Error", "ErrorExist", "Source", "SourceExist", "Result", "ResultExist", "ResultPath", "SourcePath",
        "ErrorPath"},
       [](CSettingsStore& s) { return s.SetSortSettings("SGN", SortingSettings{}); }},
      {"Ldap",
       {"Connect", "Port", "Search", "Start"},
       [](CSettingsStore& s) { return s.SetLdapSettings(1, "", "", ""); }},
      {"Property\\Email",
       {"LocalAdr", "GlobalAdr", "EnableClient", "EnableQuestion", "Encript", "Signature", "Result", "Password", "Min",
        "EncOwner", "Auto", "Sorting", "Izvlech"},
       [](CSettingsStore& s) { return s.SetMailSettings(MailSettings{}); }},
      {"Property\\Log",
       {"AutoOpen", "Evry", "Limit", "FileName", "Path", "On", "Shablon"},
       [](CSettingsStore& s) { return s.SetEventLogSettings(EventLogSettings{}); }},
      {"Property\\Log",
       {"IsCert", "IsTime", "IsSgn", "IsOldEnc", "UnPackDoc", "Algoritm", "Format"},
       [](CSettingsStore& s) { return s.SetLogOptions(LogOptions{}); }},
      {"Property\\Encript", {"IsAuto", "Users"}, [](CSettingsStore& s) { return s.SetEncryptSettings(1, {"a"}); }},
      {"Certificats\\Owner\\0A",
       {"Email", "File", "Path", "Profile", "SCZI", "SerNum"},
       [owner](CSettingsStore& s) { return s.SetOwnerRecord(owner); }},
  };
  int n = 0;
  for (const WriterCase& c : cases) {
    // Write number fail is made to fail, so fail - 1 values land, and the pass one past the value
    // count fails nothing and must succeed; for Ldap's four values, fail 3 leaves Connect and Port
    // and returns false, and fail 5 writes all four and returns true.
    for (std::size_t fail = 1; fail <= c.order.size() + 1; ++fail) {
      UseDatabase("w" + std::to_string(++n) + ".db");
      RegistryKey k;
      MakeKey(k, c.key);  // made before the count starts: only values are counted
      CSettingsStore store(data_);
      settings_test::FailWriteNumber(static_cast<int>(fail));
      const bool ok = c.write(store);
      // The hook is reset at once, so later writes, including the next case's MakeKey, are not
      // failed.
      settings_test::FailWriteNumber(0);
      const std::size_t written = fail - 1;
      EXPECT_EQ(ok, written == c.order.size()) << c.key << " failing write " << fail;
      const std::vector<std::string> want(c.order.begin(), c.order.begin() + static_cast<long>(written));
      EXPECT_EQ(ValueNames(c.key), want) << c.key << " failing write " << fail;
    }
  }
#endif
}

class SettingsStoreLookups : public SettingsTest {};

TEST_F(SettingsStoreLookups, InUseSkipsDamagedEntriesAndNeverAnswersForTheEmptyText) {
  RegistryKey k;
  MakeKey(k, "Certificats\\Users\\Profile");
  k.SetDword("01", 7);  // damaged: not a text
  k.SetString("02", "Ёжик №1");
  RegistryKey e;
  MakeKey(e, "Certificats\\Users\\Email");
  e.SetString("03", "");  // an empty address is never in use
  RegistryKey a;
  MakeKey(a, "Certificats\\Owner\\0A");  // damaged: no values at all
  CSettingsStore store(data_);
  OwnerRecord o;
  o.Name = "0B";
  o.Profile = "Владелец";
  o.Email = "owner@example.ru";
  o.SerNum = {1};
  // The owner record adds its Profile and Email to what the two in-use look-ups search, next to
  // the Users texts and the empty 0A owner key.
  ASSERT_TRUE(store.SetOwnerRecord(o));
  struct Case {
    const char* text;
    bool profile, email;
  } cases[] = {{"Ёжик №1", true, false},
               {"Владелец", true, false},
               {"owner@example.ru", false, true},
               {"ёжик №1", false, false},
               {"", false, false}};
  // Matching is exact: a stored profile with only its first letter in another case is not in use,
  // and the empty text is never in use even though 03 stores an empty address.
  for (const auto& c : cases) {
    EXPECT_EQ(store.IsProfileInUse(c.text), c.profile) << c.text;
    EXPECT_EQ(store.IsEmailInUse(c.text), c.email) << c.text;
  }
}

TEST_F(SettingsStoreLookups, CertificateWalksSkipDamagedValues) {
  const Bytes a = settings_test::MakeCertificate("0A", "CA one", "a");
  const Bytes b = settings_test::MakeCertificate("0B", "CA one", "b");
  RegistryKey k;
  MakeKey(k, "Certificats\\Ca");
  k.SetBinary("0A", a.data(), static_cast<std::uint32_t>(a.size()));
  k.SetBinary("EMPTY", nullptr, 0);
  k.SetString("TEXT", "x");
  k.SetBinary("0B", b.data(), static_cast<std::uint32_t>(b.size()));
  CSettingsStore store(data_);
  std::vector<std::string> seen;
  Bytes der;
  bool damaged = false;
  std::uint32_t i = 0;
  // The loop continues while the call succeeds or flags damage, so damaged values are stepped over
  // instead of ending the walk; it stops at index 4, where both are false.
  for (; store.EnumCaCertificate(i, der, &damaged) || damaged; ++i) seen.push_back(damaged ? "damaged" : "cert");
  EXPECT_EQ(seen, (std::vector<std::string>{"cert", "damaged", "damaged", "cert"}));
  EXPECT_FALSE(damaged);
  dossar::settings::ConfigRecord rec;
  // ReadConfigRecord keeps only the two readable CA certificates, with 0B second.
  ASSERT_TRUE(dossar::settings::ReadConfigRecord(store, rec));
  ASSERT_EQ(rec.cas.size(), 2u);
  EXPECT_EQ(rec.cas[1], b);
}

TEST_F(SettingsStoreLookups, StoredCertificatesAreFoundByNameAndIssuer) {
  const Bytes user = settings_test::GoldenCertificate("ecr3410_leaf");
  const Bytes ca = settings_test::GoldenCertificate("rsa_self");
  const Bytes owner = settings_test::GoldenCertificate("r3410_leaf");
  dossar::settings::CertificateName u, c, o;
  ASSERT_EQ(dossar::settings::DecodeCertificateName(user, u), 0);
  ASSERT_EQ(dossar::settings::DecodeCertificateName(ca, c), 0);
  ASSERT_EQ(dossar::settings::DecodeCertificateName(owner, o), 0);
  // The CA certificate's serial text starts with a minus and is used unchanged as the value name.
  EXPECT_EQ(c.serial, "-0A0B0C0D0E");
  RegistryKey k;
  MakeKey(k, "Certificats\\Users").SetBinary(u.serial, user.data(), static_cast<std::uint32_t>(user.size()));
  RegistryKey kc;
  MakeKey(kc, "Certificats\\Ca").SetBinary(c.serial, ca.data(), static_cast<std::uint32_t>(ca.size()));
  CSettingsStore store(data_);
  OwnerRecord rec;
  rec.Name = o.serial;
  rec.SerNum = owner;
  ASSERT_TRUE(store.SetOwnerRecord(rec));
  // The third argument picks the owner records instead of Users: the user certificate is found
  // only with false, the owner only with true, and a different issuer does not match.
  EXPECT_TRUE(store.IsCertificateStored(u.serial, u.issuer, false));
  EXPECT_FALSE(store.IsCertificateStored(u.serial, c.issuer, false));
  EXPECT_FALSE(store.IsCertificateStored(u.serial, u.issuer, true));
  EXPECT_TRUE(store.IsCertificateStored(o.serial, o.issuer, true));
  EXPECT_TRUE(store.IsCaCertificateStored(c.serial, c.issuer));
  EXPECT_FALSE(store.IsCaCertificateStored(u.serial, u.issuer));
  IssuerFields changed = c.issuer;
  // Appending to field 6 of the issuer is enough to miss, so the issuer must match in that field
  // as well.
  changed[6] += "x";
  EXPECT_FALSE(store.IsCaCertificateStored(c.serial, changed));
  Bytes got;
  // The directory load finds a certificate in Users by its serial and also returns an owner's
  // SerNum bytes by the owner name.
  ASSERT_TRUE(store.LoadDirectoryCertificate(u.serial, got));
  EXPECT_EQ(got, user);
  got.clear();
  ASSERT_TRUE(store.LoadDirectoryCertificate(o.serial, got));
  EXPECT_EQ(got, owner);
  std::string name;
  got.clear();
  ASSERT_TRUE(store.EnumUserCertificate(0, got, nullptr, &name));
  EXPECT_EQ(name, u.serial);
  // Users holds a single certificate, so index 1 ends the walk.
  EXPECT_FALSE(store.EnumUserCertificate(1, got));
}

TEST_F(SettingsStoreLookups, OwnerRecordsSelectionAndEnumeration) {
  CSettingsStore store(data_);
  OwnerRecord none;
  EXPECT_FALSE(store.GetOwnerRecord(none));  // nothing selected
  // The failed read still leaves the Owner key behind.
  EXPECT_TRUE(KeyExists("Certificats\\Owner"));
  OwnerRecord a;
  a.Name = "0A";
  a.Profile = "Профиль";
  a.Path = "/media/ключ";
  a.File = "key.pse";
  a.Email = "a@example.ru";
  a.SCZI = 1;
  a.SerNum = {0x30, 0x01};
  ASSERT_TRUE(store.SetOwnerRecord(a));
  RegistryKey damaged;
  MakeKey(damaged, "Certificats\\Owner\\05");  // sorts first, and is damaged
  ASSERT_TRUE(store.SetSelectedOwner("0A"));
  OwnerRecord sel;
  ASSERT_TRUE(store.GetOwnerRecord(sel));
  EXPECT_EQ(sel.Name, "0A");
  EXPECT_EQ(sel.Path, "/media/ключ");
  EXPECT_EQ(sel.SerNum, a.SerNum);
  EXPECT_EQ(sel.SCZI, 1u);
  OwnerRecord r;
  bool bad = false;
  // Index 0 is the empty 05 key, so the call returns false with bad set; index 1 is 0A, and index
  // 2 is the end, with bad false.
  EXPECT_FALSE(store.EnumOwnerRecord(0, r, &bad));
  EXPECT_TRUE(bad);
  ASSERT_TRUE(store.EnumOwnerRecord(1, r, &bad));
  EXPECT_EQ(r.Name, "0A");
  EXPECT_FALSE(store.EnumOwnerRecord(2, r, &bad));
  EXPECT_FALSE(bad);
  // Selecting the empty name clears the selection, so the next read fails again.
  ASSERT_TRUE(store.SetSelectedOwner(""));
  OwnerRecord after;
  EXPECT_FALSE(store.GetOwnerRecord(after));
}

}  // namespace
