// Saving and loading the configuration through the real registry store; the
// tree before and after a refused load is read with the real sqlite3 program.
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dossar/settings/certificate_name.h"
#include "dossar/settings/config_transfer.h"
#include "platform/paths.h"
#include "tests/dossar/settings/settings_test_util.h"

namespace {

using namespace dossar::settings;
using platform::reg::HKEY_CURRENT_USER;
using platform::reg::RegistryKey;
using settings_test::Bytes;
using settings_test::ScriptedUi;
using settings_test::Slurp;
using settings_test::Spit;

// The serial as DecodeCertificateName reports it. The store files each certificate under this
// serial, so the tests look values up by it. A decoding failure fails the calling test.
std::string SerialOf(const Bytes& der) {
  CertificateName name;
  EXPECT_EQ(DecodeCertificateName(der, name), 0);
  return name.serial;
}

class ConfigFileRoundTrip : public settings_test::SettingsTest {
 protected:
  // A tree with something in every block, certificates of both kinds, and
  // the values a load must keep or drop.
  void FillTree(CSettingsStore& store) {
    // Three golden certificates plus one made here with serial 7B and Cyrillic names. rsa_'s
    // serial is reused later to build a clash.
    ca_ = settings_test::GoldenCertificate("rsa_self");
    gost_ = settings_test::GoldenCertificate("ecr3410_leaf");
    rsa_ = settings_test::MakeCertificate("7B", "Другой УЦ", "Пользователь");
    owner_ = settings_test::GoldenCertificate("r3410_leaf");
    RegistryKey ca;
    ASSERT_TRUE(ca.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\Ca")));
    // CAs are stored raw under Certificats\Ca, with their serial as the value name.
    ASSERT_TRUE(ca.SetBinary(SerialOf(ca_), ca_.data(), static_cast<std::uint32_t>(ca_.size())));
    RegistryKey users;
    ASSERT_TRUE(users.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\Users")));
    for (const Bytes* c : {&gost_, &rsa_})
      ASSERT_TRUE(users.SetBinary(SerialOf(*c), c->data(), static_cast<std::uint32_t>(c->size())));
    ASSERT_TRUE(store.SetUserProfile(SerialOf(gost_), "Ёжик №1"));
    ASSERT_TRUE(store.SetUserEmail(SerialOf(gost_), "ezhik@example.ru"));
    // "Smile ☺" holds a character the file cannot carry, so after a round trip the profile reads
    // "Smile ?".
    ASSERT_TRUE(store.SetUserProfile(SerialOf(rsa_), "Smile ☺"));
    OwnerRecord o;
    o.Name = SerialOf(owner_);
    o.Profile = "Владелец";
    o.Path = "/media/ключ";
    o.File = "key.pse";
    o.Email = "owner@example.ru";
    o.SerNum = owner_;
    ASSERT_TRUE(store.SetOwnerRecord(o));
    // Selecting the owner makes section 3 carry a selection rather than 0.
    ASSERT_TRUE(store.SetSelectedOwner(o.Name));
    EventLogSettings log;
    log.FileName = "журнал.log";
    log.Path = "/var/log/журнал";
    log.On = 0;
    log.Limit = 20;
    ASSERT_TRUE(store.SetEventLogSettings(log));
    ASSERT_TRUE(store.SetLogOptions(LogOptions{1, 0, 1, 0, 1, 2, 3}));
    MailSettings mail;
    mail.Min = 15;
    ASSERT_TRUE(store.SetMailSettings(mail));
    ASSERT_TRUE(store.SetSortSettings("ENC", SortingSettings{1, 1, 2, 0, 1, 0, "/рез", "/исх", "/ошибки"}));
    ASSERT_TRUE(store.SetEncryptSettings(0, {"7B", "Ёжик"}));
    ASSERT_TRUE(store.SetLdapSettings(1, "ldap.example", "389", "o=Организация"));
    RegistryKey root, crl;
    // IsDebug at the root and CRL\IsUse lie outside what the file carries. A load keeps IsDebug
    // and drops the CRL key, as SaveWipeLoadSaveGivesTheSameBytes checks.
    ASSERT_TRUE(root.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath("")));
    ASSERT_TRUE(root.SetDword("IsDebug", 1));
    ASSERT_TRUE(crl.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\CRL")));
    ASSERT_TRUE(crl.SetDword("IsUse", 1));
  }

  Bytes Save(CSettingsStore& store, const std::string& name) {
    const std::string path = dir_ + "/" + name;
    ScriptedUi ui;
    // Saves with the flag false and expects no box at all, then returns the file's exact bytes.
    EXPECT_TRUE(SaveConfig(store, path, false, &ui));
    EXPECT_TRUE(ui.messages.empty());
    return settings_test::AsBytes(Slurp(path));
  }

  // Loads `bytes` into the current tree; the tree must stay exactly as it
  // was, read by sqlite3 before and after.
  void ExpectRefused(const Bytes& bytes, ScriptedUi& ui, const std::string& why) {
    const std::string path = dir_ + "/refused.cfg";
    Spit(path, std::string(bytes.begin(), bytes.end()));
    // Dumps the tree with the sqlite3 program before the load, so the comparison does not depend
    // on the store's own reading code.
    const auto before = settings_test::DumpDatabase(db_);
    ASSERT_TRUE(before.ran);
    CSettingsStore store(data_);
    EXPECT_FALSE(LoadConfig(store, path, true, ui)) << why;
    const auto after = settings_test::DumpDatabase(db_);
    ASSERT_TRUE(after.ran);
    EXPECT_EQ(before.text, after.text) << why;
    // The filled tree must show in the dump. This keeps an empty or failed dump from comparing
    // equal by chance.
    EXPECT_NE(before.text.find("IsDebug"), std::string::npos);
  }

  Bytes ca_, gost_, rsa_, owner_;
};

TEST_F(ConfigFileRoundTrip, FreshTreeSavesTheGoldenFile) {
  CSettingsStore store(data_);
  const Bytes got = Save(store, "fresh.cfg");
  // Header, version, sections 1-3 empty (3 with "none selected"), 4-16 with
  // their defaults, no template, the end mark and the trailer.
  auto u32 = [](Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto str = [&](Bytes& b, const std::string& s) {
    u32(b, static_cast<std::uint32_t>(s.size() + 1));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  };
  Bytes want;
  str(want, "<<< VELTRANA. Dossar config file >>>");
  // Version 2, then sections 1 to 3, which are empty, with section 3's 0 meaning no owner
  // selected.
  for (std::uint32_t v : {2u, 1u, 0u, 2u, 0u, 3u, 0u, 0u}) u32(want, v);
  for (std::uint32_t v : {4u, 1u, 1u, 1u, 1u, 10u}) u32(want, v);
  str(want, "");
  // The default log path is the store's data folder plus "/Log", so it follows data_.
  str(want, data_ + "/Log");
  u32(want, 0);
  for (std::uint32_t v : {5u, 1u, 0u, 0u, 0u, 1u, 0u, 0u, 0u, 0u}) u32(want, v);
  for (std::uint32_t v : {6u, 1u, 1u, 1u, 0u, 60u, 0u, 0u, 0u, 0u, 1u, 1u, 1u, 0u, 0u, 0u}) u32(want, v);
  auto sorting = [&](std::uint32_t id) {
    for (std::uint32_t v : {id, 1u, 0u, 0u, 0u, 0u, 1u, 0u}) u32(want, v);
    for (int i = 0; i < 3; ++i) str(want, "");
    u32(want, 0);
  };
  for (std::uint32_t id = 7; id <= 11; ++id) sorting(id);
  for (std::uint32_t v : {12u, 1u, 1u, 0u, 0u}) u32(want, v);
  for (std::uint32_t id = 13; id <= 15; ++id) sorting(id);
  for (std::uint32_t v : {16u, 1u, 0u}) u32(want, v);
  for (int i = 0; i < 3; ++i) str(want, "");
  u32(want, 0);
  u32(want, 0xFFFFFFFF);
  u32(want, 0);
  EXPECT_EQ(got, want);
}

TEST_F(ConfigFileRoundTrip, SaveWipeLoadSaveGivesTheSameBytes) {
  // Needs sqlite3 for the final dump. Without it the test is skipped, or fails when CI is "true".
  REQUIRE_SQLITE3();
  CSettingsStore store(data_);
  FillTree(store);
  const Bytes first = Save(store, "first.cfg");
  // Switches to an empty database. The same store object then works on the new tree through the
  // environment variable.
  UseDatabase("wiped.db");
  RegistryKey root;
  // IsDebug and a CRL value are planted in the new tree before the load to show which settings
  // outside the file survive it.
  ASSERT_TRUE(root.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath("")));
  ASSERT_TRUE(root.SetDword("IsDebug", 1));
  RegistryKey crl;
  ASSERT_TRUE(crl.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\CRL")));
  ASSERT_TRUE(crl.SetString("Path", "/crl"));
  ScriptedUi ui;
  // With the flag true, a successful load shows exactly one Information box naming the source
  // file.
  ASSERT_TRUE(LoadConfig(store, dir_ + "/first.cfg", true, ui));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0], "Конфигурация успешно загружена.\r\nИсходный файл: " + dir_ + "/first.cfg\r\n");
  EXPECT_EQ(ui.icons[0], ConfigUi::Icon::kInformation);
  // The loaded tree saves to the very same bytes, so nothing the file carries was lost or changed.
  EXPECT_EQ(Save(store, "second.cfg"), first);
  // Aliases under the serials; the character Windows-1251 lacks came back as "?".
  EXPECT_EQ(store.GetUserProfile(SerialOf(gost_)), "Ёжик №1");
  EXPECT_EQ(store.GetUserEmail(SerialOf(gost_)), "ezhik@example.ru");
  EXPECT_EQ(store.GetUserProfile(SerialOf(rsa_)), "Smile ?");
  OwnerRecord sel;
  ASSERT_TRUE(store.GetOwnerRecord(sel));
  EXPECT_EQ(sel.Path, "/media/ключ");
  // IsDebug stays, the CRL settings (not in the file) go; read with sqlite3.
  const auto dump = settings_test::DumpDatabase(db_);
  ASSERT_TRUE(dump.ran);
  // Dump rows read path|name|type|hex. IsDebug keeps its 4-byte little-endian value of 1.
  EXPECT_NE(dump.text.find("|IsDebug|4|01000000"), std::string::npos) << dump.text;
  EXPECT_EQ(dump.text.find("CRL"), std::string::npos) << dump.text;
  // The golden CA came back as a value named by its serial under Certificats\Ca.
  EXPECT_NE(dump.text.find("\\Certificats\\Ca|-0A0B0C0D0E|3|"), std::string::npos) << dump.text;
}

// Owner entries are not always named by a serial number (an older
// directory, a name given by hand): whatever the save wrote, the load takes
// back, names and selection included.
TEST_F(ConfigFileRoundTrip, OwnerEntriesNamedByAnyKeyNameComeBack) {
  CSettingsStore store(data_);
  const Bytes der = settings_test::GoldenCertificate("r3410_leaf");
  // Cyrillic, plain, lower-case hex, "../x" and "-" names, plus the certificate's own serial. None
  // may be renamed or refused.
  const std::vector<std::string> names = {"Мой ключ", "owner", "0a1b", "../x", "-", SerialOf(der)};
  for (std::size_t i = 0; i < names.size(); ++i) {
    OwnerRecord o;
    o.Name = names[i];
    o.Profile = "Владелец " + std::to_string(i);
    o.Path = "/media/ключ" + std::to_string(i);
    o.File = "key.pse";
    o.Email = "o" + std::to_string(i) + "@example.ru";
    o.SCZI = static_cast<std::uint32_t>(i);
    o.SerNum = der;
    ASSERT_TRUE(store.SetOwnerRecord(o)) << names[i];
  }
  ASSERT_TRUE(store.SetSelectedOwner("Мой ключ"));
  // A snapshot of every owner entry keyed by name, enumerated from index 0 until EnumOwnerRecord
  // returns false.
  const auto owners = [&store] {
    std::map<std::string, std::tuple<std::string, std::string, std::string, std::string, std::uint32_t, Bytes>> out;
    OwnerRecord o;
    for (std::uint32_t i = 0; store.EnumOwnerRecord(i, o); ++i)
      out[o.Name] = {o.Profile, o.Path, o.File, o.Email, o.SCZI, o.SerNum};
    return out;
  };
  const auto before = owners();
  ASSERT_EQ(before.size(), names.size());
  const Bytes saved = Save(store, "owners.cfg");

  // An empty database, so every entry found after the load came from the file.
  UseDatabase("owners-wiped.db");
  ScriptedUi ui;
  ASSERT_TRUE(LoadConfig(store, dir_ + "/owners.cfg", true, ui));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.icons[0], ConfigUi::Icon::kInformation) << ui.messages[0];
  EXPECT_EQ(owners(), before);
  OwnerRecord selected;
  ASSERT_TRUE(store.GetOwnerRecord(selected));
  EXPECT_EQ(selected.Name, "Мой ключ");
  // "Мой ключ" was set at index 0, so its Profile is "Владелец 0".
  EXPECT_EQ(selected.Profile, "Владелец 0");
  // And the tree it loaded saves to the same file.
  EXPECT_EQ(Save(store, "owners-again.cfg"), saved);
}

TEST_F(ConfigFileRoundTrip, VersionsAndDamagedFilesAreRefusedWithTheTreeUnchanged) {
  REQUIRE_SQLITE3();
  CSettingsStore store(data_);
  FillTree(store);
  const Bytes good = Save(store, "good.cfg");
  auto withVersion = [&](std::uint32_t v) {
    Bytes b = good;
    // Patches the version at offsets 41 to 44, just after the header's counted string of 4 + 36 +
    // 1 bytes.
    for (int i = 0; i < 4; ++i) b[41 + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  // ExpectRefused writes every case to this path, so each message names it.
  const std::string path = dir_ + "/refused.cfg";
  struct Case {
    const char* what;
    Bytes bytes;
    std::string text;
  } cases[] = {
      {"version 1", withVersion(1), "Файл: " + path + "\nне является файлом конфигурации для текущей версии Dossar!"},
      {"version 0", withVersion(0), "Файл: " + path + "\nне является файлом конфигурации для Dossar!"},
      {"cut at 10", Bytes(good.begin(), good.begin() + 10),
       "Файл: " + path + "\nне является файлом конфигурации для Dossar!"},
      {"cut in half", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
       "Файл: " + path + "\nне является файлом конфигурации для Dossar!"},
      {"cut before the end mark", Bytes(good.begin(), good.end() - 9),
       "Файл: " + path + "\nне является файлом конфигурации для Dossar!"},
      {"empty", Bytes{}, "Файл: " + path + "\nне является файлом конфигурации для Dossar!"},
  };
  // For each case the tree stays unchanged, and exactly one Stop box is shown, topmost.
  for (auto& c : cases) {
    ScriptedUi ui;
    ExpectRefused(c.bytes, ui, c.what);
    ASSERT_EQ(ui.messages.size(), 1u) << c.what;
    EXPECT_EQ(ui.messages[0], c.text) << c.what;
    EXPECT_EQ(ui.icons[0], ConfigUi::Icon::kStop);
    EXPECT_TRUE(ui.topmosts[0]);
  }
  ScriptedUi ui3;
  {
    // A newer version is read like version 2. With the flag false, success shows no box.
    const Bytes v3 = withVersion(3);
    Spit(path, std::string(v3.begin(), v3.end()));
  }
  EXPECT_TRUE(LoadConfig(store, path, false, ui3));
  EXPECT_TRUE(ui3.messages.empty());
}

TEST_F(ConfigFileRoundTrip, BadCertificatesRefuseOrSkipBeforeAnythingChanges) {
  REQUIRE_SQLITE3();
  CSettingsStore store(data_);
  FillTree(store);
  ConfigRecord rec;
  // Reads the filled tree into a record, which each block below alters and encodes.
  ASSERT_TRUE(ReadConfigRecord(store, rec));
  const Bytes other = settings_test::MakeCertificate("7B", "Третий УЦ", "Кто-то");  // the serial of rsa_
  {
    ConfigRecord twice = rec;
    // The same CA twice: refused, and no error code is recorded.
    twice.cas.push_back(twice.cas[0]);
    ScriptedUi ui;
    ExpectRefused(EncodeConfig(twice), ui, "a CA twice");
    EXPECT_TRUE(ui.errors.empty());
  }
  {
    ConfigRecord clash = rec;
    // Reuses the golden CA's serial (the one the dump shows under Ca) with a different issuer, so
    // two CAs would share one value name.
    clash.cas.push_back(settings_test::MakeCertificate("-0A0B0C0D0E", "Чужой", "Чужой"));
    ScriptedUi ui;
    ExpectRefused(EncodeConfig(clash), ui, "a CA serial under another issuer");
  }
  {
    ConfigRecord broken = rec;
    // A SEQUENCE holding a one-byte INTEGER, which does not decode as a certificate. The load
    // records error 186 once and is refused.
    broken.cas.push_back({0x30, 0x03, 0x02, 0x01, 0x01});
    ScriptedUi ui;
    ExpectRefused(EncodeConfig(broken), ui, "a CA that does not decode");
    EXPECT_EQ(ui.errors, std::vector<int>{186});
  }
  {
    // A store that fails in the middle of the load rolls all of it back.
#ifdef QCRYPTO_TEST_HOOKS
    for (int n : {1, 5, 30}) {
      ScriptedUi ui;
      // Makes the first, fifth and thirtieth store write fail, one per run. Each time the whole
      // load must be rolled back. Resetting to 0 afterwards keeps later writes from failing.
      settings_test::FailWriteNumber(n);
      ExpectRefused(EncodeConfig(rec), ui, "write " + std::to_string(n) + " fails");
      settings_test::FailWriteNumber(0);
    }
#endif
  }
  // Other users: one that does not decode and one whose serial another
  // issuer's certificate of the file already has are skipped with a box.
  ConfigRecord users = rec;
  // An empty SEQUENCE that does not decode, and `other`, whose serial 7B clashes with rsa_ under
  // another issuer. Unlike CAs, these are skipped with a box while the rest loads.
  users.users.push_back({{0x30, 0x00}, "x", "x"});
  users.users.push_back({other, "Кто-то", "who@example.ru"});
  const std::string path = dir_ + "/users.cfg";
  const Bytes bytes = EncodeConfig(users);
  Spit(path, std::string(bytes.begin(), bytes.end()));
  ScriptedUi ui;
  ASSERT_TRUE(LoadConfig(store, path, false, ui));
  EXPECT_EQ(ui.errors, std::vector<int>{186});
  ASSERT_EQ(ui.errorTexts.size(), 1u);
  EXPECT_EQ(ui.errorTexts[0], FormatText(kUserSerialClashText, "7B"));
  Bytes stored;
  // 7B still holds rsa_'s bytes and its profile from the file. `other` did not replace it.
  ASSERT_TRUE(store.LoadDirectoryCertificate("7B", stored));
  EXPECT_EQ(stored, rsa_);
  EXPECT_EQ(store.GetUserProfile("7B"), "Smile ?");
}

TEST_F(ConfigFileRoundTrip, TemplateExistsThenNoThenCancel) {
  CSettingsStore store(data_);
  FillTree(store);
  const std::string src = dir_ + "/src";
  ASSERT_TRUE(platform::CreateDirectoryPath(src));
  Spit(src + "/отчёт.tpl", "NEW TEMPLATE");
  RegistryKey log;
  ASSERT_TRUE(log.OpenKey(HKEY_CURRENT_USER, SettingsKeyPath("Property\\Log")));
  // Shablon points at a template outside the data folder. The save embeds that file's bytes under
  // its name.
  ASSERT_TRUE(log.SetString("Shablon", src + "/отчёт.tpl"));
  Save(store, "t.cfg");
  // A load writes the embedded template into the data folder under the name from the file.
  const std::string target = data_ + "/отчёт.tpl";
  const std::string question = "Файл шаблона уже существует.\r\nФайл шаблона: " + target + "\r\nЗаменить?";
  auto shablon = [&] {
    EventLogSettings s;
    store.GetEventLogSettings(s);
    return s.Shablon;
  };
  {  // no file there: no question
    ScriptedUi ui;
    ASSERT_TRUE(LoadConfig(store, dir_ + "/t.cfg", false, ui));
    EXPECT_TRUE(ui.questions.empty());
    EXPECT_EQ(Slurp(target), "NEW TEMPLATE");
    EXPECT_EQ(shablon(), target);
  }
  Spit(target, "OLD");
  {  // Yes: replaced
    ScriptedUi ui;
    // The existing file prompts the question once. Yes overwrites it in place.
    ui.answers = {true};
    ASSERT_TRUE(LoadConfig(store, dir_ + "/t.cfg", false, ui));
    EXPECT_EQ(ui.questions, std::vector<std::string>{question});
    EXPECT_EQ(Slurp(target), "NEW TEMPLATE");
  }
  Spit(target, "OLD");
  {  // No, then another name
    ScriptedUi ui;
    ui.answers = {false};
    // No, then the save dialog returns another path. The template is written there, Shablon
    // follows it, and the old file is left alone.
    ui.files = {dir_ + "/elsewhere.tpl"};
    ASSERT_TRUE(LoadConfig(store, dir_ + "/t.cfg", false, ui));
    ASSERT_EQ(ui.dialogs.size(), 1u);
    EXPECT_TRUE(ui.dialogs[0].save);
    EXPECT_EQ(ui.dialogs[0].defaultExtension, ".tpl");
    EXPECT_EQ(ui.dialogs[0].proposedName, "отчёт.tpl");
    EXPECT_EQ(ui.dialogs[0].filter, "Файлы шаблонов (*.tpl)|*.tpl| Все файлы (*.*)|*.*|");
    EXPECT_TRUE(ui.dialogs[0].overwritePrompt);
    EXPECT_EQ(Slurp(target), "OLD");
    EXPECT_EQ(Slurp(dir_ + "/elsewhere.tpl"), "NEW TEMPLATE");
    EXPECT_EQ(shablon(), dir_ + "/elsewhere.tpl");
  }
  {  // No, then Cancel: everything else loads, the template is cleared
    ScriptedUi ui;
    // No, and with no scripted file ChooseFile returns "", which acts as Cancel.
    ui.answers = {false};
    ASSERT_TRUE(LoadConfig(store, dir_ + "/t.cfg", false, ui));
    EXPECT_EQ(Slurp(target), "OLD");
    EXPECT_EQ(shablon(), "");
    EXPECT_EQ(store.GetUserProfile(SerialOf(gost_)), "Ёжик №1");
  }
}

TEST_F(ConfigFileRoundTrip, TemplateNamesFromTheFileStayInTheDataFolder) {
  CSettingsStore store(data_);
  const std::string outside = dir_ + "/outside.txt";
  Spit(outside, "UNTOUCHED");
  // data_/linked.tpl is a link to a file outside. The load must put a regular file in its place
  // and never write through the link.
  ASSERT_EQ(symlink(outside.c_str(), (data_ + "/linked.tpl").c_str()), 0);
  struct Case {
    std::string name;
    std::string written;  // empty: skipped
  } cases[] = {{"../../x.tpl", data_ + "/x.tpl"},
               {"/etc/y.tpl", data_ + "/y.tpl"},
               {"C:\\Program Files\\z.tpl", data_ + "/z.tpl"},
               {"..", ""},
               {".", ""},
               {"", ""},
               {"linked.tpl", data_ + "/linked.tpl"}};
  for (const auto& c : cases) {
    ConfigRecord rec;
    ASSERT_TRUE(ReadConfigRecord(store, rec));
    // Each case loads the current tree plus a one-byte template under the case's name.
    rec.templ = ConfigTemplate{c.name, {'T'}};
    const Bytes bytes = EncodeConfig(rec);
    Spit(dir_ + "/n.cfg", std::string(bytes.begin(), bytes.end()));
    ScriptedUi ui;
    // Yes answers the replace question that comes up when the target exists, as linked.tpl does.
    ui.answers = {true};
    ASSERT_TRUE(LoadConfig(store, dir_ + "/n.cfg", false, ui)) << c.name;
    EventLogSettings s;
    store.GetEventLogSettings(s);
    EXPECT_EQ(s.Shablon, c.written) << c.name;
    if (!c.written.empty()) {
      struct stat st {};
      // lstat checks the entry itself, not what a link points to, so it must now be a regular
      // file.
      ASSERT_EQ(lstat(c.written.c_str(), &st), 0) << c.name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
      EXPECT_EQ(Slurp(c.written), "T");
    }
  }
  EXPECT_EQ(Slurp(outside), "UNTOUCHED");
  // "../../x.tpl" was reduced to its last part and written inside the data folder, not two levels
  // up.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x.tpl"));
}

TEST_F(ConfigFileRoundTrip, UnwritableBackupRefusesTheLoad) {
  REQUIRE_SQLITE3();
  CSettingsStore store(data_);
  FillTree(store);
  Save(store, "good.cfg");
  // The private temporary root is open to others: no backup can go there.
  const std::string root = tmp_ + "/DOSSAR-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  // chmod sets exactly 0755 whatever the umask cut from mkdir's mode, so the root is readable by
  // others.
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  const auto before = settings_test::DumpDatabase(db_);
  ASSERT_TRUE(before.ran);
  ScriptedUi ui;
  ui.files = {dir_ + "/good.cfg"};
  // The dialog picks good.cfg, but the backup fails first. The load never starts and only
  // kBackupFailedText is shown.
  EXPECT_FALSE(OnLoadConfig(store, ui));
  EXPECT_EQ(ui.messages, std::vector<std::string>{kBackupFailedText});
  EXPECT_EQ(settings_test::DumpDatabase(db_).text, before.text);
  EXPECT_TRUE(std::filesystem::is_empty(root));
  // A private root takes the backup, the load runs and the backup goes.
  ASSERT_EQ(chmod(root.c_str(), 0700), 0);
  ScriptedUi ok;
  ok.files = {dir_ + "/good.cfg"};
  EXPECT_TRUE(OnLoadConfig(store, ok));
  ASSERT_EQ(ok.dialogs.size(), 1u);
  // The load asks with an open dialog, not a save dialog.
  EXPECT_FALSE(ok.dialogs[0].save);
  EXPECT_EQ(ok.dialogs[0].filter, "Файлы конфигурации (*.cfg)|*.cfg| Все файлы (*.*)|*.*|");
  EXPECT_EQ(ok.messages.size(), 1u);
  // The backup is removed once the load succeeds.
  EXPECT_TRUE(std::filesystem::is_empty(root));
}

TEST_F(ConfigFileRoundTrip, SaveDialogAndFoldersTheFileCannotCarry) {
  CSettingsStore store(data_);
  ScriptedUi ui;
  ui.files = {dir_ + "/menu.cfg"};
  // The scripted file stands in for the save dialog's answer. The dialog proposes config.cfg and
  // asks before overwriting.
  OnSaveConfig(store, ui);
  ASSERT_EQ(ui.dialogs.size(), 1u);
  EXPECT_EQ(ui.dialogs[0].proposedName, "config.cfg");
  EXPECT_EQ(ui.dialogs[0].defaultExtension, ".cfg");
  EXPECT_TRUE(ui.dialogs[0].overwritePrompt);
  EXPECT_EQ(ui.messages,
            std::vector<std::string>{"Конфигурация успешно сохранена.\r\nФайл: " + dir_ + "/menu.cfg\r\n"});
  // A folder with a character Windows-1251 lacks would load as another folder.
  ASSERT_TRUE(store.SetSortSettings("UNENC", SortingSettings{0, 0, 1, 0, 0, 0, "/ok", "/日本", "/ok"}));
  ScriptedUi refused;
  // Refused before any file is created. The box names the value's key path and the folder.
  EXPECT_FALSE(SaveConfig(store, dir_ + "/bad.cfg", true, &refused));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/bad.cfg"));
  EXPECT_EQ(refused.messages,
            std::vector<std::string>{FormatText(kPathNotSavableText, "Sorting\\UNENC\\SourcePath", "/日本")});
  // Cancelled: nothing written, nothing shown.
  ScriptedUi cancelled;
  // No scripted file, so ChooseFile returns "", which acts as Cancel.
  OnSaveConfig(store, cancelled);
  EXPECT_TRUE(cancelled.messages.empty());
  // Such a folder does not stop a load: the backup copy is written all the same.
  ScriptedUi load;
  load.files = {dir_ + "/menu.cfg"};
  // menu.cfg was saved before the bad folder existed. The backup of the current tree, folder
  // included, is still written, and the load runs.
  EXPECT_TRUE(OnLoadConfig(store, load));
  EXPECT_EQ(load.messages,
            std::vector<std::string>{"Конфигурация успешно загружена.\r\nИсходный файл: " + dir_ + "/menu.cfg\r\n"});
  SortingSettings s;
  ASSERT_TRUE(store.GetSortSettings("UNENC", s));
  // UNENC's source folder comes back as the empty value the file holds.
  EXPECT_EQ(s.SourcePath, "");
}

}  // namespace
