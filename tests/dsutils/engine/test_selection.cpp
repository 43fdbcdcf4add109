// ExpandFolders: the selection's files as they are, each selected folder's
// plain files (and links to them) by name, nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "dsutils/engine/files/selection.h"
#include "tests/dsutils/engine/engine_test_util.h"

namespace dsutils {
namespace {

class Selection : public testing::EngineTest {};

// The expected list keeps "already.txt" at its front and then follows the selection's order. The
// single file is taken as is, and the folder gives a.txt, b.sgn and the link l.txt by name. The
// fifo, the dangling link, the subfolder and the link to it give nothing, and so do the item with
// no path and the missing folder.
TEST_F(Selection, FoldersGiveTheirPlainFilesOnly) {
  ASSERT_TRUE(QDir().mkpath(path("dir/c")));
  write_file("dir/b.sgn", "b");
  write_file("dir/a.txt", "a");
  write_file("dir/c/inner.txt", "inner");
  write_file("single.txt", "s");
  const auto fs = [](const QString& p) { return QFile::encodeName(p); };
  // Every kind of entry the expansion must sort out is laid out here: a fifo, a link to a plain
  // file, a dangling link and a link to a folder.
  ASSERT_EQ(::mkfifo(fs(path("dir/fifo")).constData(), 0600), 0);
  ASSERT_EQ(::symlink(fs(path("dir/a.txt")).constData(), fs(path("dir/l.txt")).constData()), 0);
  ASSERT_EQ(::symlink(fs(path("dir/gone")).constData(), fs(path("dir/dangling")).constData()), 0);
  ASSERT_EQ(::symlink(fs(path("dir/c")).constData(), fs(path("dir/folder-link")).constData()), 0);

  SelectionItem file;
  file.path = path("single.txt");
  file.isFile = true;
  SelectionItem folder;
  folder.path = path("dir");
  SelectionItem empty;
  empty.isFile = true;
  SelectionItem missing;
  missing.path = path("no-such-folder");

  // The list already holds one entry, which shows the expansion appends to it rather than
  // replacing it.
  QStringList files{path("already.txt")};
  ExpandFolders({file, empty, folder, missing}, files);
  EXPECT_EQ(files, (QStringList{path("already.txt"), path("single.txt"), path("dir/a.txt"), path("dir/b.sgn"),
                                path("dir/l.txt")}));
}

}  // namespace
}  // namespace dsutils
