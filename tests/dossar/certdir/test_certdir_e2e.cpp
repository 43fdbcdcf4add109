// The engine reads the directory these pages wrote: the executor on a folder
// medium (a key file beside a key container), a CA, a CRL folder and another
// user added through their pages; then `dsengine sign` signs with that
// executor and `dsengine encrypt` finds the user and the CA.
#include <gtest/gtest.h>

#include <QDir>

#include "dossar/certdir/pages/page_models.h"
#include "quillon2/ql_frame.h"
#include "tests/dossar/certdir/toolkit_directory.h"
#include "tests/dsutils/engine/operation_fixture.h"

namespace {

using namespace dossar::certdir;
using dsutils::testing::kKeyPassword;

class CertdirE2e : public dsutils::testing::OperationTest {};

#ifdef DOSSAR_DSENGINE
TEST_F(CertdirE2e, DsengineSignsAndEncryptsWithWhatThePagesStored) {
  const dsutils::testing::OperationPki& pki = dsutils::testing::operation_pki();
  ASSERT_FALSE(pki.executor.der.isEmpty());
  for (const char* folder : {"in", "keys", "crl"}) ASSERT_TRUE(QDir().mkpath(path(QString::fromLatin1(folder))));
  write_file("in/exec.pem", pki.executor.certPem);
  write_file("in/ca.pem", pki.ca.certPem);
  write_file("in/user1.pem", pki.user1.certPem);
  write_file("keys/exec.p8", pki.executor.keyPkcs8);
  write_file("crl/ca.crl", pki.crl.toStdString());
  make_docs({QStringLiteral("a.txt"), QStringLiteral("b.txt")}, 64);

  e2e::ToolkitDirectory directory;
  CertDirDeps& deps = directory.deps;

  // The owner dialog's checks with the real key check (the key-password
  // prompt answered), then the page stores what the dialog returned.
  OwnerFields owner;
  owner.certFile = path("in/exec.pem");
  owner.alias = QStringLiteral("executor");
  owner.medium = dsutils::testing::random_state_container();
  owner.container = false;
  owner.keyFile = path("keys/exec.p8");
  quillon2::QL_set_password_callback([](char* buffer, int size, int, void*) {
    return std::snprintf(buffer, static_cast<std::size_t>(size), "%s", kKeyPassword);
  });
  const bool accepted = AddOwnerModel(deps).accept(owner);
  quillon2::QL_set_password_callback(nullptr);
  ASSERT_TRUE(accepted);
  ListRowModel ownerRows, userRows, caRows;
  OwnerPageModel owners(deps, ownerRows);
  ASSERT_EQ(owners.add([&] { return std::optional<OwnerFields>(owner); }), 0);
  ASSERT_EQ(ownerRows.row(0).image, kExecutorImage);
  CaPageModel cas(deps, caRows);
  ASSERT_EQ(cas.add([&] { return std::optional<QString>(path("in/ca.pem")); }), 0);
  UserPageModel users(deps, userRows);
  ASSERT_EQ(users.add([&] { return std::optional<UserFields>(UserFields{path("in/user1.pem"), "reader", ""}); }), 0);
  CrlPageModel crl;
  crl.load();
  crl.setUse(true);
  crl.setFolder(path("crl"));
  EXPECT_TRUE(directory.errors.empty());
  EXPECT_TRUE(directory.prompts.seen().empty());
  const QString userName = userRows.text(0, 3);

  test_support::ProgramOptions options;
  options.input = std::string(kKeyPassword) + "\n";
  options.separate_errors = true;
  const auto sign = test_support::run_program(
      {DOSSAR_DSENGINE, "sign", "--auto", "--password-fd=0", path("docs/a.txt").toStdString()}, options);
  EXPECT_EQ(sign.output, "result=0\n") << sign.errors;
  const auto encrypt = test_support::run_program(
      {DOSSAR_DSENGINE, "encrypt", "--recipient=" + userName.toStdString(), path("docs/b.txt").toStdString()}, options);
  EXPECT_EQ(encrypt.output, "result=0\n") << encrypt.errors;
  EXPECT_EQ(QDir(docs()).entryList(QDir::Files, QDir::Name), (QStringList{"a.txt", "a.txt.sgn", "b.txt", "b.txt.enc"}));
  EXPECT_EQ(dsutils::testing::recipients_of(path("docs/b.txt.enc")), 1);
}
#endif

}  // namespace
