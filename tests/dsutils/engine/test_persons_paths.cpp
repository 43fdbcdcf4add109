// What the operations' texts name for a file: the person's own path, never
// the working copy, whose folder is gone by the time the person reads the
// box or the event log.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "dsutils/engine/checker/signature_checker.h"
#include "dsutils/engine/operations/unpack_file.h"
#include "tests/dsutils/engine/operation_fixture.h"

namespace dsutils::testing {
namespace {

namespace ql = quillon2;

// Each name of the working folder by its name in the source's folder; the
// working copy itself by the source as it was given.
TEST(PersonsPathNames, AWorkingPathIsNamedOnTheSourcesSide) {
  const QString work = QStringLiteral("/tmp/DOSSAR-1000/~temp~[2]/x.sgn.enc");
  struct Row {
    const char* what;
    QString source, path, want;
  };
  const Row rows[] = {
      {"the working copy", "/home/u/Документы/x.sgn.enc", work, "/home/u/Документы/x.sgn.enc"},
      {"a decrypted layer", "/home/u/docs/x.sgn.enc", "/tmp/DOSSAR-1000/~temp~[2]/x.sgn", "/home/u/docs/x.sgn"},
      {"a document extracted beside it", "/home/u/docs/x.sgn.enc", "/tmp/DOSSAR-1000/~temp~[2]/x", "/home/u/docs/x"},
      {"a file outside the working folder", "/home/u/docs/x.sgn.enc", "/home/u/out/x.sgn", "/home/u/out/x.sgn"},
      {"a namesake folder beside the working folder", "/home/u/docs/x.sgn.enc", "/tmp/DOSSAR-1000/~temp~[2]x/y",
       "/tmp/DOSSAR-1000/~temp~[2]x/y"},
      {"a source named relative to the current folder", "x.sgn.enc", work, "x.sgn.enc"},
      {"a layer of a relative source", "x.sgn.enc", "/tmp/DOSSAR-1000/~temp~[2]/x.sgn", QDir::currentPath() + "/x.sgn"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(PersonsPath(r.source, work, r.path), r.want);
  }
  // No working folder: nothing to translate.
  EXPECT_EQ(PersonsPath("/home/u/x", QString(), "/tmp/y"), "/tmp/y");
}

enum class PersonsPathRun { kUnpackFile, kUnpackGroup, kAddSignature };

class PersonsPathTest : public OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    install_directory(operation_pki());
    ASSERT_TRUE(QDir().mkpath(path("made")));
  }

  QString made(const QString& name) const { return path("made/" + name); }
  QString doc(const QString& name) const { return path("docs/" + name); }

  // `input` signed by `party` into `output` `layers` times over (each layer
  // signs the one before), without the signer's certificate; `detached` 1
  // writes the signature alone.
  void sign_as(const PkiParty& party, const QString& input, const QString& output, int layers = 1, int detached = 0) {
    write_file("keys/signer.p8", party.keyPkcs8);
    CryptoSession& session = global_crypto_session();
    SessionHold hold(session);
    ASSERT_EQ(hold.OpenWithPath(random_state_container()), 0);
    ASSERT_EQ(session.LoadKeyFile(path("keys/signer.p8"), kKeyPassword), 0);
    ASSERT_EQ(LoadTrustedCertificates(engine_helper(), session), 0);
    QString in = input;
    for (int layer = 0; layer < layers; ++layer) {
      const QString out = output + QStringLiteral(".next");
      QL_SIGN_SET* set = session.NewSignatureSet();
      ASSERT_NE(set, nullptr);
      int code = session.AddSignerCertificate(set, ql::QL_LOOKUP_BYTES, party.der.constData(),
                                              static_cast<long>(party.der.size()));
      if (code == 0) code = session.SignFile(set, in, out, detached, SigningOptions{}, nullptr);
      session.FreeSignatureSet(set);
      ASSERT_EQ(code, 0);
      QFile::remove(output);
      ASSERT_TRUE(QFile::rename(out, output));
      in = output;
    }
  }

  // `input` encrypted for the executor into `output`.
  void encrypt_for_executor(const QString& input, const QString& output) {
    const PkiParty& executor = operation_pki().executor;
    CryptoSession& session = global_crypto_session();
    SessionHold hold(session);
    ASSERT_EQ(hold.OpenWithPath(random_state_container()), 0);
    ASSERT_EQ(LoadTrustedCertificates(engine_helper(), session), 0);
    QL_CERT_LIST* list = session.NewRecipientList();
    ASSERT_NE(list, nullptr);
    int code = session.AddRecipientCertificate(list, ql::QL_LOOKUP_BYTES, executor.der.constData(),
                                               static_cast<long>(executor.der.size()));
    if (code == 0) code = session.EncryptFile(list, input, output, nullptr);
    session.FreeRecipientList(list);
    ASSERT_EQ(code, 0);
  }

  // A signed message of `file` with every signer taken out.
  void strip_signers(const QString& file) {
    const std::string stripped = without_signers(read_file(file));
    ASSERT_FALSE(stripped.empty()) << file.toStdString();
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(stripped.data(), static_cast<qint64>(stripped.size())), static_cast<qint64>(stripped.size()));
  }

  // The damaged files of the table, under made/.
  void make_damaged_files() {
    QFile garbage(made("g.sgn"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly) && garbage.write("garbage\n") == 8);
    garbage.close();
    write_file("made/bad.sga", "not an archive");
    // Signed and enveloped in one structure (no recipient, no signer: only
    // its kind matters).
    static const unsigned char kBoth[] = {
        0x30, 0x33, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x04, 0xA0, 0x26, 0x30, 0x24, 0x02,
        0x01, 0x01, 0x31, 0x00, 0x31, 0x00, 0x30, 0x19, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07,
        0x01, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07, 0x05, 0x00, 0x31, 0x00};
    write_file("made/both.p7m", std::string(reinterpret_cast<const char*>(kBoth), sizeof kBoth));
    const PkiParty& user1 = operation_pki().user1;
    // Signed more often than the checker walks: the walk fails.
    write_file("made/layers", "a document signed over and over\n");
    ASSERT_NO_FATAL_FAILURE(sign_as(user1, made("layers"), made("layers.sgn"), kMaxSignatureLayers + 1));
    // The same, encrypted: its decrypted layer fails in the working folder.
    ASSERT_NO_FATAL_FAILURE(encrypt_for_executor(made("layers.sgn"), made("sealed.sgn.enc")));
    // A signed message without any signer.
    write_file("made/nobody", "a document nobody signed\n");
    ASSERT_NO_FATAL_FAILURE(sign_as(user1, made("nobody"), made("nobody.sgn")));
    ASSERT_NO_FATAL_FAILURE(strip_signers(made("nobody.sgn")));
  }

  // docs/ holding only copies of these files of made/.
  void lay_out(const QStringList& names) {
    QDir(docs()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(docs()));
    for (const QString& name : names) ASSERT_TRUE(QFile::copy(made(name), doc(name))) << name.toStdString();
  }
};

// Every text about a damaged file, in the box and in the event log, names
// the file where the person has it: the source for the working copy, the
// source's folder for what the run made of it (a decrypted layer). Each
// named file is there after the run, and no box or log line names the
// working folder.
TEST_F(PersonsPathTest, TextsAboutADamagedFileNameThePersonsPath) {
  ASSERT_NO_FATAL_FAILURE(make_damaged_files());
  struct Text {
    QString file;        // the file the text names, under docs/
    const char* format;  // %1: that file's path
    bool box;            // shown in a box as well as logged
  };
  struct Row {
    const char* what;
    PersonsPathRun run;
    QStringList files;
    std::vector<Text> texts;
  };
  const char* const kUnprotected = "Документ: %1 \r\nне подписан и не зашифрован или испорчен!";
  const char* const kUnsupported = "Данный тип зашифрованного сообщения не поддерживается!\r\nФайл: %1";
  const char* const kNoArchive = "Ошибка при распаковке TAR архива.\r\nФайл: %1";
  const char* const kCheckFailed = "Ошибка при проверке подписи. \r\nФайл: %1";
  const char* const kTooDeep = "Более 32 вложенных подписей.\r\nФайл: %1";
  const char* const kNoSigner = "Документ не защищен или испорчен.\r\nФайл: %1";
  const Row rows[] = {
      {"unpack: not protected", PersonsPathRun::kUnpackFile, {"g.sgn"}, {{"g.sgn", kUnprotected, true}}},
      {"unpack: signed and enveloped in one",
       PersonsPathRun::kUnpackFile,
       {"both.p7m"},
       {{"both.p7m", kUnsupported, true}}},
      {"unpack: an archive that is none", PersonsPathRun::kUnpackFile, {"bad.sga"}, {{"bad.sga", kNoArchive, true}}},
      {"unpack: signed too often",
       PersonsPathRun::kUnpackFile,
       {"layers.sgn"},
       {{"layers.sgn", kCheckFailed, true}, {"layers.sgn", kTooDeep, false}}},
      {"unpack: signed by nobody", PersonsPathRun::kUnpackFile, {"nobody.sgn"}, {{"nobody.sgn", kNoSigner, true}}},
      {"group unpack",
       PersonsPathRun::kUnpackGroup,
       {"g.sgn", "both.p7m", "bad.sga", "layers.sgn", "nobody.sgn", "sealed.sgn.enc"},
       {{"g.sgn", kUnprotected, false},
        {"both.p7m", kUnsupported, false},
        {"bad.sga", kNoArchive, false},
        {"layers.sgn", kCheckFailed, false},
        {"layers.sgn", kTooDeep, false},
        {"nobody.sgn", kNoSigner, false},
        // Decrypted in the working folder, then sorted as a failure beside
        // its source under its own name.
        {"sealed.sgn", kCheckFailed, false},
        {"sealed.sgn", kTooDeep, false}}},
      {"add a signature to an archive that is none",
       PersonsPathRun::kAddSignature,
       {"bad.sga"},
       {{"bad.sga", "Файл:\n\n%1\n\nне подписан или испорчен!", true}}},
  };
  const QString workRoot = engine_helper().TmpRoot() + QStringLiteral("/~temp~");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(lay_out(row.files));
    QFile::remove(path("events.log"));
    ScriptedUi ui;
    OperationJob job;
    for (const QString& name : row.files) job.files << doc(name);
    {
      const OperationUiScope scope(&ui);
      switch (row.run) {
        case PersonsPathRun::kUnpackFile:
          EXPECT_EQ(UnpackFile(&job), 0);
          break;
        case PersonsPathRun::kUnpackGroup:
          ui.queueMessage(IDYES);                       // the group's question
          ui.queuePassword(std::string(kKeyPassword));  // the executor's key, for the sealed file
          EXPECT_EQ(UnpackGroup(&job), 1);
          break;
        case PersonsPathRun::kAddSignature:
          EXPECT_EQ(AddSignature(&job), 0);
          break;
      }
    }
    EXPECT_NE(job.result, kOpOk);
    const QString log = QString::fromStdString(read_file(path("events.log")));
    for (const Text& t : row.texts) {
      const QString text = QString::fromUtf8(t.format).arg(doc(t.file));
      SCOPED_TRACE(text.toStdString());
      EXPECT_TRUE(log.contains(text + QStringLiteral(" \r\n"))) << log.toStdString();
      const bool shown = std::any_of(ui.messages().begin(), ui.messages().end(),
                                     [&](const ScriptedUi::Message& m) { return m.text == text; });
      EXPECT_EQ(shown, t.box);
      EXPECT_TRUE(QFileInfo::exists(doc(t.file))) << "the person finds the file the text names";
    }
    EXPECT_FALSE(log.contains(workRoot)) << log.toStdString();
    for (const ScriptedUi::Message& m : ui.messages()) EXPECT_FALSE(m.text.contains(workRoot)) << m.text.toStdString();
    EXPECT_TRUE(work_root_entries().filter(QStringLiteral("~temp~")).isEmpty());
  }
}

// A damaged file named relative to the current folder (as a command line
// names it) is the person's file like any other: it stays where it is, byte
// for byte, and the box names it as it was given. Its failed copy had no
// folder to go to, and the end of the run erased the source regardless.
TEST_F(PersonsPathTest, ADamagedFileNamedRelativeToTheCurrentFolderStays) {
  ASSERT_NO_FATAL_FAILURE(make_damaged_files());
  struct Row {
    QString file;
    const char* format;
  };
  const Row rows[] = {{"g.sgn", "Документ: %1 \r\nне подписан и не зашифрован или испорчен!"},
                      {"both.p7m", "Данный тип зашифрованного сообщения не поддерживается!\r\nФайл: %1"}};
  const QString before = QDir::currentPath();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file.toStdString());
    ASSERT_NO_FATAL_FAILURE(lay_out({row.file}));
    const std::string bytes = read_file(doc(row.file));
    ASSERT_TRUE(QDir::setCurrent(docs()));
    ScriptedUi ui;
    OperationJob job;
    job.files << row.file;
    {
      const OperationUiScope scope(&ui);
      EXPECT_EQ(UnpackFile(&job), 0);
    }
    ASSERT_TRUE(QDir::setCurrent(before));
    EXPECT_EQ(job.result, kOpFinishedWithErrors);
    ASSERT_TRUE(QFileInfo::exists(doc(row.file))) << "the person's file is gone";
    EXPECT_EQ(read_file(doc(row.file)), bytes);
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_EQ(ui.messages().front().text, QString::fromUtf8(row.format).arg(row.file));
    EXPECT_TRUE(work_root_entries().filter(QStringLiteral("~temp~")).isEmpty());
  }
}

// The verification protocol names the verified file by the person's path
// (the console prints it; the window shows its file part), a .sga archive's
// document after it.
TEST_F(PersonsPathTest, TheProtocolNamesTheVerifiedFileByThePersonsPath) {
  const PkiParty& user1 = operation_pki().user1;
  write_file("made/doc.txt", "a document signed once\n");
  ASSERT_NO_FATAL_FAILURE(sign_as(user1, made("doc.txt"), made("doc.txt.sgn")));
  {
    // The archive is made beside its document and signature.
    ASSERT_TRUE(QDir().mkpath(path("build")));
    write_file("build/doc.txt", "a document signed once\n");
    ASSERT_NO_FATAL_FAILURE(sign_as(user1, path("build/doc.txt"), path("build/doc.txt.1"), 1, 1));
    ASSERT_EQ(engine_helper().WriteSignatureList(path("build/doc.txt"), made("doc.txt.sga")), 1);
  }
  struct Row {
    QString file;
    QString caption;  // after the file's path
  };
  const Row rows[] = {{"doc.txt.sgn", ""}, {"doc.txt.sga", " : doc.txt"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file.toStdString());
    ASSERT_NO_FATAL_FAILURE(lay_out({row.file}));
    ScriptedUi ui;
    ui.queueVerifyProtocol(VerifyProtocolAnswer{false});
    OperationJob job;
    job.files << doc(row.file);
    {
      const OperationUiScope scope(&ui);
      EXPECT_EQ(UnpackFile(&job), 1);
    }
    EXPECT_EQ(job.result, kOpOk);
    ASSERT_EQ(ui.verifyProtocolRequests().size(), 1u);
    const VerifyProtocolRequest& request = ui.verifyProtocolRequests().front();
    EXPECT_TRUE(request.allConfirmed) << request.protocolText.toStdString();
    EXPECT_EQ(request.fileName, doc(row.file) + row.caption);
    ASSERT_FALSE(request.records.empty());
    for (const SignatureRecord& record : request.records)
      EXPECT_EQ(GetPathFromName(record.fileName), docs()) << record.fileName.toStdString();
  }
}

}  // namespace
}  // namespace dsutils::testing
