// The directory's pages and sheet over a scratch registry store and the real
// toolkit: the executor rules, deleting and numbering, the stored form of a
// picked certificate, exports read back by the stock openssl command, the
// serial clash, the CRL values, the close protocol, Escape and help.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <map>

#include "crypto/cadb/library.h"
#include "dossar/certdir/pages/certdir_texts.h"
#include "dossar/certdir/pages/directory_pages.h"
#include "dossar/settings/settings_store.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/prompt_service.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/registry/registry_key.h"
#include "platform/temp_lock.h"
#include "quillon2/medium/ql_medium.h"
#include "quillon2/ql_frame.h"
#include "tests/support/gost_pki.h"
#include "tests/support/gui_test.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/pse_fixture.h"
#include "tests/support/ql_fixture.h"
#include "tests/support/run_program.h"

namespace {

using namespace dossar::certdir;
using dossar::settings::CSettingsStore;
using dossar::settings::OwnerRecord;
using dossar::settings::SettingsKeyPath;
using dsutils::IDNO;
using dsutils::IDYES;
using platform::reg::HKEY_CURRENT_USER;
using platform::reg::RegistryKey;
namespace fs = std::filesystem;

// Turns a UTF-8 literal into a QString, so the text constants can be compared with what the
// scripted prompt service recorded.
QString U(const char* s) { return QString::fromUtf8(s); }

// Keeps column widths in memory, keyed by entry name. Reading an unknown entry inserts and returns
// an empty string. The shared-widths test reads `values` directly to see what a page saved.
class MapProfile : public dsutils::widgets::ColumnWidthProfile {
 public:
  QString read(const QString& entry) override { return values[entry]; }
  void write(const QString& entry, const QString& widths) override { values[entry] = widths; }
  std::map<QString, QString> values;
};

// One certificate as the tests use it: the serial as even-length upper-case hex, the DER bytes,
// the PEM text, and the paths of its .der and .pem copies.
struct Cert {
  QString serial;
  QByteArray der;
  std::string pem;
  QString derFile, pemFile;
};

// One RSA hierarchy for the process (keys are the slow part), its
// certificates written as DER and PEM files below `dir`.
struct Pki {
  // The RSA root, intermediate and leaves, with their keys. SetUp requires four leaves.
  test_support::PkiHierarchy rsa;
  std::vector<Cert> leaves;  // serials 64.. (hex of 100..)
  Cert clash;                // serial of leaves[0], another issuer
  Cert root, inter;
  // Stays default-built, with an empty serial, when the GOST provider or key cannot be made. The
  // export test asserts a non-empty serial before it uses this.
  Cert gost;
};

// Copies the DER byte vector into a QByteArray so it can be compared with registry values and file
// contents.
QByteArray der_of(X509* x) {
  const auto v = test_support::to_der(x);
  return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}

// Fills a Cert and writes both files beside each other as `<stem>.der` and `<stem>.pem`. The
// serial is the big number printed by BN_bn2hex. The writes are not checked; a later read of the
// file shows any failure.
Cert write_cert(X509* x, const std::string& dir, const std::string& stem) {
  Cert c;
  c.der = der_of(x);
  c.pem = test_support::to_pem(x);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  char* hex = BN_bn2hex(bn);
  c.serial = QString::fromLatin1(hex);
  // Pads odd-length hex so serials match the stored names. 100 prints as "64" and stays; 0x4242
  // gives "4242"; 0x100 would give "100" and become "0100".
  if (c.serial.size() % 2) c.serial.prepend(QLatin1Char('0'));
  OPENSSL_free(hex);
  BN_free(bn);
  c.derFile = QString::fromStdString(dir + "/" + stem + ".der");
  c.pemFile = QString::fromStdString(dir + "/" + stem + ".pem");
  std::ofstream(c.derFile.toStdString(), std::ios::binary).write(c.der.constData(), c.der.size());
  std::ofstream(c.pemFile.toStdString(), std::ios::binary) << c.pem;
  return c;
}

// Builds the hierarchy once per process, because of the function-local static, and never frees it.
// If mkdtemp or the hierarchy fails, it returns a Pki with no leaves, and every test then stops at
// SetUp's size assertion.
Pki& pki() {
  static Pki* p = [] {
    auto* made = new Pki;
    std::string dir = (fs::temp_directory_path() / "dossar-certdir-pki-XXXXXX").string();
    if (!mkdtemp(dir.data()) || !test_support::pki_make_hierarchy(test_support::PkiKeyType::kRsa, 4, &made->rsa))
      return made;
    for (std::size_t i = 0; i < made->rsa.leaves.size(); ++i) {
      X509* leaf = made->rsa.leaves[i];
      // The first leaf carries an e-mail in its subject.
      if (i == 0) {
        // Adding the e-mail changes the subject and so invalidates the leaf's signature. The leaf
        // is signed again with the intermediate key and SHA-256, which keeps it verifiable.
        X509_NAME_add_entry_by_txt(X509_get_subject_name(leaf), "emailAddress", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("ivanov@example.ru"), -1, -1, 0);
        X509_sign(leaf, made->rsa.inter_key, EVP_sha256());
      }
      made->leaves.push_back(write_cert(leaf, dir, "leaf" + std::to_string(i)));
    }
    // The clash certificate gets serial 100, the same number as leaves[0], but is signed by the
    // root instead of the intermediate. It has the same serial text and a different issuer.
    test_support::PkiCertSpec spec;
    spec.common_name = "Clash";
    spec.serial = 100;
    X509* clash = test_support::pki_make_cert(made->rsa.leaf_key, spec, made->rsa.root, made->rsa.root_key);
    made->clash = write_cert(clash, dir, "clash");
    X509_free(clash);
    made->root = write_cert(made->rsa.root, dir, "root");
    made->inter = write_cert(made->rsa.inter, dir, "inter");
    // GOST keys come from the project's provider and random layer.
    qcrypto::RAND_set_rand_method(&test_support::kSystemRand);
    EVP_PKEY* gkey =
        qcrypto::evp_provider_start() == 1 ? test_support::gost_new_key(test_support::GostKeyType::kEcr3410) : nullptr;
    test_support::CertSpec gspec;
    gspec.common_name = "Гост Пользователь";
    gspec.serial = 0x4242;
    // A self-signed GOST certificate: no issuer certificate, and its own key signs it.
    X509* g = gkey ? test_support::gost_make_cert(gkey, gspec, nullptr, gkey) : nullptr;
    if (g) made->gost = write_cert(g, dir, "gost");
    X509_free(g);
    EVP_PKEY_free(gkey);
    qcrypto::RAND_set_rand_method(nullptr);
    return made;
  }();
  return *p;
}

// Each test gets a fresh temporary folder. That folder holds the registry database the settings
// store uses, and it serves as TMPDIR, so TearDown can inspect the temporary copies the pages
// make.
class CertdirPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pki().leaves.size(), 4u);
    std::string tmpl = (fs::temp_directory_path() / "dossar-certdir-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The registry store lives in a per-test file, so values written by one test never reach
    // another.
    setenv("DOSSAR_REGISTRY_DB", (dir_ + "/registry.db").c_str(), 1);
    // An empty saved value means TMPDIR was unset; TearDown then unsets it instead of restoring
    // it.
    oldTmp_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    fs::create_directories(dir_ + "/tmp");
    setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
    // The page dependencies point at scripted fakes. Error codes, viewed DER and help topics are
    // only recorded, so tests can count them.
    deps_.session = &session_;
    deps_.prompts = &prompts_;
    deps_.files = &files_;
    deps_.profile = &profile_;
    deps_.showError = [this](int code) { errors_.push_back(code); };
    deps_.viewDer = [this](const QByteArray& der) { viewed_.push_back(der); };
    deps_.help = [this](int topic) { help_.push_back(topic); };
  }
  // `rfind(prefix, 0) == 0` is a prefix test. No file below the test's TMPDIR may start with "vt_"
  // once a test ends.
  void TearDown() override {
    // No temporary copy is left behind.
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/tmp"))
      EXPECT_NE(e.path().filename().string().rfind("vt_", 0), 0u) << e.path();
    // Every prompt a test caused must have been met by a queued answer.
    EXPECT_EQ(prompts_.unexpected(), 0);
    unsetenv("DOSSAR_REGISTRY_DB");
    if (oldTmp_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  // Returns the executor serial stored under the owner key. It returns an empty string when the
  // key or the value is absent.
  static std::string owner_value() {
    RegistryKey key;
    std::string v;
    if (key.OpenKey(HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\Owner"))) key.QueryString("Owner", v);
    return v;
  }
  static void set_owner_value(const std::string& v) {
    RegistryKey key;
    ASSERT_TRUE(key.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\Owner")));
    ASSERT_TRUE(key.SetString("Owner", v));
  }
  // Writes an owner record named by the certificate's serial. SerNum receives the whole DER, the
  // same form the page is checked to store when it reads a PEM file.
  static void store_owner(const Cert& c) {
    OwnerRecord r;
    r.Name = c.serial.toStdString();
    r.Path = "C:\\keys";
    r.Profile = "alias-" + r.Name;
    r.SCZI = 1;
    r.SerNum.assign(c.der.begin(), c.der.end());
    ASSERT_TRUE(CSettingsStore().SetOwnerRecord(r));
  }
  static void store_binary(const char* subkey, const QString& name, const QByteArray& bytes) {
    RegistryKey key;
    ASSERT_TRUE(key.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath(subkey)));
    ASSERT_TRUE(key.SetBinary(name.toStdString(), bytes.constData(), static_cast<std::uint32_t>(bytes.size())));
  }
  // Returns empty when the subkey or the value is missing. Tests use isEmpty() to tell a deleted
  // entry from a stored one.
  static QByteArray stored_binary(const char* subkey, const QString& name) {
    RegistryKey key;
    std::vector<std::uint8_t> v;
    if (!key.OpenKey(HKEY_CURRENT_USER, SettingsKeyPath(subkey)) || !key.QueryBinary(name.toStdString(), v)) return {};
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
  }
  // Collects one column's text for every row, in row order.
  static std::vector<QString> column(const ListRowModel& rows, int c) {
    std::vector<QString> out;
    for (int r = 0; r < rows.rowCount(); ++r) out.push_back(rows.text(r, c));
    return out;
  }
  // Collects each row's image id, which is how the executor row is told from the others.
  static std::vector<int> images(const ListRowModel& rows) {
    std::vector<int> out;
    for (int r = 0; r < rows.rowCount(); ++r) out.push_back(rows.row(r).image);
    return out;
  }
  // Builds the callable that the owner page invokes to obtain dialog results. It always answers
  // with the given certificate file, alias "alias" and medium "C:\keys", which column 6 later
  // shows.
  std::function<std::optional<OwnerFields>()> owner_dialog(const QString& file) {
    return [file]() -> std::optional<OwnerFields> {
      OwnerFields f;
      f.certFile = file;
      f.alias = QStringLiteral("alias");
      f.medium = QStringLiteral("C:\\keys");
      return f;
    };
  }
  // Returns the texts of all prompts shown so far, oldest first.
  std::vector<QString> texts() const {
    std::vector<QString> out;
    for (const auto& s : prompts_.seen()) out.push_back(s.text);
    return out;
  }

  std::string dir_, oldTmp_;
  // The real toolkit session; only the folder-medium test opens it explicitly.
  ToolkitDirectorySession session_;
  // Answers message boxes from a queue that tests fill before each action expected to ask.
  dsutils::widgets::ScriptedPromptService prompts_;
  // Returns queued paths as the file dialog's choice and records each request's options.
  dsutils::widgets::ScriptedFileDialogService files_;
  MapProfile profile_;
  CertDirDeps deps_;
  std::vector<int> errors_, help_;
  std::vector<QByteArray> viewed_;
};

// The first owner added to an empty directory becomes the executor; the
// next does not; after the executor's entry is deleted, a new owner is.
TEST_F(CertdirPagesTest, OwnerPageExecutorOnAdding) {
  ListRowModel rows;
  OwnerPageModel model(deps_, rows);
  // An empty directory has no executor row, so init returns -1.
  EXPECT_EQ(model.init(), -1);
  // add returns the index of the new row. The first owner's serial becomes the stored executor at
  // once.
  ASSERT_EQ(model.add(owner_dialog(pki().leaves[0].pemFile)), 0);
  EXPECT_EQ(owner_value(), pki().leaves[0].serial.toStdString());
  ASSERT_EQ(model.add(owner_dialog(pki().leaves[1].derFile)), 1);
  ASSERT_EQ(model.add(owner_dialog(pki().leaves[2].derFile)), 2);
  EXPECT_EQ(images(rows), (std::vector<int>{kExecutorImage, kOwnerImage, kOwnerImage}));
  // The second and third owners leave the stored executor unchanged.
  EXPECT_EQ(owner_value(), pki().leaves[0].serial.toStdString());
  EXPECT_EQ(rows.text(0, 1),
            QStringLiteral("Leaf 100 <ivanov@example.ru>").replace("Leaf 100", rows.text(0, 1).section(' ', 0, -2)));
  EXPECT_EQ(rows.text(0, 3), pki().leaves[0].serial);
  EXPECT_EQ(rows.text(0, 6), QStringLiteral("C:\\keys"));
  // A PEM file is stored as the DER of its certificate.
  OwnerRecord r;
  r.Name = pki().leaves[0].serial.toStdString();
  ASSERT_TRUE(CSettingsStore().GetOwnerRecord(r));
  // The file was PEM, yet the record holds the certificate's DER.
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(r.SerNum.data()), r.SerNum.size()), pki().leaves[0].der);

  // Deleting the executor leaves "Owner" as it was; with two rows left,
  // closing asks, No refuses and Yes accepts.
  prompts_.queue(IDYES);
  // remove returns the executor's row after deletion; -1 here because the executor row itself
  // went.
  EXPECT_EQ(model.remove({0}), -1);
  // Deleting the executor's row does not clear or move the stored value.
  EXPECT_EQ(owner_value(), pki().leaves[0].serial.toStdString());
  // Row numbers in column 0 are rewritten after deletion, so they stay consecutive from 1.
  EXPECT_EQ(column(rows, 0), (std::vector<QString>{"1", "2"}));
  prompts_.queue(IDNO);
  // With two owners and no executor, validate asks. No keeps the page open; Yes lets it close.
  EXPECT_FALSE(model.validate());
  prompts_.queue(IDYES);
  EXPECT_TRUE(model.validate());
  EXPECT_EQ(texts().back(), U(text::kNoExecutor));
  // The question is shown with Yes/No buttons, a stop icon and top-most placement.
  EXPECT_EQ(prompts_.seen().back().flags, unsigned(dsutils::MB_YESNO | dsutils::MB_ICONSTOP | dsutils::MB_TOPMOST));
  // No executor can be read: the next owner added becomes it.
  ASSERT_EQ(model.add(owner_dialog(pki().leaves[3].derFile)), 2);
  EXPECT_EQ(owner_value(), pki().leaves[3].serial.toStdString());
  EXPECT_EQ(images(rows), (std::vector<int>{kOwnerImage, kOwnerImage, kExecutorImage}));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(CertdirPagesTest, OwnerPageExecutorOnOpeningAndClosing) {
  // One owner, no "Owner" value: opening makes it the executor.
  store_owner(pki().leaves[0]);
  {
    ListRowModel rows;
    OwnerPageModel model(deps_, rows);
    // A single owner and no stored value: init makes row 0 the executor and stores its serial.
    EXPECT_EQ(model.init(), 0);
    EXPECT_EQ(owner_value(), pki().leaves[0].serial.toStdString());
    EXPECT_EQ(images(rows), std::vector<int>{kExecutorImage});
  }
  // "Owner" differing in letter case still marks its row; an entry without
  // its certificate is left out silently.
  store_owner(pki().leaves[1]);
  store_owner(pki().leaves[2]);
  {
    RegistryKey broken;
    // An owner subkey with a profile but no certificate. The page must skip it without an error,
    // which keeps the row count at three.
    ASSERT_TRUE(broken.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\Owner\\DEAD")));
    ASSERT_TRUE(broken.SetString("Profile", "no certificate"));
  }
  // The lower-cased serial still has to match its row, so the comparison ignores letter case.
  set_owner_value(pki().leaves[1].serial.toLower().toStdString());
  ListRowModel rows;
  OwnerPageModel model(deps_, rows);
  const int executor = model.init();
  ASSERT_EQ(rows.rowCount(), 3);
  ASSERT_GE(executor, 0);
  EXPECT_EQ(rows.text(executor, 3), pki().leaves[1].serial);
  EXPECT_EQ(rows.row(executor).image, kExecutorImage);
  // An executor is present, so validate passes without asking anything.
  EXPECT_TRUE(model.validate());
  // Deleting two rows leaves one: it becomes the executor, numbered 1.
  prompts_.queue(IDYES);
  // Any row other than the executor, so two distinct rows are deleted.
  const int other = executor == 0 ? 1 : 0;
  // Once one row remains, it becomes the executor at once and is renumbered 1.
  const int last = model.remove({executor, other});
  EXPECT_EQ(last, 0);
  ASSERT_EQ(rows.rowCount(), 1);
  EXPECT_EQ(column(rows, 0), std::vector<QString>{"1"});
  EXPECT_EQ(owner_value(), rows.text(0, 3).toStdString());
  // One question covers the whole multi-row delete, and validate added none.
  EXPECT_EQ(texts(), std::vector<QString>{U(text::kDeleteQuestion)});
  EXPECT_TRUE(errors_.empty());
}

// With one row and the executor deleted, closing picks the row silently.
TEST_F(CertdirPagesTest, OwnerPageCloseWithOneRowPicksIt) {
  store_owner(pki().leaves[0]);
  // A stored executor that matches no row.
  set_owner_value("GONE");
  ListRowModel rows;
  OwnerPageModel model(deps_, rows);
  // fill lists the rows without choosing an executor; the choice is left to validate here.
  model.fill();
  int select = -1;
  // With exactly one row, validate stores that row as executor without a prompt and reports it
  // through `select`.
  EXPECT_TRUE(model.validate(&select));
  EXPECT_EQ(select, 0);
  EXPECT_EQ(owner_value(), pki().leaves[0].serial.toStdString());
  EXPECT_TRUE(prompts_.seen().empty());
}

TEST_F(CertdirPagesTest, UserCertPageFillAddDeleteRenumber) {
  // One undecodable value: one box, the others listed.
  store_binary("Certificats\\Users", QStringLiteral("BAD"), QByteArray("not a certificate"));
  for (int i = 0; i < 4; ++i) store_binary("Certificats\\Users", pki().leaves[i].serial, pki().leaves[i].der);
  // The alias stored for one serial appears in column 6 of exactly one row.
  ASSERT_TRUE(CSettingsStore().SetUserProfile(pki().leaves[1].serial.toStdString(), "petrov"));
  ListRowModel rows;
  UserPageModel model(deps_, rows);
  model.fill();
  EXPECT_EQ(errors_.size(), 1u);
  ASSERT_EQ(rows.rowCount(), 4);
  EXPECT_EQ(column(rows, 0), (std::vector<QString>{"1", "2", "3", "4"}));
  const std::vector<QString> aliases = column(rows, 6);
  EXPECT_EQ(std::count(aliases.begin(), aliases.end(), QStringLiteral("petrov")), 1);
  prompts_.queue(IDYES);
  // Rows 0 and 2 go with one confirmation. Their registry values are deleted and the remaining
  // rows renumbered.
  model.remove({0, 2});
  EXPECT_EQ(column(rows, 0), (std::vector<QString>{"1", "2"}));
  EXPECT_EQ(texts(), std::vector<QString>{U(text::kDeleteQuestion)});
  int left = 0;
  // Counts the leaves still stored; two of the four must remain.
  for (int i = 0; i < 4; ++i) left += stored_binary("Certificats\\Users", pki().leaves[i].serial).isEmpty() ? 0 : 1;
  EXPECT_EQ(left, 2);
}

// Files that are no certificate are refused before anything is stored; a
// PEM block followed by junk is stored, if at all, as the DER of its
// certificate.
TEST_F(CertdirPagesTest, UserCertPageBadFiles) {
  const std::string bad = dir_ + "/bad";
  fs::create_directories(bad);
  const QByteArray der = pki().leaves[1].der;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"garbage", "this is no certificate"},
      {"empty", ""},
      {"truncated", der.left(der.size() / 2).toStdString()},
  };
  for (const auto& [name, bytes] : files) std::ofstream(bad + "/" + name, std::ios::binary) << bytes;
  // Larger than a certificate file may be: refused by its size, unread.
  std::ofstream(bad + "/huge", std::ios::binary) << "-----BEGIN CERTIFICATE-----";
  // Grows the file to 100 MiB (100 << 20 bytes), which the page must refuse by size before reading
  // it.
  fs::resize_file(fs::path(bad + "/huge"), 100u << 20);
  ListRowModel rows;
  UserPageModel model(deps_, rows);
  // "missing" is never created. Every name must give -1, one error and a non-zero error code.
  for (const char* name : {"garbage", "empty", "truncated", "huge", "missing"}) {
    SCOPED_TRACE(name);
    const QString path = QString::fromStdString(bad + "/" + name);
    const std::size_t before = errors_.size();
    EXPECT_EQ(model.add([&]() -> std::optional<UserFields> { return UserFields{path, {}, {}}; }), -1);
    EXPECT_EQ(errors_.size(), before + 1);
    EXPECT_NE(errors_.back(), 0);
  }
  EXPECT_EQ(rows.rowCount(), 0);
  std::vector<std::uint8_t> any;
  // Nothing reached the store: even index 0 enumerates nothing.
  EXPECT_FALSE(CSettingsStore().EnumUserCertificate(0, any));
  const std::string junk = bad + "/junk.pem";
  std::ofstream(junk, std::ios::binary) << pki().leaves[1].pem << "trailing junk\n";
  errors_.clear();
  // A valid PEM block followed by text. Either outcome passes, but if it is stored it must be the
  // plain DER.
  const int row = model.add([&]() -> std::optional<UserFields> {
    return UserFields{QString::fromStdString(junk), {}, {}};
  });
  if (row >= 0) {
    EXPECT_EQ(stored_binary("Certificats\\Users", pki().leaves[1].serial), der);
  } else {
    EXPECT_EQ(errors_.size(), 1u);
  }
}

// The add dialog's checks on the real toolkit: a folder medium holding a
// key container of format 3.1 with the owner's key, a stranger's
// certificate refused, and the container question creating a container
// where the key-file format finds none.
TEST_F(CertdirPagesTest, OwnerDialogOnAFolderMediumWithTheRealKeyCheck) {
  // The session is opened and the random method and CA library initialised. `Restore` undoes them
  // in reverse order on every way out of the test, including a failed ASSERT.
  session_.Open();
  qcrypto::RAND_set_rand_method(&test_support::kSystemRand);
  qcrypto::cadb_library_init();
  struct Restore {
    ToolkitDirectorySession& s;
    ~Restore() {
      qcrypto::cadb_library_cleanup();
      qcrypto::RAND_set_rand_method(nullptr);
      s.Close();
    }
  } restore{session_};
  const auto fixture =
      qcrypto::testing_support::make_pse_fixture(dir_ + "/medium", qcrypto::testing_support::PseFormat::V31, false, 1);
  ASSERT_NE(fixture, nullptr);
  const auto write_cert_of = [&](EVP_PKEY* key, const std::string& name) {
    test_support::PkiCertSpec spec;
    spec.common_name = name;
    // Serials follow the name length: "Owner" gives 7005, "Stranger" 7008, "KeyFileOwner" 7012, so
    // no two certificates here share one.
    spec.serial = static_cast<long>(name.size()) + 7000;
    // A self-signed certificate for the given key.
    X509* cert = test_support::pki_make_cert(key, spec, nullptr, key);
    const std::string path = dir_ + "/" + name + ".der";
    const auto der = test_support::to_der(cert);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), der.size());
    X509_free(cert);
    return QString::fromStdString(path);
  };
  // The certificate of the key held in the fixture's container, so the key check must pass for it.
  const QString own = write_cert_of(fixture->keys[0].key_pair.get(), "Owner");
  EVP_PKEY* stranger_key = test_support::gost_new_key(test_support::GostKeyType::kEcr3410);
  ASSERT_NE(stranger_key, nullptr);
  const QString stranger = write_cert_of(stranger_key, "Stranger");
  EVP_PKEY_free(stranger_key);

  StoreLookups lookups;
  DirectoryMediumProbe probe(session_);
  deps_.lookups = &lookups;
  deps_.probe = &probe;
  AddOwnerModel model(deps_);
  OwnerFields f;
  f.medium = QString::fromStdString(fixture->medium);
  f.certFile = stranger;
  // The mismatch box is answered with OK, and accept refuses.
  prompts_.queue(dsutils::IDOK);
  EXPECT_FALSE(model.accept(f));
  EXPECT_EQ(texts(), std::vector<QString>{QStringLiteral("Ключ не соответствует сертификату!")});
  f.certFile = own;
  // The matching certificate passes without a new prompt. keyFile stays empty because the
  // container holds the key.
  EXPECT_TRUE(model.accept(f));
  EXPECT_EQ(texts().size(), 1u);
  EXPECT_TRUE(f.keyFile.isEmpty());

  // The key-file format: a password-protected key file of its own (the
  // prompt answers), on a folder without a container: asked, Yes makes one.
  EVP_PKEY* file_key = test_support::gost_new_key(test_support::GostKeyType::kEcr3410);
  ASSERT_NE(file_key, nullptr);
  f.certFile = write_cert_of(file_key, "KeyFileOwner");
  const std::string key_file = dir_ + "/owner.key";
  ASSERT_TRUE(qcrypto::testing_support::write_whole(key_file, test_support::encrypted_pkcs8(file_key, "right")));
  EVP_PKEY_free(file_key);
  // The callback writes "right" and returns 5, its length, as the key's password.
  quillon2::QL_set_password_callback([](char* buffer, int size, int, void*) {
    std::snprintf(buffer, static_cast<std::size_t>(size), "right");
    return 5;
  });
  const std::string empty = dir_ + "/empty";
  fs::create_directories(empty);
  // The new folder holds no key container before the dialog's question.
  ASSERT_EQ(quillon2::QL_check_medium_pse(empty.c_str(), 0), 0);
  f.medium = QString::fromStdString(empty);
  f.container = false;
  f.keyFile = QString::fromStdString(key_file);
  // Yes to the container question makes one on that folder, which the check afterwards reports as
  // 1.
  prompts_.queue(IDYES);
  EXPECT_TRUE(model.accept(f));
  quillon2::QL_set_password_callback(nullptr);
  EXPECT_EQ(texts().back(), QStringLiteral("На ключевом носителе не найдена структура PSE! Создать ?"));
  EXPECT_EQ(quillon2::QL_check_medium_pse(empty.c_str(), 0), 1);
}

// Returns openssl's output, or an empty string when the run fails or no openssl program was
// configured at build time.
std::string openssl_output(const std::vector<std::string>& args) {
#ifdef DOSSAR_OPENSSL_PROGRAM
  const auto r = test_support::run_openssl_with_module(DOSSAR_OPENSSL_PROGRAM, DOSSAR_PROVIDER_DIR, args);
  return r.status == 0 ? r.output : std::string();
#else
  (void)args;
  return {};
#endif
}

// Tells at run time whether the build configured an openssl program.
bool openssl_here() {
#ifdef DOSSAR_OPENSSL_PROGRAM
  return true;
#else
  return false;
#endif
}

// A PEM file is stored as openssl's DER of it; the export is read back
// by openssl with the row's serial and subject; an existing file is
// replaced only after the question.
TEST_F(CertdirPagesTest, UserCertPagePemStoredAsDerAndExported) {
  if (!openssl_here()) {
    // A run whose CI variable is "true" fails instead of skipping, so the comparison is not
    // silently lost there.
    if (getenv("CI") && std::string(getenv("CI")) == "true") FAIL() << "openssl is missing";
    GTEST_SKIP() << "openssl is not installed";
  }
  ListRowModel rows;
  UserPageModel model(deps_, rows);
  // Covers an RSA leaf and the GOST certificate.
  for (const Cert* c : {&pki().leaves[0], &pki().gost}) {
    SCOPED_TRACE(c->serial.toStdString());
    ASSERT_FALSE(c->serial.isEmpty());
    const int row = model.add([c]() -> std::optional<UserFields> {
      return UserFields{c->pemFile, "a" + c->serial, ""};
    });
    ASSERT_GE(row, 0);
    const std::string der = dir_ + "/openssl.der";
    // The command's DER form of the same PEM file must equal what the page stored.
    openssl_output({"x509", "-in", c->pemFile.toStdString(), "-outform", "DER", "-out", der});
    std::ifstream in(der, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(stored_binary("Certificats\\Users", c->serial), QByteArray::fromStdString(expected));

    const QString out = QString::fromStdString(dir_ + "/export.pem");
    // The first export goes to a name that does not exist yet.
    QFile::remove(out);
    files_.queue(out);
    ASSERT_TRUE(model.exportRow(row));
    const std::string shown = openssl_output(
        {"x509", "-inform", "DER", "-in", out.toStdString(), "-noout", "-serial", "-subject", "-nameopt", "utf8"});
    EXPECT_NE(shown.find("serial=" + c->serial.toStdString()), std::string::npos) << shown;
    // The subject text of the row, up to the e-mail part, must occur in openssl's subject line.
    EXPECT_NE(shown.find(rows.text(row, 1).section(QStringLiteral(" <"), 0, 0).toStdString()), std::string::npos)
        << shown;
    // The file dialog is not asked to confirm overwriting; the page asks that question itself, as
    // the next steps show.
    EXPECT_FALSE(files_.seen().back().confirmOverwrite);
    // Again to the same name: No keeps the file, Yes replaces it.
    std::ofstream(out.toStdString(), std::ios::binary) << "old";
    files_.queue(out);
    prompts_.queue(IDNO);
    // No to the replace question: export fails and the file keeps "old".
    EXPECT_FALSE(model.exportRow(row));
    std::ifstream kept(out.toStdString(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "old");
    files_.queue(out);
    prompts_.queue(IDYES);
    EXPECT_TRUE(model.exportRow(row));
    // The replace question names the chosen path.
    EXPECT_EQ(texts().back(), U(text::kReplaceFile).arg(out));
  }
  EXPECT_TRUE(errors_.empty());
}

// Another issuer's certificate with a serial already stored: asked; No keeps
// the stored one, Yes replaces it.
TEST_F(CertdirPagesTest, UserCertAndCaCertSerialClash) {
  // Runs the same clash steps against the user store and then the CA store. Each pass uses only
  // one of the two models.
  for (const char* subkey : {"Certificats\\Users", "Certificats\\Ca"}) {
    SCOPED_TRACE(subkey);
    const bool users = std::string(subkey) == "Certificats\\Users";
    ListRowModel rows;
    UserPageModel userModel(deps_, rows);
    CaPageModel caModel(deps_, rows);
    const auto add = [&](const Cert& c) {
      return users ? userModel.add([&c]() -> std::optional<UserFields> {
        return UserFields{c.derFile, {}, {}};
      })
                   : caModel.add([&c]() -> std::optional<QString> { return c.derFile; });
    };
    ASSERT_EQ(add(pki().leaves[0]), 0);
    ASSERT_EQ(pki().clash.serial, pki().leaves[0].serial);
    prompts_.queue(IDNO);
    // No to the clash question: add returns -1 and the first certificate stays stored.
    EXPECT_EQ(add(pki().clash), -1);
    EXPECT_EQ(stored_binary(subkey, pki().leaves[0].serial), pki().leaves[0].der);
    prompts_.queue(IDYES);
    // Yes replaces the stored value under the same serial and keeps a single row.
    EXPECT_GE(add(pki().clash), 0);
    EXPECT_EQ(stored_binary(subkey, pki().leaves[0].serial), pki().clash.der);
    EXPECT_EQ(rows.rowCount(), 1);
    EXPECT_EQ(texts().back(),
              QStringLiteral(
                  "В Локальном справочнике сертификатов уже есть другой сертификат с серийным номером %1.\n\nЗаменить?")
                  .arg(pki().leaves[0].serial));
  }
}

TEST_F(CertdirPagesTest, CaCertPageAddDeleteExport) {
  ListRowModel rows;
  CaPageModel model(deps_, rows);
  // Both certificates are added from PEM files.
  for (const Cert* c : {&pki().root, &pki().inter})
    ASSERT_GE(model.add([c]() -> std::optional<QString> { return c->pemFile; }), 0);
  // The stored form is DER, not PEM.
  EXPECT_EQ(stored_binary("Certificats\\Ca", pki().root.serial), pki().root.der);
  // The serial is in column 4 on the CA page.
  EXPECT_EQ(rows.text(1, 4), pki().inter.serial);
  ListRowModel again;
  CaPageModel reread(deps_, again);
  // A second model over the same store reads back both entries.
  reread.fill();
  EXPECT_EQ(again.rowCount(), 2);
  prompts_.queue(IDYES);
  // Deleting row 0, the root, leaves the intermediate renumbered 1 at row 0.
  model.remove({0});
  EXPECT_EQ(texts(), std::vector<QString>{QStringLiteral("Вы уверены, что хотите удалить сертификат(ы) ?")});
  EXPECT_EQ(column(rows, 0), std::vector<QString>{"1"});
  const QString out = QString::fromStdString(dir_ + "/ca.der");
  files_.queue(out);
  // The export writes the stored DER as it is, with the certificate file filter.
  ASSERT_TRUE(model.exportRow(0));
  QFile f(out);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), pki().inter.der);
  EXPECT_EQ(files_.seen().back().filter, U(text::kCertificateFilter));
}

// A chosen certificate file is read by its exact name through the real
// toolkit, whatever its name holds: a newline, a tab, a "\\" (beside a file
// that the name with "/" in its place would reach) or a character outside
// the local code page. The CA page stores that file's certificate.
TEST_F(CertdirPagesTest, ChosenFileIsReadByItsExactName) {
  const QString dir = QString::fromStdString(dir_);
  // What "back\\slash.pem" read as a path text would reach instead.
  ASSERT_TRUE(QDir(dir).mkpath(QStringLiteral("back")));
  // The copy under "back/" holds a different certificate (leaves[1]). A "\" taken as a folder
  // separator would read this file and fail the serial check.
  ASSERT_TRUE(QFile::copy(pki().leaves[1].pemFile, dir + QStringLiteral("/back/slash.pem")));
  const Cert& wanted = pki().root;
  const QString names[] = {QStringLiteral("two\nlines.pem"), QStringLiteral("ends with a newline.pem\n"),
                           QStringLiteral("tab\t.der"), QStringLiteral("back\\slash.pem"),
                           QString::fromUtf8("\xe6\x97\xa5\xe6\x9c\xac.pem")};
  for (const QString& name : names) {
    SCOPED_TRACE(name.toStdString());
    const QString path = dir + QLatin1Char('/') + name;
    // Names ending in ".der" get the DER copy, the others the PEM copy, all of the root
    // certificate.
    ASSERT_TRUE(QFile::copy(name.endsWith(QLatin1String(".der")) ? wanted.derFile : wanted.pemFile, path));
    CertInfo info;
    // 0 means the toolkit read the file.
    EXPECT_EQ(session_.CertificateFileInfo(path, info), 0);
    EXPECT_EQ(info.serial.toStdString(), wanted.serial.toStdString());
    {
      ListRowModel rows;
      CaPageModel model(deps_, rows);
      EXPECT_GE(model.add([&path]() -> std::optional<QString> { return path; }), 0);
      EXPECT_EQ(stored_binary("Certificats\\Ca", wanted.serial), wanted.der);
      EXPECT_EQ(rows.text(0, 4).toStdString(), wanted.serial.toStdString());
      prompts_.queue(IDYES);
      // The entry is removed again, so every name starts from an empty CA store.
      model.remove({0});
    }
    EXPECT_TRUE(errors_.empty());
    // Nothing of the copies is left behind.
    EXPECT_TRUE(QDir(QString::fromStdString(platform::private_temp_root()))
                    .entryList(QDir::Files | QDir::NoDotAndDotDot)
                    .isEmpty());
  }
  // A chosen name that is no file reads nothing, not another file.
  CertInfo info;
  // A missing file must return code 166 instead of success, and must not reach any other file.
  EXPECT_EQ(session_.CertificateFileInfo(dir + QStringLiteral("/back\\none.pem"), info), 166);
}

// The private copies a killed program left go at the next start; the copies
// a running program holds stay, this program's own too. (A killed program
// leaves its lock file with no holder: the kernel dropped its lock, as the
// platform's tests show with real killed processes.)
TEST_F(CertdirPagesTest, TheStartRemovesTheCopiesKilledProgramsLeft) {
  const std::string root = platform::private_temp_root();
  ASSERT_FALSE(root.empty());
  // Writes a copy and, when asked, an empty lock file beside it named `<copy>.lock`.
  const auto make = [&root](const char* name, bool locked) {
    std::ofstream(root + "/" + name) << "a certificate copy";
    if (locked) std::ofstream(root + "/" + name + ".lock");
  };
  make("vt_killed1", true);
  make("vt_running", true);
  // Another program's hold: a lock of its own on the file.
  const int running = ::open((root + "/vt_running.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  // A shared flock on its lock file makes this copy count as held by a running program.
  ASSERT_EQ(::flock(running, LOCK_SH), 0);
  make("vt_older1", false);  // of a version that locked nothing
  platform::TempLock own;
  // A copy made and locked by this process, through the same prefix the page uses.
  const std::string ownCopy = platform::MakeLockedTempFile(root, kCertificateCopyPrefix, own);
  ASSERT_FALSE(ownCopy.empty());
  // A name without the copy prefix, which must never be touched.
  make("other-file", false);

  // Two copies go: the one whose lock has no holder, removed with its lock file, and the one
  // without any lock file.
  EXPECT_EQ(RemoveStaleCertificateCopies(), 2);
  EXPECT_FALSE(fs::exists(root + "/vt_killed1"));
  EXPECT_FALSE(fs::exists(root + "/vt_killed1.lock"));
  EXPECT_FALSE(fs::exists(root + "/vt_older1"));
  EXPECT_TRUE(fs::exists(root + "/vt_running"));
  EXPECT_TRUE(fs::exists(ownCopy));
  EXPECT_TRUE(fs::exists(root + "/other-file"));

  // Once they have let go, their copies go too.
  ::close(running);
  own.release();
  // Closing the descriptor and releasing the own lock frees both held copies, so the next sweep
  // removes two more.
  EXPECT_EQ(RemoveStaleCertificateCopies(), 2);
  EXPECT_FALSE(fs::exists(root + "/vt_running"));
  EXPECT_FALSE(fs::exists(ownCopy));
  // This file is no copy, so the sweep leaves it, and it is removed here by hand.
  fs::remove(root + "/other-file");
}

// The two lists share the saved widths of "ViewCertUser".
TEST_F(CertdirPagesTest, CaCertAndUserCertListsShareColumnWidths) {
  {
    CCaCertPage ca(deps_);
    ca.initPage();
    EXPECT_EQ(ca.list()->profileEntry(), QStringLiteral("ViewCertUser"));
    // Changes one width on the CA list. Destroying the page at the end of the scope saves it.
    ca.list()->setColumnWidth(1, 321);
  }  // the widths are saved as the page goes
  // Widths are saved as comma-separated text, so the changed column appears as "321,".
  ASSERT_TRUE(profile_.values[QStringLiteral("ViewCertUser")].contains(QStringLiteral("321,")));
  CUserCertPage users(deps_);
  users.initPage();
  // The user list reads the same entry and gets the width the CA list saved.
  EXPECT_EQ(users.list()->columnWidth(1), 321);
  COwnerCertPage owners(deps_);
  EXPECT_EQ(owners.list()->profileEntry(), QStringLiteral("ViewCertOwner"));
}

// The CA list's focus: entering it enables the three buttons for one
// selected row; leaving it for "Просмотр" keeps only that one enabled.
TEST_F(CertdirPagesTest, CaCertPageButtonsFollowTheListFocus) {
  store_binary("Certificats\\Ca", pki().root.serial, pki().root.der);
  store_binary("Certificats\\Ca", pki().inter.serial, pki().inter.der);
  CCaCertPage page(deps_);
  page.initPage();
  page.show();
  page.activateWindow();
  // The page must be the active window for the focus changes below to reach the list.
  QApplication::setActiveWindow(&page);
  page.selectOnly(1);
  // Focus goes to another control first, so giving it to the list is a real focus change.
  page.button(kAddButton)->setFocus();
  page.list()->setFocus();
  QApplication::processEvents();
  // One selected row with the list focused enables Delete, View and Export.
  for (int id : {kDeleteButton, kViewButton, kExportOrExecutorButton}) EXPECT_TRUE(page.button(id)->isEnabled()) << id;
  page.button(kViewButton)->setFocus();
  QApplication::processEvents();
  EXPECT_TRUE(page.button(kViewButton)->isEnabled());
  EXPECT_FALSE(page.button(kDeleteButton)->isEnabled());
  EXPECT_FALSE(page.button(kExportOrExecutorButton)->isEnabled());
  // Deleting the only selected row disables "Удалить".
  page.list()->setFocus();
  prompts_.queue(dsutils::IDYES);
  // Deleting the only selected row leaves no selection, which disables Delete.
  page.OnDelete();
  EXPECT_FALSE(page.button(kDeleteButton)->isEnabled());
  EXPECT_EQ(page.list()->rows().rowCount(), 1);
}

// Both values are stored at each change, never while the page fills.
TEST_F(CertdirPagesTest, CrlPageStoresOnEditClearAndClick) {
  {
    RegistryKey key;
    ASSERT_TRUE(key.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\CRL")));
    // Only Path is preset; IsUse is absent.
    ASSERT_TRUE(key.SetString("Path", "/crl/folder"));
  }
  const auto values = [] {
    RegistryKey key;
    std::uint32_t use = 99;
    std::string path = "<none>";
    if (key.OpenKey(HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\CRL"))) {
      key.QueryDword("IsUse", use);
      key.QueryString("Path", path);
    }
    return std::make_pair(use, path);
  };
  CCrlPage page(deps_);
  page.initPage();
  EXPECT_EQ(page.folderEdit()->text(), QStringLiteral("/crl/folder"));
  // Filling the page wrote nothing: IsUse is still absent.
  EXPECT_EQ(values(), std::make_pair(99u, std::string("/crl/folder")));  // nothing written
  // The folder field is disabled while use is off.
  EXPECT_FALSE(page.folderEdit()->isEnabled());
  // The click lands 5 pixels from the left edge, on the check indicator, and stores IsUse 1
  // together with the path.
  QTest::mouseClick(page.useBox(), Qt::LeftButton, {}, QPoint(5, page.useBox()->height() / 2));
  EXPECT_EQ(values(), std::make_pair(1u, std::string("/crl/folder")));
  EXPECT_TRUE(page.folderEdit()->isEnabled());
  // Every edit of the field is stored at once.
  page.folderEdit()->setText(QStringLiteral("/crl/other"));
  EXPECT_EQ(values(), std::make_pair(1u, std::string("/crl/other")));
  // Clear stores an empty path.
  page.OnClear();
  EXPECT_EQ(values(), std::make_pair(1u, std::string()));
  // The folder chooser must be opened with the CRL folder title. Its answer is stored as the path.
  deps_.chooseFolder = [](QWidget*, const QString& title, const QString&) -> std::optional<QString> {
    EXPECT_EQ(title, QStringLiteral("Каталог со списками отмены (CRL)"));
    return QStringLiteral("/chosen");
  };
  page.OnBrowse();
  EXPECT_EQ(values(), std::make_pair(1u, std::string("/chosen")));
  // Unticking stores IsUse 0 and keeps the path.
  QTest::mouseClick(page.useBox(), Qt::LeftButton, {}, QPoint(5, page.useBox()->height() / 2));
  EXPECT_EQ(values(), std::make_pair(0u, std::string("/chosen")));
}

// A sheet page that logs its id when validated and 100 plus its id when closed, and that accepts
// or refuses as told.
class FakePage : public dsutils::widgets::SheetPage {
 public:
  FakePage(std::vector<int>& log, int id, bool accept) : log_(log), id_(id), accept_(accept) {}
  bool validatePage() override {
    log_.push_back(id_);
    return accept_;
  }
  void closePage() override { log_.push_back(100 + id_); }

 private:
  std::vector<int>& log_;
  int id_;
  bool accept_;
};

TEST_F(CertdirPagesTest, CertdirSheetCloseProtocolWithFakePages) {
  // -1 means every page accepts; 1 and 3 refuse at a middle page and at the last page.
  for (int refusing : {-1, 1, 3}) {
    SCOPED_TRACE(refusing);
    std::vector<int> log;
    CCertDirSheet sheet(deps_);
    std::vector<std::unique_ptr<FakePage>> pages;
    for (int i = 0; i < 4; ++i) {
      pages.push_back(std::make_unique<FakePage>(log, i, i != refusing));
      sheet.AddPage(pages.back().get(), QString::number(i), 0);
    }
    sheet.open();
    // Page 2 is current, yet validation below still starts at page 0.
    sheet.SelectPage(2);
    sheet.OnOK();
    if (refusing < 0) {
      // When all accept, every page is validated in order first, and only then is every page
      // closed.
      EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3, 100, 101, 102, 103}));
      EXPECT_EQ(sheet.result(), QDialog::Accepted);
    } else {
      std::vector<int> expected;
      // A refusal stops validation at that page, closes no page, brings that page to the front and
      // keeps the sheet open.
      for (int i = 0; i <= refusing; ++i) expected.push_back(i);
      EXPECT_EQ(log, expected);
      EXPECT_EQ(sheet.currentPage(), refusing);
      EXPECT_TRUE(sheet.isVisible());
    }
    // Hidden so the next pass starts with a sheet that is not shown.
    sheet.hide();
  }
}

TEST_F(CertdirPagesTest, CertdirSheetWithRealPages) {
  store_owner(pki().leaves[0]);
  store_owner(pki().leaves[1]);
  store_binary("Certificats\\Users", pki().leaves[2].serial, pki().leaves[2].der);
  store_binary("Certificats\\Users", pki().leaves[3].serial, pki().leaves[3].der);
  store_binary("Certificats\\Ca", pki().root.serial, pki().root.der);
  store_binary("Certificats\\Ca", pki().inter.serial, pki().inter.der);
  {
    RegistryKey key;
    ASSERT_TRUE(key.CreateKey(HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\CRL")));
    // Use switched on with a folder, so the CRL tab fills from stored values.
    key.SetDword("IsUse", 1);
    key.SetString("Path", "/var/lib/crl");
  }
  CCertDirSheet sheet(deps_);
  CertDirPages pages;
  add_directory_pages(sheet, pages, deps_);
  sheet.open();
  ASSERT_EQ(sheet.tabs()->count(), 4);
  EXPECT_EQ(sheet.windowTitle(), QStringLiteral("Локальный справочник сертификатов"));
  EXPECT_EQ(sheet.okButton()->text(), QStringLiteral("Закрыть"));
  // The sheet has only "Закрыть": no visible Cancel, and no stay-on-top flag.
  EXPECT_FALSE(sheet.cancelButton()->isVisible());
  EXPECT_FALSE(sheet.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  const QStringList titles = {" Личные ", " Другие ", " CA ", " CRL "};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sheet.tabs()->tabText(i), titles[i]);
    sheet.SelectPage(i);
    // F1 and "Справка" give topic 41 from every tab.
    QTest::keyClick(sheet.tabs()->widget(i), Qt::Key_F1);
    sheet.helpButton()->click();
    gui_test::screenshot(&sheet, "certdir_sheet_tab" + std::to_string(i));
  }
  EXPECT_EQ(help_, std::vector<int>(8, 41));
  EXPECT_EQ(pages.owners->list()->rows().rowCount(), 2);
  EXPECT_EQ(pages.users->list()->rows().rowCount(), 2);
  EXPECT_EQ(pages.cas->list()->rows().rowCount(), 2);
  // No executor, two owners: closing from the CRL tab asks; No brings the
  // personal tab to the front and keeps the sheet open.
  sheet.SelectPage(3);
  // Two owners and no executor: closing from the CRL tab asks. No brings the personal tab, page 0,
  // to the front.
  prompts_.queue(IDNO);
  sheet.OnOK();
  EXPECT_EQ(sheet.currentPage(), 0);
  EXPECT_TRUE(sheet.isVisible());
  // Yes lets the sheet accept. Both closings asked the same question.
  prompts_.queue(IDYES);
  sheet.OnOK();
  EXPECT_EQ(sheet.result(), QDialog::Accepted);
  EXPECT_EQ(texts(), (std::vector<QString>{U(text::kNoExecutor), U(text::kNoExecutor)}));
}

// An empty directory: every heading of the three lists is whole.
TEST_F(CertdirPagesTest, EmptyListsShowWholeHeadings) {
  CCertDirSheet sheet(deps_);
  CertDirPages pages;
  add_directory_pages(sheet, pages, deps_);
  sheet.open();
  const std::pair<const char*, dsutils::widgets::SortableListCtrl*> lists[] = {
      {"owners", pages.owners->list()}, {"users", pages.users->list()}, {"cas", pages.cas->list()}};
  for (const auto& [name, list] : lists) {
    ASSERT_EQ(list->rows().rowCount(), 0) << name;
    // Each column of an empty list is at least its header's size hint and wider than its heading
    // text.
    for (int c = 0; c < list->header()->count(); ++c) {
      const QString heading = list->model()->headerData(c, Qt::Horizontal).toString();
      EXPECT_GE(list->columnWidth(c), list->header()->sectionSizeHint(c)) << name << " " << heading.toStdString();
      EXPECT_GT(list->columnWidth(c), list->header()->fontMetrics().horizontalAdvance(heading))
          << name << " " << heading.toStdString();
    }
  }
  gui_test::screenshot(&sheet, "certdir_sheet_empty");
  sheet.reject();
}

TEST_F(CertdirPagesTest, CertdirSheetEscapeClosesWithoutAsking) {
  store_owner(pki().leaves[0]);
  store_owner(pki().leaves[1]);
  CCertDirSheet sheet(deps_);
  CertDirPages pages;
  add_directory_pages(sheet, pages, deps_);
  sheet.open();
  sheet.SelectPage(1);
  // Escape rejects the sheet without validating pages, so the missing executor asks nothing.
  QTest::keyClick(&sheet, Qt::Key_Escape);
  EXPECT_EQ(sheet.result(), QDialog::Rejected);
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_TRUE(prompts_.seen().empty());
}

// One owner without an executor: "Закрыть" makes it the executor silently.
TEST_F(CertdirPagesTest, CertdirSheetOneOwnerBecomesExecutorOnClose) {
  store_owner(pki().leaves[0]);
  store_owner(pki().leaves[1]);
  CCertDirSheet sheet(deps_);
  CertDirPages pages;
  add_directory_pages(sheet, pages, deps_);
  sheet.open();
  // Deleting one of two owners leaves one row, which becomes the executor at once.
  pages.owners->selectOnly(0);
  prompts_.queue(IDYES);
  pages.owners->OnDelete();
  // The one row left became the executor at once.
  EXPECT_EQ(owner_value(), pages.owners->list()->rows().text(0, 3).toStdString());
  RegistryKey key;
  ASSERT_TRUE(key.OpenKey(HKEY_CURRENT_USER, SettingsKeyPath("Certificats\\Owner")));
  // The stored value is deleted by hand so closing faces one owner and no executor.
  ASSERT_TRUE(key.DeleteValue("Owner"));
  // Closing stores that one row as executor without asking. The only prompt seen is the delete
  // question.
  sheet.OnOK();
  EXPECT_EQ(sheet.result(), QDialog::Accepted);
  EXPECT_EQ(owner_value(), pages.owners->list()->rows().text(0, 3).toStdString());
  EXPECT_EQ(texts(), std::vector<QString>{U(text::kDeleteQuestion)});
}

}  // namespace
