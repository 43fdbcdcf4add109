// The sortable list: the key rules as tables, header clicks driven by QTest
// with and without Ctrl, the marks painted in the header, and the column
// widths kept in a scratch profile file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "dsutils/kit/sortable_list.h"
#include "tests/support/gui_test.h"

namespace dsutils::widgets {
namespace {

// ---------------------------------------------------------------------------
// SortKeyState

struct Click {
  // The column and ctrl flag feed SortKeyState::click. passes is the expected return, as (column,
  // ascending) pairs, and keys is the expected key list afterwards, primary first.
  int column;
  bool ctrl;
  std::vector<SortPass> passes;  // expected
  std::vector<int> keys;         // expected afterwards
};

// The passes come back in reverse key order, primary last. Trace for the third case: keys {1,3},
// then ctrl on 1 moves key 1 to the end, giving {3,1}, and flips it to ascending. The passes are
// {1,true}, {3,false}, so 3 is applied last as the primary.
TEST(SortableListKeys, ClickSequences) {
  struct Case {
    const char* name;
    std::vector<Click> clicks;
  };
  const Case cases[] = {
      {"first click descending, second ascending, third descending",
       {{2, false, {{2, false}}, {2}}, {2, false, {{2, true}}, {2}}, {2, false, {{2, false}}, {2}}}},
      {"ctrl adds a key: the new one sorted first, the earlier in its last direction",
       {{1, false, {{1, false}}, {1}}, {3, true, {{3, false}, {1, false}}, {1, 3}}}},
      {"ctrl on the primary moves it behind the others",
       {{1, false, {{1, false}}, {1}},
        {3, true, {{3, false}, {1, false}}, {1, 3}},
        {1, true, {{1, true}, {3, false}}, {3, 1}}}},
      {"a plain click after several keys leaves one",
       {{1, false, {{1, false}}, {1}}, {3, true, {{3, false}, {1, false}}, {1, 3}}, {5, false, {{5, false}}, {5}}}},
      {"three keys, the middle one ctrl-clicked again",
       {{0, false, {{0, false}}, {0}},
        {1, true, {{1, false}, {0, false}}, {0, 1}},
        {2, true, {{2, false}, {1, false}, {0, false}}, {0, 1, 2}},
        {1, true, {{1, true}, {2, false}, {0, false}}, {0, 2, 1}}}},
      {"columns 32 apart share a direction bit", {{0, false, {{0, false}}, {0}}, {32, false, {{32, true}}, {32}}}},
  };
  // The traces add the case name and click index to any failure inside the loops.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortKeyState state;
    for (std::size_t i = 0; i < c.clicks.size(); ++i) {
      SCOPED_TRACE(i);
      const Click& k = c.clicks[i];
      EXPECT_EQ(state.click(k.column, k.ctrl), k.passes);
      EXPECT_EQ(state.keys(), k.keys);
    }
  }
}

TEST(SortableListKeys, AtMostSixtyFourKeys) {
  SortKeyState state;
  // A plain click on 0, then ctrl clicks on 1..63, gives 64 keys, 0 through 63.
  for (int col = 0; col < SortKeyState::kMaxKeys; ++col) state.click(col, col > 0);
  ASSERT_EQ(state.keys().size(), 64u);
  // A 65th new column is refused: no passes, and the key list is unchanged.
  EXPECT_TRUE(state.click(100, true).empty());
  EXPECT_EQ(state.keys().size(), 64u);
  // A key already in the list still moves to the end.
  EXPECT_EQ(state.click(0, true).size(), 64u);
  EXPECT_EQ(state.keys().back(), 0);
}

// ---------------------------------------------------------------------------
// The control

// A scratch profile for every test of this file.
class SortableList : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME points at the temporary directory, so the profile file lands at
  // <dir>/dossar/DSUtils.ini and not in the user's configuration. TearDown unsets it.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8());
  }
  void TearDown() override { qunsetenv("XDG_CONFIG_HOME"); }

  // Rows of (number, name, group) with the given texts.
  static void fill(SortableListCtrl& list, const std::vector<QStringList>& rows) {
    std::vector<ListRow> all;
    for (const QStringList& cells : rows) all.push_back(ListRow{cells, -1, nullptr});
    // All rows are added in one call.
    list.rows().appendRows(std::move(all));
  }
  // Each column is a heading, an alignment and a starting width.
  static std::vector<ListColumn> columns() {
    return {{QStringLiteral("№"), Qt::AlignHCenter, 20},
            {QStringLiteral("Имя"), Qt::AlignLeft, 100},
            {QStringLiteral("Группа"), Qt::AlignLeft, 100}};
  }
  static QStringList column(const SortableListCtrl& list, int c) {
    QStringList out;
    for (int r = 0; r < list.rows().rowCount(); ++r) out << list.rows().text(r, c);
    return out;
  }
  static void click(SortableListCtrl& list, int column, bool ctrl) {
    if (!QTest::qWaitForWindowExposed(&list)) ADD_FAILURE() << "the list was never shown";
    QHeaderView* h = list.header();
    // Clicks the middle of the section in the header viewport. The check before it records a
    // non-fatal failure if the list was never exposed.
    const QPoint at(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2);
    QTest::mouseClick(h->viewport(), Qt::LeftButton, ctrl ? Qt::ControlModifier : Qt::NoModifier, at);
  }
  // Dark pixels where the mark of `column` is painted.
  static int mark_pixels(SortableListCtrl& list, int column) {
    QHeaderView* h = list.header();
    // Counts pixels with gray below 100 in the rightmost 14 pixels of the section, over its full
    // height. Callers compare the count with a threshold of 5 or with a baseline.
    const QImage picture = h->viewport()->grab().toImage();
    const int right = h->sectionViewportPosition(column) + h->sectionSize(column);
    int dark = 0;
    for (int x = right - 14; x < right; ++x)
      for (int y = 0; y < picture.height(); ++y)
        if (qGray(picture.pixel(x, y)) < 100) ++dark;
    return dark;
  }

  QTemporaryDir dir_;
};

TEST_F(SortableList, FirstClickDescendingSecondAscendingWithTheirMarks) {
  SortableListCtrl list;
  list.InsertColumns(columns());
  fill(list, {{"1", "Борис", "a"}, {"2", "анна", "b"}, {"3", "Вера", "c"}, {"4", "Ян", "d"}});
  list.resize(400, 200);
  list.show();
  // The baseline is taken before any sort, so header text or borders in that strip do not count as
  // a mark.
  const int before = mark_pixels(list, 1);

  click(list, 1, false);
  // The first click sorts descending: Ян, Вера, Борис, анна.
  EXPECT_EQ(column(list, 1), (QStringList{"Ян", "Вера", "Борис", "анна"}));
  EXPECT_EQ(list.sortHeader().mark(1), kMarkDescending);
  EXPECT_GT(mark_pixels(list, 1), before + 5) << "no mark painted";

  click(list, 1, false);
  // Case does not matter: "анна" before "Борис".
  EXPECT_EQ(column(list, 1), (QStringList{"анна", "Борис", "Вера", "Ян"}));
  EXPECT_EQ(list.sortHeader().mark(1), kMarkAscending);
  EXPECT_GT(mark_pixels(list, 1), before + 5) << "no mark painted";
}

TEST_F(SortableList, CtrlClickKeepsTheFirstColumnPrimaryAndMarksBoth) {
  SortableListCtrl list;
  list.InsertColumns(columns());
  fill(list, {{"1", "b", "x"}, {"2", "a", "y"}, {"3", "b", "y"}, {"4", "a", "x"}, {"5", "c", "x"}});
  list.resize(400, 200);
  list.show();
  click(list, 2, false);  // group descending: y y x x x
  click(list, 2, false);  // group ascending
  // Trace: after the two group clicks, the keys are {2} ascending. Ctrl on 1 gives keys {2,1},
  // with name new and descending. Within x the rows are c(5), b(1), a(4), and within y they are
  // b(3), a(2).
  click(list, 1, true);   // name added: name primary, group second in its last (ascending) order
  // The group column stays the primary key; rows equal in it are in the
  // name order of the second key.
  EXPECT_EQ(column(list, 2), (QStringList{"x", "x", "x", "y", "y"}));
  EXPECT_EQ(column(list, 1), (QStringList{"c", "b", "a", "b", "a"}));
  EXPECT_EQ(column(list, 0), (QStringList{"5", "1", "4", "3", "2"}));
  EXPECT_EQ(list.sortState().keys(), (std::vector<int>{2, 1}));
  EXPECT_EQ(list.sortHeader().mark(2), kMarkAscending);
  EXPECT_EQ(list.sortHeader().mark(1), kMarkDescending);
}

TEST_F(SortableList, CtrlClickOnThePrimaryMovesItBehind) {
  SortableListCtrl list;
  list.InsertColumns(columns());
  fill(list, {{"1", "b", "x"}, {"2", "a", "y"}, {"3", "b", "y"}, {"4", "a", "x"}});
  list.resize(400, 200);
  list.show();
  click(list, 1, false);  // name descending
  click(list, 2, true);   // group descending added
  // Keys go {1}, then {1,2}, then {2,1}. Name flips from descending to ascending when it moves
  // behind.
  click(list, 1, true);   // name again: now behind group, ascending
  EXPECT_EQ(list.sortState().keys(), (std::vector<int>{2, 1}));
  // Group (descending) primary, then name ascending.
  EXPECT_EQ(column(list, 2), (QStringList{"y", "y", "x", "x"}));
  EXPECT_EQ(column(list, 1), (QStringList{"a", "b", "a", "b"}));
  EXPECT_EQ(list.sortHeader().mark(1), kMarkAscending);
  EXPECT_EQ(list.sortHeader().mark(2), kMarkDescending);
}

TEST_F(SortableList, PlainClickAfterSeveralKeysLeavesOneKeyAndOneMark) {
  SortableListCtrl list;
  list.InsertColumns(columns());
  fill(list, {{"1", "b", "x"}, {"2", "a", "y"}});
  list.resize(400, 200);
  list.show();
  click(list, 1, false);
  click(list, 2, true);
  ASSERT_NE(list.sortHeader().mark(1), kMarkNone);
  ASSERT_NE(list.sortHeader().mark(2), kMarkNone);
  // A plain click drops both keys and sorts by column 0 alone, descending. Its mark is the only
  // one painted.
  click(list, 0, false);
  EXPECT_EQ(list.sortState().keys(), std::vector<int>{0});
  int marks = 0;
  for (int c = 0; c < 3; ++c) marks += list.sortHeader().mark(c) != kMarkNone ? 1 : 0;
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(list.sortHeader().mark(0), kMarkDescending);
  EXPECT_LT(mark_pixels(list, 1), 5);
  EXPECT_LT(mark_pixels(list, 2), 5);
  EXPECT_GT(mark_pixels(list, 0), 5);
}

TEST_F(SortableList, NumbersSortAsText) {
  SortableListCtrl list;
  list.InsertColumns(columns());
  fill(list, {{"2", "", ""}, {"10", "", ""}, {"1", "", ""}});
  // The first call sorts descending and the second ascending. As text, "10" sorts before "2".
  list.SortByColumn(0, false);  // descending
  list.SortByColumn(0, false);  // ascending
  EXPECT_EQ(column(list, 0), (QStringList{"1", "10", "2"}));
}

TEST_F(SortableList, SelectionFollowsTheSortedRows) {
  SortableListCtrl list;
  list.InsertColumns(columns());
  fill(list, {{"1", "в", ""}, {"2", "а", ""}, {"3", "б", ""}});
  // Row 0 holds "в". After the ascending sort that row is at index 2, and the selection moves with
  // it.
  list.selectRow(0, true);  // "в"
  list.SortByColumn(1, false);
  list.SortByColumn(1, false);  // а б в
  ASSERT_EQ(list.selectedRowList(), std::vector<int>{2});
  EXPECT_EQ(list.rows().text(2, 1), QStringLiteral("в"));
}

TEST_F(SortableList, WidthsAreSavedToTheLibraryProfile) {
  SortableListCtrl list;
  list.SetProfileEntry(QStringLiteral("ViewCertInputEnc"));
  list.InsertColumns(columns());
  fill(list, {{"1", "x", "y"}});
  list.setColumnWidth(0, 75);
  list.setColumnWidth(1, 120);
  list.setColumnWidth(2, 90);
  // The widths are written as a comma list with a trailing comma under ColumnWidths/<entry>. A new
  // list with the same entry reads them back during InsertColumns.
  list.SaveColumnWidths();
  const QString file = dir_.path() + QStringLiteral("/dossar/DSUtils.ini");
  ASSERT_TRUE(QFile::exists(file));
  QSettings ini(file, QSettings::IniFormat);
  EXPECT_EQ(ini.value(QStringLiteral("ColumnWidths/ViewCertInputEnc")).toString(), QStringLiteral("75,120,90,"));

  SortableListCtrl again;
  again.SetProfileEntry(QStringLiteral("ViewCertInputEnc"));
  again.InsertColumns(columns());
  EXPECT_EQ(again.columnWidth(0), 75);
  EXPECT_EQ(again.columnWidth(1), 120);
  EXPECT_EQ(again.columnWidth(2), 90);
}

TEST_F(SortableList, NarrowOrMissingSavedWidthsFitTheColumn) {
  const QString file = dir_.path() + QStringLiteral("/dossar/DSUtils.ini");
  QDir().mkpath(dir_.path() + QStringLiteral("/dossar"));
  {
    // Written by hand, unquoted: read as the text it is.
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[ColumnWidths]\nList=69,150\n");
  }
  SortableListCtrl list;
  list.SetProfileEntry(QStringLiteral("List"));
  list.InsertColumns(columns());
  fill(list, {{"1", "a", "a very very long group name that needs room"}});
  // GetSavedColumnWidth reports every saved field, 0 where there is none. Only the 150 is applied
  // as it stands.
  list.RestoreColumnWidths();
  EXPECT_EQ(list.GetSavedColumnWidth(0), 69);
  EXPECT_EQ(list.GetSavedColumnWidth(1), 150);
  EXPECT_EQ(list.GetSavedColumnWidth(2), 0);
  EXPECT_EQ(list.columnWidth(1), 150);
  // 69 is not used: the column fits its heading and text instead.
  EXPECT_NE(list.columnWidth(0), 69);
  EXPECT_GE(list.columnWidth(0), list.header()->sectionSizeHint(0));
  // No saved field: fitted to the long text.
  const int textWidth = list.fontMetrics().horizontalAdvance(list.rows().text(0, 2));
  EXPECT_GT(list.columnWidth(2), textWidth);
}

// An empty list keeps 70 pixels for its future rows, and a heading wider
// than that is never cut.
TEST_F(SortableList, AnEmptyListsColumnsFitTheirHeadingsAndAreAtLeastSeventyWide) {
  SortableListCtrl list;
  list.SetProfileEntry(QStringLiteral("Empty"));
  std::vector<ListColumn> cols = columns();
  cols[0].heading = QStringLiteral("№");
  cols[1].heading = QStringLiteral("Очень длинный заголовок столбца, шире семидесяти точек");
  cols[2].heading = QStringLiteral("Серийный номер");
  list.InsertColumns(cols);
  // With no rows, each width equals max(70, the header's size hint). The short "№" heading gets
  // exactly 70, and the long heading is wider.
  list.AutoSizeAllColumns();
  ASSERT_EQ(list.rows().rowCount(), 0);
  for (int c = 0; c < 3; ++c) {
    const int text = list.header()->fontMetrics().horizontalAdvance(cols[static_cast<std::size_t>(c)].heading);
    EXPECT_GE(list.columnWidth(c), list.header()->sectionSizeHint(c)) << c;
    EXPECT_GT(list.columnWidth(c), text) << c;
    EXPECT_EQ(list.columnWidth(c), std::max(70, list.header()->sectionSizeHint(c))) << c;
  }
  EXPECT_EQ(list.columnWidth(0), 70);
  EXPECT_GT(list.columnWidth(1), 70);
}

TEST_F(SortableList, HeaderWithTwoMarksScreenshot) {
  SortableListCtrl list;
  list.InsertColumns(columns());
  fill(list, {{"1", "Борис", "x"}, {"2", "Анна", "y"}, {"3", "Вера", "x"}});
  list.AutoSizeAllColumns();
  list.resize(420, 160);
  list.show();
  // The group column is plain-clicked, then the name column ctrl-clicked. Both end up with
  // descending marks, and both marks must be painted.
  click(list, 2, false);
  click(list, 1, true);
  ASSERT_EQ(list.sortHeader().mark(2), kMarkDescending);
  ASSERT_EQ(list.sortHeader().mark(1), kMarkDescending);
  EXPECT_GT(mark_pixels(list, 1), 5);
  EXPECT_GT(mark_pixels(list, 2), 5);
  gui_test::screenshot(&list, "sortable_list_two_marks");
}

}  // namespace
}  // namespace dsutils::widgets
