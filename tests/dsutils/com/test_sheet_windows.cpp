// The three sheets as the engine gets them through WidgetUi: asked from a
// worker thread, shown on the GUI thread, checked for their texts, pictured,
// and answered with OK or Cancel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <thread>

#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/session/crypto_session.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/operation_sheet.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/widgets/encrypt_pages.h"
#include "dsutils/widgets/recipients_page.h"
#include "dsutils/widgets/widget_ui.h"
#include "tests/dsutils/com/recipient_directory.h"
#include "tests/support/gui_test.h"

namespace dsutils::widgets {
namespace {

using dsutils::testing::add_other_user;
using dsutils::testing::add_personal_entry;
using dsutils::testing::make_user_certificate;
using dsutils::testing::serial_text;
using dsutils::testing::set_executor_entry;

// Fixture whose SetUp fills a fresh registry with two recipients and one executor key, and whose
// run() carries one sheet from a worker's question to the GUI thread's answer.
class SheetWindows : public ::testing::Test {
 protected:
  // Starts the test crypto once for the whole suite; the result is kept so each test's SetUp stops
  // with a failed assertion instead of running without it.
  static void SetUpTestSuite() { ready_ = dsutils::testing::start_test_crypto(); }
  void SetUp() override {
    ASSERT_TRUE(ready_);
    ASSERT_TRUE(dir_.isValid());
    // Both variables point into this test's own temporary directory, and gtest builds a new
    // fixture per test, so each test starts from an empty registry and configuration; TearDown
    // removes them again.
    qputenv("DOSSAR_REGISTRY_DB", (dir_.path() + "/registry.db").toUtf8());
    qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8());
    // The hex argument makes serial 0x61 read "61", the text the answers' recipient lists are
    // compared with; 0x62 gives a second directory row.
    for (long serial : {0x61L, 0x62L}) {
      const QByteArray der = make_user_certificate(QStringLiteral("Получатель %1").arg(serial, 0, 16), serial);
      ASSERT_FALSE(der.isEmpty());
      ASSERT_TRUE(add_other_user(serial_text(serial), der, QStringLiteral("Псевдоним %1").arg(serial, 0, 16)));
    }
    // The key 0x71 is stored as a personal entry and made the executor, which is why the sign
    // page's author combo shows "Мой ключ" and the answer's author name is "71".
    const QByteArray own = make_user_certificate(QStringLiteral("Исполнитель"), 0x71);
    ASSERT_TRUE(add_personal_entry(serial_text(0x71), own, QStringLiteral("Мой ключ")));
    ASSERT_TRUE(set_executor_entry(serial_text(0x71)));
    // Only a path: the sheets derive output names from it, as in the ".enc" name the encrypt test
    // expects.
    document_ = dir_.path() + QStringLiteral("/документ.txt");
  }
  void TearDown() override {
    qunsetenv("DOSSAR_REGISTRY_DB");
    qunsetenv("XDG_CONFIG_HOME");
  }

  // Runs `ask` on a worker; `drive` gets the shown sheet on this (the GUI)
  // thread and closes it.
  template <class Answer>
  Answer run(const std::function<Answer(WidgetUi&)>& ask, const std::function<void(COperationSheet&)>& drive) {
    // A QPointer reads null once the sheet is destroyed, so a sheet gone before the GUI thread
    // looks at it is not used.
    QPointer<COperationSheet> shown;
    WidgetUi ui(prompts_);
    ui.setFileDialogs(&files_);
    // The callback only records the sheet; all driving happens below in this thread's wait loop.
    ui.setSheetShown([&shown](COperationSheet& sheet) { shown = &sheet; });
    Answer answer;
    std::atomic<bool> finished{false};
    // The ask call blocks until the sheet is answered, so it runs on a worker while qWaitFor here
    // keeps the event loop turning to show the sheet.
    std::thread worker([&] {
      answer = ask(ui);
      finished = true;
    });
    // Ends early if the question returned without showing a sheet; then drive is skipped and the
    // answer is returned as the worker left it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown.isNull() || finished.load(); }, 10000));
    if (shown) {
      // Waiting for exposure lets screenshots, size checks and clicks act on a window that is
      // actually on screen.
      EXPECT_TRUE(QTest::qWaitForWindowExposed(shown.data()));
      drive(*shown);
    }
    // drive must close the sheet with OK or Cancel, otherwise the question never returns and this
    // wait fails after ten seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 10000));
    // Joining before returning makes the worker's write of answer complete before the caller reads
    // it.
    worker.join();
    return answer;
  }

  // Every sheet here, the mail sheet included, is expected to carry "Зашифровать" on its OK button
  // and to stay on top.
  static void expect_sheet_texts(COperationSheet& sheet, const QString& title, const QStringList& tabs) {
    EXPECT_EQ(sheet.windowTitle(), title);
    EXPECT_EQ(sheet.okButton()->text(), QStringLiteral("Зашифровать"));
    EXPECT_EQ(sheet.cancelButton()->text(), QStringLiteral("Отмена"));
    EXPECT_EQ(sheet.helpButton()->text(), QStringLiteral("Справка"));
    // The count is asserted first so the loop never asks for a tab index past the end; the
    // assertion returns from this helper only.
    ASSERT_EQ(sheet.tabs()->count(), tabs.size());
    for (int i = 0; i < tabs.size(); ++i) EXPECT_EQ(sheet.tabs()->tabText(i), tabs[i]);
    EXPECT_TRUE(sheet.windowFlags() & Qt::WindowStaysOnTopHint);
  }
  // Only titled group boxes that would be visible under root count, so hidden choices such as the
  // sign page's format group are left out.
  static QStringList group_titles(QWidget* root) {
    QStringList out;
    for (QGroupBox* g : root->findChildren<QGroupBox*>())
      if (!g->title().isEmpty() && g->isVisibleTo(root)) out << g->title();
    return out;
  }
  // Unlike group_titles, labels are listed whether shown or not, with empty ones skipped.
  static QStringList labels(QWidget* root) {
    QStringList out;
    for (QLabel* l : root->findChildren<QLabel*>())
      if (!l->text().isEmpty()) out << l->text();
    return out;
  }
  // The recipients page of the sheet, its first directory row chosen.
  static CRecipientsPage* choose_first(COperationSheet& sheet) {
    CRecipientsPage* page = nullptr;
    for (int i = 0; i < sheet.pageCount(); ++i)
      if (auto* p = dynamic_cast<CRecipientsPage*>(sheet.page(i))) page = p;
    if (page == nullptr) return nullptr;
    // The tab is made current before selecting so the page is the one displayed and laid out.
    sheet.tabs()->setCurrentWidget(page);
    // Selecting row 0 and calling OnAdd moves that directory entry into the recipients list, which
    // the accepted answers then name as "61".
    page->directoryList()->selectRow(0, true);
    page->OnAdd();
    return page;
  }

  static inline bool ready_ = false;
  QTemporaryDir dir_;
  QString document_;
  ScriptedPromptService prompts_;
  ScriptedFileDialogService files_;
};

TEST_F(SheetWindows, EncryptSheet) {
  const EncryptAnswer answer = run<EncryptAnswer>(
      [this](WidgetUi& ui) {
        return ui.askEncrypt(EncryptRequest{QStringLiteral("Зашифровать"), 68, document_, false});
      },
      [](COperationSheet& sheet) {
        expect_sheet_texts(sheet, QStringLiteral("Зашифровать"),
                           {QStringLiteral(" Документ "), QStringLiteral(" Получатели ")});
        // Help context 68 comes straight from the request and, unlike context 0, leaves the help
        // button enabled.
        EXPECT_EQ(sheet.helpContext(), 68);
        EXPECT_TRUE(sheet.helpButton()->isEnabled());
        auto* page = dynamic_cast<CEncryptFilePage*>(sheet.page(0));
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(group_titles(page), QStringList{QStringLiteral("Файл для шифрования ")});
        EXPECT_EQ(labels(page), QStringList{QStringLiteral("Имя файла с зашифрованными данными")});
        gui_test::expect_no_clipped_text(&sheet);
        gui_test::screenshot(&sheet, "operation_sheet_encrypt");
        CRecipientsPage* recipients = choose_first(sheet);
        ASSERT_NE(recipients, nullptr);
        QStringList titles = group_titles(recipients);
        titles.sort();
        EXPECT_EQ(titles, (QStringList{QStringLiteral(" Локальный справочник сертификатов "),
                                       QStringLiteral(" Сертификаты получателей ")}));
        gui_test::expect_no_clipped_text(&sheet);
        gui_test::screenshot(&sheet, "operation_sheet_encrypt_recipients");
        QTest::mouseClick(sheet.okButton(), Qt::LeftButton);
      });
  EXPECT_TRUE(answer.accepted);
  EXPECT_EQ(answer.outputName, document_ + QStringLiteral(".enc"));
  EXPECT_EQ(answer.recipients, QStringList{QStringLiteral("61")});
  // No message or question went through the scripted prompt service during the whole exchange.
  EXPECT_TRUE(prompts_.seen().empty());
}

TEST_F(SheetWindows, SignEncryptSheet) {
  const SignEncryptAnswer answer = run<SignEncryptAnswer>(
      [this](WidgetUi& ui) {
        return ui.askSignEncrypt(SignEncryptRequest{QStringLiteral("Подписать и зашифровать"), 69, document_, false});
      },
      [](COperationSheet& sheet) {
        expect_sheet_texts(sheet, QStringLiteral("Подписать и зашифровать"),
                           {QStringLiteral(" Документ "), QStringLiteral(" Получатели ")});
        EXPECT_EQ(sheet.helpContext(), 69);
        auto* page = dynamic_cast<CSignPage*>(sheet.page(0));
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->detachedBox()->text(), QStringLiteral("Сформировать отсоединенную подпись"));
        EXPECT_EQ(page->certificateBox()->text(), QStringLiteral("Включить сертификат в подпись"));
        EXPECT_EQ(page->timeBox()->text(), QStringLiteral("Включить метку времени в подпись"));
        // The executor is the chosen author.
        EXPECT_EQ(page->authorCombo()->currentText(), QStringLiteral("Мой ключ"));
        // The format choice exists but is not shown.
        bool hiddenFormat = false;
        for (QGroupBox* g : page->findChildren<QGroupBox*>())
          if (g->title() == QStringLiteral(" Формат выходных данных: ")) hiddenFormat = !g->isVisibleTo(page);
        EXPECT_TRUE(hiddenFormat);
        gui_test::expect_no_clipped_text(&sheet);
        gui_test::screenshot(&sheet, "operation_sheet_sign_encrypt");
        ASSERT_NE(choose_first(sheet), nullptr);
        QTest::mouseClick(sheet.okButton(), Qt::LeftButton);
      });
  EXPECT_TRUE(answer.accepted);
  // The expected extension follows whatever detached flag the answer reports, so the check holds
  // for either default of the detached box.
  EXPECT_EQ(answer.outputName.toStdString(), (document_ + sign_page_extension(answer.detached)).toStdString());
  ASSERT_TRUE(answer.author.has_value());
  EXPECT_EQ(answer.author->name, QStringLiteral("71"));
  EXPECT_EQ(answer.recipients, QStringList{QStringLiteral("61")});
}

TEST_F(SheetWindows, MailSheetHasTheRecipientsPageAlone) {
  const RecipientsAnswer answer = run<RecipientsAnswer>(
      [](WidgetUi& ui) { return ui.askRecipients(RecipientsRequest{QStringLiteral("Задайте получателя")}); },
      [](COperationSheet& sheet) {
        expect_sheet_texts(sheet, QStringLiteral("Задайте получателя"), {QStringLiteral(" Получатели ")});
        // A request without a help context yields context 0.
        EXPECT_EQ(sheet.helpContext(), 0);
        // No page for context 0: the button is not offered (F1 still asks).
        EXPECT_FALSE(sheet.helpButton()->isEnabled());
        ASSERT_NE(choose_first(sheet), nullptr);
        gui_test::expect_no_clipped_text(&sheet);
        gui_test::screenshot(&sheet, "operation_sheet_mail");
        QTest::mouseClick(sheet.okButton(), Qt::LeftButton);
      });
  EXPECT_TRUE(answer.accepted);
  EXPECT_EQ(answer.names, QStringList{QStringLiteral("61")});
}

// On a 1366 x 768 screen (a panel of 32 pixels taken) each sheet with the
// recipients page opens so that both lists show every column and at least
// six rows.
TEST_F(SheetWindows, RecipientsListsShowEveryColumnAndSixRows) {
  // The panel's 32 pixels leave a usable area of 1366 x 736.
  const QSize screen(1366, 768 - 32);
  const auto check = [&screen](COperationSheet& sheet, const std::string& shot) {
    // The sheet's own measure, not the size the previous one left.
    sheet.setSizeEntry(QString());
    const QSize size = sheet.initialSize(screen);
    // With the added 16 and 48 pixels the sheet may be at most 1350 wide and 688 high.
    EXPECT_LE(size.width() + 16, screen.width()) << shot;
    EXPECT_LE(size.height() + 48, screen.height()) << shot;
    sheet.resize(size);
    CRecipientsPage* page = choose_first(sheet);
    ASSERT_NE(page, nullptr);
    // Processing events lets the resize and the added row reach the layout before anything is
    // measured.
    QApplication::processEvents();
    // The first row's height is the unit; it is positive only when the directory holds a row.
    const int row = page->directoryList()->sizeHintForRow(0);
    ASSERT_GT(row, 0);
    for (SortableListCtrl* list : {page->directoryList(), page->recipientsList()}) {
      const std::string name = shot + " " + list->objectName().toStdString();
      // A header no longer than the viewport means every column fits without scrolling, which the
      // scrollbar check confirms.
      EXPECT_LE(list->header()->length(), list->viewport()->width()) << name;
      EXPECT_FALSE(list->horizontalScrollBar()->isVisible()) << name;
      // For example, with rows of 20 pixels each list's viewport must be at least 120 pixels high.
      EXPECT_GE(list->viewport()->height(), 6 * row) << name;
    }
    gui_test::expect_no_clipped_text(&sheet);
    gui_test::screenshot(&sheet, shot);
    // Cancel closes the sheet so run can return; the answer is not checked here.
    QTest::mouseClick(sheet.cancelButton(), Qt::LeftButton);
  };
  run<EncryptAnswer>(
      [this](WidgetUi& ui) {
        return ui.askEncrypt(EncryptRequest{QStringLiteral("Зашифровать"), 68, document_, false});
      },
      [&check](COperationSheet& sheet) { check(sheet, "operation_sheet_recipients_1366x768"); });
  run<SignEncryptAnswer>(
      [this](WidgetUi& ui) {
        return ui.askSignEncrypt(SignEncryptRequest{QStringLiteral("Подписать и зашифровать"), 69, document_, false});
      },
      [&check](COperationSheet& sheet) { check(sheet, "operation_sheet_sign_encrypt_recipients_1366x768"); });
  run<RecipientsAnswer>(
      [](WidgetUi& ui) { return ui.askRecipients(RecipientsRequest{QStringLiteral("Задайте получателя")}); },
      [&check](COperationSheet& sheet) { check(sheet, "operation_sheet_mail_1366x768"); });
}

// The size the person gives one recipients sheet is the size of the next,
// kept in the lists' profile file.
TEST_F(SheetWindows, TheSizeGivenIsRemembered) {
  // A size the default layout does not produce, as the first check inside the sheet confirms, so
  // equality later proves the size was stored.
  const QSize given(700, 520);
  run<RecipientsAnswer>(
      [](WidgetUi& ui) { return ui.askRecipients(RecipientsRequest{QStringLiteral("Задайте получателя")}); },
      [&given](COperationSheet& sheet) {
        EXPECT_NE(sheet.size(), given);
        sheet.resize(given);
        QTest::mouseClick(sheet.cancelButton(), Qt::LeftButton);
      });
  // The size is saved even though the sheet was cancelled, under the name shared by recipients
  // sheets.
  EXPECT_EQ(saved_window_size(QStringLiteral("RecipientsSheet")), given);
  QSize opened;
  run<EncryptAnswer>(
      [this](WidgetUi& ui) {
        return ui.askEncrypt(EncryptRequest{QStringLiteral("Зашифровать"), 68, document_, false});
      },
      [&opened](COperationSheet& sheet) {
        opened = sheet.size();
        QTest::mouseClick(sheet.cancelButton(), Qt::LeftButton);
      });
  // The encrypt sheet, which also holds the recipients page, opens at the size given to the mail
  // sheet.
  EXPECT_EQ(opened, given);
}

TEST_F(SheetWindows, CancelAnswersNotAccepted) {
  const EncryptAnswer answer = run<EncryptAnswer>(
      [this](WidgetUi& ui) {
        return ui.askEncrypt(EncryptRequest{QStringLiteral("Зашифровать"), 68, document_, false});
      },
      [](COperationSheet& sheet) { QTest::mouseClick(sheet.cancelButton(), Qt::LeftButton); });
  // The drive never touches the recipients page, so nothing was chosen and the cancelled answer
  // carries no recipients.
  EXPECT_FALSE(answer.accepted);
  EXPECT_TRUE(answer.recipients.isEmpty());
}

}  // namespace
}  // namespace dsutils::widgets
