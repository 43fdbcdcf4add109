// What the unpack paths confirm and what they leave: a revocation folder
// that cannot be read confirms no signature, an empty signature file listed
// in an archive is a missing signature, a cancelled verification is a cancel
// that leaves the folder as it was, and a group that extracts keeps the
// verified signed file as the one-file unpack does. Each over the one-file
// unpack, the group, the verification alone and the command line alike.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <string>
#include <vector>

#include "dsutils/engine/operations/unpack_file.h"
#include "dsutils/engine/ui/error_text.h"
#include "platform/registry/registry_key.h"
#include "quillon2/ql_codes.h"
#include "quillon2/ql_frame.h"
#include "tests/dsutils/engine/unpack_fixture.h"
#include "tests/support/gost_pki.h"
#include "tests/support/run_program.h"

namespace dsutils::testing {
namespace {

namespace ql = quillon2;
using platform::reg::RegistryKey;

const std::string kFailClosedDocument = "a document that must not come out unconfirmed\n";

// Cancels the operation at the first progress step of the given stage (-1:
// never, a plain scripted person).
class CancelAtStage : public ScriptedUi {
 public:
  explicit CancelAtStage(int stage) : stage_(stage) {}
  void progressStep(OperationProgress& progress, int stage, std::uint64_t done, std::uint64_t total) override {
    ScriptedUi::progressStep(progress, stage, done, total);
    if (stage == stage_) progress.cancel();
  }

 private:
  int stage_;
};

enum class UnpackPath { kUnpack, kGroup, kVerify, kDsengineUnpack, kDsengineGroup };

const char* path_name(UnpackPath p) {
  switch (p) {
    case UnpackPath::kUnpack:
      return "unpack --extract";
    case UnpackPath::kGroup:
      return "unpack-group";
    case UnpackPath::kVerify:
      return "verify";
    case UnpackPath::kDsengineUnpack:
      return "dsengine unpack --extract --yes";
    case UnpackPath::kDsengineGroup:
      return "dsengine unpack-group --auto";
  }
  return "";
}

class FailClosedTest : public UnpackFixture {
 protected:
  void SetUp() override {
    UnpackFixture::SetUp();
    ASSERT_TRUE(QDir().mkpath(path("docs")));
    ASSERT_TRUE(QDir().mkpath(path("keys")));
    const auto key = test_support::encrypted_pkcs8(partyA().key.get(), "pw-a");
    write_file("keys/a.p8", std::string(key.begin(), key.end()));
    set_owner(bytes(partyA().der), path("keys/a.p8"));
    directory_user("2A", bytes(partyA().der));
    // The command line starts a toolkit of its own: the CA from the directory.
    RegistryKey ca;
    open_key(ca, "\\Certificats\\Ca");
    const std::vector<unsigned char> der = test_support::to_der(test_ca_certificate());
    ASSERT_TRUE(ca.SetBinary("ca", der.data(), static_cast<std::uint32_t>(der.size())));
    RegistryKey log;
    open_key(log, "\\Property\\Log");
    ASSERT_TRUE(log.SetDword("UnPackDoc", 1));
  }
  void make_signed(const QString& document, const QString& out) {
    write_file(document, kFailClosedDocument);
    ASSERT_EQ(sign(path(document), path(out), {&partyA()}, true), ql::QL_OK);
    ASSERT_TRUE(QFile::remove(path(document)));
  }
  void junk_revocation_folder() {
    ASSERT_TRUE(QDir().mkpath(path("crl")));
    write_file("crl/ca.crl", "not a revocation list at all");
    RegistryKey crl;
    open_key(crl, "\\Certificats\\CRL");
    ASSERT_TRUE(crl.SetDword("IsUse", 1));
    ASSERT_TRUE(crl.SetString("Path", path("crl").toStdString()));
  }
  QStringList docs_entries() const {
    return QDir(path("docs")).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  }
  QString log() const { return QString::fromUtf8(read_file(path("events.log"))); }

  struct Run {
    int result = -1;
    QString protocol;  // verify: the protocol; the command line: what it printed
  };
  // One run of `file` on `p`; `ui` answers the in-process runs.
  Run run(UnpackPath p, const QString& file, ScriptedUi& ui) {
    Run r;
    const auto dsengine = [&](std::vector<std::string> args) {
      args.insert(args.begin(), DOSSAR_DSENGINE);
      test_support::ProgramOptions options;
      options.separate_errors = true;
      options.input = "pw-a\n";
      const test_support::ProgramResult out = test_support::run_program(args, options);
      const std::string prefix = "result=";
      const std::size_t at = out.output.find(prefix);
      r.result = at == std::string::npos ? -1 : std::stoi(out.output.substr(at + prefix.size()));
      r.protocol = QString::fromStdString(out.errors);
    };
    OperationJob job;
    job.files = QStringList{file};
    switch (p) {
      case UnpackPath::kUnpack: {
        const OperationUiScope scope(&ui);
        UnpackFile(&job);
        r.result = job.result;
        break;
      }
      case UnpackPath::kGroup: {
        job.automatic = true;
        const OperationUiScope scope(&ui);
        UnpackGroup(&job);
        r.result = job.result;
        break;
      }
      case UnpackPath::kVerify: {
        const OperationUiScope scope(&ui);
        r.result = VerifyFile(file, r.protocol);
        break;
      }
      case UnpackPath::kDsengineUnpack:
        dsengine({"unpack", "--extract", "--yes", "--password-fd=0", file.toStdString()});
        break;
      case UnpackPath::kDsengineGroup:
        dsengine({"unpack-group", "--auto", "--password-fd=0", file.toStdString()});
        break;
    }
    const QDir root(engine_helper().TmpRoot());
    EXPECT_TRUE(root.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).filter("~temp~").isEmpty());
    return r;
  }
};

// A configured revocation folder whose list cannot be read: every path
// reports the signature unconfirmed with the reason, and no document comes
// out of it.
TEST_F(FailClosedTest, AnUnreadableRevocationFolderConfirmsNoSignature) {
  make_signed("docs/doc.txt", "docs/doc.txt.sgn");
  junk_revocation_folder();
  restart_toolkit(false);
  int crlCode = 0;
  {
    SessionHold hold;
    hold.Open();
    crlCode = global_crypto_session().LoadCrlFolder(path("crl"));
  }
  ASSERT_NE(crlCode, ql::QL_OK) << "the junk list must not load";
  const QString reason = error_text_loader().GetErrorText(crlCode).toUpper();
  ASSERT_FALSE(reason.trimmed().isEmpty());
  const std::string signedBytes = read_file(path("docs/doc.txt.sgn"));
  for (const UnpackPath p : {UnpackPath::kUnpack, UnpackPath::kGroup, UnpackPath::kVerify, UnpackPath::kDsengineUnpack,
                             UnpackPath::kDsengineGroup}) {
    SCOPED_TRACE(path_name(p));
    const QString logBefore = log();
    CancelAtStage ui(-1);
    ui.queueVerifyProtocol({true});
    const Run r = run(p, path("docs/doc.txt.sgn"), ui);
    EXPECT_NE(r.result, kOpOk);
    EXPECT_NE(r.result, -1);
    EXPECT_FALSE(QFileInfo::exists(path("docs/doc.txt"))) << "extracted from an unconfirmed signature";
    const QString said = log().mid(logBefore.size()) + r.protocol;
    EXPECT_FALSE(said.contains(QStringLiteral("ПОДПИСЬ ПОДТВЕРЖДЕНА"))) << said.toStdString();
    EXPECT_TRUE(said.contains(reason)) << said.toStdString();
    EXPECT_EQ(read_file(path("docs/doc.txt.sgn")), signedBytes);
    QFile::remove(path("docs/doc.txt"));
  }
}

// An archive listing two signatures of which the second file is empty: a
// missing signature, so the protocol fails and no path extracts.
TEST_F(FailClosedTest, AnEmptyListedSignatureIsAMissingSignature) {
  ASSERT_TRUE(QDir().mkpath(path("sga")));
  write_file("sga/doc.txt", kFailClosedDocument);
  ASSERT_EQ(sign(path("sga/doc.txt"), path("sga/doc.txt.1"), {&partyA()}, true, 1), ql::QL_OK);
  ASSERT_EQ(engine_helper().WriteSignatureList(path("sga/doc.txt"), path("sga/doc.sga")), 1);
  write_file("sga/doc.txt.2", "");
  ASSERT_EQ(engine_helper().AppendArchiveSignature(path("sga/doc.sga"), path("sga/doc.txt.2"), false), 1);
  ASSERT_TRUE(QFile::copy(path("sga/doc.sga"), path("docs/doc.sga")));
  restart_toolkit(false);
  const std::string archive = read_file(path("docs/doc.sga"));
  for (const UnpackPath p : {UnpackPath::kVerify, UnpackPath::kUnpack, UnpackPath::kGroup}) {
    SCOPED_TRACE(path_name(p));
    const QString logBefore = log();
    CancelAtStage ui(-1);
    ui.queueVerifyProtocol({true});
    const Run r = run(p, path("docs/doc.sga"), ui);
    EXPECT_EQ(r.result, kOpFinishedWithErrors);
    EXPECT_FALSE(QFileInfo::exists(path("docs/doc.txt")));
    const QString said = log().mid(logBefore.size()) + r.protocol;
    if (p != UnpackPath::kUnpack) {
      // The unpack's protocol goes to its window; the others write it.
      EXPECT_TRUE(said.contains(QStringLiteral(" Подпись №2"))) << said.toStdString();
      EXPECT_TRUE(said.contains(QStringLiteral("ПОДПИСЬ НЕ ОБНАРУЖЕНА"))) << said.toStdString();
    }
    EXPECT_EQ(read_file(path("docs/doc.sga")), archive);
  }
}

// A cancel during the verification of a decrypted file: 184, and the folder
// holds the encrypted source alone, byte for byte.
TEST_F(FailClosedTest, ACancelDuringVerificationIsACancelAndLeavesNothing) {
  write_file("docs/f.bin", kFailClosedDocument);
  ASSERT_EQ(sign(path("docs/f.bin"), path("docs/f.bin.sgn"), {&partyA()}, true), ql::QL_OK);
  ASSERT_EQ(encrypt(path("docs/f.bin.sgn"), path("docs/f.bin.sgn.enc"), partyA()), ql::QL_OK);
  ASSERT_TRUE(QFile::remove(path("docs/f.bin")));
  ASSERT_TRUE(QFile::remove(path("docs/f.bin.sgn")));
  make_signed("docs/s.txt", "docs/s.txt.sgn");
  ASSERT_TRUE(QFile::rename(path("docs/s.txt.sgn"), path("s.txt.sgn")));
  restart_toolkit(false);
  const std::string encrypted = read_file(path("docs/f.bin.sgn.enc"));
  struct Row {
    UnpackPath path;
    const char* file;  // below the scratch folder; moved into docs/ for the run
  };
  const Row rows[] = {{UnpackPath::kUnpack, "docs/f.bin.sgn.enc"},
                      {UnpackPath::kGroup, "docs/f.bin.sgn.enc"},
                      {UnpackPath::kUnpack, "s.txt.sgn"},
                      {UnpackPath::kGroup, "s.txt.sgn"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(path_name(row.path)) + " " + row.file);
    QString file = path(row.file);
    if (!file.startsWith(path("docs/"))) {
      file = path("docs/" + GetFileFromName(file));
      ASSERT_TRUE(QFile::copy(path(row.file), file));
    }
    const QStringList before = docs_entries();
    const std::string bytes = read_file(file);
    CancelAtStage ui(ql::QL_STAGE_VERIFY);
    DecryptAnswer decrypt;
    decrypt.accepted = true;
    decrypt.outputPath = path("docs/f.bin.sgn");
    decrypt.key.name = "exec";
    ui.queueDecrypt(decrypt);
    ui.queuePassword("pw-a");
    ui.queueVerifyProtocol({true});
    const Run r = run(row.path, file, ui);
    EXPECT_EQ(r.result, kOpCancelled);
    EXPECT_GE(ui.progressSteps(), 1);
    EXPECT_EQ(docs_entries(), before);
    EXPECT_EQ(read_file(file), bytes);
    if (file != path("docs/f.bin.sgn.enc")) QFile::remove(file);
  }
  EXPECT_EQ(read_file(path("docs/f.bin.sgn.enc")), encrypted);
}

// A group that extracts places the verified signed file first, as the
// one-file unpack does: with the source not kept (Source 0), both leave
// the document and its signed file.
TEST_F(FailClosedTest, AGroupThatExtractsKeepsTheSignedFile) {
  SortSettings chek;
  chek.Source = 0;
  ASSERT_TRUE(engine_helper().SetSortSettings("CHEK", chek));
  for (const UnpackPath p :
       {UnpackPath::kUnpack, UnpackPath::kGroup, UnpackPath::kDsengineUnpack, UnpackPath::kDsengineGroup}) {
    SCOPED_TRACE(path_name(p));
    QDir(path("docs")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(path("docs")));
    restart_toolkit();
    make_signed("docs/r.txt", "docs/r.txt.sgn");
    restart_toolkit(false);
    const std::string signedBytes = read_file(path("docs/r.txt.sgn"));
    CancelAtStage ui(-1);
    ui.queueVerifyProtocol({true});
    ui.queueMessage(IDNO);  // the offer to open the document
    const Run r = run(p, path("docs/r.txt.sgn"), ui);
    EXPECT_EQ(r.result, kOpOk);
    EXPECT_EQ(docs_entries(), (QStringList{"r.txt", "r.txt.sgn"}));
    EXPECT_EQ(read_file(path("docs/r.txt")), kFailClosedDocument);
    EXPECT_EQ(read_file(path("docs/r.txt.sgn")), signedBytes);
  }
}

}  // namespace
}  // namespace dsutils::testing
