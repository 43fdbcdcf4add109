// SignEncryptGroup over the real toolkit: the sheet or the settings, the
// early ends with their codes, cancel, the placing of the final file under
// every sorting row, and what the stock tar finds inside a decrypted .sga.
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <algorithm>
#include <functional>
#include <map>

#include "quillon2/ql_codes.h"
#include "tests/dsutils/engine/operation_fixture.h"
#include "tests/support/run_program.h"

namespace dsutils::testing {
namespace {

namespace ql = quillon2;
using platform::reg::RegistryKey;

// Wraps the shared helper at a fixed 32 KiB so that every document this file writes can be
// compared byte for byte with doc_text(name).
std::string doc_text(const QString& name) { return testing::doc_text(name, 32 * 1024); }

class SignEncryptGroupTest : public OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    // Installs the operation PKI directory before each test so that recipients such as "61" and
    // "62" resolve. The table loop reinstalls it for every row.
    install_directory(operation_pki());
  }
  // Uses the same 32 KiB size as doc_text, so the check after each run can compare a source with
  // doc_text(n) directly.
  QStringList make_docs(const QStringList& names) { return OperationTest::make_docs(names, 32 * 1024); }
  // Builds an accepted sheet answer. An empty `out` leaves each result beside its source. The
  // author is filled in only when engine_helper returns an owner record; otherwise it keeps its
  // default.
  static SignEncryptAnswer sheet(const QString& out, const QStringList& recipients, bool detached = false) {
    SignEncryptAnswer a;
    a.accepted = true;
    a.outputName = out;
    a.recipients = recipients;
    a.detached = detached;
    OwnerRecord author;
    if (engine_helper().GetOwnerRecord(author)) a.author = author;
    return a;
  }
  // Every file below the scratch folder whose name ends with `suffix`.
  QStringList files_ending(const QString& suffix) const {
    QStringList out;
    // Includes hidden and system files and walks subdirectories, so a stray .enc left anywhere
    // under the scratch folder is found.
    QDirIterator it(dir_, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString f = it.next();
      if (f.endsWith(suffix)) out << f;
    }
    return out;
  }
  // Measures, by one real automatic run on a probe file with recipient "61", how many progress
  // steps one file takes. The static caches the value for every later call. A run that reports
  // zero steps is measured again on the next call.
  int steps_per_file() {
    static int steps = 0;
    if (steps > 0) return steps;
    write_file("probe.txt", doc_text("probe"));
    set_encrypt_settings(0, {"61"});
    ScriptedUi ui;
    ui.queuePassword(kKeyPassword);
    OperationJob job;
    job.automatic = true;
    job.files << path("probe.txt");
    const OperationUiScope scope(&ui);
    EXPECT_EQ(SignEncryptGroup(&job), 1);
    EXPECT_EQ(job.result, kOpOk);
    // Only the encrypted probe result is removed; probe.txt itself stays in the scratch folder,
    // outside docs.
    QFile::remove(path("probe.txt.sgn.enc"));
    steps = ui.progressSteps();
    return steps;
  }
};

TEST_F(SignEncryptGroupTest, ScriptedTable) {
  const int steps = steps_per_file();
  // The cancel row aims at step `steps`, the last step of a one-file run, so the probe must have
  // reported at least two steps.
  ASSERT_GE(steps, 2);
  struct Row {
    const char* what;
    QStringList names;
    std::function<void(ScriptedUi&)> script;
    std::function<void()> setup;
    bool automatic;
    int wantReturn;
    int wantResult;
    QStringList wantDocs;
    // Each entry is checked with recipients_of, so the count must match the recipients the row
    // configures or puts in the sheet.
    std::map<QString, int> encrypted;  // file -> recipients
  };
  const auto password = [](ScriptedUi& ui) { ui.queuePassword(kKeyPassword); };
  const Row rows[] = {
      {"automatic with IsSgn 1: an archive, encrypted",
       {"a.txt"},
       password,
       [&] {
         // The third option set to 1 is what the expected name a.txt.sga.enc rests on; with it at
         // 0, the other automatic rows expect .sgn.enc.
         set_log_options(0, 0, 1);
         set_encrypt_settings(0, {"61"});
       },
       true,
       1,
       kOpOk,
       {"a.txt", "a.txt.sga.enc"},
       {{"a.txt.sga.enc", 1}}},
      {"an interactive group of two through the sheet: both beside their sources",
       {"a.txt", "b.txt"},
       [&](ScriptedUi& ui) {
         // Answers are queued in the order the operation asks for them: the group question, then
         // the sheet with an empty output name (results beside their sources), then the password,
         // then the closing box.
         ui.queueMessage(IDYES);
         ui.queueSignEncrypt(sheet(QString(), {"61", "62"}));
         ui.queuePassword(kKeyPassword);
         ui.queueMessage(IDOK);
       },
       nullptr,
       false,
       1,
       kOpOk,
       {"a.txt", "a.txt.sgn.enc", "b.txt", "b.txt.sgn.enc"},
       {{"a.txt.sgn.enc", 2}, {"b.txt.sgn.enc", 2}}},
      {"one file with a name from the sheet",
       {"a.txt"},
       [&](ScriptedUi& ui) {
         // Sheet with an explicit target under docs. The folder afterwards holds only the source
         // and chosen.bin, and no a.txt.sgn.enc.
         ui.queueSignEncrypt(sheet(path("docs/chosen.bin"), {"62"}));
         ui.queuePassword(kKeyPassword);
         ui.queueMessage(IDOK);
       },
       nullptr,
       false,
       1,
       kOpOk,
       {"a.txt", "chosen.bin"},
       {{"chosen.bin", 1}}},
      {"no recipients: 117 and nothing asked",
       {"a.txt"},
       [](ScriptedUi&) {},
       [&] { set_encrypt_settings(0, {}); },
       true,
       0,
       kOpNoRecipients,
       {"a.txt"},
       {}},
      {"only recipients gone from the directory: 117",
       {"a.txt"},
       [](ScriptedUi&) {},
       [&] {
         // Only recipients absent from the installed directory are configured. The row expects the
         // same code as an empty list and no calls on the interface.
         set_encrypt_settings(0, {"98", "99"});
       },
       true,
       0,
       kOpNoRecipients,
       {"a.txt"},
       {}},
      {"the key medium dialog cancelled: 184",
       {"a.txt"},
       [](ScriptedUi& ui) { ui.queueKeyMedium(KeyMediumAnswer{}); },
       [&] {
         // Points the executor's Path at a folder this test never creates, so the key medium
         // dialog is reached. Its default-constructed answer is expected to end the run as
         // cancelled.
         set_encrypt_settings(0, {"61"});
         RegistryKey e;
         open_key(e, "\\Certificats\\Owner\\exec");
         ASSERT_TRUE(e.SetString("Path", path("no-medium").toStdString()));
       },
       true,
       0,
       kOpCancelled,
       {"a.txt"},
       {}},
      {"cancel at the last progress step: the source back, no .enc anywhere",
       {"a.txt"},
       [&](ScriptedUi& ui) {
         ui.queuePassword(kKeyPassword);
         ui.queueMessage(IDOK);  // the toolkit's 184 box
         // Cancelling at `steps`, the final step measured by the probe, checks that even a late
         // cancel leaves no .enc and the source unchanged.
         ui.cancelAtStep(steps);
       },
       [&] { set_encrypt_settings(0, {"61"}); },
       true,
       0,
       kOpCancelled,
       {"a.txt"},
       {}},
      {"the sheet cancelled",
       {"a.txt"},
       [](ScriptedUi& ui) { ui.queueSignEncrypt(SignEncryptAnswer{}); },
       nullptr,
       false,
       0,
       kOpCancelled,
       {"a.txt"},
       {}},
      {"empty list", {}, [](ScriptedUi& ui) { ui.queueMessage(IDOK); }, nullptr, false, 0, kOpNoFiles, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row starts from an empty docs folder, a reinstalled directory, no recipients and all
    // log options at 0. row.setup then overrides these, so no row inherits another row's settings.
    QDir(docs()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(docs()));
    install_directory(operation_pki());
    set_encrypt_settings(0, {});
    set_log_options(0, 0, 0);
    if (row.setup) row.setup();
    // Documents are made after setup, so a setup that changes registry keys cannot touch them.
    const QStringList files = make_docs(row.names);
    ScriptedUi operationUi;
    row.script(operationUi);
    OperationJob job;
    job.files = files;
    job.automatic = row.automatic;
    {
      // The scope closes before the checks, so the operation's interface is detached while the
      // results are inspected.
      const OperationUiScope scope(&operationUi);
      EXPECT_EQ(SignEncryptGroup(&job), row.wantReturn);
    }
    EXPECT_EQ(job.result, row.wantResult);
    // entryList sorts by name, so wantDocs must be written in name order; for example "a.txt"
    // comes before "a.txt.sgn.enc".
    EXPECT_EQ(QDir(docs()).entryList(QDir::Files, QDir::Name), row.wantDocs);
    // Every source must be byte-identical after the run, including the rows that cancel late.
    for (const QString& n : row.names) EXPECT_TRUE(read_file(path("docs/" + n)) == doc_text(n)) << n.toStdString();
    for (const auto& [file, count] : row.encrypted)
      EXPECT_EQ(recipients_of(path("docs/" + file)), count) << file.toStdString();
    if (row.wantResult != kOpOk) {
      // Failures are checked across the whole scratch folder, not only docs, so a partial .enc in
      // a working folder would also fail the row.
      EXPECT_TRUE(files_ending(".enc").isEmpty()) << files_ending(".enc").join(",").toStdString();
    }
    if (row.wantResult == kOpNoRecipients) {
      EXPECT_TRUE(operationUi.calls().empty());
    }
    EXPECT_EQ(operationUi.unscripted(), 0);
    // Each path, failing or not, must leave the working root empty.
    EXPECT_TRUE(work_root_entries().isEmpty());
  }
}

// A signed file of 2 GiB or more is refused before anything is copied.
TEST_F(SignEncryptGroupTest, FileOf2GiBIsRefusedUntouched) {
  set_encrypt_settings(0, {"61"});
  // The file is written small and then extended with QFile::resize to one byte past the limit, so
  // no 2 GiB of data is actually written.
  write_file("docs/big.bin", "head");
  ASSERT_TRUE(QFile::resize(path("docs/big.bin"), kMaxSignableBytes + 1));
  ScriptedUi ui;
  ui.queuePassword(kKeyPassword);
  OperationJob job;
  job.automatic = true;
  job.files << path("docs/big.bin");
  {
    const OperationUiScope scope(&ui);
    EXPECT_EQ(SignEncryptGroup(&job), 0);
  }
  EXPECT_EQ(job.result, ql::QL_ERR_ARGUMENT);
  // The size and the folder listing show that the refused file was neither truncated nor joined by
  // a result file.
  EXPECT_EQ(QFileInfo(path("docs/big.bin")).size(), kMaxSignableBytes + 1);
  EXPECT_EQ(QDir(docs()).entryList(QDir::Files), QStringList{"big.bin"});
  EXPECT_TRUE(work_root_entries().isEmpty());
}

// The final file goes where the "ENC" rules say, the source where the
// "SGN" rules say; Result 1 leaves one copy, ResultExist 1 a second name,
// a fresh registry every source at its place.
TEST_F(SignEncryptGroupTest, SortingTable) {
  const QStringList names{"a.txt", "b.txt"};
  for (const SortingCase& row : sorting_cases()) {
    SCOPED_TRACE(row.what());
    // Sets the "ENC" sorting rows for this case. The "SGN" rows are then set only for a non-fresh
    // case, so the fresh case keeps a registry untouched for both.
    prepare_sorting(row, QStringLiteral("ENC"), operation_pki());
    if (!row.fresh) set_sorting(QStringLiteral("SGN"), row.sort);
    set_encrypt_settings(0, {"61"});
    // Plants files at the target names, so the *Exist rules have something to keep or rename.
    plant_old_files(row, {"a.txt.sgn.enc", "b.txt.sgn.enc"}, names);
    const QStringList files = make_docs(names);
    ScriptedUi operationUi;
    operationUi.queuePassword(kKeyPassword);
    OperationJob job;
    job.automatic = true;
    job.files = files;
    {
      const OperationUiScope scope(&operationUi);
      ASSERT_EQ(SignEncryptGroup(&job), 1);
    }
    EXPECT_EQ(job.result, kOpOk);
    for (const QString& n : names)
      check_group_file(row, n, doc_text(n), ".sgn.enc",
                       [](const QString& file, const std::string&) { return recipients_of(file) == 1; });
    // Exactly one new final file per source anywhere.
    int finals = 0;
    // Counts across the whole scratch folder, so a final file placed in the wrong folder still
    // counts, and a duplicate would push the count past 2.
    for (const QString& f : files_ending(".enc"))
      if (recipients_of(f) == 1) ++finals;
    EXPECT_EQ(finals, 2);
    // With Result 0 and ResultExist 1, the planted a.txt.sgn.enc keeps its name and the new file
    // is expected at a[1].txt.sgn.enc.
    if (!row.fresh && row.sort.Result == 0 && row.sort.ResultExist == 1) {
      // The free name is GetUnicalName's: the number before the first dot.
      EXPECT_EQ(recipients_of(path("docs/a[1].txt.sgn.enc")), 1) << QDir(docs()).entryList().join(",").toStdString();
    }
    EXPECT_TRUE(work_root_entries().isEmpty());
  }
}

// Decrypted with the recipient's key, the .sga.enc holds the archive the
// stock tar lists as the document, its signature and the list.
TEST_F(SignEncryptGroupTest, ArchiveInsideListsWithTar) {
  // Third log option at 1 gives the archive form, so the result is a.txt.sga.enc.
  set_log_options(0, 0, 1);
  set_encrypt_settings(0, {"61"});
  make_docs({"a.txt"});
  ScriptedUi ui;
  ui.queuePassword(kKeyPassword);
  OperationJob job;
  job.automatic = true;
  job.files << path("docs/a.txt");
  {
    const OperationUiScope scope(&ui);
    ASSERT_EQ(SignEncryptGroup(&job), 1);
  }
  const OperationPki& pki = operation_pki();
  // The recipient's PKCS#8 key for user1 is written to a file because LoadKeyFile takes a path.
  write_file("keys/reader.p8", pki.user1.keyPkcs8);
  {
    CryptoSession& session = global_crypto_session();
    // SessionHold keeps the global session open for this block only. The key and certificate must
    // be loaded before DecryptFile.
    SessionHold hold(session);
    ASSERT_EQ(hold.OpenWithPath(random_state_container()), 0);
    ASSERT_EQ(session.LoadKeyFile(path("keys/reader.p8"), kKeyPassword), 0);
    session.AddCertificate(reinterpret_cast<const unsigned char*>(pki.user1.der.constData()),
                           static_cast<long>(pki.user1.der.size()));
    ASSERT_EQ(session.DecryptFile(path("docs/a.txt.sga.enc"), path("a.sga"), nullptr), 0);
  }
  const test_support::ProgramResult r = test_support::run_program({"tar", "-tf", path("a.sga").toStdString()});
  if (r.status != 0) {
    // A tar that cannot list the archive fails the test under CI and only skips it elsewhere.
    if (under_ci()) FAIL() << "tar: " << r.output;
    GTEST_SKIP() << "tar: " << r.output;
  }
  QStringList listed = QString::fromStdString(r.output).split('\n', Qt::SkipEmptyParts);
  // Sorting makes the comparison independent of the order in which tar lists the members.
  listed.sort();
  EXPECT_EQ(listed, (QStringList{"_list_._vt", "a.txt", "a.txt.1"}));
}

#ifdef DOSSAR_DSENGINE
// dsengine sign-encrypt in an automatic run: the password from standard
// input, the saved recipient, the final file beside the source.
TEST_F(SignEncryptGroupTest, DsengineSignEncrypt) {
  set_encrypt_settings(0, {"62"});
  make_docs({"a.txt"});
  test_support::ProgramOptions options;
  // The password is written to standard input with a trailing newline, because the engine is told
  // to read it from descriptor 0.
  options.input = std::string(kKeyPassword) + "\n";
  // Keeps standard error out of r.output, so the output can be compared with exactly "result=0\n".
  options.separate_errors = true;
  const test_support::ProgramResult r = test_support::run_program(
      {DOSSAR_DSENGINE, "sign-encrypt", "--auto", "--password-fd=0", path("docs/a.txt").toStdString()}, options);
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_EQ(r.output, "result=0\n");
  EXPECT_EQ(QDir(docs()).entryList(QDir::Files, QDir::Name), (QStringList{"a.txt", "a.txt.sgn.enc"}));
  // Only the saved recipient "62" is configured, so the result must carry exactly one.
  EXPECT_EQ(recipients_of(path("docs/a.txt.sgn.enc")), 1);
  EXPECT_TRUE(read_file(path("docs/a.txt")) == doc_text("a.txt"));
}
#endif

}  // namespace
}  // namespace dsutils::testing
