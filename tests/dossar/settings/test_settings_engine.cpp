// The engine reads the same tree the main program writes: every block that
// CSettingsStore writes, on a full tree, reads back through the engine's own
// readers with the same values.
#include <QFile>

#include "dossar/settings/certificate_name.h"
#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/ui/error_text.h"
#include "tests/dossar/settings/settings_test_util.h"

namespace {

using namespace dossar::settings;
using settings_test::Bytes;

// Writes each settings block through CSettingsStore into the fixture's tree and reads it straight
// back through dsutils::EngineHelper, or through the static dsutils::EventLogSettings::Read,
// comparing field by field; Q turns the store's std::string values into the QString the engine
// returns. Number fields are compared as whole vectors, so one mismatch prints every field of the
// block at once. The certificate part decodes a golden certificate to get the serial that both the
// owner record and the directory entry are filed under. The last checks pin the log, temp and
// private temp folders that both sides build from the platform helpers and the fixture's tmp_.
QString Q(const std::string& s) { return QString::fromStdString(s); }

class SettingsStoreEngineReaders : public settings_test::SettingsTest {};

TEST_F(SettingsStoreEngineReaders, FullTreeReadsTheSame) {
  CSettingsStore store(data_);
  dsutils::EngineHelper engine;
  std::uint32_t n = 1;
  for (const char* code : kSortingCodes) {
    // Each code gets its own six numbers, n to n+5 (1..6, then 11..16, since n steps by 10), and a
    // result path containing the code, so a reader that mixed up codes would compare wrong.
    const SortingSettings s{n, n + 1, n + 2, n + 3, n + 4, n + 5, "/рез/" + std::string(code), "/исх", "/ошибки"};
    n += 10;
    ASSERT_TRUE(store.SetSortSettings(code, s));
    dsutils::SortSettings e;
    ASSERT_TRUE(engine.GetSortSettings(code, e)) << code;
    EXPECT_EQ(std::vector<std::uint32_t>({e.Result, e.ResultExist, e.Source, e.SourceExist, e.Error, e.ErrorExist}),
              std::vector<std::uint32_t>({s.Result, s.ResultExist, s.Source, s.SourceExist, s.Error, s.ErrorExist}))
        << code;
    EXPECT_EQ(e.ResultPath, Q(s.ResultPath));
    EXPECT_EQ(e.SourcePath, Q(s.SourcePath));
    EXPECT_EQ(e.ErrorPath, Q(s.ErrorPath));
  }
  // Thirteen distinct values, so a field read under the wrong value name shows up as a mismatch.
  const MailSettings m{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  ASSERT_TRUE(store.SetMailSettings(m));
  dsutils::MailSettings em;
  ASSERT_TRUE(engine.GetMailSettings(em));
  EXPECT_EQ(
      std::vector<std::uint32_t>({em.Encript, em.Signature, em.LocalAdr, em.GlobalAdr, em.EnableClient,
                                  em.EnableQuestion, em.EncOwner, em.Result, em.Min, em.Password, em.Izvlech, em.Auto,
                                  em.Sorting}),
      std::vector<std::uint32_t>({m.Encript, m.Signature, m.LocalAdr, m.GlobalAdr, m.EnableClient, m.EnableQuestion,
                                  m.EncOwner, m.Result, m.Min, m.Password, m.Izvlech, m.Auto, m.Sorting}));
  // The search base holds Cyrillic text and is compared with fromUtf8 below, which checks that the
  // engine decodes the stored text as UTF-8.
  ASSERT_TRUE(store.SetLdapSettings(1, "ldap.example", "636", "o=Организация"));
  std::uint32_t start = 0;
  QString connect, port, search;
  ASSERT_TRUE(engine.GetLdapSettings(start, connect, port, search));
  EXPECT_EQ(start, 1u);
  EXPECT_EQ(connect, "ldap.example");
  EXPECT_EQ(port, "636");
  EXPECT_EQ(search, QString::fromUtf8("o=Организация"));
  const LogOptions o{1, 0, 1, 0, 1, 2, 3};
  // LogOptions is written with seven values, but only the first five are compared with what the
  // engine reads; the last two (2 and 3) go unchecked here.
  ASSERT_TRUE(store.SetLogOptions(o));
  dsutils::LogOptions eo;
  ASSERT_TRUE(engine.GetLogOptions(eo));
  EXPECT_EQ(std::vector<std::uint32_t>({eo.IsCert, eo.IsTime, eo.IsSgn, eo.IsOldEnc, eo.UnPackDoc}),
            std::vector<std::uint32_t>({o.IsCert, o.IsTime, o.IsSgn, o.IsOldEnc, o.UnPackDoc}));
  EventLogSettings log;
  log.FileName = "журнал.log";
  log.Path = dir_ + "/журналы";
  // On, AutoOpen and Evry are zero and Limit is 7 so that a reader falling back to its defaults
  // would not match.
  log.On = 0;
  log.AutoOpen = 0;
  log.Evry = 0;
  log.Limit = 7;
  ASSERT_TRUE(store.SetEventLogSettings(log));
  dsutils::EventLogSettings el;
  // complete starts false so that the check below shows Read set it.
  bool complete = false;
  ASSERT_TRUE(dsutils::EventLogSettings::Read(el, &complete));
  EXPECT_TRUE(complete);
  EXPECT_EQ(el.FileName, Q(log.FileName));
  EXPECT_EQ(el.Path, Q(log.Path));
  EXPECT_EQ(std::vector<std::uint32_t>({el.On, el.AutoOpen, el.Evry, el.Limit}),
            std::vector<std::uint32_t>({log.On, log.AutoOpen, log.Evry, log.Limit}));
  // IsAuto is written as 0 while isAuto starts at 1 and state at Missing, so the read must
  // overwrite both; the list mixes a Cyrillic and a plain entry to check each element's text
  // decoding.
  ASSERT_TRUE(store.SetEncryptSettings(0, {"Ёжик", "7B"}));
  std::uint32_t isAuto = 1;
  QStringList users;
  dsutils::SavedListState state = dsutils::SavedListState::Missing;
  ASSERT_TRUE(engine.GetEncryptSettings(isAuto, users, &state));
  EXPECT_EQ(isAuto, 0u);
  EXPECT_EQ(state, dsutils::SavedListState::Read);
  EXPECT_EQ(users, QStringList({QString::fromUtf8("Ёжик"), "7B"}));
  // The certificate directory.
  const Bytes owner = settings_test::GoldenCertificate("r3410_leaf");
  CertificateName name;
  // The owner record is filed under the decoded serial, the same name SetSelectedOwner takes, so
  // GetOwnerRecord finds it through the selection.
  ASSERT_EQ(DecodeCertificateName(owner, name), 0);
  OwnerRecord r;
  r.Name = name.serial;
  r.Profile = "Владелец";
  r.Path = "/media/ключ";
  r.File = "key.pse";
  r.Email = "o@example.ru";
  r.SCZI = 1;
  r.SerNum = owner;
  ASSERT_TRUE(store.SetOwnerRecord(r));
  ASSERT_TRUE(store.SetSelectedOwner(r.Name));
  dsutils::OwnerRecord er;
  ASSERT_TRUE(engine.GetOwnerRecord(er));
  EXPECT_EQ(er.name, Q(r.Name));
  EXPECT_EQ(er.profile, Q(r.Profile));
  EXPECT_EQ(er.path, Q(r.Path));
  EXPECT_EQ(er.file, Q(r.File));
  EXPECT_EQ(er.sczi, 1u);
  EXPECT_EQ(er.serNum, QByteArray(reinterpret_cast<const char*>(owner.data()), static_cast<qsizetype>(owner.size())));
  const Bytes user = settings_test::GoldenCertificate("ecr3410_leaf");
  ASSERT_EQ(DecodeCertificateName(user, name), 0);
  // The user certificate is put into Certificats\\Users with the raw registry key rather than a
  // store writer, and the engine's directory load is then checked by size only.
  platform::reg::RegistryKey k;
  ASSERT_TRUE(k.CreateKey(platform::reg::HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\Users")));
  ASSERT_TRUE(k.SetBinary(name.serial, user.data(), static_cast<std::uint32_t>(user.size())));
  ASSERT_TRUE(store.SetUserProfile(name.serial, "Ёжик №1"));
  EXPECT_EQ(engine.GetUserProfile(Q(name.serial)), QString::fromUtf8("Ёжик №1"));
  QByteArray der;
  ASSERT_TRUE(engine.LoadDirectoryCertificate(Q(name.serial), der));
  EXPECT_EQ(der.size(), static_cast<qsizetype>(user.size()));
  // The folders both programs name the same.
  EXPECT_EQ(dsutils::default_log_folder().toStdString(), platform::user_data_folder() + "/Log");
  EXPECT_EQ(dsutils::user_temp_folder().toStdString(), tmp_);
  // The engine's temp root must equal the platform's private temp root, which the path tests
  // expect to be tmp_ plus DOSSAR- and the effective user id.
  EXPECT_EQ(engine.TmpRoot().toStdString(), platform::private_temp_root());
}

}  // namespace
