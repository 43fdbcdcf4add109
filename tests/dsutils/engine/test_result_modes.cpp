// The modes of what the operations write: from sources only their owner may
// read, no result (a signed, encrypted or decrypted file, an archive, a
// document or signature taken out of a signed file or an archive) is
// readable or writable by anyone else, whatever the umask lets through.
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dsutils/engine/operations/extract.h"
#include "dsutils/engine/operations/unpack_file.h"
#include "tests/dsutils/engine/operation_fixture.h"

namespace dsutils::testing {
namespace {
namespace result_modes {

constexpr mode_t kSourceMode = 0600;
constexpr mode_t kCommonUmask = 022;

class ResultModes : public OperationTest {
 protected:
  void SetUp() override {
    // The usual umask leaves new files readable by everyone (0644): a
    // result made that way shows.
    previousUmask_ = ::umask(kCommonUmask);
    OperationTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(install_table_directory());
    // The executor a recipient of what it encrypts, so it can decrypt it.
    add_executor_as_user(operation_pki(), QStringLiteral("60"));
    set_encrypt_settings(1, {QStringLiteral("60")});
    SortRow sort;
    sort.Result = 1;  // results are copied out of the working folder
    sort.Source = 1;
    for (const char* code : {"SGN", "ENC", "UNENC", "CHEK", "DOC"}) set_sorting(code, sort);
  }
  void TearDown() override {
    OperationTest::TearDown();
    ::umask(previousUmask_);
  }

  // docs/ and sorted/ emptied, `inputs` written there with the sources' mode.
  void lay_out(const std::map<QString, std::string>& inputs) {
    for (const char* d : {"docs", "sorted"}) QDir(path(d)).removeRecursively();
    for (const char* d : {"docs", "sorted/result", "sorted/source", "sorted/error"})
      ASSERT_TRUE(QDir().mkpath(path(d)));
    for (const auto& [rel, bytes] : inputs) {
      write_file(rel, bytes);
      ASSERT_EQ(::chmod(QFile::encodeName(path(rel)).constData(), kSourceMode), 0) << rel.toStdString();
    }
  }

  // Every regular file under docs/ and sorted/ (hidden ones too), relative,
  // with its permission bits.
  std::map<QString, mode_t> files_left() const {
    std::map<QString, mode_t> out;
    for (const char* d : {"docs", "sorted"}) {
      QDirIterator it(path(d), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
      while (it.hasNext()) {
        const QString file = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(file).constData(), &st) == 0 && S_ISREG(st.st_mode))
          out[QDir(dir_).relativeFilePath(file)] = st.st_mode & 07777;
      }
    }
    return out;
  }

  std::string made_by_sign(const QString& name, bool detached) {
    lay_out({{"docs/" + name, testing::doc_text(name, 4096)}});
    ScriptedUi ui;
    OperationJob job;
    job.files << path("docs/" + name);
    if (detached) {
      ui.queueSign(sign_answer(true, path("docs/" + name + ".sga")));
    } else {
      job.automatic = true;
    }
    ui.queuePassword(kKeyPassword);
    {
      const OperationUiScope scope(&ui);
      EXPECT_EQ(SignGroup(&job), 1);
    }
    return made_file(name + (detached ? ".sga" : ".sgn"));
  }

  // The bytes of the file named `name` that a run left under docs/ or sorted/.
  std::string made_file(const QString& name) const {
    for (const char* d : {"docs", "sorted"}) {
      QDirIterator it(path(d), {name}, QDir::Files, QDirIterator::Subdirectories);
      if (it.hasNext()) return read_file(it.next());
    }
    return {};
  }

  mode_t previousUmask_ = 0;
};

struct Row {
  const char* what;
  std::map<QString, std::string> inputs;  // below the scratch folder
  std::function<void(ScriptedUi&)> script;
  std::function<bool()> run;  // whether the run ended well
  QStringList results;        // what the run must leave, below the scratch folder
};

TEST_F(ResultModes, NoResultIsOpenToOthers) {
  ASSERT_EQ(::umask(kCommonUmask), kCommonUmask);
  // The inputs: a signed file and an archive of the executor's, an archive
  // of another user's (to add a signature to) and an envelope for the executor.
  const std::string sgn = made_by_sign(QStringLiteral("s.txt"), false);
  const std::string sga = made_by_sign(QStringLiteral("d.txt"), true);
  set_executor(operation_pki().user1, QStringLiteral("probe"));
  const std::string foreignSga = made_by_sign(QStringLiteral("d.txt"), true);
  install_directory(operation_pki());
  std::string enc;
  {
    lay_out({{"docs/e.txt", testing::doc_text("e.txt", 4096)}});
    ScriptedUi ui;
    ui.queuePassword(kKeyPassword);
    OperationJob job;
    job.automatic = true;
    job.files << path("docs/e.txt");
    const OperationUiScope scope(&ui);
    EXPECT_EQ(EncryptGroup(&job), 1);
    enc = made_file(QStringLiteral("e.txt.enc"));
  }
  for (const std::string* made : {&sgn, &sga, &foreignSga, static_cast<const std::string*>(&enc)})
    ASSERT_FALSE(made->empty());

  const auto password = [](ScriptedUi& ui) { ui.queuePassword(kKeyPassword); };
  const auto job = [this](int (*fn)(OperationJob*), bool automatic, const QString& rel) {
    return [this, fn, automatic, rel] {
      OperationJob j;
      j.automatic = automatic;
      j.files << path(rel);
      const int value = fn(&j);
      return value == 1 && j.result == kOpOk;
    };
  };
  const auto verified = [](ScriptedUi& ui) {
    ui.queueVerifyProtocol({true});  // the document taken out
    ui.queueMessage(IDNO);           // not opened
  };
  const QString doc = QStringLiteral("docs/a.txt");
  const std::string docBytes = testing::doc_text("a.txt", 4096);
  const Row rows[] = {
      {"sign", {{doc, docBytes}}, password, job(SignGroup, true, doc), {"docs/a.txt.sgn"}},
      {"sign with a detached signature: a new archive",
       {{doc, docBytes}},
       [this](ScriptedUi& ui) {
         ui.queueSign(sign_answer(true, path("docs/a.txt.sga")));
         ui.queuePassword(kKeyPassword);
       },
       job(SignGroup, false, doc),
       {"docs/a.txt.sga"}},
      {"encrypt", {{doc, docBytes}}, password, job(EncryptGroup, true, doc), {"sorted/result/a.txt.enc"}},
      {"add a signature to an archive",
       {{"docs/d.txt.sga", foreignSga}},
       [](ScriptedUi& ui) {
         ui.queueSign(sign_answer(false, QString()));
         ui.queuePassword(kKeyPassword);
       },
       job(AddSignature, false, "docs/d.txt.sga"),
       {"sorted/result/d.txt.sga"}},
      {"unpack an encrypted file",
       {{"docs/e.txt.enc", enc}},
       [this](ScriptedUi& ui) {
         DecryptAnswer decrypt;
         decrypt.accepted = true;
         decrypt.outputPath = path("docs/e.txt");
         decrypt.key.name = "exec";
         ui.queueDecrypt(decrypt);
         ui.queuePassword(kKeyPassword);
       },
       job(UnpackFile, false, "docs/e.txt.enc"),
       {"docs/e.txt"}},
      {"unpack a signed file, its document taken out",
       {{"docs/s.txt.sgn", sgn}},
       verified,
       job(UnpackFile, false, "docs/s.txt.sgn"),
       {"sorted/result/s.txt"}},
      {"unpack an archive, its document taken out",
       {{"docs/d.txt.sga", sga}},
       verified,
       job(UnpackFile, false, "docs/d.txt.sga"),
       {"sorted/result/d.txt"}},
      {"the verification window takes a signed file's document out",
       {{"docs/s.txt.sgn", sgn}},
       [](ScriptedUi&) {},
       [this] {
         QString document;
         return engine_helper().ExtractSignedDocument(path("docs/s.txt.sgn"), document) == 1;
       },
       {"docs/s.txt"}},
      {"the verification window takes an archive's document out",
       {{"docs/d.txt.sga", sga}},
       [](ScriptedUi&) {},
       [this] {
         QString document;
         return engine_helper().ExtractSignedDocument(path("docs/d.txt.sga"), document) == 1;
       },
       {"docs/d.txt"}},
      {"extract the document of a signed file",
       {{"docs/s.txt.sgn", sgn}},
       [](ScriptedUi&) {},
       job(ExtractGroup, false, "docs/s.txt.sgn"),
       {"sorted/result/s.txt"}},
      {"extract the document of an archive",
       {{"docs/d.txt.sga", sga}},
       [](ScriptedUi&) {},
       job(ExtractGroup, false, "docs/d.txt.sga"),
       {"sorted/result/d.txt"}},
      {"extract an archive's members",
       {{"docs/d.txt.sga", sga}},
       [](ScriptedUi&) {},
       [this] { return ExtractArchive(path("docs/d.txt.sga")) == 1; },
       {"sorted/result/d.txt", "sorted/result/d.txt.1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(lay_out(row.inputs));
    ScriptedUi ui;
    row.script(ui);
    bool ok = false;
    {
      const OperationUiScope scope(&ui);
      ok = row.run();
    }
    EXPECT_TRUE(ok);
    const std::map<QString, mode_t> left = files_left();
    for (const QString& result : row.results) {
      const auto it = left.find(result);
      EXPECT_TRUE(it != left.end()) << "no " << result.toStdString();
      if (it != left.end()) {
        EXPECT_GT(QFileInfo(path(result)).size(), 0) << result.toStdString();
      }
    }
    for (const auto& [file, mode] : left)
      EXPECT_EQ(mode & 077, 0u) << file.toStdString() << " has mode 0" << std::oct << mode;
  }
}

}  // namespace result_modes
}  // namespace
}  // namespace dsutils::testing
