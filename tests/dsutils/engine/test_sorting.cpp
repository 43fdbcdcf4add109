/*
 * Tests how finished work is placed by GroupSortFile (results and failed files), GroupSortFileEx
 * (the source once its operation is over) and GroupSortEmail (a mail's file), each driven by
 * SortSettings stored under an operation code. The Sorting fixture builds a fresh set of folders
 * below the scratch folder, and each case resets those folders, writes its files, scripts the UI
 * answers, calls the helper, then checks where the bytes ended up and what was shown. UI answers
 * must be queued in the order the code asks for them: the create question, then the
 * acknowledgement and folder chooser, then the replace question. Inode checks tell a rename apart
 * from a copy.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <optional>
#include <string_view>

#include "dsutils/engine/files/fd_io.h"
#include "dsutils/engine/ui/error_text.h"
#include "tests/dsutils/engine/engine_test_util.h"

namespace dsutils {
namespace {

// Fixture shared by every test below; it owns the engine helper and maps short case strings to
// real folders.
class Sorting : public testing::EngineTest {
 protected:
  // Logging goes into the scratch folder because later tests read events.log, and the five folders
  // exist before any test body runs.
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(log_to_scratch());
    for (const char* d : {"src", "work", "out", "err", "back"}) ASSERT_TRUE(QDir().mkpath(path(d)));
  }
  // Folder fields: "" stays empty, "-" names a missing folder, else a folder
  // below the scratch folder.
  QString folder(const char* f) const {
    // An empty string yields an empty QString, which the settings treat as no folder given; "-"
    // maps to a path that cases remove and never recreate.
    if (!*f) return {};
    if (f[0] == '-') return path("missing");
    return path(f);
  }
  // Entry point for the sorting calls and for reading and writing sort settings.
  EngineHelper h_;
};

// The answer queued for the "create the missing sort folder?" question, or none when that question
// must not come.
enum Ask { kNoQuestion, kCreateYes, kCreateNo };

// Uses lstat so a link is not followed. It returns 0 when the path is missing, so a missing file
// never matches a recorded inode.
ino_t inode_of(const QString& p) {
  struct stat st {};
  return ::lstat(QFile::encodeName(p).constData(), &st) == 0 ? st.st_ino : 0;
}

// GroupSortFile over the settings rows, success and failure, and targets
// that already exist.
TEST_F(Sorting, GroupSortFileDecisionTable) {
  // One row per setting combination. The flag error picks whether the Error or the Result row of
  // the settings is under test; the other row always points at "back" so stray copies there can be
  // detected.
  struct Case {
    const char* name;
    bool error;
    std::uint32_t mode, unique;  // of the row the flag selects
    const char* folder;          // its path
    std::uint32_t otherMode;     // of the other row, pointing at "back"
    const char* existing;        // a file already at this place, "" none
    Ask ask;
    std::optional<QString> chosen;  // the folder dialog's answer, when it comes
    int ret;
    const char* placed;  // where the result ends, relative; "" = not copied
    // The rule for a taken name (a run nobody watches by default), and the
    // person's answer when asked whether to replace.
    ExistingOutput rule = ExistingOutput::kFreeName;
    int replaceAnswer = 0;
  };
  // Modes: 1 sorts into the row's folder, and any other value tried here (0, 2, 3, 9) leaves the
  // file beside its source. A non-zero unique always gives a free name such as doc[1], even under
  // ExistingOutput::kAsk.
  const Case cases[] = {
      {"next to source", false, 0, 0, "", 1, "", kNoQuestion, {}, 1, "src/doc.txt.sgn"},
      // A taken name is never replaced unasked: a free one instead.
      {"next to source, taken", false, 0, 0, "", 1, "src/doc.txt.sgn", kNoQuestion, {}, 1, "src/doc[1].txt.sgn"},
      {"next to source, taken, asked: Yes",
       false,
       0,
       0,
       "",
       1,
       "src/doc.txt.sgn",
       kNoQuestion,
       {},
       1,
       "src/doc.txt.sgn",
       ExistingOutput::kAsk,
       IDYES},
      {"next to source, taken, asked: No",
       false,
       0,
       0,
       "",
       1,
       "src/doc.txt.sgn",
       kNoQuestion,
       {},
       1,
       "src/doc[1].txt.sgn",
       ExistingOutput::kAsk,
       IDNO},
      {"next to source, taken, replacing agreed",
       false,
       0,
       0,
       "",
       1,
       "src/doc.txt.sgn",
       kNoQuestion,
       {},
       1,
       "src/doc.txt.sgn",
       ExistingOutput::kReplace},
      {"next to source, unique, asked: nothing asked",
       false,
       0,
       1,
       "",
       1,
       "src/doc.txt.sgn",
       kNoQuestion,
       {},
       1,
       "src/doc[1].txt.sgn",
       ExistingOutput::kAsk},
      {"next to source, unique", false, 0, 1, "", 1, "src/doc.txt.sgn", kNoQuestion, {}, 1, "src/doc[1].txt.sgn"},
      {"into folder", false, 1, 0, "out", 0, "", kNoQuestion, {}, 1, "out/doc.txt.sgn"},
      {"into folder, taken", false, 1, 0, "out", 0, "out/doc.txt.sgn", kNoQuestion, {}, 1, "out/doc[1].txt.sgn"},
      {"into folder, unique", false, 1, 1, "out", 0, "out/doc.txt.sgn", kNoQuestion, {}, 1, "out/doc[1].txt.sgn"},
      {"mode 2 goes next to source", false, 2, 0, "out", 1, "", kNoQuestion, {}, 1, "src/doc.txt.sgn"},
      {"mode 9 goes next to source", false, 9, 0, "out", 1, "", kNoQuestion, {}, 1, "src/doc.txt.sgn"},
      {"failure next to source", true, 0, 0, "", 1, "", kNoQuestion, {}, 1, "src/doc.txt.sgn"},
      {"failure into folder", true, 1, 0, "err", 1, "", kNoQuestion, {}, 1, "err/doc.txt.sgn"},
      {"failure unique", true, 1, 1, "err", 0, "err/doc.txt.sgn", kNoQuestion, {}, 1, "err/doc[1].txt.sgn"},
      {"failure mode 3 next to source", true, 3, 0, "err", 1, "", kNoQuestion, {}, 1, "src/doc.txt.sgn"},
      {"missing folder created", false, 1, 0, "-", 0, "", kCreateYes, {}, 1, "missing/doc.txt.sgn"},
      {"missing folder refused, chosen", false, 1, 0, "-", 0, "", kCreateNo, QString("back"), 1, "back/doc.txt.sgn"},
      {"empty folder, dialog cancelled", true, 1, 0, "", 0, "", kNoQuestion, std::nullopt, 1, "home/doc.txt.sgn"},
  };
  // Each row is independent, so the folders are rebuilt per iteration rather than once in SetUp.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "missing" is removed but left out of the recreate list, so "-" truly names an absent folder.
    for (const char* d : {"src", "out", "err", "back", "home", "missing"}) QDir(path(d)).removeRecursively();
    for (const char* d : {"src", "out", "err", "back", "home"}) ASSERT_TRUE(QDir().mkpath(path(d)));
    // The result always starts in work/, so the test can tell a copy, which leaves it there, from
    // a move.
    write_file("work/doc.txt.sgn", "result");
    if (*c.existing) write_file(c.existing, "older");
    // A fresh ScriptedUi drops the previous row's queued answers and recorded messages.
    ui_ = ScriptedUi();
    SortSettings s;
    (c.error ? s.Error : s.Result) = c.mode;
    (c.error ? s.ErrorExist : s.ResultExist) = c.unique;
    (c.error ? s.ErrorPath : s.ResultPath) = folder(c.folder);
    (c.error ? s.Result : s.Error) = c.otherMode;
    (c.error ? s.ResultPath : s.ErrorPath) = path("back");
    // Only the "SGN" code is configured; the call below sorts under that same code.
    ASSERT_TRUE(h_.SetSortSettings("SGN", s));
    // The create question comes first, before any folder chooser.
    if (c.ask != kNoQuestion) ui_.queueMessage(c.ask == kCreateYes ? IDYES : IDNO);
    // The chooser appears only for mode 1 when creation was refused, a folder is chosen, or no
    // folder is set. For example, "missing folder refused, chosen" has mode 1 and kCreateNo, so
    // dialog is true; "into folder" has mode 1, folder "out" and no question, so it is false.
    const bool dialog = c.mode == 1 && (c.chosen.has_value() || c.ask == kCreateNo || !*c.folder);
    if (dialog) {
      // IDOK acknowledges the "folder does not exist, give another" message; std::nullopt then
      // stands for a cancelled chooser, after which the file lands in home.
      ui_.queueMessage(IDOK);
      ui_.queueFolder(c.chosen ? std::optional<QString>(path(*c.chosen)) : std::nullopt);
    }

    // The replace question is asked last, once the target folder is settled.
    if (c.replaceAnswer != 0) ui_.queueMessage(c.replaceAnswer);

    QString result = path("work/doc.txt.sgn");
    {
      // The rule applies only while this scope lives, so the checks below run under the default
      // again.
      const ExistingOutputScope rule(c.rule);
      // result is passed by reference and rewritten to the path where the file was placed.
      EXPECT_EQ(h_.GroupSortFile(path("src/doc.txt"), result, "SGN", c.error), c.ret);
    }
    // The script must have covered every interaction the call made.
    EXPECT_EQ(ui_.unscripted(), 0);
    if (c.replaceAnswer != 0) {
      // With a replace answer, the replace question is the only message, and it names the file
      // already there.
      ASSERT_EQ(ui_.messages().size(), 1u);
      EXPECT_EQ(ui_.messages()[0].text,
                QStringLiteral("Файл уже существует: \n %1\n\nЗаменить?").arg(path(c.existing)));
    } else if (!dialog && c.ask == kNoQuestion) {
      EXPECT_TRUE(ui_.messages().empty());
    }
    EXPECT_EQ(result, path(c.placed));
    EXPECT_EQ(read_file(path(c.placed)), "result");
    // An existing file is left alone unless the result was written over it.
    if (*c.existing && QString(c.existing) != QString(c.placed)) {
      EXPECT_EQ(read_file(path(c.existing)), "older");
    }
    // The working result is copied, never moved.
    EXPECT_EQ(read_file(path("work/doc.txt.sgn")), "result");  // copied, never moved
    // "back" belongs to the other settings row, so it stays empty unless the chooser picked it.
    EXPECT_TRUE(QDir(path("back")).isEmpty() || QString(c.placed).startsWith("back/"));
    // The chooser path ends with the "folder does not exist" message, and the folder finally used
    // is stored back into the row.
    if (dialog) {
      ASSERT_GE(ui_.messages().size(), 1u);
      EXPECT_EQ(ui_.messages().back().text,
                QStringLiteral("Каталог %1 не существует. Укажите другой!").arg(folder(c.folder)));
      // The folder chosen (or the home folder) is written back.
      SortSettings again;
      ASSERT_TRUE(h_.GetSortSettings("SGN", again));
      // The stored folder is the placed file's folder; for a cancelled chooser that is home.
      EXPECT_EQ(c.error ? again.ErrorPath : again.ResultPath, GetPathFromName(path(c.placed)));
    }
  }
}

// Covers the calls that place nothing: a result already beside its source, a missing result, and a
// copy that cannot be made.
TEST_F(Sorting, GroupSortFileNothingToDo) {
  SortSettings s;
  s.Result = 0;
  ASSERT_TRUE(h_.SetSortSettings("SGN", s));
  // A result that already lies beside the source stays where it is.
  write_file("src/doc.txt.sgn", "result");
  QString result = path("src/doc.txt.sgn");
  EXPECT_EQ(h_.GroupSortFile(path("src/doc.txt"), result, "SGN", false), 1);
  EXPECT_EQ(result, path("src/doc.txt.sgn"));
  // No second file such as doc[1].txt.sgn is made beside the result.
  EXPECT_EQ(QDir(path("src")).entryList(QDir::Files).size(), 1);
  // A result that does not exist.
  QString missing = path("work/none.sgn");
  // A result path that does not exist still returns 1 and is left unchanged.
  EXPECT_EQ(h_.GroupSortFile(path("src/doc.txt"), missing, "SGN", false), 1);
  EXPECT_EQ(missing, path("work/none.sgn"));
  // A copy that fails leaves the result string as it was.
  s.Result = 1;
  // ResultPath names a regular file, so creating the sort folder there fails.
  write_file("afile", "not a folder");
  s.ResultPath = path("afile");
  ASSERT_TRUE(h_.SetSortSettings("SGN", s));
  write_file("work/doc.txt.sgn", "result");
  ui_.queueMessage(IDYES);  // create? - fails, it is a file
  ui_.queueMessage(IDOK);   // cannot create
  ui_.queueMessage(IDOK);   // choose another
  // The chosen folder is below a regular file and cannot be used either, so the call returns 0.
  ui_.queueFolder(path("afile/sub"));
  result = path("work/doc.txt.sgn");
  EXPECT_EQ(h_.GroupSortFile(path("src/doc.txt"), result, "SGN", false), 0);
  EXPECT_EQ(result, path("work/doc.txt.sgn"));
  // Three messages: the create question, the creation failure, and the "choose another" prompt.
  ASSERT_EQ(ui_.messages().size(), 3u);
  EXPECT_EQ(ui_.messages()[1].text, QStringLiteral("Не удалось создать каталог сортировки."));
}

// Where the source ends once its operation is over: the sorting only notes
// what its end does, and the end does it only to the source as it was read.
TEST_F(Sorting, GroupSortFileExDecisionTable) {
  // Working copies from CreateTmp go below the scratch folder, as the inode and path checks here
  // require.
  ASSERT_TRUE(use_scratch_tmp({}));
  struct Case {
    const char* name;
    std::uint32_t source, unique;
    const char* existing;  // already at the target, "older"
    bool resultOverSource;
    bool changedMeanwhile;  // the person appends to the source while it runs
    int ret;
    const char* placed;  // where the source ends, "" = nowhere (erased)
  };
  // Source modes: 0 erases the source, 1 keeps it, 2 moves it into SourcePath, and any other value
  // is refused with 0. A source changed while running stays in place under every mode tried.
  const Case cases[] = {
      {"source 0: erased", 0, 0, "", false, false, 1, ""},
      {"source 0: changed meanwhile, stays", 0, 0, "", false, true, 1, "src/doc.txt"},
      {"source 1: stays at its path", 1, 0, "", false, false, 1, "src/doc.txt"},
      {"source 1: unique, stays at its path", 1, 1, "", false, false, 1, "src/doc.txt"},
      {"source 1: result written over the source", 1, 0, "", true, false, 1, "src/doc.txt"},
      {"source 2: into folder", 2, 0, "", false, false, 1, "back/doc.txt"},
      {"source 2: overwrite", 2, 0, "back/doc.txt", false, false, 1, "back/doc.txt"},
      {"source 2: unique", 2, 1, "back/doc.txt", false, false, 1, "back/doc[1].txt"},
      {"source 2: changed meanwhile, stays", 2, 0, "", false, true, 1, "src/doc.txt"},
      {"source 3: refused", 3, 0, "", false, false, 0, "src/doc.txt"},
      {"source 100: refused", 100, 0, "", false, false, 0, "src/doc.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* d : {"src", "back"}) {
      QDir(path(d)).removeRecursively();
      ASSERT_TRUE(QDir().mkpath(path(d)));
    }
    write_file("src/doc.txt", "the source");
    // The inode is taken before the operation, so a placed file with the same inode proves it was
    // renamed, not rewritten.
    const ino_t inode = inode_of(path("src/doc.txt"));
    if (*c.existing) write_file(c.existing, "older");
    SortSettings s;
    s.Source = c.source;
    s.SourceExist = c.unique;
    s.SourcePath = path("back");
    ASSERT_TRUE(h_.SetSortSettings("ENC", s));
    // The working copy is made from the source as it was read; later changes to the source are
    // measured against that.
    const QString work = h_.CreateTmp(path("src/doc.txt"), true);
    ASSERT_FALSE(work.isEmpty());
    std::string bytes = "the source";
    // Appending after CreateTmp makes the source differ from the copy that was read, which must
    // stop erasing or moving it.
    if (c.changedMeanwhile) {
      QFile f(path("src/doc.txt"));
      ASSERT_TRUE(f.open(QIODevice::Append));
      f.write(" and more");
      bytes += " and more";
    }
    // A result path equal to the source path covers a result written over its source.
    const QString result = c.resultOverSource ? path("src/doc.txt") : path("src/doc.txt.enc");
    const int ret = h_.GroupSortFileEx(path("src/doc.txt"), work, result, "ENC");
    EXPECT_EQ(ret, c.ret);
    // GroupSortFileEx only records the plan; the source's bytes must be untouched until RemoveTmp.
    EXPECT_EQ(read_file(path("src/doc.txt")), bytes) << "nothing happens to the source before its operation ends";
    // RemoveTmp carries out the recorded step for the source, and is told whether sorting failed.
    EXPECT_EQ(h_.RemoveTmp(path("src/doc.txt"), work, ret == 0), 1);
    int files = 0;
    // Only the source and any pre-existing file are counted, since the .enc result is never
    // written here.
    for (const char* d : {"src", "back"}) files += static_cast<int>(QDir(path(d)).entryList(QDir::Files).size());
    if (*c.placed) {
      EXPECT_EQ(read_file(path(c.placed)), bytes);
      EXPECT_EQ(inode_of(path(c.placed)), inode) << "the same file, moved by a rename";
      // Without an existing file exactly one file remains. With one, the count is 2, or 1 when the
      // source replaced it: "source 2: overwrite" gives 2 - 1 = 1, and "source 2: unique" gives 2.
      EXPECT_EQ(files, *c.existing ? 2 - (QString(c.existing) == c.placed) : 1);
    } else {
      EXPECT_EQ(files, 0);
    }
    if (*c.existing && QString(c.existing) != c.placed) {
      EXPECT_EQ(read_file(path(c.existing)), "older");
    }
  }
  // The log built up over all rows must note that a changed source was left where it was.
  const std::string log = read_file(path("events.log"));
  EXPECT_NE(
      log.find("Исходный файл изменен во время операции и оставлен на месте: " + path("src/doc.txt").toStdString()),
      std::string::npos)
      << log;
  // An empty working copy path is rejected with 0.
  EXPECT_EQ(h_.GroupSortFileEx(path("src/doc.txt"), "", path("x"), "ENC"), 0);
  // A working copy of no open working folder: nothing to sort.
  EXPECT_EQ(h_.GroupSortFileEx(path("src/doc.txt"), path("work/doc.txt"), path("x"), "ENC"), 1);
}

// A result that takes its source's place (a signature added to an archive)
// replaces only the source as it was read: a file saved there meanwhile
// keeps the path, and the result goes beside it.
TEST_F(Sorting, AResultTakesItsSourcesPlaceOnlyFromTheSourceItself) {
  // Same scratch working folder as above, so the working copy's path can be turned into a
  // scratch-relative one.
  ASSERT_TRUE(use_scratch_tmp({}));
  struct Case {
    const char* name;
    bool savedMeanwhile;
    const char* resultAt;
  };
  const Case cases[] = {{"untouched", false, "src/d.sga"}, {"saved meanwhile", true, "src/d[1].sga"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(path("src")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(path("src")));
    write_file("src/d.sga", "archive");
    const QString work = h_.CreateTmp(path("src/d.sga"), true);
    ASSERT_FALSE(work.isEmpty());
    // Strips the scratch folder and its slash so write_file, which takes relative paths, writes
    // into the working folder.
    write_file(GetPathFromName(work).mid(dir_.size() + 1) + "/new.sga", "archive with a signature more");
    if (c.savedMeanwhile) {
      // Renaming a new file over the source keeps its path but gives it a new inode, the way an
      // editor saves.
      write_file("src/.save", "the person's own save");
      ASSERT_EQ(::rename(path("src/.save").toUtf8().constData(), path("src/d.sga").toUtf8().constData()), 0);
    }
    QString result = GetPathFromName(work) + "/new.sga";
    // The result is named as its source is, in the working folder.
    const QString named = GetPathFromName(work) + "/d.sga";
    // The working folder already holds a copy under the source's name, and it must be removed
    // before the result takes that name.
    ASSERT_TRUE(QFile::remove(named));
    ASSERT_TRUE(QFile::rename(result, named));
    result = named;
    // Untouched, the result replaces the source at its own path; if the file there was replaced
    // meanwhile, the result goes to d[1].sga.
    EXPECT_EQ(h_.GroupSortFile(path("src/d.sga"), result, "SGN", false), 1);
    EXPECT_EQ(result, path(c.resultAt));
    EXPECT_EQ(read_file(path(c.resultAt)), "archive with a signature more");
    if (c.savedMeanwhile) {
      EXPECT_EQ(read_file(path("src/d.sga")), "the person's own save");
    }
    EXPECT_EQ(h_.GroupSortFileEx(path("src/d.sga"), work, result, "SGN"), 1);
    EXPECT_EQ(h_.RemoveTmp(path("src/d.sga"), work, false), 1);
    // When the person saved meanwhile, their save and the result both remain.
    EXPECT_EQ(QDir(path("src")).entryList(QDir::Files).size(), c.savedMeanwhile ? 2 : 1);
  }
}

// The Result folder renamed away right before the copy into it, and a link
// to another folder, holding a file of the copy's name, put in its place:
// each copy into a sort folder lands in the folder as it was opened, and
// the other folder keeps what it had.
TEST_F(Sorting, ACopyGoesIntoTheSortFolderAsItWasOpened) {
  // Encoded once so the hook can call rename and symlink directly.
  const QByteArray out = QFile::encodeName(path("out"));
  const QByteArray opened = QFile::encodeName(path("opened"));
  const QByteArray other = QFile::encodeName(path("other"));
  struct Row {
    const char* what;
    const char* name;
    // Each row sorts the same file name through a different entry point.
    std::function<int()> sort;
  };
  const Row rows[] = {
      {"a result", "doc.txt.sgn",
       [this] {
         QString result = path("work/doc.txt.sgn");
         return h_.GroupSortFile(path("src/doc.txt"), result, "SGN", false);
       }},
      {"a mail's file", "doc.txt.sgn", [this] { return h_.GroupSortEmail(path("work/doc.txt.sgn"), "SGN", false); }},
  };
  SortSettings s;
  s.Result = 1;
  s.ResultPath = path("out");
  ASSERT_TRUE(h_.SetSortSettings("SGN", s));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // QFile::remove deletes the link the previous row left at "out"; removeRecursively deletes
    // real folders.
    for (const char* d : {"out", "opened", "other"}) {
      QFile::remove(path(d));
      QDir(path(d)).removeRecursively();
    }
    for (const char* d : {"out", "other"}) ASSERT_TRUE(QDir().mkpath(path(d)));
    write_file("src/doc.txt", "source");
    write_file("work/doc.txt.sgn", "result");
    write_file(QStringLiteral("other/") + row.name, "the person's own");
    // At the "sort" check, "out" is renamed to "opened" and replaced by a link to "other", so the
    // folder changes between opening and copying.
    set_check_act_hook([&](const char* step, const QByteArray&) {
      if (std::string_view(step) == "sort" && ::rename(out.constData(), opened.constData()) == 0)
        static_cast<void>(::symlink(other.constData(), out.constData()));
    });
    const int sorted = row.sort();
    // Cleared right away so the hook cannot fire in later calls.
    set_check_act_hook({});
    EXPECT_EQ(sorted, 1);
    // The link existing proves the hook ran at the copy.
    ASSERT_TRUE(QFileInfo(path("out")).isSymLink()) << "the copy was reached";
    // The copy landed in the folder as it was opened, now called "opened".
    EXPECT_EQ(read_file(path(QStringLiteral("opened/") + row.name)), "result");
    EXPECT_EQ(read_file(path(QStringLiteral("other/") + row.name)), "the person's own");
    // Hidden files count too, so no temporary file may be left in "other".
    EXPECT_EQ(QDir(path("other")).entryList(QDir::Files | QDir::Hidden).size(), 1);
  }
}

// GroupSortEmail copies the mail file only for mode 1; other modes leave it, and a refused folder
// creation returns 0.
TEST_F(Sorting, GroupSortEmail) {
  struct Case {
    const char* name;
    bool error;
    std::uint32_t mode, unique;
    const char* folder;
    Ask ask;
    const char* existing;
    int ret;
    const char* placed;
  };
  const Case cases[] = {
      {"mode 0: stays", false, 0, 0, "out", kNoQuestion, "", 1, ""},
      {"mode 2: stays", false, 2, 0, "out", kNoQuestion, "", 1, ""},
      {"into folder", false, 1, 0, "out", kNoQuestion, "", 1, "out/mail.txt"},
      {"into folder, taken: a free name", false, 1, 0, "out", kNoQuestion, "out/mail.txt", 1, "out/mail[1].txt"},
      {"failure into folder, unique", true, 1, 1, "err", kNoQuestion, "err/mail.txt", 1, "err/mail[1].txt"},
      {"missing folder created", false, 1, 0, "-", kCreateYes, "", 1, "missing/mail.txt"},
      {"missing folder refused", false, 1, 0, "-", kCreateNo, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "missing" is removed and not recreated, as in the first table.
    for (const char* d : {"out", "err", "missing"}) QDir(path(d)).removeRecursively();
    for (const char* d : {"out", "err"}) ASSERT_TRUE(QDir().mkpath(path(d)));
    write_file("work/mail.txt", "mail");
    if (*c.existing) write_file(c.existing, "older");
    ui_ = ScriptedUi();
    if (c.ask != kNoQuestion) ui_.queueMessage(c.ask == kCreateYes ? IDYES : IDNO);
    SortSettings s;
    (c.error ? s.Error : s.Result) = c.mode;
    (c.error ? s.ErrorExist : s.ResultExist) = c.unique;
    (c.error ? s.ErrorPath : s.ResultPath) = folder(c.folder);
    // The mail tests store and sort under their own code, "E_CHEK".
    ASSERT_TRUE(h_.SetSortSettings("E_CHEK", s));
    EXPECT_EQ(h_.GroupSortEmail(path("work/mail.txt"), "E_CHEK", c.error), c.ret);
    EXPECT_EQ(ui_.unscripted(), 0);
    if (*c.placed) {
      EXPECT_EQ(read_file(path(c.placed)), "mail");
    }
    if (*c.existing) {
      EXPECT_EQ(read_file(path(c.existing)), "older");
    }
    int files = 0;
    for (const char* d : {"out", "err", "missing"})
      files += static_cast<int>(QDir(path(d)).entryList(QDir::Files).size());
    // Nothing beyond the placed and pre-existing files may appear in any of the three folders.
    EXPECT_EQ(files, (*c.placed ? 1 : 0) + (*c.existing ? 1 : 0));
    // The create question names the missing folder.
    if (c.ask != kNoQuestion) {
      EXPECT_EQ(ui_.messages().front().text,
                QStringLiteral("Каталога\n%1\n сортировки не существует.\n\n Создать ?").arg(path("missing")));
    }
  }
}

}  // namespace
}  // namespace dsutils

namespace dsutils {
namespace {

// The first operation on a fresh settings tree, and one whose settings
// cannot be read at all: the source stays at its place (the default
// sorting) when the working folder goes. As signing and encrypting in one
// run does: the encrypted file sorted under one code, the source under
// another whose key does not exist yet.
TEST_F(Sorting, FreshOrUnreadableSettingsGiveTheSourceBack) {
  // TMPDIR points below the scratch folder so working copies land there.
  ASSERT_TRUE(QDir().mkpath(path("tmp")));
  setenv("TMPDIR", path("tmp").toUtf8().constData(), 1);
  // A regular file where a folder should be, so a settings database path below it cannot be
  // opened.
  write_file("unreadable", "a file where the settings' folder should be");
  struct Case {
    const char* name;
    bool readable;
  };
  const Case cases[] = {{"fresh settings", true}, {"settings that cannot be opened", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(path("src/doc.txt"));
    QFile::remove(path("src/doc.txt.enc"));
    write_file("src/doc.txt", "plain text");
    // Only the second case switches to the unopenable settings path.
    if (!c.readable) setenv("DOSSAR_REGISTRY_DB", path("unreadable/registry.db").toUtf8().constData(), 1);
    const QString work = h_.CreateTmp(path("src/doc.txt"), true);
    ASSERT_FALSE(work.isEmpty());
    // CreateTmp does not move the source away while the operation runs.
    ASSERT_TRUE(QFileInfo::exists(path("src/doc.txt")));  // it stays while the operation runs
    write_file(GetPathFromName(work).mid(dir_.size() + 1) + "/doc.txt.enc", "cipher text");
    QString result = work + ".enc";
    // The result is sorted under "ENC" and the source under "SGN"; neither code has stored
    // settings, so defaults apply.
    EXPECT_EQ(h_.GroupSortFile(path("src/doc.txt"), result, "ENC", false), 1);
    EXPECT_EQ(h_.GroupSortFileEx(path("src/doc.txt"), work, result, "SGN"), 1);
    EXPECT_EQ(h_.RemoveTmp(path("src/doc.txt"), work, false), 1);
    // Restored before the checks so a failed expectation cannot leave the next case reading the
    // bad path.
    setenv("DOSSAR_REGISTRY_DB", path("registry.db").toUtf8().constData(), 1);
    // With default sorting, both source and result end beside each other at their original names.
    EXPECT_EQ(read_file(path("src/doc.txt")), "plain text");
    EXPECT_EQ(read_file(path("src/doc.txt.enc")), "cipher text");
    EXPECT_EQ(ui_.unscripted(), 0);
  }
  // Undone so later tests use the normal temporary folder.
  unsetenv("TMPDIR");
}

TEST_F(Sorting, DebugLinesNameThePlacedFile) {
  ASSERT_TRUE(use_scratch_tmp({}));
  // Turns on the debug lines checked below, and is reset before reading the log.
  g_debug_flag = 1;
  SortSettings s;
  s.Result = 1;
  s.ResultPath = path("out");
  s.Source = 2;
  s.SourcePath = path("back");
  ASSERT_TRUE(h_.SetSortSettings("SGN", s));
  write_file("src/doc.txt", "source");
  const QString work = h_.CreateTmp(path("src/doc.txt"), true);
  ASSERT_FALSE(work.isEmpty());
  write_file(GetPathFromName(work).mid(dir_.size() + 1) + "/doc.txt.sgn", "result");
  QString result = work + ".sgn";
  ASSERT_EQ(h_.GroupSortFile(path("src/doc.txt"), result, "SGN", false), 1);
  ASSERT_EQ(h_.GroupSortFileEx(path("src/doc.txt"), work, result, "SGN"), 1);
  // Sorting the working copy as a mail file places it in "out" under the source's name.
  ASSERT_EQ(h_.GroupSortEmail(work, "SGN", false), 1);
  ASSERT_EQ(h_.RemoveTmp(path("src/doc.txt"), work, false), 1);
  g_debug_flag = 0;
  const std::string log = read_file(path("events.log"));
  // Each entry point logs the final path of the file it placed.
  for (const QString& line : {QStringLiteral("[GroupSortFile] файл перемещен 1: %1").arg(path("out/doc.txt.sgn")),
                              QStringLiteral("[GroupSortFileEx] файл перемещен 2: %1").arg(path("back/doc.txt")),
                              QStringLiteral("[GroupSortEmail] файл перемещен 1: %1").arg(path("out/doc.txt"))})
    EXPECT_NE(log.find(line.toStdString()), std::string::npos) << line.toStdString();
}

}  // namespace
}  // namespace dsutils
