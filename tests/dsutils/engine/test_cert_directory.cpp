// The local certificate directory: executor entries, other users'
// certificates with their index keys, CA certificates, the CRL folder, the
// identity rule and import.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/dsutils/engine/cert_double.h"
#include "tests/dsutils/engine/engine_test_util.h"

namespace dsutils {
namespace {

using platform::reg::RegistryKey;
using testing::kCaA;
using testing::kCaB;
using testing::kUser;
using testing::make_certificate;

// Fixture for the certificate directory. Its helpers write registry values under the Certificats
// branch through open_key, and stored_user reads them back under kProductKey, so each test can
// build the exact registry state it needs before calling helper_.
class CertDirectory : public testing::EngineTest {
 protected:
  // certA_ and certB_ share the serial "1A2B" and the subject kUser and differ only in their CA.
  // Tests can therefore tell checks that look at the issuer from checks that look at the serial
  // alone. The asserts stop the test early if make_certificate returns empty bytes.
  void SetUp() override {
    EngineTest::SetUp();
    certA_ = make_certificate("1A2B", kUser, kCaA);
    certB_ = make_certificate("1A2B", kUser, kCaB);  // same serial, another CA
    ASSERT_FALSE(certA_.isEmpty());
    ASSERT_FALSE(certB_.isEmpty());
  }

  // Writes an Owner entry with six values: File, Path, Profile, Email, SCZI=3 and SerNum. Any
  // value named in skip is left out. SerNum gets cert, or, when cert is empty, the placeholder
  // "DER-" + name, so "Иван" stores "DER-Иван".
  void owner_entry(const std::string& name, const std::vector<std::string>& skip = {}, const QByteArray& cert = {}) {
    RegistryKey key;
    open_key(key, "\\Certificats\\Owner\\" + name);
    // True when v is not listed in skip. The default empty skip therefore writes all six values.
    auto wanted = [&](const std::string& v) { return std::find(skip.begin(), skip.end(), v) == skip.end(); };
    if (wanted("File")) key.SetString("File", "key.file");
    if (wanted("Path")) key.SetString("Path", "/media/key");
    if (wanted("Profile")) key.SetString("Profile", "Профиль " + name);
    if (wanted("Email")) key.SetString("Email", name + "@owner.ru");
    if (wanted("SCZI")) key.SetDword("SCZI", 3);
    const QByteArray bytes = cert.isEmpty() ? QByteArray("DER-" + QByteArray::fromStdString(name)) : cert;
    if (wanted("SerNum")) key.SetBinary("SerNum", bytes.constData(), static_cast<std::uint32_t>(bytes.size()));
  }
  // The Owner string on the Owner key names the selected entry. GetOwnerRecord on a default
  // OwnerRecord follows this selection, as OwnerRecordNeedsEveryValue shows.
  void select_owner(const std::string& name) {
    RegistryKey key;
    open_key(key, "\\Certificats\\Owner");
    key.SetString("Owner", name);
  }
  // Stores raw certificate bytes as a binary value under Users. Its name is the index, which is
  // the serial in hex in these tests.
  void user_cert(const std::string& name, const QByteArray& bytes) {
    RegistryKey key;
    open_key(key, "\\Certificats\\Users");
    key.SetBinary(name, bytes.constData(), static_cast<std::uint32_t>(bytes.size()));
  }
  // Writes one string into the Users subkey named by index. For example, Users\Email maps an index
  // name to an address.
  void user_string(const char* index, const std::string& name, const std::string& value) {
    RegistryKey key;
    open_key(key, std::string("\\Certificats\\Users\\") + index);
    key.SetString(name, value);
  }
  // Returns empty bytes when either the Users key or the named value is missing. An empty result
  // therefore also means "nothing stored".
  QByteArray stored_user(const std::string& name) {
    RegistryKey key;
    std::vector<std::uint8_t> buf;
    if (!key.OpenKey(platform::reg::HKEY_CURRENT_USER, std::string(kProductKey) + "\\Certificats\\Users") ||
        !key.QueryBinary(name, buf))
      return {};
    // The length is the size reported by key.last_size(), not the vector's size.
    return QByteArray(reinterpret_cast<const char*>(buf.data()), static_cast<qsizetype>(key.last_size()));
  }

  EngineHelper helper_;
  QByteArray certA_, certB_;
};

// A full entry is read back field by field. Then each value is dropped in turn from a separate
// entry named "e-<value>", so the cases don't overwrite one another.
TEST_F(CertDirectory, OwnerRecordNeedsEveryValue) {
  owner_entry("Иван");
  select_owner("Иван");
  OwnerRecord r;
  ASSERT_TRUE(helper_.GetOwnerRecord(r));
  EXPECT_EQ(r.name, "Иван");
  EXPECT_EQ(r.file, "key.file");
  EXPECT_EQ(r.path, "/media/key");
  EXPECT_EQ(r.profile, "Профиль Иван");
  EXPECT_EQ(r.sczi, 3u);
  EXPECT_EQ(r.serNum, "DER-Иван");

  // Each required value missing in turn (Email is not required).
  for (const char* missing : {"File", "Path", "Profile", "SCZI", "SerNum", "Email"}) {
    SCOPED_TRACE(missing);
    const std::string name = std::string("e-") + missing;
    owner_entry(name, {missing});
    OwnerRecord named;
    // Setting the name reads that entry directly instead of the one the Owner value selects.
    named.name = QString::fromStdString(name);
    // Only the row missing Email may still succeed. The other five missing values each make the
    // read fail.
    EXPECT_EQ(helper_.GetOwnerRecord(named), std::string(missing) == "Email");
  }
}

// Four ways a read can fail: no Owner key, an entry but no Owner value, an Owner value naming an
// absent entry, and a name holding a backslash.
TEST_F(CertDirectory, OwnerRecordSelection) {
  OwnerRecord none;
  EXPECT_FALSE(helper_.GetOwnerRecord(none)) << "no Certificats\\Owner key";
  owner_entry("Пётр");
  EXPECT_FALSE(helper_.GetOwnerRecord(none)) << "no Owner value";
  select_owner("Нет такого");
  OwnerRecord dangling;
  EXPECT_FALSE(helper_.GetOwnerRecord(dangling)) << "selected entry missing";
  // An entry name never walks into another key.
  owner_entry("Пётр\\Sub");
  OwnerRecord nested;
  nested.name = "Пётр\\Sub";
  EXPECT_FALSE(helper_.GetOwnerRecord(nested));
}

// With no executor, CheckOwner returns false and shows one stop-icon box. Once an entry is
// selected, it returns true and the message count stays at one, so no second box appears.
TEST_F(CertDirectory, CheckOwnerShowsTheStopBoxOnlyWhenMissing) {
  EXPECT_FALSE(helper_.CheckOwner());
  ASSERT_EQ(ui_.messages().size(), 1u);
  EXPECT_EQ(ui_.messages()[0].text, "Не определен  Исполнитель в Локальном справочнике сертификатов!");
  EXPECT_EQ(ui_.messages()[0].flags & MB_ICONMASK, unsigned{MB_ICONSTOP});
  owner_entry("Иван");
  select_owner("Иван");
  EXPECT_TRUE(helper_.CheckOwner());
  EXPECT_EQ(ui_.messages().size(), 1u);
}

TEST_F(CertDirectory, ProfilesAndAliases) {
  owner_entry("Иван");
  owner_entry("Без профиля", {"Profile"});
  EXPECT_EQ(helper_.GetOwnerProfile("Иван"), "Профиль Иван");
  EXPECT_EQ(helper_.GetOwnerProfile("Без профиля"), "");
  EXPECT_EQ(helper_.GetOwnerProfile(""), "");
  EXPECT_EQ(helper_.GetOwnerProfile("Нет"), "");
  // An unknown index, a missing Profile key and an empty owner name all give an empty string
  // rather than failing. Setting a profile or email under an empty index is refused.
  EXPECT_EQ(helper_.GetUserProfile("1A2B"), "") << "no Users\\Profile key";
  EXPECT_TRUE(helper_.SetUserProfile("1A2B", "Коллега"));
  EXPECT_EQ(helper_.GetUserProfile("1A2B"), "Коллега");
  EXPECT_EQ(helper_.GetUserProfile("FFFF"), "");
  EXPECT_FALSE(helper_.SetUserProfile("", "x"));
  EXPECT_FALSE(helper_.SetUserEmail("", "x@y"));
}

// A name found under Users wins. Otherwise an executor entry's SerNum is returned. On a miss or an
// empty name, out keeps its old contents.
TEST_F(CertDirectory, LoadDirectoryCertificateFallsBackToTheExecutor) {
  user_cert("1A2B", certA_);
  owner_entry("Иван", {}, certB_);
  QByteArray out;
  ASSERT_TRUE(helper_.LoadDirectoryCertificate("1A2B", out));
  EXPECT_EQ(out, certA_);
  ASSERT_TRUE(helper_.LoadDirectoryCertificate("Иван", out));
  EXPECT_EQ(out, certB_);
  out = "untouched";
  EXPECT_FALSE(helper_.LoadDirectoryCertificate("Нет", out));
  EXPECT_FALSE(helper_.LoadDirectoryCertificate("", out));
  EXPECT_EQ(out, "untouched");
}

TEST_F(CertDirectory, CaCertificatesByIndex) {
  QByteArray out;
  // Index 0 already fails before the Ca key exists.
  EXPECT_FALSE(helper_.EnumCaCertificate(0, out)) << "no Ca key";
  RegistryKey key;
  open_key(key, "\\Certificats\\Ca");
  const std::string longName(300, 'n');  // longer than the classic name buffer: still read
  key.SetBinary("first", "AAA", 3);
  key.SetBinary(longName, "BBBB", 4);
  key.SetBinary("last", "C", 1);
  std::vector<QByteArray> seen;
  // Enumeration stops at the first false. The test expects the values in the order they were
  // written, including the 300-character name.
  for (std::uint32_t i = 0; helper_.EnumCaCertificate(i, out); ++i) seen.push_back(out);
  EXPECT_EQ(seen, (std::vector<QByteArray>{"AAA", "BBBB", "C"}));
}

// The CRL path comes back only when IsUse is 1 and Path exists. IsUse 0 or a missing value gives
// an empty string.
TEST_F(CertDirectory, CrlFolder) {
  struct Case {
    const char* name;
    std::function<void(RegistryKey&)> setup;
    const char* expected;
  };
  const Case cases[] = {
      {"in use",
       [](RegistryKey& k) {
         k.SetDword("IsUse", 1);
         k.SetString("Path", "/srv/crl");
       },
       "/srv/crl"},
      {"not in use",
       [](RegistryKey& k) {
         k.SetDword("IsUse", 0);
         k.SetString("Path", "/srv/crl");
       },
       ""},
      {"no IsUse", [](RegistryKey& k) { k.SetString("Path", "/srv/crl"); }, ""},
      {"no Path", [](RegistryKey& k) { k.SetDword("IsUse", 1); }, ""},
  };
  EXPECT_EQ(helper_.GetCrlSettings(), "") << "no CRL key";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryKey key;
    open_key(key, "\\Certificats\\CRL");
    // Stale values are written and then the whole CRL tree is deleted. Each case thus starts from
    // a freshly created, empty key, and delete_tree must report ERROR_SUCCESS.
    key.SetDword("IsUse", 7);
    key.SetString("Path", "stale");
    ASSERT_TRUE(platform::reg::Store::current_user()->delete_tree(platform::reg::Store::kRoot,
                                                                  std::string(kProductKey) + "\\Certificats\\CRL") ==
                platform::reg::ERROR_SUCCESS);
    open_key(key, "\\Certificats\\CRL");
    c.setup(key);
    EXPECT_EQ(helper_.GetCrlSettings(), c.expected);
  }
}

// Lookup goes through Users\Email, where the value name is the index and the data is the address.
// The certificate is then read from Users under that index. Executor entries are matched through
// their own Email value.
TEST_F(CertDirectory, FindCertificateByEmail) {
  user_cert("1A2B", certA_);
  user_cert("00FF", certB_);
  user_cert("EMPTY", {});
  user_string("Email", "00FF", "other@example.ru");
  user_string("Email", "1A2B", "ivanov@example.ru");
  user_string("Email", "EMPTY", "empty@example.ru");
  user_string("Email", "long", std::string(3000, 'x'));
  // The address as a value name is not an entry of the index.
  user_string("Email", "named@example.ru", "something else");
  owner_entry("Иван", {}, "OWNER-DER");

  struct Case {
    const char* email;
    bool found;
    QByteArray expected;
  };
  // Matching is exact and case-sensitive. An index whose stored certificate is empty counts as not
  // found. So do an empty address and the 3000-character value, which matches nothing.
  const Case cases[] = {
      {"ivanov@example.ru", true, certA_},
      {"other@example.ru", true, certB_},
      {"Иван@owner.ru", true, "OWNER-DER"},
      {"IVANOV@example.ru", false, {}},
      {"named@example.ru", false, {}},
      {"empty@example.ru", false, {}},
      {"", false, {}},
      {"nobody@example.ru", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    QByteArray out;
    EXPECT_EQ(helper_.FindCertificateByEmail(QString::fromUtf8(c.email), out), c.found);
    // out is compared only on a hit. Its contents after a miss are not checked here.
    if (c.found) {
      EXPECT_EQ(out, c.expected);
    }
  }
}

// CompareNames gives 1 only when all eight fields are equal byte for byte. A field that is null on
// one side and empty on the other counts as equal.
TEST(CertIdentity, CompareNamesFieldByField) {
  DistinguishedName base;
  base.C = "RU";
  base.SP = "77";
  base.L = "Москва";
  base.O = "Орг";
  base.OU = "Отдел";
  base.T = "Инженер";
  base.CN = "Иванов";
  base.Email = "i@x.ru";
  EXPECT_EQ(EngineHelper::CompareNames(base, base), 1);
  // The pointer-to-member array lets one loop change each field in turn on a fresh copy of base.
  QByteArray DistinguishedName::*fields[] = {&DistinguishedName::C,  &DistinguishedName::SP,   &DistinguishedName::L,
                                             &DistinguishedName::O,  &DistinguishedName::OU,   &DistinguishedName::T,
                                             &DistinguishedName::CN, &DistinguishedName::Email};
  for (auto field : fields) {
    DistinguishedName other = base;
    // Appending "x" makes one field differ while the other seven stay equal. The pair must compare
    // as 0.
    other.*field += "x";
    EXPECT_EQ(EngineHelper::CompareNames(base, other), 0);
    other.*field = QByteArray();
    EXPECT_EQ(EngineHelper::CompareNames(base, other), 0) << "a field missing on one side";
  }
  DistinguishedName nullFields, emptyFields;
  emptyFields.CN = "";
  EXPECT_EQ(EngineHelper::CompareNames(nullFields, emptyFields), 1) << "missing counts as empty";
  DistinguishedName lower = base;
  lower.CN = "иванов";
  EXPECT_EQ(EngineHelper::CompareNames(base, lower), 0) << "exact, case included";
}

// Hex serials become decimal strings. "1A2B" is 1·4096 + 10·256 + 2·16 + 11 = 6699. A leading
// minus is kept, "00" becomes "0", and empty, spaced or non-hex input gives empty.
TEST(CertIdentity, SerialHexToDecimal) {
  struct Case {
    const char* hex;
    const char* decimal;
  };
  const Case cases[] = {
      {"0A", "10"},
      {"-0A", "-10"},
      {"00", "0"},
      {"1A2B", "6699"},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "340282366920938463463374607431768211455"},
      {"", ""},
      {"12zz", ""},
      {"zz", ""},
      {"1 2", ""},
  };
  // The 32-digit all-F row checks 2^128 − 1, which shows the conversion is not limited to 64 bits.
  for (const Case& c : cases) EXPECT_EQ(EngineHelper::SerialHexToDecimal(c.hex), QByteArray(c.decimal)) << c.hex;
  // 256 hex digits are converted, but 257 give empty.
  EXPECT_EQ(EngineHelper::SerialHexToDecimal(QByteArray(257, '1')), "") << "longer than any serial form";
  EXPECT_FALSE(EngineHelper::SerialHexToDecimal(QByteArray(256, '1')).isEmpty());
}

// Issuer names are taken by decoding both certificates while ScopedOpenSslFactory is in scope.
// IsCertificateStored then needs both the index and the issuer to match. With the flag true, it
// looks only at executor entries by name.
TEST_F(CertDirectory, StoredMeansSameSerialNameAndIssuer) {
  testing::ScopedOpenSslFactory crypto;
  DistinguishedName issuerA, issuerB;
  CertificateInfo info;
  ASSERT_EQ(makeDirectoryCryptoSession()->GetCertificateInfo(certA_, info), 0);
  issuerA = info.issuer;
  ASSERT_EQ(makeDirectoryCryptoSession()->GetCertificateInfo(certB_, info), 0);
  issuerB = info.issuer;

  user_cert("1A2B", certA_);
  user_cert("DAMAGED", "not a certificate");
  owner_entry("Иван", {}, certB_);
  EXPECT_TRUE(helper_.IsCertificateStored("1A2B", issuerA, false));
  EXPECT_FALSE(helper_.IsCertificateStored("1A2B", issuerB, false));
  EXPECT_FALSE(helper_.IsCertificateStored("DAMAGED", issuerA, false));
  EXPECT_FALSE(helper_.IsCertificateStored("FFFF", issuerA, false));
  EXPECT_TRUE(helper_.IsCertificateStored("Иван", issuerB, true));
  EXPECT_FALSE(helper_.IsCertificateStored("Иван", issuerA, true));
  EXPECT_FALSE(helper_.IsCertificateStored("1A2B", issuerA, true)) << "flag 1 reads executor entries only";
}

// Without a ScopedOpenSslFactory, decoding fails. The lookup and the import both return false, the
// stored bytes stay, and exactly one message reports the failure.
TEST_F(CertDirectory, WithoutAToolkitNothingDecodes) {
  user_cert("1A2B", certA_);
  EXPECT_FALSE(helper_.IsCertificateStored("1A2B", {}, false));
  EXPECT_FALSE(helper_.ImportCertificate(certA_, "a@b"));
  EXPECT_EQ(stored_user("1A2B"), certA_);
  ASSERT_EQ(ui_.messages().size(), 1u) << "the decode failure is shown";
}

// An import stores the certificate under its serial in hex with no profile, and indexes the given
// address. A second import of the same certificate returns false and leaves the profile and the
// first address as they were.
TEST_F(CertDirectory, ImportWritesCertificateAliasAndEmail) {
  testing::ScopedOpenSslFactory crypto;
  ASSERT_TRUE(helper_.ImportCertificate(certA_, "ivanov@example.ru"));
  EXPECT_EQ(stored_user("1A2B"), certA_);
  EXPECT_EQ(helper_.GetUserProfile("1A2B"), "");
  QByteArray found;
  ASSERT_TRUE(helper_.FindCertificateByEmail("ivanov@example.ru", found));
  EXPECT_EQ(found, certA_);

  // Importing it again writes nothing, not even the new address.
  EXPECT_TRUE(helper_.SetUserProfile("1A2B", "Коллега"));
  EXPECT_FALSE(helper_.ImportCertificate(certA_, "changed@example.ru"));
  EXPECT_EQ(helper_.GetUserProfile("1A2B"), "Коллега");
  EXPECT_TRUE(helper_.FindCertificateByEmail("ivanov@example.ru", found));
  EXPECT_FALSE(helper_.FindCertificateByEmail("changed@example.ru", found));
  EXPECT_TRUE(ui_.messages().empty());
}

// A certificate from another CA under a stored serial triggers a YES/NO box naming the serial. No
// keeps the stored one. Yes replaces the certificate, and the old address then no longer finds
// anything.
TEST_F(CertDirectory, ImportOfAnotherCaCertificateUnderAStoredSerialAsksFirst) {
  testing::ScopedOpenSslFactory crypto;
  ASSERT_TRUE(helper_.ImportCertificate(certA_, "ivanov@example.ru"));

  ui_.queueMessage(IDNO);
  EXPECT_FALSE(helper_.ImportCertificate(certB_, "beta@example.ru"));
  ASSERT_EQ(ui_.messages().size(), 1u);
  EXPECT_TRUE(ui_.messages()[0].text.contains("1A2B"));
  EXPECT_EQ(ui_.messages()[0].flags & MB_TYPEMASK, unsigned{MB_YESNO});
  EXPECT_EQ(stored_user("1A2B"), certA_) << "refused: the stored certificate stays";
  QByteArray found;
  EXPECT_FALSE(helper_.FindCertificateByEmail("beta@example.ru", found));

  // With no UI set, the import returns false and the stored bytes stay.
  EngineHelper::setUi(nullptr);  // no person to ask: the safe answer keeps it
  EXPECT_FALSE(helper_.ImportCertificate(certB_, "beta@example.ru"));
  EXPECT_EQ(stored_user("1A2B"), certA_);
  EngineHelper::setUi(&ui_);

  ui_.queueMessage(IDYES);
  EXPECT_TRUE(helper_.ImportCertificate(certB_, "beta@example.ru"));
  EXPECT_EQ(stored_user("1A2B"), certB_);
  ASSERT_TRUE(helper_.FindCertificateByEmail("beta@example.ru", found));
  EXPECT_EQ(found, certB_);
  EXPECT_FALSE(helper_.FindCertificateByEmail("ivanov@example.ru", found));
}

// A mail client waits on the import: nothing is asked, the stored
// certificate stays, and the log says so.
TEST_F(CertDirectory, ImportThatNeverAsksKeepsTheStoredCertificateUnderAClashingSerial) {
  testing::ScopedOpenSslFactory crypto;
  ASSERT_TRUE(log_to_scratch());
  ASSERT_TRUE(helper_.ImportCertificate(certA_, "ivanov@example.ru"));
  ui_.queueMessage(IDYES);  // would replace it, were it asked
  EXPECT_FALSE(helper_.ImportCertificate(certB_, "beta@example.ru", nullptr, EngineHelper::ImportClash::kKeepStored));
  EXPECT_TRUE(ui_.messages().empty());
  EXPECT_EQ(stored_user("1A2B"), certA_);
  QByteArray found;
  EXPECT_FALSE(helper_.FindCertificateByEmail("beta@example.ru", found));
  const QString logged = QString::fromStdString(read_file(path("events.log")));
  EXPECT_TRUE(logged.contains("1A2B") && logged.contains("beta@example.ru")) << logged.toStdString();
}

// Undecodable bytes give one message and create no Users key at all, not even an empty one.
TEST_F(CertDirectory, ImportOfUndecodableBytesShowsTheToolkitError) {
  testing::ScopedOpenSslFactory crypto;
  EXPECT_FALSE(helper_.ImportCertificate("garbage", "x@y"));
  ASSERT_EQ(ui_.messages().size(), 1u);
  EXPECT_EQ(stored_user("1A2B"), QByteArray());
  RegistryKey key;
  EXPECT_FALSE(key.OpenKey(platform::reg::HKEY_CURRENT_USER, std::string(kProductKey) + "\\Certificats\\Users"));
}

// Certificates count as the same when serial and issuer match, whatever the subject. Each case
// runs in both orders to check the result does not depend on argument order.
TEST_F(CertDirectory, CompareCertificatesByTheIdentityRule) {
  testing::ScopedOpenSslFactory crypto;
  const QByteArray otherSubject = make_certificate("1A2B", {"Петров", "", "RU", ""}, kCaA);
  const QByteArray otherSerial = make_certificate("1A2C", kUser, kCaA);
  struct Case {
    const char* name;
    QByteArray a, b;
    int expected;
  };
  const Case cases[] = {
      {"itself", certA_, certA_, 1},
      {"same serial and issuer, other subject", certA_, otherSubject, 1},
      {"other issuer", certA_, certB_, 0},
      {"other serial", certA_, otherSerial, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helper_.CompareCertificates(c.a, c.b), c.expected);
    EXPECT_EQ(helper_.CompareCertificates(c.b, c.a), c.expected);
  }
  EXPECT_TRUE(ui_.messages().empty());
  // Junk on either side gives 0 and one message per decode failure, while the valid cases above
  // showed none.
  for (const auto& [a, b] : {std::pair<QByteArray, QByteArray>{"junk", certA_}, {certA_, "junk"}}) {
    EXPECT_EQ(helper_.CompareCertificates(a, b), 0);
  }
  EXPECT_EQ(ui_.messages().size(), 2u) << "each decode failure is shown";
  // The opened and closed session counters of the factory must be equal, so every session the
  // comparisons opened was closed.
  EXPECT_EQ(crypto.counters().opened.load(), crypto.counters().closed.load()) << "every session closed";
}

}  // namespace
}  // namespace dsutils
