// A sort folder that is the folder a source is in, however its path is
// written (as it is, with a trailing slash, through a link, with `..` or
// `.`): a processed source sorted there stays at its path as the same file,
// and the run ends well. The same for a result or a failed file sorted into
// the source's own folder, and for a source whose place in its sort folder
// holds the result.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dsutils/engine/operations/unpack_file.h"
#include "tests/dsutils/engine/operation_fixture.h"

namespace dsutils::testing {
namespace {
namespace own_folder {

// Every operation code the runs below sort under.
const char* const kCodes[] = {"SGN", "ENC", "CHEK", "UNENC", "DOC"};

enum class Op { kSign, kEncrypt, kSignEncrypt, kAddSignature, kUnpackOne, kUnpackGroup };

struct OpRow {
  Op op;
  const char* what;
  const char* input;     // below docs/
  const char* result;    // what the run makes, below the scratch folder; "" none
  const char* verified;  // a verified copy of the source it places, "" none
};
const OpRow kOps[] = {
    // One file signed asks for its output name: beside its source.
    {Op::kSign, "sign", "a.txt", "docs/a.txt.sgn", ""},
    {Op::kEncrypt, "encrypt", "a.txt", "sorted/result/a.txt.enc", ""},
    {Op::kSignEncrypt, "sign and encrypt", "a.txt", "sorted/result/a.txt.sgn.enc", ""},
    {Op::kAddSignature, "add a signature", "d.txt.sga", "sorted/result/d.txt.sga", ""},
    {Op::kUnpackOne, "unpack one", "s.p7m", "sorted/result/s[1].p7m", "sorted/result/s.p7m"},
    {Op::kUnpackGroup, "unpack a group", "s.txt.sgn", "", "sorted/result/s.txt.sgn"},
};

// The folder docs/ of the scratch folder, written as a sort folder may be.
struct Spelling {
  const char* what;
  const char* rel;  // below the scratch folder
};
const Spelling kSpellings[] = {
    {"as it is", "docs"},
    {"with a trailing slash", "docs/"},
    {"through a link", "links/docs"},
    {"with ..", "sorted/../docs"},
    {"with .", "docs/."},
};

// What a file left after the run is.
enum class Kept {
  kSource,  // the source as it came: its bytes, its inode
  kMade,    // something the run made: not empty, not the source's bytes
  kCopy,    // the source's bytes in another file
};

struct Row {
  std::string what;
  Op op;
  QString input;  // below the scratch folder
  SortSettings sort;
  // Every file under docs/, sorted/ and home/ after the run, relative.
  std::map<QString, Kept> after;
  int ret = 1;
  int jobResult = kOpOk;
  // Answers the row expects to be asked for, before the operation's own.
  std::function<void(ScriptedUi&)> answers;
};

ino_t inode_at(const QString& p) {
  struct stat st {};
  return ::lstat(QFile::encodeName(p).constData(), &st) == 0 ? st.st_ino : 0;
}

class SortingOwnFolder : public OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(install_table_directory());
    for (const char* d : {"docs", "links", "sorted/result", "sorted/source", "sorted/error"})
      ASSERT_TRUE(QDir().mkpath(path(d)));
    ASSERT_EQ(::symlink("../docs", QFile::encodeName(path("links/docs")).constData()), 0);
    ASSERT_EQ(::symlink("../sorted/result", QFile::encodeName(path("links/result")).constData()), 0);
    home_ = QDir(qEnvironmentVariable("HOME")).absolutePath();
    ASSERT_TRUE(home_.startsWith(dir_ + "/"));
    ASSERT_NO_FATAL_FAILURE(make_inputs());
  }

  // The inputs, made once: a document, a signed message of the executor's
  // and a detached-signature archive of another user's.
  void make_inputs() {
    inputs_["a.txt"] = testing::doc_text("a.txt", 2048);
    inputs_["s.txt.sgn"] = made_by(Op::kSign, "s.txt", "s.txt.sgn");
    inputs_["s.p7m"] = inputs_["s.txt.sgn"];
    set_executor(operation_pki().user1, QStringLiteral("probe"));
    inputs_["d.txt.sga"] = made_by(Op::kAddSignature, "d.txt", "d.txt.sga");
    install_directory(operation_pki());
    for (const auto& [name, bytes] : inputs_) ASSERT_FALSE(bytes.empty()) << name.toStdString();
  }
  std::string made_by(Op op, const QString& name, const QString& made) {
    write_file("docs/" + name, testing::doc_text(name, 2048));
    ScriptedUi ui;
    OperationJob job;
    job.files << path("docs/" + name);
    int ret = 0;
    {
      const OperationUiScope scope(&ui);
      if (op == Op::kSign) {
        ui.queuePassword(kKeyPassword);
        job.automatic = true;
      } else {
        ui.queueSign(sign_answer(true, path("docs/" + made)));
        ui.queuePassword(kKeyPassword);
      }
      ret = SignGroup(&job);
    }
    EXPECT_EQ(ret, 1);
    const std::string out = read_file(path("docs/" + made));
    QFile::remove(path("docs/" + name));
    QFile::remove(path("docs/" + made));
    return out;
  }

  static QString input_of(const OpRow& o) { return QStringLiteral("docs/") + o.input; }

  // Every file below the folders a run may write to, relative, with hidden
  // ones (a private name left behind).
  QStringList files_left() const {
    QStringList out;
    for (const QString& d : {path("docs"), path("sorted"), home_}) {
      QDirIterator it(d, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
      while (it.hasNext()) out << QDir(dir_).relativeFilePath(it.next());
    }
    out.sort();
    return out;
  }

  void run_row(const Row& row) {
    SCOPED_TRACE(row.what);
    for (const char* d : {"docs", "sorted"}) QDir(path(d)).removeRecursively();
    for (const QString& f : QDir(home_).entryList(QDir::Files | QDir::Hidden)) QFile::remove(home_ + "/" + f);
    for (const char* d : {"docs", "sorted/result", "sorted/source", "sorted/error"})
      ASSERT_TRUE(QDir().mkpath(path(d)));
    const std::string bytes = inputs_.at(GetFileFromName(row.input));
    write_file(row.input, bytes);
    const ino_t inode = inode_at(path(row.input));
    for (const char* code : kCodes) ASSERT_TRUE(engine_helper().SetSortSettings(code, row.sort));

    ScriptedUi ui;
    if (row.answers) row.answers(ui);
    OperationJob job;
    job.files << path(row.input);
    int (*fn)(OperationJob*) = nullptr;
    switch (row.op) {
      case Op::kSign:
      case Op::kEncrypt:
      case Op::kSignEncrypt:
      case Op::kUnpackGroup:
        job.automatic = true;
        ui.queuePassword(kKeyPassword);
        fn = row.op == Op::kSign          ? SignGroup
             : row.op == Op::kEncrypt     ? EncryptGroup
             : row.op == Op::kSignEncrypt ? SignEncryptGroup
                                          : UnpackGroup;
        break;
      case Op::kAddSignature:
        ui.queueSign(sign_answer(false, QString()));
        ui.queuePassword(kKeyPassword);
        ui.queueMessage(IDOK);  // signed
        fn = AddSignature;
        break;
      case Op::kUnpackOne:
        ui.queueVerifyProtocol({true});
        ui.queueMessage(IDNO);
        ui.queueMessage(IDOK);  // what a damaged file's run reports
        fn = UnpackFile;
        break;
    }
    int ret = 0;
    {
      const OperationUiScope scope(&ui);
      ret = fn(&job);
    }
    EXPECT_EQ(ret, row.ret);
    EXPECT_EQ(job.result, row.jobResult);
    EXPECT_EQ(ui.unscripted(), 0);
    for (const auto& m : ui.messages())
      EXPECT_FALSE(m.text.startsWith(QStringLiteral("Файл уже существует"))) << m.text.toStdString();

    QStringList wanted;
    for (const auto& [rel, kept] : row.after) wanted << rel;
    wanted.sort();
    EXPECT_EQ(files_left().join(' ').toStdString(), wanted.join(' ').toStdString());
    for (const auto& [rel, kept] : row.after) {
      SCOPED_TRACE(rel.toStdString());
      const std::string now = read_file(path(rel));
      if (kept != Kept::kMade) {
        EXPECT_TRUE(now == bytes) << "not the source's bytes";
        EXPECT_EQ(inode_at(path(rel)) == inode, kept == Kept::kSource) << "the source, or a copy of it";
      } else {
        EXPECT_FALSE(now.empty());
        EXPECT_FALSE(now == bytes) << "the source's bytes where a result belongs";
      }
    }
  }

  // Results into sorted/result, sources by `source` into `sourcePath`,
  // failures beside their sources.
  SortSettings sorting(std::uint32_t source, const QString& sourcePath, std::uint32_t sourceExist) const {
    SortSettings s;
    s.Result = 1;
    s.ResultPath = path("sorted/result");
    s.Source = source;
    s.SourcePath = sourcePath;
    s.SourceExist = sourceExist;
    s.ErrorPath = path("sorted/error");
    return s;
  }

  QString home_;
  std::map<QString, std::string> inputs_;
};

// Source 2 with the source's own folder as the sort folder leaves the source
// as Source 1 does, for every operation that sorts its source; with a free
// name asked for too (which would otherwise rename it beside itself). A sort
// folder the person did not give (missing, not created, the chooser
// cancelled) becomes the home folder: a source there stays the same way.
TEST_F(SortingOwnFolder, ASourceSortedIntoItsOwnFolderStaysWhole) {
  std::vector<Row> rows;
  for (const OpRow& o : kOps)
    for (const Spelling& sp : kSpellings)
      for (const std::uint32_t exist : {0u, 1u}) {
        Row r;
        r.what = std::string(o.what) + ", sort folder " + sp.what + ", SourceExist " + std::to_string(exist);
        r.op = o.op;
        r.input = input_of(o);
        r.sort = sorting(2, path(sp.rel), exist);
        r.after = {{r.input, Kept::kSource}};
        if (*o.result) r.after[QString::fromUtf8(o.result)] = Kept::kMade;
        if (*o.verified) r.after[QString::fromUtf8(o.verified)] = Kept::kCopy;
        rows.push_back(r);
      }
  {
    Row r;
    r.what = "encrypt in the home folder, a sort folder that is missing, not created, none chosen";
    r.op = Op::kEncrypt;
    r.input = QDir(dir_).relativeFilePath(home_ + "/a.txt");
    r.sort = sorting(2, path("missing"), 0);
    r.after = {{r.input, Kept::kSource}, {QStringLiteral("sorted/result/a.txt.enc"), Kept::kMade}};
    r.answers = [](ScriptedUi& ui) {
      ui.queueMessage(IDNO);  // create it?
      ui.queueMessage(IDOK);  // then choose another
      ui.queueFolder(std::nullopt);
    };
    rows.push_back(r);
  }
  for (const Row& r : rows) ASSERT_NO_FATAL_FAILURE(run_row(r));
  // The home folder the cancelled chooser gave is kept for the next run.
  SortSettings stored;
  ASSERT_TRUE(engine_helper().GetSortSettings("ENC", stored));
  EXPECT_EQ(QDir(stored.SourcePath).absolutePath(), home_);
}

// The same places where the result or the failed file is sorted: a result
// sorted into the source's own folder takes the source's place as one
// written there as it is does (the source set aside and sorted), never a
// copy over it or a name beside it; a failed file sorted there is the
// source itself and stays; and a source whose place in its sort folder
// holds the result stays where it is rather than be erased or go over the
// result.
TEST_F(SortingOwnFolder, AResultOrAFailureSortedIntoTheSourcesFolderKeepsTheSource) {
  std::vector<Row> rows;
  for (const Spelling& sp : kSpellings) {
    Row add;
    add.what = std::string("add a signature, results into the source's folder ") + sp.what;
    add.op = Op::kAddSignature;
    add.input = QStringLiteral("docs/d.txt.sga");
    add.sort = sorting(2, path("sorted/source"), 0);
    add.sort.ResultPath = path(sp.rel);
    add.after = {{QStringLiteral("docs/d.txt.sga"), Kept::kMade},
                 {QStringLiteral("sorted/source/d.txt.sga"), Kept::kSource}};
    rows.push_back(add);

    Row failed;
    failed.what = std::string("unpack a damaged file, failures into the source's folder ") + sp.what;
    failed.op = Op::kUnpackOne;
    failed.input = QStringLiteral("docs/g.sgn");
    failed.sort = sorting(2, path("sorted/source"), 0);
    failed.sort.Error = 1;
    failed.sort.ErrorPath = path(sp.rel);
    failed.after = {{QStringLiteral("docs/g.sgn"), Kept::kSource}};
    failed.ret = 0;
    failed.jobResult = kOpFinishedWithErrors;
    rows.push_back(failed);
  }
  for (const char* sourcePath : {"sorted/result", "links/result"}) {
    Row r;
    r.what = std::string("add a signature, the source sorted where its result went: ") + sourcePath;
    r.op = Op::kAddSignature;
    r.input = QStringLiteral("docs/d.txt.sga");
    r.sort = sorting(2, path(sourcePath), 0);
    r.after = {{QStringLiteral("docs/d.txt.sga"), Kept::kSource},
               {QStringLiteral("sorted/result/d.txt.sga"), Kept::kMade}};
    rows.push_back(r);
  }
  inputs_["g.sgn"] = "garbage\n";
  for (const Row& r : rows) ASSERT_NO_FATAL_FAILURE(run_row(r));
}

}  // namespace own_folder
}  // namespace
}  // namespace dsutils::testing
