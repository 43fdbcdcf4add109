// The operation sheet with scripted pages: the validation pass, the
// refusing page brought to the front, closing, cancel, tab switching and
// help.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>
#include <deque>
#include <string>
#include <vector>

#include "dsutils/kit/operation_sheet.h"
#include "tests/support/gui_test.h"

namespace dsutils::widgets {
namespace {

using Log = std::vector<std::string>;

// Each call is recorded in a log shared with the test. validatePage replays queued answers, and
// closePage keeps the edit's text as it stood when the sheet closed.
class FakePage : public SheetPage {
 public:
  // edit_ gets the page as its parent, so Qt deletes it with the page.
  FakePage(std::string name, Log& log) : name_(std::move(name)), log_(log), edit_(new QLineEdit(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(edit_);
  }
  void answer(bool accept) { answers_.push_back(accept); }
  bool validatePage() override {
    log_.push_back("validate " + name_);
    // With no answer queued the page refuses, so an unscripted validation can never close the
    // sheet.
    if (answers_.empty()) return false;
    const bool a = answers_.front();
    answers_.pop_front();
    return a;
  }
  void closePage() override {
    log_.push_back("close " + name_);
    closedValue_ = edit_->text();
  }
  void initPage() override { log_.push_back("init " + name_); }
  QLineEdit* edit() const { return edit_; }
  QString closedValue_;

 private:
  std::string name_;
  Log& log_;
  std::deque<bool> answers_;
  QLineEdit* edit_;
};

// log and help are declared before the sheet and the pages, which take them, because members are
// set up in declaration order. finished stays -1 until the dialog ends.
struct Sheet {
  Log log;
  std::vector<int> help;
  COperationSheet sheet{nullptr, [this](int context) { help.push_back(context); }};
  FakePage* first = new FakePage("first", log);
  FakePage* second = new FakePage("second", log);
  int finished = -1;

  // With one page, the second one is deleted because it was never added, and set to null so
  // nothing uses it.
  explicit Sheet(bool two = true) {
    sheet.setTitle(QStringLiteral("Зашифровать"));
    sheet.setHelpContext(68);
    sheet.AddPage(first, QStringLiteral(" Документ "), 204);
    if (two) {
      sheet.AddPage(second, QStringLiteral(" Получатели "), 205);
    } else {
      delete second;
      second = nullptr;
    }
    QObject::connect(&sheet, &QDialog::finished, [this](int r) { finished = r; });
    // open() returns at once, leaving the sheet showing while the test drives it.
    sheet.open();
  }
  void ok() { QTest::mouseClick(sheet.okButton(), Qt::LeftButton); }
};

TEST(OperationSheet, TextsAndTabs) {
  Sheet s;
  EXPECT_EQ(s.sheet.windowTitle(), QStringLiteral("Зашифровать"));
  // The OK button carries the sheet's title text.
  EXPECT_EQ(s.sheet.okButton()->text(), QStringLiteral("Зашифровать"));
  EXPECT_EQ(s.sheet.cancelButton()->text(), QStringLiteral("Отмена"));
  EXPECT_EQ(s.sheet.helpButton()->text(), QStringLiteral("Справка"));
  ASSERT_EQ(s.sheet.tabs()->count(), 2);
  EXPECT_EQ(s.sheet.tabs()->tabText(0), QStringLiteral(" Документ "));
  EXPECT_EQ(s.sheet.tabs()->tabText(1), QStringLiteral(" Получатели "));
  EXPECT_TRUE(s.sheet.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(s.sheet.okButton()->isDefault());
  // Pages are initialised in the order they were added, once, when the sheet opens.
  EXPECT_EQ(s.log, (Log{"init first", "init second"}));
  EXPECT_EQ(s.sheet.currentPage(), 0);
}

TEST(OperationSheet, SecondRefusingComesToTheFrontAndOkAsksBothAgain) {
  Sheet s;
  s.first->edit()->setText(QStringLiteral("value one"));
  s.first->answer(true);
  s.second->answer(false);
  s.ok();
  EXPECT_EQ(s.log, (Log{"init first", "init second", "validate first", "validate second"}));
  // The refusing page's tab becomes current, the sheet stays open with finished untouched, and
  // text in the other page survives.
  EXPECT_EQ(s.sheet.tabs()->currentIndex(), 1);
  EXPECT_EQ(s.sheet.currentPage(), 1);
  EXPECT_TRUE(s.sheet.isVisible());
  EXPECT_EQ(s.finished, -1);
  EXPECT_EQ(s.first->edit()->text(), QStringLiteral("value one"));

  s.log.clear();
  s.first->answer(true);
  s.second->answer(true);
  s.ok();
  // A new OK asks every page again from the first, and closes pages only after all of them accept.
  EXPECT_EQ(s.log, (Log{"validate first", "validate second", "close first", "close second"}));
  EXPECT_EQ(s.finished, QDialog::Accepted);
  EXPECT_EQ(s.first->closedValue_, QStringLiteral("value one"));
}

TEST(OperationSheet, FirstRefusingStopsThePass) {
  Sheet s;
  // The current tab doesn't matter: the pass starts at the first page, stops at its refusal, and
  // brings that tab forward.
  s.sheet.SelectPage(1);
  s.first->answer(false);
  s.ok();
  EXPECT_EQ(s.log, (Log{"init first", "init second", "validate first"}));
  EXPECT_EQ(s.sheet.tabs()->currentIndex(), 0);
  EXPECT_EQ(s.finished, -1);
}

TEST(OperationSheet, OnePageSheetValidatesAndClosesAlike) {
  Sheet s(false);
  ASSERT_EQ(s.sheet.tabs()->count(), 1);
  s.first->answer(false);
  s.ok();
  EXPECT_EQ(s.finished, -1);
  s.first->answer(true);
  // Enter is OK as well.
  QTest::keyClick(&s.sheet, Qt::Key_Return);
  EXPECT_EQ(s.log, (Log{"init first", "validate first", "validate first", "close first"}));
  EXPECT_EQ(s.finished, QDialog::Accepted);
}

TEST(OperationSheet, SwitchingTabsDisablesHiddenPages) {
  Sheet s;
  // Only the current page is enabled; the hidden one is disabled, which is why setFocus below
  // cannot reach its edit.
  EXPECT_TRUE(s.first->isEnabled());
  EXPECT_FALSE(s.second->isEnabled());
  QTabBar* bar = s.sheet.tabs()->tabBar();
  QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(1).center());
  EXPECT_EQ(s.sheet.currentPage(), 1);
  EXPECT_FALSE(s.first->isEnabled());
  EXPECT_TRUE(s.second->isEnabled());
  EXPECT_FALSE(s.first->isVisible());
  // Focus cannot reach the hidden page's edit.
  s.first->edit()->setFocus();
  EXPECT_FALSE(s.first->edit()->hasFocus());
  QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(0).center());
  EXPECT_TRUE(s.first->isEnabled());
  EXPECT_FALSE(s.second->isEnabled());
}

TEST(OperationSheet, HelpButtonNeedsAContextF1DoesNot) {
  {
    Sheet s;
    QTest::mouseClick(s.sheet.helpButton(), Qt::LeftButton);
    QTest::keyClick(&s.sheet, Qt::Key_F1);
    // Both the button and F1 report the sheet's context, 68.
    EXPECT_EQ(s.help, (std::vector<int>{68, 68}));
    EXPECT_TRUE(s.sheet.helpButton()->isEnabled());
  }
  {
    Sheet s;
    // Context 0 disables the button, yet F1 still reports 0.
    s.sheet.setHelpContext(0);
    // A button that would do nothing is not offered (the recipients sheet
    // of the mail has no page).
    EXPECT_FALSE(s.sheet.helpButton()->isEnabled());
    QTest::mouseClick(s.sheet.helpButton(), Qt::LeftButton);
    EXPECT_TRUE(s.help.empty());
    QTest::keyClick(&s.sheet, Qt::Key_F1);
    EXPECT_EQ(s.help, std::vector<int>{0});
  }
}

// A settings sheet asks its pages from the last tab to the first: a
// refusal stops the pass with the tabs to its right already asked and those
// to its left not; all accepting closes the pages in tab order. It is not a
// topmost window; an operation's sheet is.
TEST(OperationSheet, LastToFirstOrderAndNotTopmost) {
  Log log;
  COperationSheet sheet{nullptr, [](int) {}};
  // An operation sheet is topmost by default; setStaysOnTop(false) has taken effect by the time
  // open() shows it.
  EXPECT_TRUE(sheet.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  sheet.setValidationOrder(COperationSheet::ValidationOrder::LastToFirst);
  sheet.setStaysOnTop(false);
  auto* a = new FakePage("a", log);
  auto* b = new FakePage("b", log);
  auto* c = new FakePage("c", log);
  sheet.AddPage(a, QStringLiteral(" А "), 137);
  sheet.AddPage(b, QStringLiteral(" Б "), 137);
  sheet.AddPage(c, QStringLiteral(" В "), 137);
  int finished = -1;
  QObject::connect(&sheet, &QDialog::finished, [&finished](int r) { finished = r; });
  sheet.open();
  EXPECT_FALSE(sheet.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  c->answer(true);
  b->answer(false);
  QTest::mouseClick(sheet.okButton(), Qt::LeftButton);
  // c accepted and b refused, so a was never asked, and b's tab (index 1) is current.
  EXPECT_EQ(log, (Log{"init a", "init b", "init c", "validate c", "validate b"}));
  EXPECT_EQ(sheet.currentPage(), 1);
  EXPECT_EQ(finished, -1);
  log.clear();
  for (FakePage* p : {a, b, c}) p->answer(true);
  QTest::mouseClick(sheet.okButton(), Qt::LeftButton);
  EXPECT_EQ(log, (Log{"validate c", "validate b", "validate a", "close a", "close b", "close c"}));
  EXPECT_EQ(finished, QDialog::Accepted);
}

TEST(OperationSheet, CancelSendsNothingToThePages) {
  // Cancel and Escape end the sheet as Rejected without validating or closing any page, even with
  // accepting answers queued.
  for (bool escape : {false, true}) {
    Sheet s;
    s.first->answer(true);
    s.second->answer(true);
    if (escape) {
      QTest::keyClick(&s.sheet, Qt::Key_Escape);
    } else {
      QTest::mouseClick(s.sheet.cancelButton(), Qt::LeftButton);
    }
    EXPECT_EQ(s.log, (Log{"init first", "init second"})) << escape;
    EXPECT_EQ(s.finished, QDialog::Rejected) << escape;
  }
}

}  // namespace
}  // namespace dsutils::widgets
