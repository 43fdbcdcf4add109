// EncryptGroup over the real toolkit and a scripted person: the sheet or the
// saved recipients, the questions, cancels and failures, each row ending
// with the sources whole and the working root empty.
#include <QDir>
#include <functional>

#include "tests/dsutils/engine/operation_fixture.h"

namespace dsutils::testing {
namespace {

using platform::reg::RegistryKey;

// The fixture's document text, 48 KiB long.
std::string doc_text_48k(const QString& name) { return testing::doc_text(name, 48 * 1024); }

// Fixture for the encryption table: each test starts with the operation PKI directory installed,
// documents are 48 KiB, and an accepted encryption sheet can be built in one call.
class EncryptGroupTest : public OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    // The recipients the sheets name are looked up in this directory.
    install_directory(operation_pki());
  }
  // Uses the same 48 KiB size as doc_text_48k, so the checks below can rebuild each source's
  // expected text from its name alone.
  QStringList make_docs(const QStringList& names) { return OperationTest::make_docs(names, 48 * 1024); }
  // Builds an accepted sheet answer; an empty `out` is what the group rows pass when several files
  // are encrypted at once.
  static EncryptAnswer sheet(const QString& out, const QStringList& recipients) {
    EncryptAnswer a;
    a.accepted = true;
    a.outputName = out;
    a.recipients = recipients;
    return a;
  }
  // Counts the progress steps of one single-file encryption by running a real probe through the
  // scripted UI, so the cancel row can aim at the second file.
  int steps_per_file() {
    // Static, so the probe runs at most once per process and later calls return the cached count.
    static int steps = 0;
    if (steps > 0) return steps;
    write_file("probe.txt", doc_text_48k("probe"));
    ScriptedUi ui;
    ui.queueEncrypt(sheet(path("probe.txt.enc"), {"61"}));
    OperationJob job;
    job.files << path("probe.txt");
    const OperationUiScope scope(&ui);
    EXPECT_EQ(EncryptGroup(&job), 1);
    EXPECT_EQ(job.result, kOpOk);
    // Read after EncryptGroup returns, so this is the full count for one whole file.
    steps = ui.progressSteps();
    return steps;
  }
};

// Each row sets up documents, settings and a script, then checks the return value, the job result,
// the folder contents, the recipient counts and the last message box.
TEST_F(EncryptGroupTest, EncryptGroupScriptedTable) {
  const int steps = steps_per_file();
  // The cancel row needs at least two steps per file to place a cancel inside the second file.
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
    // Checked with recipients_of on the encrypted file; files not listed are not checked.
    std::map<QString, int> encrypted;  // file -> recipients
    // Null skips the message check, an empty string demands no box at all, and any other text must
    // match the last box.
    std::function<QString(const QStringList&)> lastBox;
  };
  const Row rows[] = {
      {"one file through the sheet, two recipients",
       {"a.txt"},
       [&](ScriptedUi& ui) {
         ui.queueEncrypt(sheet(path("docs/a.txt.enc"), {"61", "62"}));
       },
       nullptr,
       false,
       1,
       kOpOk,
       {"a.txt", "a.txt.enc"},
       {{"a.txt.enc", 2}},
       [&](const QStringList& f) {
         // The source path comes from the list that make_docs returned, and the output path is the
         // one the sheet gave.
         return QStringLiteral("\r\nФайл зашифрован!\r\n\r\nИсходный файл: \r\n%1\r\n\r\nЗашифрованный файл: \r\n%2")
             .arg(f[0], path("docs/a.txt.enc"));
       }},
      {"a group through the sheet",
       {"a.txt", "b.txt"},
       [&](ScriptedUi& ui) {
         // Two files: the group question comes first, and only a Yes leads to the sheet.
         ui.queueMessage(IDYES);
         ui.queueEncrypt(sheet(QString(), {"61"}));
       },
       nullptr,
       false,
       1,
       kOpOk,
       {"a.txt", "a.txt.enc", "b.txt", "b.txt.enc"},
       {{"a.txt.enc", 1}, {"b.txt.enc", 1}},
       [](const QStringList&) {
         return QStringLiteral("\r\nОперация шифрования завершена!\r\n\r\nОбработано файлов: 2");
       }},
      {"the sheet cancelled: no failure",
       {"a.txt"},
       [](ScriptedUi&) {},
       nullptr,
       false,
       1,
       kOpOk,
       {"a.txt"},
       {},
       nullptr},
      {"the group question answered No",
       {"a.txt", "b.txt"},
       [](ScriptedUi& ui) { ui.queueMessage(IDNO); },
       nullptr,
       false,
       0,
       kOpCancelled,
       {"a.txt", "b.txt"},
       {},
       nullptr},
      {"IsAuto with saved recipients: no sheet",
       {"a.txt"},
       [](ScriptedUi&) {},
       [&] {
         // The first argument is the IsAuto flag and the second the saved recipients, so this row
         // expects no sheet even though `automatic` is false.
         set_encrypt_settings(1, {"61", "62"});
       },
       false,
       1,
       kOpOk,
       {"a.txt", "a.txt.enc"},
       {{"a.txt.enc", 2}},
       nullptr},
      {"IsAuto without saved recipients: asked, Yes shows the sheet",
       {"a.txt"},
       [&](ScriptedUi& ui) {
         ui.queueMessage(IDYES);
         ui.queueEncrypt(sheet(path("docs/a.txt.enc"), {"62"}));
       },
       [&] { set_encrypt_settings(1, {}); },
       false,
       1,
       kOpOk,
       {"a.txt", "a.txt.enc"},
       {{"a.txt.enc", 1}},
       nullptr},
      {"automatic without saved recipients: 117",
       {"a.txt"},
       [](ScriptedUi&) {},
       [&] { set_encrypt_settings(0, {}); },
       true,
       0,
       kOpNoRecipients,
       {"a.txt"},
       {},
       [](const QStringList&) { return QString(); }},
      {"a saved recipient gone from the directory is left out",
       {"a.txt"},
       [](ScriptedUi&) {},
       [&] {
         // "99" is not in the installed directory, so only "62" is used and the output carries one
         // recipient.
         set_encrypt_settings(0, {"99", "62"});
       },
       true,
       1,
       kOpOk,
       {"a.txt", "a.txt.enc"},
       {{"a.txt.enc", 1}},
       [](const QStringList&) { return QString(); }},
      {"cancel during the second file: the first done, the second back, the third untouched",
       {"a.txt", "b.txt", "c.txt"},
       [&](ScriptedUi& ui) {
         ui.queueMessage(IDYES);
         ui.queueEncrypt(sheet(QString(), {"61"}));
         // With, say, 4 steps per file, the cancel fires at step 5, the first step of b.txt:
         // a.txt.enc stays, b.txt gets no output and c.txt is never reached.
         ui.cancelAtStep(steps + 1);
       },
       nullptr,
       false,
       0,
       kOpCancelled,
       {"a.txt", "a.txt.enc", "b.txt", "c.txt"},
       {{"a.txt.enc", 1}},
       [&](const QStringList&) { return error_text_loader().ErrorMessage(184); }},
      {"a CRL folder that fails to load: one box, every file encrypted",
       {"a.txt", "b.txt"},
       [&](ScriptedUi& ui) {
         ui.queueMessage(IDYES);
         ui.queueEncrypt(sheet(QString(), {"61"}));
       },
       [&] { write_file("crl/ca.crl", "not a CRL"); },
       false,
       1,
       kOpOk,
       {"a.txt", "a.txt.enc", "b.txt", "b.txt.enc"},
       {{"a.txt.enc", 1}, {"b.txt.enc", 1}},
       nullptr},
      {"key medium missing and its dialog cancelled",
       {"a.txt"},
       [&](ScriptedUi& ui) {
         ui.queueEncrypt(sheet(path("docs/a.txt.enc"), {"61"}));
         // A default KeyMediumAnswer stands for the key-medium dialog being cancelled.
         ui.queueKeyMedium(KeyMediumAnswer{});
       },
       [&] {
         RegistryKey e;
         open_key(e, "\\Certificats\\Owner\\exec");
         // Points the exec key's Path at "no-medium" under the test root, which the test never
         // creates.
         ASSERT_TRUE(e.SetString("Path", path("no-medium").toStdString()));
       },
       false,
       0,
       kOpKeyMediumCancelled,
       {"a.txt"},
       {},
       nullptr},
      {"empty list",
       {},
       [](ScriptedUi&) {},
       nullptr,
       false,
       0,
       kOpNoFiles,
       {},
       {},
       [](const QStringList&) { return QStringLiteral("Не выбраны файлы для шифрования!"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Rebuilds the docs folder so that wantDocs sees only this row's files.
    QDir(docs()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(docs()));
    install_directory(operation_pki());
    // Clears the saved settings so a previous row's recipients cannot leak in; the row's own setup
    // runs after this and can override them.
    set_encrypt_settings(0, {});
    if (row.setup) row.setup();
    const QStringList files = make_docs(row.names);
    ScriptedUi operationUi;
    row.script(operationUi);
    OperationJob job;
    job.files = files;
    job.automatic = row.automatic;
    {
      // The scope routes the operation's UI to operationUi only for this call; the braces end it
      // before the checks run.
      const OperationUiScope scope(&operationUi);
      EXPECT_EQ(EncryptGroup(&job), row.wantReturn);
    }
    EXPECT_EQ(job.result, row.wantResult);
    EXPECT_EQ(QDir(docs()).entryList(QDir::Files, QDir::Name), row.wantDocs);
    // Every source must be left byte for byte as it was written, whatever the outcome.
    for (const QString& n : row.names) EXPECT_TRUE(read_file(path("docs/" + n)) == doc_text_48k(n)) << n.toStdString();
    for (const auto& [file, count] : row.encrypted)
      EXPECT_EQ(recipients_of(path("docs/" + file)), count) << file.toStdString();
    // Each row, cancelled or failed included, must leave the working root empty.
    EXPECT_TRUE(work_root_entries().isEmpty());
    // Nothing may reach the fixture's own UI; every question goes through operationUi.
    EXPECT_TRUE(ui_.calls().empty());
    EXPECT_FALSE(operationUi.progressShown());
    // The CRL row is picked out by its description; its load failure must produce exactly one
    // exclamation box for the whole group, not one per file.
    if (std::string(row.what).find("CRL") != std::string::npos) {
      int crlBoxes = 0;
      for (const auto& m : operationUi.messages())
        if ((m.flags & MB_ICONMASK) == MB_ICONEXCLAMATION) ++crlBoxes;
      EXPECT_EQ(crlBoxes, 1);
    }
    if (row.lastBox) {
      const QString want = row.lastBox(files);
      if (want.isEmpty()) {
        EXPECT_TRUE(operationUi.messages().empty());
      } else {
        ASSERT_FALSE(operationUi.messages().empty());
        EXPECT_EQ(operationUi.messages().back().text, want);
      }
    }
  }
}

// Where the encrypted files and the sources go, over the same rows as
// SignGroup's sorting table.
TEST_F(EncryptGroupTest, EncryptGroupSortingTable) {
  // Two names make this a group, so the script answers the group question and gives a sheet with
  // no output name.
  const QStringList names{"a.txt", "b.txt"};
  for (const SortingCase& row : sorting_cases()) {
    SCOPED_TRACE(row.what());
    prepare_sorting(row, QStringLiteral("ENC"), operation_pki());
    // Plants older .enc files as the row describes before the sources are made.
    plant_old_files(row, {"a.txt.enc", "b.txt.enc"}, names);
    const QStringList files = make_docs(names);
    ScriptedUi operationUi;
    operationUi.queueMessage(IDYES);
    operationUi.queueEncrypt(sheet(QString(), {"61"}));
    OperationJob job;
    job.files = files;
    {
      const OperationUiScope scope(&operationUi);
      ASSERT_EQ(EncryptGroup(&job), 1);
    }
    EXPECT_EQ(job.result, kOpOk);
    // The encrypted file must carry one recipient wherever the row's rule places it, and the
    // source must stay whole.
    for (const QString& n : names)
      check_group_file(row, n, doc_text_48k(n), ".enc",
                       [](const QString& file, const std::string&) { return recipients_of(file) == 1; });
    EXPECT_TRUE(work_root_entries().isEmpty());
    EXPECT_TRUE(ui_.calls().empty());
  }
}

}  // namespace
}  // namespace dsutils::testing
