// An output never replaces a file that is already there unasked: the person
// of a one-file job is asked, a run nobody watches and every member of a
// group get a free name, and a member the group has still to read is never
// written over. And a group member that is a signed file already is signed
// into its own name before it is encrypted.
#include <openssl/pkcs7.h>

#include <QDir>
#include <QFileInfo>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/dsutils/engine/operation_fixture.h"
#include "tests/support/run_program.h"

namespace dsutils::testing {
namespace {

// The content of an attached signed message, empty when the file is none.
std::string embedded_content(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Not qcrypto's owner: another file of this program declares the PKCS7 one.
  const std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size())),
                                                         &PKCS7_free);
  if (!p7 || PKCS7_type_is_signed(p7.get()) == 0) return {};
  PKCS7* inner = p7->d.sign->contents;
  if (inner == nullptr || PKCS7_type_is_data(inner) == 0 || inner->d.data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(inner->d.data->data),
                     static_cast<std::size_t>(inner->d.data->length));
}

const std::string kUnrelatedBytes = "an unrelated file that happens to have the name";

class ExistingOutputTest : public OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    install_directory(operation_pki());
    set_encrypt_settings(0, {"61"});
    set_log_options(1, 1, 0);
  }
  QStringList docs_entries() const {
    return QDir(docs()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  }
  test_support::ProgramResult dsengine(std::vector<std::string> args) const {
    args.insert(args.begin(), DOSSAR_DSENGINE);
    test_support::ProgramOptions options;
    options.input = std::string(kKeyPassword) + "\n";
    options.separate_errors = true;
    return test_support::run_program(args, options);
  }
};

// Each row: files planted in docs/, one run, what docs/ holds afterwards,
// with the planted files whole and each result where it went.
TEST_F(ExistingOutputTest, ATakenNameIsAskedForOrGivesAFreeName) {
  struct Row {
    const char* what;
    std::map<QString, std::string> planted;  // docs/ before the run
    std::function<int(ScriptedUi&)> run;     // the result code
    QStringList after;                       // docs/ after the run
    std::map<QString, std::string> content;  // results: the signed content they carry
    bool asked = false;                      // the replace question was put
  };
  const std::string a = "the document a.txt\n";
  const std::string earlier = "an earlier signature of a.txt, itself a member of the group";
  const auto sign_job = [this](const QStringList& names, bool automatic, ScriptedUi& ui) {
    OperationJob job;
    for (const QString& n : names) job.files << path("docs/" + n);
    job.automatic = automatic;
    ui.queuePassword(kKeyPassword);
    const OperationUiScope scope(&ui);
    SignGroup(&job);
    return job.result;
  };
  const auto command = [this](std::vector<std::string> args) {
    const test_support::ProgramResult r = dsengine(std::move(args));
    EXPECT_NE(r.output.find("result="), std::string::npos) << r.output << r.errors;
    return r.output == "result=0\n" ? 0 : 1;
  };
  const Row rows[] = {
      {"dsengine sign --auto: an unrelated a.txt.sgn stays",
       {{"a.txt", a}, {"a.txt.sgn", kUnrelatedBytes}},
       [&](ScriptedUi&) {
         return command({"sign", "--auto", "--password-fd=0", path("docs/a.txt").toStdString()});
       },
       {"a.txt", "a.txt.sgn", "a[1].txt.sgn"},
       {{"a[1].txt.sgn", a}}},
      {"dsengine sign-encrypt --out: an unrelated other stays",
       {{"a.txt", a}, {"other", kUnrelatedBytes}},
       [&](ScriptedUi&) {
         return command({"sign-encrypt", "--auto", "--password-fd=0", "--out=" + path("docs/other").toStdString(),
                         path("docs/a.txt").toStdString()});
       },
       {"a.txt", "other", "other[1]"},
       {}},
      {"dsengine sign-encrypt --out, asked and answered No: an unrelated other stays",
       {{"a.txt", a}, {"other", kUnrelatedBytes}},
       [&](ScriptedUi&) {
         return command({"sign-encrypt", "--password-fd=0", "--recipient=61",
                         "--out=" + path("docs/other").toStdString(), path("docs/a.txt").toStdString()});
       },
       {"a.txt", "other", "other[1]"},
       {}},
      {"a group of a.txt and a.txt.sgn: the second member is signed as it was",
       {{"a.txt", a}, {"a.txt.sgn", earlier}},
       [&](ScriptedUi& ui) {
         return sign_job({"a.txt", "a.txt.sgn"}, true, ui);
       },
       {"a.txt", "a.txt.sgn", "a[1].txt.sgn"},
       {{"a[1].txt.sgn", a}, {"a.txt.sgn", earlier}}},
      {"one file, the person says No: a free name",
       {{"a.txt", a}, {"a.txt.sgn", kUnrelatedBytes}},
       [&](ScriptedUi& ui) {
         ui.queueSign(sign_answer(false, path("docs/a.txt.sgn")));
         ui.queueMessage(IDNO);
         ui.queueMessage(IDOK);
         return sign_job({"a.txt"}, false, ui);
       },
       {"a.txt", "a.txt.sgn", "a[1].txt.sgn"},
       {{"a[1].txt.sgn", a}},
       true},
      {"one file, the person says Yes: replaced",
       {{"a.txt", a}, {"a.txt.sgn", kUnrelatedBytes}},
       [&](ScriptedUi& ui) {
         ui.queueSign(sign_answer(false, path("docs/a.txt.sgn")));
         ui.queueMessage(IDYES);
         ui.queueMessage(IDOK);
         return sign_job({"a.txt"}, false, ui);
       },
       {"a.txt", "a.txt.sgn"},
       {{"a.txt.sgn", a}},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QDir(docs()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(docs()));
    for (const auto& [name, bytes] : row.planted) write_file("docs/" + name, bytes);
    ScriptedUi ui;
    EXPECT_EQ(row.run(ui), kOpOk);
    EXPECT_EQ(docs_entries(), row.after);
    for (const auto& [name, bytes] : row.planted) {
      if (row.content.count(name) == 0) {
        EXPECT_EQ(read_file(path("docs/" + name)), bytes) << name.toStdString();
      }
    }
    for (const auto& [name, bytes] : row.content)
      EXPECT_EQ(embedded_content(read_file(path("docs/" + name))), bytes) << name.toStdString();
    bool asked = false;
    for (const auto& m : ui.messages())
      asked = asked || m.text == QStringLiteral("Файл уже существует: \n %1\n\nЗаменить?").arg(path("docs/a.txt.sgn"));
    EXPECT_EQ(asked, row.asked);
    EXPECT_TRUE(work_root_entries().filter(QStringLiteral("~temp~")).isEmpty());
  }
}

// The person who agreed in the dialog to replace the output name is not
// asked again when the operation writes that very name; a name the sorting
// rules chose elsewhere is still asked about.
TEST_F(ExistingOutputTest, AReplaceAgreedInTheDialogIsNotAskedAgain) {
  struct Row {
    const char* what;
    QString taken;                        // planted before the run, relative to the scratch folder
    std::function<int(ScriptedUi&)> run;  // the result code
    QStringList asked;                    // the names the replace question was put about
    QStringList docsAfter;                // docs/ afterwards
    QString untouched = {};               // a planted file that must stay as it was
  };
  const std::string a = "the document a.txt\n";
  const auto run_job = [this](int (*operation)(OperationJob*), ScriptedUi& ui) {
    OperationJob job;
    job.files << path("docs/a.txt");
    const OperationUiScope scope(&ui);
    operation(&job);
    return job.result;
  };
  const auto agreed_sign = [this](const QString& out) {
    SignAnswer s = sign_answer(false, path(out));
    s.replaceAgreed = true;
    return s;
  };
  const auto agreed_encrypt = [this](const QString& out) {
    EncryptAnswer e;
    e.accepted = true;
    e.outputName = path(out);
    e.recipients = QStringList{"61"};
    e.replaceAgreed = true;
    return e;
  };
  const Row rows[] = {
      {"sign one file, agreed in the dialog",
       "docs/a.txt.sgn",
       [&](ScriptedUi& ui) {
         ui.queueSign(agreed_sign("docs/a.txt.sgn"));
         ui.queuePassword(kKeyPassword);
         ui.queueMessage(IDOK);
         return run_job(&SignGroup, ui);
       },
       {},
       {"a.txt", "a.txt.sgn"}},
      {"encrypt one file, agreed in the sheet",
       "docs/a.txt.enc",
       [&](ScriptedUi& ui) {
         ui.queueEncrypt(agreed_encrypt("docs/a.txt.enc"));
         ui.queueMessage(IDOK);
         return run_job(&EncryptGroup, ui);
       },
       {},
       {"a.txt", "a.txt.enc"}},
      {"sign and encrypt one file, agreed in the sheet",
       "docs/a.txt.sgn.enc",
       [&](ScriptedUi& ui) {
         SignEncryptAnswer se;
         se.accepted = true;
         se.outputName = path("docs/a.txt.sgn.enc");
         se.recipients = QStringList{"61"};
         OwnerRecord author;
         if (engine_helper().GetOwnerRecord(author)) se.author = author;
         se.replaceAgreed = true;
         ui.queueSignEncrypt(se);
         ui.queuePassword(kKeyPassword);
         ui.queueMessage(IDOK);
         return run_job(&SignEncryptGroup, ui);
       },
       {},
       {"a.txt", "a.txt.sgn.enc"}},
      {"encrypt, agreed for docs/, the sorting rules put it into a taken name elsewhere",
       "sorted/result/a.txt.enc",
       [&](ScriptedUi& ui) {
         set_sorting(QStringLiteral("ENC"), SortRow{1, 0, 1, 0, 0, 0});
         write_file("docs/a.txt.enc", kUnrelatedBytes);
         ui.queueEncrypt(agreed_encrypt("docs/a.txt.enc"));
         ui.queueMessage(IDYES);
         ui.queueMessage(IDOK);
         return run_job(&EncryptGroup, ui);
       },
       {"sorted/result/a.txt.enc"},
       {"a.txt", "a.txt.enc"},
       "docs/a.txt.enc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QDir(docs()).removeRecursively();
    QDir(path("sorted")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(docs()));
    ASSERT_TRUE(QDir().mkpath(path("sorted/result")));
    set_sorting(QStringLiteral("ENC"), SortRow{});
    write_file("docs/a.txt", a);
    write_file(row.taken, kUnrelatedBytes);
    ScriptedUi ui;
    EXPECT_EQ(row.run(ui), kOpOk);
    EXPECT_EQ(ui.unscripted(), 0);
    QStringList asked;
    for (const auto& m : ui.messages()) {
      if (m.text.endsWith(QStringLiteral("\n\nЗаменить?")))
        asked << QDir(dir_).relativeFilePath(m.text.section(QLatin1Char('\n'), 1, 1).trimmed());
    }
    EXPECT_EQ(asked, row.asked);
    EXPECT_EQ(docs_entries(), row.docsAfter);
    const std::string replaced = read_file(path(row.taken));
    EXPECT_NE(replaced, kUnrelatedBytes) << "the taken file is replaced";
    EXPECT_FALSE(replaced.empty());
    if (!row.untouched.isEmpty()) {
      EXPECT_EQ(read_file(path(row.untouched)), kUnrelatedBytes);
    }
    EXPECT_TRUE(work_root_entries().filter(QStringLiteral("~temp~")).isEmpty());
  }
}

// A group of a.sgn and b.txt signed and encrypted: a.sgn is signed into its
// own name, so its final file is a.sgn.enc; b.txt's is b.txt.sgn.enc.
TEST_F(ExistingOutputTest, AGroupMemberNamedSgnIsNotGivenSgnAgain) {
  write_file("docs/a.sgn", "already signed, or so its name says");
  write_file("docs/b.txt", "plain b");
  ScriptedUi ui;
  ui.queuePassword(kKeyPassword);
  OperationJob job;
  job.automatic = true;
  job.files << path("docs/a.sgn") << path("docs/b.txt");
  {
    const OperationUiScope scope(&ui);
    EXPECT_EQ(SignEncryptGroup(&job), 1);
  }
  EXPECT_EQ(job.result, kOpOk);
  EXPECT_EQ(docs_entries(), (QStringList{"a.sgn", "a.sgn.enc", "b.txt", "b.txt.sgn.enc"}));
  EXPECT_EQ(recipients_of(path("docs/a.sgn.enc")), 1);
  EXPECT_EQ(recipients_of(path("docs/b.txt.sgn.enc")), 1);
  EXPECT_TRUE(work_root_entries().filter(QStringLiteral("~temp~")).isEmpty());
}

}  // namespace
}  // namespace dsutils::testing
