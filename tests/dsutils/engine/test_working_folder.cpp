#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dsutils/engine/files/fd_io.h"
#include "dsutils/engine/files/source_keeping.h"
#include "dsutils/engine/ui/error_text.h"
#include "tests/dsutils/engine/engine_test_util.h"
#include "tests/dsutils/engine/session_double.h"

namespace dsutils {
namespace {

class WorkingFolder : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(use_scratch_tmp({"docs"}));
    root_ = path("tmp") + QStringLiteral("/DOSSAR-%1").arg(::geteuid());
  }
  QStringList root_entries() const {
    return QDir(root_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
  }
  static struct stat lstat_of(const QString& p) {
    struct stat st {};
    ::lstat(QFile::encodeName(p).constData(), &st);
    return st;
  }

  EngineHelper h_;
  testing::RecordingSession session_;
  QString root_;
};

TEST_F(WorkingFolder, LayoutAndCounterNames) {
  write_file("docs/report.doc", "document body");
  const QString first = h_.CreateTmp(path("docs/report.doc"), false);
  const QString second = h_.CreateTmp(path("docs/report.doc"), false);
  EXPECT_EQ(first, root_ + "/~temp~/report.doc");
  EXPECT_EQ(second, root_ + "/~temp~[1]/report.doc");
  for (const QString& copy : {first, second}) EXPECT_EQ(read_file(copy), "document body");
  EXPECT_EQ(read_file(path("docs/report.doc")), "document body");  // not erased
  EXPECT_TRUE(session_.erased().isEmpty());
  const struct stat st = lstat_of(root_);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(root_ + "/~temp~.lock"), path("docs/report.doc").toStdString());

  EXPECT_EQ(h_.RemoveTmp(path("docs/report.doc"), first, false), 1);
  EXPECT_EQ(h_.RemoveTmp(path("docs/report.doc"), second, false), 1);
  EXPECT_TRUE(root_entries().isEmpty()) << root_entries().join(",").toStdString();
  // The working copy of each folder went through the session's erase.
  EXPECT_EQ(session_.erased().size(), 2);
}

// A source the operation takes stays at its path, the same file, for the
// whole operation; a restore leaves it there, and the operation's end erases
// it only when it is still what the working copy was made from. Whatever the
// person did to it meanwhile is kept, and said in the event log; also when
// they do it in the instant between the end's check of the path and its
// erase ("take": the name is about to be taken; "act": what was taken was
// found to be the source).
TEST_F(WorkingFolder, TheSourceStaysUntilTheEndAndOnlyItsReadContentIsErased) {
  struct Case {
    const char* name;
    std::function<void(const QString&)> meanwhile;  // done to the source while the operation runs
    const char* step;                               // at this moment of the end; nullptr: before it
    bool restore;
    bool erased;       // the content as read was erased (zeroed, no name left)
    const char* left;  // the bytes at the source's path afterwards; nullptr: nothing
    bool kept;         // the operation says it left a changed source (10009)
  };
  const auto append = [](const QString& p) {
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(" and more");
  };
  // An editor's save: a new file renamed over the old name.
  const auto save = [this](const QString& p) {
    write_file("docs/.new", "saved anew");
    ASSERT_EQ(::rename(path("docs/.new").toUtf8().constData(), QFile::encodeName(p).constData()), 0);
  };
  const auto chmod_only = [](const QString& p) { ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), 0600), 0); };
  const auto nothing = [](const QString&) {};
  const std::vector<Case> cases = {
      {"untouched, restored", nothing, nullptr, true, false, "original", false},
      {"untouched, taken", nothing, nullptr, false, true, nullptr, false},
      {"appended to", append, nullptr, false, false, "original and more", true},
      {"saved anew", save, nullptr, false, false, "saved anew", true},
      {"its mode changed", chmod_only, nullptr, false, false, "original", true},
      {"saved anew, restored", save, nullptr, true, false, "saved anew", false},
      {"appended to between the check and the erase", append, "take", false, false, "original and more", true},
      {"saved anew between the check and the erase", save, "take", false, false, "saved anew", true},
      {"saved anew once the source was taken and found as read", save, "act", false, true, "saved anew", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("docs/a.txt", "original");
    const QString source = path("docs/a.txt");
    const struct stat before = lstat_of(source);
    const unsigned keptBefore = SourcesKeptChanged();
    const QString copy = h_.CreateTmp(source, true);
    ASSERT_FALSE(copy.isEmpty());
    EXPECT_EQ(read_file(copy), "original");
    EXPECT_EQ(lstat_of(source).st_ino, before.st_ino) << "the source never leaves its path";
    EXPECT_EQ(read_file(source), "original");
    // The content as read, seen through a descriptor of its own.
    const int held = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    if (c.step == nullptr) {
      c.meanwhile(source);
    } else {
      set_check_act_hook([&c, source](const char* step, const QByteArray& at) {
        if (std::string(step) == c.step && at == QFile::encodeName(source)) c.meanwhile(source);
      });
    }
    const ino_t during = lstat_of(source).st_ino;
    EXPECT_EQ(h_.RemoveTmp(source, copy, c.restore), 1);
    set_check_act_hook(nullptr);
    if (c.left == nullptr) {
      EXPECT_FALSE(QFileInfo::exists(source));
    } else {
      EXPECT_EQ(read_file(source), c.left);
      if (!c.erased && c.step == nullptr) {
        EXPECT_EQ(lstat_of(source).st_ino, during) << "the same file";
      }
    }
    struct stat heldSt {};
    ASSERT_EQ(::fstat(held, &heldSt), 0);
    std::string content(8, '?');
    content.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(held, content.data(), content.size(), 0))));
    ::close(held);
    if (c.erased) {
      EXPECT_EQ(heldSt.st_nlink, 0u) << "no name is left";
      EXPECT_EQ(content, std::string(8, '\0')) << "zeroed";
    } else if (!c.restore || c.step != nullptr) {
      EXPECT_EQ(content.substr(0, 8), "original");
    }
    EXPECT_EQ(SourcesKeptChanged() - keptBefore, c.kept ? 1u : 0u);
    EXPECT_TRUE(root_entries().isEmpty()) << root_entries().join(",").toStdString();
    EXPECT_EQ(QDir(path("docs")).entryList(QDir::Files | QDir::Hidden | QDir::System),
              c.left == nullptr ? QStringList() : QStringList{"a.txt"})
        << "no other name is left beside it";
    QFile::remove(source);
  }
}

// Two operations on one file, each to erase it at its end: the second one
// ends between the first one's check and its erase, and finds the source
// taken; the first erases it once.
TEST_F(WorkingFolder, TwoOperationsOnOneSourceEraseItOnce) {
  write_file("docs/a.txt", "original");
  const QString source = path("docs/a.txt");
  // Read after its last write already: the second operation's read moves
  // neither of its times.
  const struct timespec times[2] = {{::time(nullptr) + 3600, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(source).constData(), times, 0), 0);
  const QString first = h_.CreateTmp(source, true);
  const QString second = h_.CreateTmp(source, true);
  ASSERT_FALSE(first.isEmpty());
  ASSERT_FALSE(second.isEmpty());
  const unsigned keptBefore = SourcesKeptChanged();
  int secondEnded = -1;
  set_check_act_hook([&](const char* step, const QByteArray&) {
    if (std::string(step) == "act" && secondEnded < 0) secondEnded = h_.RemoveTmp(source, second, false);
  });
  EXPECT_EQ(h_.RemoveTmp(source, first, false), 1);
  set_check_act_hook(nullptr);
  EXPECT_EQ(secondEnded, 1);
  EXPECT_FALSE(QFileInfo::exists(source));
  EXPECT_EQ(SourcesKeptChanged() - keptBefore, 0u);
  EXPECT_TRUE(QDir(path("docs")).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
  EXPECT_TRUE(root_entries().isEmpty()) << root_entries().join(",").toStdString();
}

// A result placed in its source's place, then the operation fails: the
// source gets its path back from the result, the same file. When the
// person saved over the result meanwhile, their file keeps the path and the
// source goes beside it under a free name; nothing is ever renamed over a
// file the person saved. With success, the source set aside is erased. The
// same where the file system knows no exchange of two names.
TEST_F(WorkingFolder, AResultInItsSourcesPlaceIsUndoneWithoutReplacingTheSave) {
  struct Case {
    const char* name;
    bool saveOverResult;
    bool restore;
    const char* left;    // at the source's path afterwards
    const char* beside;  // under a free name beside it; nullptr: nothing
  };
  const Case cases[] = {
      {"the operation fails", false, true, "original", nullptr},
      {"the operation fails after the person saved over the result", true, true, "saved anew", "original"},
      {"the operation succeeds", false, false, "the result", nullptr},
      {"the operation succeeds after the person saved over the result", true, false, "saved anew", nullptr},
  };
  for (const bool exchange : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (exchange ? "" : ", on a file system without the exchange of two names"));
      set_exchange_test_unsupported(!exchange);
      QDir(path("docs")).removeRecursively();
      ASSERT_TRUE(QDir().mkpath(path("docs")));
      write_file("docs/a.sga", "original");
      const QString source = path("docs/a.sga");
      const ino_t ino = lstat_of(source).st_ino;
      const QString copy = h_.CreateTmp(source, false);
      ASSERT_FALSE(copy.isEmpty());
      write_file(GetPathFromName(copy).mid(dir_.size() + 1) + "/result.sga", "the result");
      QString placedAt;
      ASSERT_EQ(PlaceResultInSourcePlace(source, GetPathFromName(copy) + "/result.sga", placedAt),
                PlacedResult::kInPlace);
      EXPECT_EQ(placedAt, source);
      EXPECT_EQ(read_file(source), "the result");
      if (c.saveOverResult) {
        write_file("docs/.new", "saved anew");
        ASSERT_EQ(::rename(QFile::encodeName(path("docs/.new")).constData(), QFile::encodeName(source).constData()), 0);
      }
      EXPECT_EQ(h_.RemoveTmp(source, copy, c.restore), 1);
      EXPECT_EQ(read_file(source), c.left);
      if (!c.saveOverResult && c.restore) {
        EXPECT_EQ(lstat_of(source).st_ino, ino) << "the same file";
      }
      QStringList names = QDir(path("docs")).entryList(QDir::Files | QDir::Hidden | QDir::System);
      names.removeAll(QStringLiteral("a.sga"));
      ASSERT_EQ(names.size(), c.beside == nullptr ? 0 : 1) << names.join(",").toStdString();
      if (c.beside != nullptr) {
        EXPECT_FALSE(names.first().startsWith(QLatin1Char('.'))) << names.first().toStdString();
        EXPECT_EQ(read_file(path("docs/" + names.first())), c.beside);
      }
      EXPECT_TRUE(root_entries().isEmpty()) << root_entries().join(",").toStdString();
      EXPECT_TRUE(QDir(path("data/dossar/Pending")).entryList(QDir::Files | QDir::Hidden).isEmpty());
      set_exchange_test_unsupported(false);
    }
  }
}

// A kill in the instant between the end's check of what it took and its act,
// then a boot that empties TMPDIR, then a start: the source taken to be
// erased is erased (the person asked for it), the one taken to be moved is
// back at its path; the folder holds no other name, and no record is left.
TEST_F(WorkingFolder, AKillBetweenTheTakeAndTheActIsFinishedByTheNextStart) {
  struct Case {
    const char* name;
    bool move;
    const char* left;  // at the source's path afterwards; nullptr: nothing
  };
  const Case cases[] = {{"erase", false, nullptr}, {"move", true, "original"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("docs/a.txt", "original");
    ASSERT_TRUE(QDir().mkpath(path("sorted")));
    const QString source = path("docs/a.txt");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const QString copy = h_.CreateTmp(source, true);
      const int sorted = c.move ? ::open(QFile::encodeName(path("sorted")).constData(), O_RDONLY | O_DIRECTORY) : -1;
      if (copy.isEmpty() || (c.move && !MoveSourceAtEnd(copy, sorted, path("sorted/a.txt"), false, QString())))
        ::_exit(2);
      set_check_act_hook([](const char* step, const QByteArray&) {
        if (std::string(step) == "act") ::kill(::getpid(), SIGKILL);
      });
      h_.RemoveTmp(source, copy, false);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "killed at the act, status " << status;
    QStringList names = QDir(path("docs")).entryList(QDir::Files | QDir::Hidden | QDir::System);
    ASSERT_EQ(names.size(), 1) << names.join(",").toStdString();
    EXPECT_TRUE(names.first().startsWith(QLatin1String(".dossar-taken-"))) << "taken away at the kill";
    QDir(path("tmp")).removeRecursively();  // the boot
    ASSERT_TRUE(QDir().mkpath(path("tmp")));
    h_.ClearTmpRoot();
    names = QDir(path("docs")).entryList(QDir::Files | QDir::Hidden | QDir::System);
    EXPECT_EQ(names, c.left == nullptr ? QStringList() : QStringList{"a.txt"});
    if (c.left != nullptr) {
      EXPECT_EQ(read_file(source), c.left);
    }
    EXPECT_TRUE(QDir(path("sorted")).isEmpty());
    EXPECT_TRUE(QDir(path("data/dossar/Pending")).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_TRUE(root_entries().isEmpty()) << root_entries().join(",").toStdString();
    QFile::remove(source);
  }
}

// A working folder an older version left behind, with the kept copy in its
// "Src" folder: the start-up clean-up still puts the source back from it.
// A source named "Src" is taken up like any other name.
TEST_F(WorkingFolder, OlderLayoutIsClearedAndSrcIsAnOrdinaryName) {
  ASSERT_TRUE(QDir().mkpath(root_ + "/~temp~[3]/Src"));
  ASSERT_EQ(::chmod(root_.toUtf8().constData(), 0700), 0);
  write_file(root_.mid(dir_.size() + 1) + "/~temp~[3]/Src/old.txt", "kept by an older version");
  write_file(root_.mid(dir_.size() + 1) + "/~temp~[3]/old.txt", "its working copy");
  write_file(root_.mid(dir_.size() + 1) + "/~temp~[3].lock", path("docs/old.txt").toStdString());
  EXPECT_EQ(h_.ClearTmpRoot(), 1);
  EXPECT_EQ(read_file(path("docs/old.txt")), "kept by an older version");
  EXPECT_TRUE(root_entries().isEmpty()) << root_entries().join(",").toStdString();

  write_file("docs/Src", "a file named Src");
  const QString copy = h_.CreateTmp(path("docs/Src"), true);
  ASSERT_FALSE(copy.isEmpty());
  EXPECT_EQ(read_file(copy), "a file named Src");
  EXPECT_EQ(h_.RemoveTmp(path("docs/Src"), copy, true), 1);
  EXPECT_EQ(read_file(path("docs/Src")), "a file named Src");
  EXPECT_TRUE(root_entries().isEmpty()) << root_entries().join(",").toStdString();
}

TEST_F(WorkingFolder, FailuresLeaveTheSourceAndNoFolder) {
  ASSERT_EQ(::mkfifo(path("docs/fifo").toUtf8().constData(), 0600), 0);
  ASSERT_TRUE(QDir().mkpath(path("docs/folder")));
  for (const char* rel : {"docs/missing", "docs/fifo", "docs/folder"}) {
    EXPECT_EQ(h_.CreateTmp(path(rel), true), QString()) << rel;
    EXPECT_TRUE(root_entries().isEmpty()) << rel << root_entries().join(",").toStdString();
  }
  EXPECT_TRUE(QFileInfo::exists(path("docs/fifo")));
  EXPECT_TRUE(session_.erased().isEmpty());

  // RemoveTmp removes only working folders of its own root.
  write_file("docs/keep.txt", "keep");
  EXPECT_EQ(h_.RemoveTmp(path("docs/keep.txt"), "", false), 0);
  EXPECT_EQ(h_.RemoveTmp("", path("docs/keep.txt"), false), 0);
  EXPECT_EQ(h_.RemoveTmp(path("x"), path("docs/keep.txt"), false), 0);
  EXPECT_EQ(read_file(path("docs/keep.txt")), "keep");

  // A restore of a source whose path is gone leaves nothing to put back:
  // the source never left its own path.
  write_file("docs/only.txt", "only copy");
  const QString copy = h_.CreateTmp(path("docs/only.txt"), true);
  ASSERT_FALSE(copy.isEmpty());
  EXPECT_EQ(h_.RemoveTmp(path("gone/only.txt"), copy, true), 1);
  EXPECT_EQ(read_file(path("docs/only.txt")), "only copy");
  EXPECT_TRUE(root_entries().isEmpty());
}

TEST_F(WorkingFolder, RootMustBePrivate) {
  ASSERT_TRUE(QDir().mkpath(path("elsewhere")));
  write_file("docs/a.txt", "a");
  // A link in place of the root, and a root open to others.
  ASSERT_EQ(::symlink(path("elsewhere").toUtf8().constData(), root_.toUtf8().constData()), 0);
  EXPECT_EQ(h_.CreateTmp(path("docs/a.txt"), true), QString());
  EXPECT_TRUE(QDir(path("elsewhere")).isEmpty());
  ASSERT_EQ(::unlink(root_.toUtf8().constData()), 0);
  ASSERT_EQ(::mkdir(root_.toUtf8().constData(), 0755), 0);
  ASSERT_EQ(::chmod(root_.toUtf8().constData(), 0755), 0);
  EXPECT_EQ(h_.CreateTmp(path("docs/a.txt"), true), QString());
  EXPECT_EQ(read_file(path("docs/a.txt")), "a");
}

// Erase goes by what each entry is itself: links and files with other names
// lose only their name; nothing they lead to is opened, zeroed or removed.
TEST_F(WorkingFolder, EraseNeverFollowsLinks) {
  ASSERT_TRUE(QDir().mkpath(path("outside/dir")));
  write_file("outside/target.txt", "outside data");
  write_file("outside/dir/inner.txt", "inner data");
  write_file("outside/hard.txt", "hard data");
  write_file("docs/a.txt", "a");
  const QString copy = h_.CreateTmp(path("docs/a.txt"), false);
  ASSERT_FALSE(copy.isEmpty());
  const QString folder = GetPathFromName(copy);
  const QByteArray f = QFile::encodeName(folder);
  ASSERT_EQ(::symlink(path("outside/target.txt").toUtf8().constData(), (f + "/link.txt").constData()), 0);
  ASSERT_EQ(::symlink(path("outside/dir").toUtf8().constData(), (f + "/linkdir").constData()), 0);
  ASSERT_EQ(::link(path("outside/hard.txt").toUtf8().constData(), (f + "/hard.txt").constData()), 0);
  ASSERT_EQ(::mkfifo((f + "/fifo").constData(), 0600), 0);
  ASSERT_TRUE(QDir().mkpath(folder + "/sub/deeper"));
  write_file(folder.mid(dir_.size() + 1) + "/sub/deeper/x", "x");

  EXPECT_EQ(h_.RemoveTmp(path("docs/a.txt"), copy, false), 1);
  EXPECT_FALSE(QFileInfo::exists(folder));
  EXPECT_EQ(read_file(path("outside/target.txt")), "outside data");
  EXPECT_EQ(read_file(path("outside/dir/inner.txt")), "inner data");
  EXPECT_EQ(read_file(path("outside/hard.txt")), "hard data");
  EXPECT_EQ(lstat_of(path("outside/hard.txt")).st_nlink, 1u);
  const QStringList erased = session_.erased();
  for (const QString& p : erased) {
    EXPECT_FALSE(p.contains("link") || p.contains("hard") || p.contains("fifo")) << p.toStdString();
  }
  EXPECT_TRUE(erased.contains(folder + "/sub/deeper/x"));

  // The same for a source that is a link or has a second name, taken away
  // at the operation's end: both stay at their paths while it runs, and
  // then only the name goes.
  ASSERT_EQ(::symlink(path("outside/target.txt").toUtf8().constData(), path("docs/link.txt").toUtf8().constData()), 0);
  ASSERT_EQ(::link(path("outside/hard.txt").toUtf8().constData(), path("docs/hard.txt").toUtf8().constData()), 0);
  for (const char* rel : {"docs/link.txt", "docs/hard.txt"}) {
    const QString c = h_.CreateTmp(path(rel), true);
    ASSERT_FALSE(c.isEmpty()) << rel;
    EXPECT_EQ(QFileInfo(path(rel)).isSymLink(), std::string(rel) == "docs/link.txt") << rel;
    EXPECT_TRUE(QFileInfo(path(rel)).isSymLink() || QFileInfo::exists(path(rel))) << rel;
    EXPECT_EQ(h_.RemoveTmp(path(rel), c, false), 1);
    EXPECT_FALSE(QFileInfo(path(rel)).isSymLink() || QFileInfo::exists(path(rel))) << rel;
    EXPECT_FALSE(session_.erased().contains(path(rel))) << rel;
  }
  EXPECT_EQ(read_file(path("outside/target.txt")), "outside data");
  EXPECT_EQ(read_file(path("outside/hard.txt")), "hard data");
}

TEST_F(WorkingFolder, ConcurrentOperationsGetSeparateFolders) {
  constexpr int kThreads = 8, kEach = 5;
  for (int t = 0; t < kThreads; ++t) write_file(QStringLiteral("docs/f%1.txt").arg(t), std::to_string(t));
  std::vector<QStringList> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].append(h_.CreateTmp(path(QStringLiteral("docs/f%1.txt").arg(t)), false));
    });
  for (auto& th : threads) th.join();
  std::set<QString> folders;
  for (int t = 0; t < kThreads; ++t)
    for (const QString& c : made[t]) {
      ASSERT_FALSE(c.isEmpty());
      EXPECT_EQ(read_file(c), std::to_string(t));
      folders.insert(GetPathFromName(c));
    }
  EXPECT_EQ(folders.size(), static_cast<size_t>(kThreads * kEach));
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (const QString& c : made[t]) {
        EXPECT_EQ(h_.RemoveTmp(path("unused"), c, false), 1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(root_entries().isEmpty());
}

using testing::Child;
Child start_child(const QString& source) { return testing::start_child(DOSSAR_WF_CHILD, source); }

// An operation killed while it works: its source never left its path, its
// folder is left alone while it runs, and once it is dead the start-up
// clean-up removes the folder and restores nothing.
TEST_F(WorkingFolder, KilledOperationLeavesTheSourceAtItsPath) {
  write_file("docs/precious.txt", "the only copy");
  const struct stat before = lstat_of(path("docs/precious.txt"));
  const Child child = start_child(path("docs/precious.txt"));
  ASSERT_GT(child.pid, 0);
  ASSERT_EQ(child.copy, root_ + "/~temp~/precious.txt");
  EXPECT_EQ(lstat_of(path("docs/precious.txt")).st_ino, before.st_ino);

  // Another operation meanwhile gets a folder of its own; the clean-up does
  // not touch the running one.
  write_file("docs/other.txt", "other");
  const QString mine = h_.CreateTmp(path("docs/other.txt"), false);
  EXPECT_EQ(mine, root_ + "/~temp~[1]/other.txt");
  EXPECT_EQ(h_.ClearTmpRoot(), 0);
  EXPECT_TRUE(QFileInfo::exists(child.copy));
  EXPECT_TRUE(QFileInfo::exists(mine));

  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_EQ(h_.ClearTmpRoot(), 0);
  EXPECT_EQ(read_file(path("docs/precious.txt")), "the only copy");
  EXPECT_EQ(lstat_of(path("docs/precious.txt")).st_ino, before.st_ino);
  EXPECT_EQ(lstat_of(path("docs/precious.txt")).st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(QFileInfo::exists(root_ + "/~temp~"));
  EXPECT_FALSE(QFileInfo::exists(root_ + "/~temp~.lock"));
  EXPECT_TRUE(QFileInfo::exists(mine));  // still in use here
  EXPECT_EQ(h_.RemoveTmp(path("docs/other.txt"), mine, false), 1);
}

// What an older version left with the source taken into its folder comes
// back: at its path when that is free, beside a newer file of that name,
// beside the path a live operation works on even while it is empty, and not
// at all while the source's folder is gone (the kept copy then stays).
TEST_F(WorkingFolder, OlderVersionsKeptCopiesComeBackWithoutReplacingAnything) {
  ASSERT_EQ(::mkdir(root_.toUtf8().constData(), 0700), 0);
  const auto dead_folder = [this](int n, const QString& source, const std::string& bytes) {
    const QString folder = root_ + QStringLiteral("/~temp~[%1]").arg(n);
    ASSERT_TRUE(QDir().mkpath(folder + ".kept"));
    ASSERT_TRUE(QDir().mkpath(folder));
    write_file(folder.mid(dir_.size() + 1) + ".kept/" + GetFileFromName(source), bytes);
    write_file(folder.mid(dir_.size() + 1) + ".lock", source.toStdString());
  };
  // Free path; a newer file of the name; the same bytes as the kept copy.
  dead_folder(11, path("docs/free.txt"), "kept free");
  write_file("docs/taken.txt", "newer");
  dead_folder(12, path("docs/taken.txt"), "kept taken");
  write_file("docs/same.txt", "same");
  dead_folder(13, path("docs/same.txt"), "same");
  // A live operation works on docs/live.txt, which is empty meanwhile (as
  // an older version left it while running).
  write_file("docs/live.txt", "live");
  const QString running = h_.CreateTmp(path("docs/live.txt"), true);
  ASSERT_FALSE(running.isEmpty());
  ASSERT_TRUE(QFile::remove(path("docs/live.txt")));
  dead_folder(14, path("docs/live.txt"), "an older version of live");
  ASSERT_TRUE(QDir().mkpath(path("vanishing")));
  dead_folder(15, path("vanishing/x.txt"), "x");
  ASSERT_TRUE(QDir(path("vanishing")).removeRecursively());

  EXPECT_EQ(h_.ClearTmpRoot(), 3);
  EXPECT_EQ(read_file(path("docs/free.txt")), "kept free");
  EXPECT_EQ(read_file(path("docs/taken.txt")), "newer");
  EXPECT_EQ(read_file(path("docs/taken[1].txt")), "kept taken");
  EXPECT_EQ(read_file(path("docs/same.txt")), "same");
  EXPECT_FALSE(QFileInfo::exists(path("docs/same[1].txt")));
  EXPECT_FALSE(QFileInfo::exists(path("docs/live.txt"))) << "the live operation's path is left to it";
  EXPECT_EQ(read_file(path("docs/live[1].txt")), "an older version of live");
  EXPECT_EQ(read_file(root_ + "/~temp~[15].kept/x.txt"), "x");
  const std::string log = read_file(path("events.log"));
  EXPECT_NE(
      log.find("Исходный файл восстановлен после сбоя под другим именем: " + path("docs/live[1].txt").toStdString()),
      std::string::npos)
      << log;
  EXPECT_EQ(h_.RemoveTmp(path("docs/live.txt"), running, true), 1);
}

}  // namespace
}  // namespace dsutils
