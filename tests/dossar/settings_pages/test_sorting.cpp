// The sorting sheets and pages over a scratch registry: the last-to-first
// OK walk, the folder questions, the stored Source of each kind, which
// folder controls show, the captions, and the engine's reader on the other
// side.
#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "dossar/settings/pages/sorting_pages.h"
#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/ui/ui.h"
#include "platform/registry/registry_key.h"
#include "tests/dossar/settings_pages/pages_fixture.h"
#include "tests/support/gui_test.h"

namespace dossar::settings::testing {
namespace {

using dsutils::IDNO;
using dsutils::IDYES;

const QString kNeedFolder = QStringLiteral("Необходимо указать каталог!");
const QString kCreateFailed = QStringLiteral("Не удалось создать каталог!");
QString create_question(const QString& f) { return QStringLiteral("Каталог \n\n%1\n\nне существует! Создать?").arg(f); }

// Whether a value was written into an operation's key.
bool written(const char* operation, const char* value) {
  platform::reg::RegistryKey key;
  std::uint32_t v = 0;
  return key.OpenKey(platform::reg::HKEY_CURRENT_USER, std::string(kSettingsRoot) + "\\Sorting\\" + operation) &&
         key.QueryDword(value, v);
}

dsutils::SortSettings engine_read(const char* operation) {
  dsutils::SortSettings s;
  dsutils::EngineHelper().GetSortSettings(QString::fromLatin1(operation), s);
  return s;
}

class SortingSheet : public PagesTest {};

TEST_F(SortingSheet, ThirdTabRefusalLeavesTabsFiveAndFourWrittenOneAndTwoUntouched) {
  CSortingSheet sheet(SortingKind::File, deps_);
  sheet.open();
  ASSERT_EQ(sheet.pageCount(), 5);
  // Tab 5 (DOC): sources deleted; tab 4 (CHEK): failed files into an
  // existing folder; tab 3 (UNENC): results into a folder left empty.
  sheet.SelectPage(4);
  sheet.sortingPage(4)->actionButtons(SortGroup::Source)[0]->click();
  QDir().mkpath(path("errors"));
  sheet.SelectPage(3);
  sheet.sortingPage(3)->actionButtons(SortGroup::Error)[1]->click();
  sheet.sortingPage(3)->folderEdit(SortGroup::Error)->setText(path("errors"));
  sheet.SelectPage(2);
  sheet.sortingPage(2)->actionButtons(SortGroup::Result)[1]->click();
  sheet.SelectPage(0);
  QTest::mouseClick(sheet.okButton(), Qt::LeftButton);

  EXPECT_EQ(boxTexts(), std::vector<QString>{kNeedFolder});
  EXPECT_EQ(prompts_.seen().at(0).flags, unsigned{dsutils::MB_OK | dsutils::MB_ICONSTOP});
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_EQ(sheet.currentPage(), 2);
  EXPECT_EQ(engine_read("DOC").Source, 0U);
  EXPECT_EQ(engine_read("CHEK").Error, 1U);
  EXPECT_EQ(engine_read("CHEK").ErrorPath, path("errors"));
  for (const char* op : {"UNENC", "ENC", "SGN"}) EXPECT_FALSE(written(op, "Source")) << op;
  gui_test::screenshot(&sheet, "settings_file_sorting_sheet");
  sheet.reject();
}

TEST_F(SortingSheet, FolderQuestionTable) {
  struct Case {
    const char* name;
    int answer;
    bool blockParent;  // a file where the folder's parent would go
    bool created;
    std::vector<QString> boxes;
  };
  const QString missing = path("new/deeper");
  const std::vector<Case> cases = {
      {"yes", IDYES, false, true, {create_question(missing)}},
      {"no", IDNO, false, false, {create_question(missing)}},
      {"yes, creation fails", IDYES, true, false, {create_question(missing), kCreateFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(path("new")).removeRecursively();
    QFile::remove(path("new"));
    if (c.blockParent) {
      QFile f(path("new"));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    dsutils::widgets::ScriptedPromptService prompts;
    deps_.prompts = &prompts;
    CFileSortingPage page(QStringLiteral("ENC"), deps_);
    page.initPage();
    page.actionButtons(SortGroup::Result)[1]->click();
    page.folderEdit(SortGroup::Result)->setText(missing);
    prompts.queue(c.answer);
    if (c.blockParent) prompts.queue(dsutils::IDOK);
    bool accepted = false;
    page.command(dsutils::widgets::ID_PAGE_VALIDATE, &accepted);
    EXPECT_TRUE(accepted);
    std::vector<QString> seen;
    for (const auto& box : prompts.seen()) seen.push_back(box.text);
    EXPECT_EQ(seen, c.boxes);
    EXPECT_EQ(prompts.unexpected(), 0);
    EXPECT_EQ(QFileInfo(missing).isDir(), c.created);
    // Written in every case, with the folder as typed.
    EXPECT_EQ(engine_read("ENC").Result, 1U);
    EXPECT_EQ(engine_read("ENC").ResultPath, missing);
  }
}

TEST_F(SortingSheet, MailStoresOneWhereFileStoresTwo) {
  QDir().mkpath(path("sources"));
  CFileSortingPage file(QStringLiteral("SGN"), deps_);
  CMailSortingPage mail(QStringLiteral("E_CHEK"), deps_);
  for (CSortingPage* page : {static_cast<CSortingPage*>(&file), static_cast<CSortingPage*>(&mail)}) {
    page->initPage();
    page->show();
    // A mail page reads Source 1 (move) from a fresh key: it is checked.
    if (!page->actionButtons(SortGroup::Source).back()->isChecked())
      page->actionButtons(SortGroup::Source).back()->click();
    page->folderEdit(SortGroup::Source)->setText(path("sources"));
    bool accepted = false;
    page->command(dsutils::widgets::ID_PAGE_VALIDATE, &accepted);
    EXPECT_TRUE(accepted);
  }
  EXPECT_EQ(engine_read("SGN").Source, 2U);
  EXPECT_EQ(engine_read("E_CHEK").Source, 1U);
  EXPECT_EQ(engine_read("E_CHEK").SourcePath, path("sources"));
  EXPECT_TRUE(boxTexts().empty());
}

TEST_F(SortingSheet, FolderControlsVisibilityPerAction) {
  CFileSortingPage file(QStringLiteral("UNENC"), deps_);
  file.initPage();
  file.show();
  // Defaults: Source 1 (kept), the others 0: no folder shows.
  for (SortGroup g : {SortGroup::Result, SortGroup::Source, SortGroup::Error}) {
    EXPECT_FALSE(file.folderEdit(g)->isVisible());
  }
  struct Case {
    SortGroup group;
    int button;
    bool shown;
  };
  const std::vector<Case> fileCases = {
      {SortGroup::Result, 1, true},  {SortGroup::Result, 0, false}, {SortGroup::Source, 2, true},
      {SortGroup::Source, 0, false}, {SortGroup::Source, 1, false}, {SortGroup::Error, 1, true},
      {SortGroup::Error, 0, false},
  };
  for (const Case& c : fileCases) {
    file.actionButtons(c.group)[static_cast<std::size_t>(c.button)]->click();
    EXPECT_EQ(file.folderEdit(c.group)->isVisible(), c.shown) << static_cast<int>(c.group) << " " << c.button;
    EXPECT_EQ(file.browseButton(c.group)->isVisible(), c.shown);
  }
  CMailSortingPage mail(QStringLiteral("E_DOC"), deps_);
  mail.initPage();
  mail.show();
  // A key read for the first time gives Source 1, which on a mail page
  // means "move": its folder shows from the start.
  for (SortGroup g : {SortGroup::Result, SortGroup::Source, SortGroup::Error}) {
    const bool initially = g == SortGroup::Source;
    EXPECT_EQ(mail.folderEdit(g)->isVisible(), initially);
    EXPECT_EQ(mail.actionButtons(g).front()->isChecked(), initially);
    mail.actionButtons(g).front()->click();
    EXPECT_EQ(mail.folderEdit(g)->isVisible(), !initially);
    mail.actionButtons(g).front()->click();
    EXPECT_EQ(mail.browseButton(g)->isVisible(), initially);
  }
  gui_test::screenshot(&file, "settings_file_sorting_page");
}

TEST_F(SortingSheet, BrowseTitlesReplaceTheFolder) {
  CFileSortingPage page(QStringLiteral("DOC"), deps_);
  page.initPage();
  page.show();
  const std::vector<std::pair<SortGroup, QString>> groups = {
      {SortGroup::Result, QStringLiteral("Укажите путь к каталогу с результирующими файлами")},
      {SortGroup::Source, QStringLiteral("Укажите путь к каталогу с исходными файлами")},
      {SortGroup::Error, QStringLiteral("Укажите путь к каталогу с ошибочными файлами")}};
  for (const auto& [g, title] : groups) {
    page.folderEdit(g)->setText(QStringLiteral("/before"));
    folderAnswers_.push_back(path("chosen"));
    page.OnBrowse(g);
    EXPECT_EQ(folderRequests_.back().title, title);
    EXPECT_EQ(folderRequests_.back().initial, QStringLiteral("/before"));
    EXPECT_EQ(page.folderEdit(g)->text(), path("chosen"));
  }
}

TEST_F(SortingSheet, CaptionsTabsAndButtons) {
  CSortingSheet files(SortingKind::File, deps_);
  CSortingSheet mail(SortingKind::Mail, deps_);
  files.open();
  mail.open();
  EXPECT_EQ(files.windowTitle(), QStringLiteral("Сортировка в криптооперациях с файлами"));
  EXPECT_EQ(mail.windowTitle(), QString::fromUtf8("Сортировка в криптооперациях c почтой"));
  EXPECT_TRUE(mail.windowTitle().contains(QStringLiteral("криптооперациях c почтой")));  // Latin c
  QStringList fileTabs, mailTabs;
  for (int i = 0; i < files.tabs()->count(); ++i) fileTabs << files.tabs()->tabText(i);
  for (int i = 0; i < mail.tabs()->count(); ++i) mailTabs << mail.tabs()->tabText(i);
  EXPECT_EQ(fileTabs, (QStringList{" Подписать ", " Зашифровать ", " Расшифровать ", " Проверить подпись ",
                                   " Извлечь документ "}));
  EXPECT_EQ(mailTabs, (QStringList{" Расшифровать ", " Проверить подпись ", " Извлечь документ "}));
  EXPECT_EQ(files.sortingPage(3)->model().operation(), QStringLiteral("CHEK"));
  EXPECT_EQ(mail.sortingPage(0)->model().operation(), QStringLiteral("E_UNENC"));
  EXPECT_EQ(files.okButton()->text(), QStringLiteral("Применить"));
  EXPECT_EQ(files.cancelButton()->text(), QStringLiteral("Отмена"));
  EXPECT_EQ(files.helpButton()->text(), QStringLiteral("Справка"));
  EXPECT_FALSE(files.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  QTest::mouseClick(files.helpButton(), Qt::LeftButton);
  EXPECT_EQ(help_, std::vector<int>{58});
  gui_test::screenshot(&mail, "settings_mail_sorting_sheet");
  gui_test::expect_no_english(&files);
  gui_test::expect_no_english(&mail);
  gui_test::expect_no_clipped_text(&files);
  files.reject();
  mail.reject();

  const std::vector<std::pair<QString, QString>> single = {{"SGN", "Параметры сортировки при подписывании"},
                                                           {"ENC", "Параметры сортировки при шифровании"},
                                                           {"CHEK", "Параметры сортировки при проверке подписей"},
                                                           {"UNENC", "Параметры сортировки при расшифровании"}};
  for (const auto& [op, caption] : single) {
    CSortingPageDialog dialog(op, sorting_page_caption(op), deps_);
    EXPECT_EQ(dialog.windowTitle(), caption);
    EXPECT_EQ(dialog.page()->model().operation(), op);
  }
}

// The tray command's function: open, set, OK, the store holds the value.
TEST_F(SortingSheet, EntryFunctionsStoreOnOk) {
  QDir().mkpath(path("mail-results"));
  when_shown<CSortingSheet>([this](CSortingSheet* sheet) {
    // Each mail page reads Source 1 (move) from a fresh key: kept instead.
    for (int i = 0; i < sheet->pageCount(); ++i) {
      sheet->SelectPage(i);
      sheet->sortingPage(i)->actionButtons(SortGroup::Source).front()->click();
    }
    CSortingPage* page = sheet->sortingPage(1);
    sheet->SelectPage(1);
    page->actionButtons(SortGroup::Result).front()->click();
    page->folderEdit(SortGroup::Result)->setText(path("mail-results"));
    QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
  });
  EXPECT_TRUE(ShowMailSorting(nullptr, deps_));
  EXPECT_EQ(engine_read("E_CHEK").Result, 1U);
  EXPECT_EQ(engine_read("E_CHEK").ResultPath, path("mail-results"));

  when_shown<CSortingPageDialog>([](CSortingPageDialog* dialog) {
    dialog->page()->actionButtons(SortGroup::Source)[0]->click();
    gui_test::screenshot(dialog, "settings_single_sorting_page");
    QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
  });
  EXPECT_TRUE(ShowSortingPage(nullptr, deps_, QStringLiteral("UNENC")));
  EXPECT_EQ(engine_read("UNENC").Source, 0U);

  when_shown<CSortingSheet>([](CSortingSheet* sheet) {
    sheet->sortingPage(0)->actionButtons(SortGroup::Source)[0]->click();
    QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
  });
  EXPECT_TRUE(ShowFileSorting(nullptr, deps_));
  EXPECT_EQ(engine_read("SGN").Source, 0U);
}

}  // namespace
}  // namespace dossar::settings::testing
