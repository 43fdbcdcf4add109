// The mail, general and LDAP pages over a scratch registry: enable rules,
// the spin steps, the clamps of OK, the OK sequences with scripted answers,
// and what the engine's readers and sqlite3 read back.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "dossar/settings/pages/general_page.h"
#include "dossar/settings/pages/ldap_page.h"
#include "dossar/settings/pages/mail_page.h"
#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/ui/error_text.h"
#include "dsutils/engine/ui/ui.h"
#include "platform/registry/registry_key.h"
#include "tests/dossar/settings_pages/pages_fixture.h"
#include "tests/support/gui_test.h"

namespace dossar::settings::testing {
namespace {

using dsutils::IDNO;
using dsutils::IDYES;

// The mail page tests need nothing beyond the shared fixture.
class MailPage : public PagesTest {};

TEST_F(MailPage, EnableRulesFromOpeningOn) {
  struct Case {
    std::uint32_t client, password;
    bool passwordBoxEnabled, minutesEnabled;
  };
  // With the client box clear the remember box is disabled, yet the minutes
  // follow the stored remember value until the client box is clicked.
  const std::vector<Case> cases = {{1, 1, true, true}, {1, 0, true, false}, {0, 1, false, true}, {0, 0, false, false}};
  // Each case stores its two values and builds a fresh page, so only the state at opening is
  // checked.
  for (const Case& c : cases) {
    MailValues v;
    v.EnableClient = c.client;
    v.Password = c.password;
    ASSERT_TRUE(store_.SetMailSettings(v));
    CMailPage page(deps_);
    // The trace prints the two values side by side; for example "10" means the client is on and
    // the password is off.
    SCOPED_TRACE(::testing::Message() << c.client << c.password);
    EXPECT_EQ(page.box(kPassword)->isEnabled(), c.passwordBoxEnabled);
    EXPECT_EQ(page.minutes()->isEnabled(), c.minutesEnabled);
    for (MailBox b : {kEncript, kSignature, kResult, kLocalAdr, kGlobalAdr, kEnableQuestion, kEncOwner, kAuto, kIzvlech,
                      kSorting}) {
      EXPECT_EQ(page.box(b)->isEnabled(), c.client != 0) << b;
    }
    EXPECT_TRUE(page.box(kEnableClient)->isEnabled());
  }
  // Clicking the client box: off disables the minutes, on gives them the
  // remember box's state.
  MailValues v;
  v.EnableClient = 0;
  v.Password = 1;
  ASSERT_TRUE(store_.SetMailSettings(v));
  CMailPage page(deps_);
  page.show();
  // Client is stored off and remember on. Ticking client enables the remember box, and the minutes
  // follow its ticked state.
  page.box(kEnableClient)->click();
  EXPECT_TRUE(page.box(kPassword)->isEnabled());
  EXPECT_TRUE(page.minutes()->isEnabled());
  page.box(kPassword)->click();
  EXPECT_FALSE(page.minutes()->isEnabled());
  page.box(kPassword)->click();
  // Remember is ticked again first, so clearing the client box must turn the minutes off by
  // itself.
  page.box(kEnableClient)->click();
  EXPECT_FALSE(page.minutes()->isEnabled());
  EXPECT_FALSE(page.box(kPassword)->isEnabled());
  gui_test::screenshot(&page, "settings_mail_page");
  // These English words may appear on the page; any other English fails the check.
  gui_test::expect_no_english(&page, {"Dossar", "Mail", "Client"});
  gui_test::expect_no_clipped_text(&page);
}

// From the cases, a step moves by ten and the result stays within 1 to 1440. For example 1435 up
// gives 1440, 1440 up stays 1440, and 5 down gives 1, not -5.
TEST_F(MailPage, SpinStepsByTenWithinTheDay) {
  struct Case {
    int from, steps, to;
  };
  const std::vector<Case> cases = {{1, -1, 1},   {0, -1, 1},      {0, 1, 10},      {60, 1, 70},
                                   {60, -1, 50}, {1435, 1, 1440}, {1440, 1, 1440}, {5, -1, 1}};
  for (const Case& c : cases) EXPECT_EQ(step_minutes(c.from, c.steps), c.to) << c.from << " " << c.steps;
  // The spin box on the page uses the same rule at both ends of the range.
  CMailPage page(deps_);
  page.minutes()->setValue(1435);
  page.minutes()->stepUp();
  EXPECT_EQ(page.minutes()->value(), 1440);
  page.minutes()->setValue(1);
  page.minutes()->stepDown();
  EXPECT_EQ(page.minutes()->value(), 1);
}

TEST_F(MailPage, OkWritesAllThirteenWithTypedMinutesClamped) {
  struct Case {
    const char* typed;
    std::uint32_t stored;
  };
  // Each page opens on what the previous OK stored, so the two clicks flip the boxes each time.
  // The checks therefore compare with the page's own state, not with fixed values.
  for (const Case& c : {Case{"0", 1}, Case{"-5", 1}, Case{"100000", 1440}, Case{"45", 45}}) {
    CMailPage page(deps_);
    page.show();
    page.box(kEncOwner)->click();
    page.box(kIzvlech)->click();
    // Setting the editor's text directly skips key handling, so OK itself must turn "0", "-5" and
    // "100000" into 1, 1 and 1440.
    page.minutes()->editor()->setText(QString::fromLatin1(c.typed));
    QTest::mouseClick(page.okButton(), Qt::LeftButton);
    EXPECT_EQ(page.result(), QDialog::Accepted);
    dsutils::MailSettings s;
    ASSERT_TRUE(dsutils::EngineHelper().GetMailSettings(s));
    EXPECT_EQ(s.Min, c.stored) << c.typed;
    // Everything else as shown: defaults read from the empty tree, two boxes flipped.
    MailValues back;
    ASSERT_TRUE(store_.GetMailSettings(back));
    EXPECT_EQ(back.EncOwner, page.box(kEncOwner)->isChecked() ? 1U : 0U);
    EXPECT_EQ(back.Izvlech, page.box(kIzvlech)->isChecked() ? 1U : 0U);
    EXPECT_EQ(s.EnableClient, 1U);
  }
  // All thirteen values are in the key.
  platform::reg::RegistryKey key;
  // Every one of the thirteen names must exist in the key as a DWORD after OK.
  ASSERT_TRUE(key.OpenKey(platform::reg::HKEY_CURRENT_USER, std::string(kSettingsRoot) + "\\Property\\Email"));
  for (const char* name : {"Encript", "Signature", "LocalAdr", "GlobalAdr", "EnableClient", "EnableQuestion",
                           "EncOwner", "Result", "Min", "Password", "Izvlech", "Auto", "Sorting"}) {
    std::uint32_t v = 0;
    EXPECT_TRUE(key.QueryDword(name, v)) << name;
  }
}

// What the field shows is what OK stores: a typed number beyond the day is
// shown as the bound it will be stored as once the typing ends (the field
// left, or Enter), and again after OK.
TEST_F(MailPage, FieldShowsTheMinutesAsStored) {
  struct Case {
    const char* typed;
    int shown;
  };
  // Remember is stored on before each page, so the minutes field is enabled and can take typing.
  for (const Case& c : {Case{"5000", 1440}, Case{"1441", 1440}, Case{"0", 1}, Case{"-5", 1}, Case{"45", 45}}) {
    SCOPED_TRACE(c.typed);
    for (const bool byEnter : {false, true}) {
      MailValues v;
      v.Password = 1;
      ASSERT_TRUE(store_.SetMailSettings(v));
      CMailPage page(deps_);
      page.show();
      // The window must be exposed and active, or the focus and key clicks below would not reach
      // the editor.
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
      page.activateWindow();
      page.minutes()->setFocus();
      // Selecting all makes the typed text replace the shown value instead of adding to it.
      page.minutes()->editor()->selectAll();
      QTest::keyClicks(page.minutes()->editor(), QString::fromLatin1(c.typed));
      // While typing is still going on, the field shows the raw text, for example "5000".
      ASSERT_EQ(page.minutes()->text().toStdString(), c.typed);
      if (byEnter) {
        // Enter ends the typing and is OK at once.
        QTest::keyClick(page.minutes()->editor(), Qt::Key_Return);
        EXPECT_EQ(page.result(), QDialog::Accepted);
      } else {
        QTest::keyClick(page.minutes()->editor(), Qt::Key_Tab);
        EXPECT_FALSE(page.minutes()->hasFocus());
        // Leaving the field by Tab already shows the bound that OK will store, for example 5000
        // shown as 1440.
        EXPECT_EQ(page.minutes()->text().toStdString(), std::to_string(c.shown)) << "shown before OK";
        QTest::mouseClick(page.okButton(), Qt::LeftButton);
      }
      EXPECT_EQ(page.minutes()->text().toStdString(), std::to_string(c.shown));
      EXPECT_EQ(page.minutes()->value(), c.shown);
      dsutils::MailSettings s;
      ASSERT_TRUE(dsutils::EngineHelper().GetMailSettings(s));
      EXPECT_EQ(s.Min, static_cast<std::uint32_t>(c.shown));
    }
  }
}

// Values of another type or missing read as the defaults.
TEST_F(MailPage, WrongTypeOrMissingValuesGiveDefaults) {
  platform::reg::RegistryKey key;
  ASSERT_TRUE(key.CreateKey(platform::reg::HKEY_CURRENT_USER, std::string(kSettingsRoot) + "\\Property\\Email"));
  ASSERT_TRUE(key.SetString("Min", "сто"));
  ASSERT_TRUE(key.SetBinary("EnableClient", "\x00", 1));
  ASSERT_TRUE(key.SetString("Password", "1"));
  key.Close();
  CMailPage page(deps_);
  EXPECT_EQ(page.minutes()->value(), 60);
  EXPECT_TRUE(page.box(kEnableClient)->isChecked());
  EXPECT_FALSE(page.box(kPassword)->isChecked());
  EXPECT_FALSE(page.minutes()->isEnabled());

  // The same key object is reused for the log key. Limit stored as a string reads as 10, and Path
  // stored as a DWORD gives the default log folder.
  ASSERT_TRUE(key.CreateKey(platform::reg::HKEY_CURRENT_USER, std::string(kSettingsRoot) + "\\Property\\Log"));
  ASSERT_TRUE(key.SetString("Limit", "50"));
  ASSERT_TRUE(key.SetDword("Path", 7));
  key.Close();
  CGeneralPage general(deps_);
  EXPECT_EQ(general.limit()->value(), 10);
  EXPECT_EQ(general.folderEdit()->text(), QDir::cleanPath(dsutils::default_log_folder()));
}

// Remember is off on an empty tree, so one click stores Password 1.
TEST_F(MailPage, EntryFunctionStoresOnOk) {
  when_shown<CMailPage>([](CMailPage* page) {
    page->box(kPassword)->click();
    QTest::mouseClick(page->okButton(), Qt::LeftButton);
  });
  EXPECT_TRUE(ShowMailSettings(nullptr, deps_));
  dsutils::MailSettings s;
  ASSERT_TRUE(dsutils::EngineHelper().GetMailSettings(s));
  EXPECT_EQ(s.Password, 1U);
}

// The general page tests need nothing beyond the shared fixture.
class GeneralPage : public PagesTest {};

TEST_F(GeneralPage, EnableTable) {
  struct Case {
    std::uint32_t on, autoOpen;
    bool autoBox, browse, detail;
  };
  // On enables the auto-open box and Browse. The limit, both "every" buttons and the folder field
  // need both On and AutoOpen.
  for (const Case& c : {Case{0, 0, false, false, false}, Case{0, 1, false, false, false}, Case{1, 0, true, true, false},
                        Case{1, 1, true, true, true}}) {
    EventLogValues v;
    v.On = c.on;
    v.AutoOpen = c.autoOpen;
    v.Path = path("log");
    ASSERT_TRUE(store_.SetEventLogSettings(v));
    CGeneralPage page(deps_);
    SCOPED_TRACE(::testing::Message() << c.on << c.autoOpen);
    EXPECT_EQ(page.autoOpen()->isEnabled(), c.autoBox);
    EXPECT_EQ(page.folderBrowse()->isEnabled(), c.browse);
    // The four detail widgets are checked together because the same two stored values decide all
    // of them.
    for (QWidget* w : std::initializer_list<QWidget*>{page.every(0), page.every(1), page.limit(), page.folderEdit()})
      EXPECT_EQ(w->isEnabled(), c.detail);
  }
  CGeneralPage page(deps_);
  page.show();
  // The limit belongs to the every(1) choice only. Turning the log off then disables auto-open and
  // the limit whichever choice is set.
  page.every(0)->click();
  EXPECT_FALSE(page.limit()->isEnabled());
  page.every(1)->click();
  EXPECT_TRUE(page.limit()->isEnabled());
  page.on()->click();
  EXPECT_FALSE(page.autoOpen()->isEnabled());
  EXPECT_FALSE(page.limit()->isEnabled());
  // The hidden boxes: kept, shown by nothing, disabled.
  EXPECT_FALSE(page.oldEnc()->isVisible());
  EXPECT_FALSE(page.checkOnSign()->isVisible());
  EXPECT_FALSE(page.checkOnSign()->isEnabled());
  EXPECT_EQ(page.checkOnSign()->text(), QStringLiteral("Проверять подписи при формировании"));
  gui_test::screenshot(&page, "settings_general_page");
  gui_test::expect_no_english(&page, {"DES"});
  gui_test::expect_no_clipped_text(&page);
}

TEST_F(GeneralPage, LimitSpinTable) {
  struct Case {
    long long from;
    int steps;
    int to;
  };
  // A stored 0 stepped down gives 1, not 50 (no unsigned wrap).
  for (const Case& c : {Case{1, -1, 1}, Case{0, -1, 1}, Case{10, 1, 11}, Case{50, 1, 50}, Case{2, -1, 1},
                        Case{49, 1, 50}, Case{100, -1, 50}}) {
    EXPECT_EQ(step_limit(c.from, c.steps), c.to) << c.from << " " << c.steps;
  }
  EventLogValues v;
  v.Limit = 0;
  ASSERT_TRUE(store_.SetEventLogSettings(v));
  CGeneralPage page(deps_);
  // The stored 0 is shown as it is at opening; only a step brings it into range.
  EXPECT_EQ(page.limit()->value(), 0);
  page.limit()->stepDown();
  EXPECT_EQ(page.limit()->value(), 1);
}

// Each case fills the folder field and presses OK, then checks the boxes shown, the dialog's
// result and whether the page stays open. The last case leaves the folder created and stored.
TEST_F(GeneralPage, OkSequenceWithScriptedAnswers) {
  const QString missing = path("logs/new");
  struct Case {
    const char* name;
    QString folder;
    std::vector<int> answers;
    bool blockParent;
    bool accepted;
    std::vector<QString> boxes;
  };
  // The question names the missing folder, with blank lines around it.
  const QString question = QStringLiteral("Каталог \n\n%1\n\nне существует! Создать?").arg(missing);
  const std::vector<Case> cases = {
      {"empty",
       QString(),
       {dsutils::IDOK},
       false,
       false,
       {QStringLiteral("Необходимо указать каталог журнала событий!")}},
      {"missing, No", missing, {IDNO}, false, false, {question}},
      {"missing, creation fails",
       missing,
       {IDYES, dsutils::IDOK},
       true,
       false,
       {question, QStringLiteral("Не удалось создать каталог журнала событий!")}},
      {"missing, Yes", missing, {IDYES}, false, true, {question}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both removals are needed because the previous case may have left "logs" as a folder or as a
    // plain file.
    QDir(path("logs")).removeRecursively();
    QFile::remove(path("logs"));
    // A plain file named "logs" stands where the parent folder should be, so creating "logs/new"
    // fails after Yes.
    if (c.blockParent) {
      QFile f(path("logs"));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // A fresh prompt service per case makes seen() hold only this case's boxes; deps_ is pointed
    // at it before the page is built.
    dsutils::widgets::ScriptedPromptService prompts;
    for (int a : c.answers) prompts.queue(a);
    deps_.prompts = &prompts;
    CGeneralPage page(deps_);
    page.show();
    // Even with the log off a folder is needed.
    if (page.on()->isChecked()) page.on()->click();
    page.folderEdit()->setText(c.folder);
    QTest::mouseClick(page.okButton(), Qt::LeftButton);
    std::vector<QString> seen;
    for (const auto& b : prompts.seen()) seen.push_back(b.text);
    EXPECT_EQ(seen, c.boxes);
    EXPECT_EQ(prompts.unexpected(), 0);
    EXPECT_EQ(page.result() == QDialog::Accepted, c.accepted);
    // A refused OK leaves the page open, and an accepted one closes it.
    EXPECT_EQ(page.isVisible(), !c.accepted);
  }
  // What remains is from the last case, Yes: the folder exists and is stored with the log off.
  EXPECT_TRUE(QFileInfo(missing).isDir());
  dsutils::EventLogSettings s;
  ASSERT_TRUE(dsutils::EventLogSettings::Read(s));
  EXPECT_EQ(s.Path, missing);
  EXPECT_EQ(s.On, 0U);
}

// Format is stored as 7 and IsOldEnc, a hidden box, as 1. After OK, Format reads 0 while IsOldEnc
// and Algoritm keep 1.
TEST_F(GeneralPage, FormatWrittenZeroTemplateAndHiddenOldEncKept) {
  LogOptionValues o;
  o.Format = 7;
  o.IsOldEnc = 1;
  o.Algoritm = 1;
  ASSERT_TRUE(store_.SetLogOptions(o));
  QDir().mkpath(path("log"));
  const QString templ = path("шаблоны/заключение.tpl");
  files_.queue(templ);
  CGeneralPage page(deps_);
  page.show();
  EXPECT_TRUE(page.algorithm(1)->isChecked());
  page.folderEdit()->setText(path("log"));
  QTest::mouseClick(page.templateBrowse(), Qt::LeftButton);
  ASSERT_EQ(files_.seen().size(), 1U);
  EXPECT_EQ(files_.seen()[0].filter,
            QStringLiteral("Шаблон заключения (*.tpl;*.txt)|*.tpl;*.txt|Все файлы (*.*)|*.*|"));
  // The templates the package ships are shown by the first filter, not only
  // by "Все файлы".
  const QStringList patterns = files_.seen()[0].filter.section(QLatin1Char('|'), 1, 1).split(QLatin1Char(';'));
  const QStringList shipped = QDir(QStringLiteral(DOSSAR_SOURCE_DIR "/printing/templates")).entryList(QDir::Files);
  ASSERT_FALSE(shipped.isEmpty());
  for (const QString& name : shipped) {
    bool shown = false;
    for (const QString& pattern : patterns) {
      shown =
          shown || QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern)).match(name).hasMatch();
    }
    EXPECT_TRUE(shown) << name.toStdString();
  }
  EXPECT_EQ(files_.seen()[0].defaultSuffix, QStringLiteral("tpl"));
  EXPECT_FALSE(files_.seen()[0].save);
  EXPECT_EQ(page.templateEdit()->text(), templ);
  page.isCert()->click();
  QTest::mouseClick(page.okButton(), Qt::LeftButton);
  ASSERT_EQ(page.result(), QDialog::Accepted);
  // A DWORD is read back as its four bytes, low byte first: 0 gives "00000000" and 1 gives
  // "01000000".
  EXPECT_EQ(storedHex("Property", "Log", "Format"), QStringLiteral("00000000"));
  EXPECT_EQ(storedHex("Property", "Log", "IsOldEnc"), QStringLiteral("01000000"));
  EXPECT_EQ(storedHex("Property", "Log", "Algoritm"), QStringLiteral("01000000"));
  // The template path is stored as a REG_SZ, in UTF-8 with its terminator.
  EXPECT_EQ(storedHex("Property", "Log", "Shablon"), sz_hex(templ));
  dsutils::LogOptions engine;
  ASSERT_TRUE(dsutils::EngineHelper().GetLogOptions(engine));
  EXPECT_EQ(engine.IsCert, page.isCert()->isChecked() ? 1U : 0U);
  EXPECT_EQ(engine.IsOldEnc, 1U);
}

TEST_F(GeneralPage, EmptyFolderAndNameTakeTheDefaults) {
  CGeneralPage page(deps_);
  EXPECT_EQ(page.folderEdit()->text(), QDir::cleanPath(dsutils::default_log_folder()));
  // The default name comes from the fixture's day 12.12.2026, which gives "ds12122026.log".
  EXPECT_EQ(page.model().log.FileName, QStringLiteral("ds12122026.log"));
  // A folder name with a newline and one of 1,000 Cyrillic letters are stored whole.
  QStringList parts;
  // Ten parts of 100 letters each make a path holding 1,000 Cyrillic letters under the scratch
  // folder.
  for (int i = 0; i < 10; ++i) parts << QString(100, QChar(u'ж'));
  for (const QString& folder : {path("строка\nвторая"), path(parts.join(QLatin1Char('/')))}) {
    // The folder is made first so OnOK finds it existing and asks nothing. A second page then
    // reads back what the first stored.
    QDir().mkpath(folder);
    CGeneralPage p(deps_);
    p.folderEdit()->setText(folder);
    p.OnOK();
    CGeneralPage again(deps_);
    EXPECT_EQ(again.folderEdit()->text(), folder);
  }
}

TEST_F(GeneralPage, EntryFunctionStoresOnOk) {
  QDir().mkpath(path("log"));
  // Only the folder is set inside the shown dialog. The stored path is read afterwards through the
  // engine's reader.
  when_shown<CGeneralPage>([this](CGeneralPage* page) {
    page->folderEdit()->setText(path("log"));
    QTest::mouseClick(page->okButton(), Qt::LeftButton);
  });
  EXPECT_TRUE(ShowGeneralSettings(nullptr, deps_));
  dsutils::EventLogSettings s;
  ASSERT_TRUE(dsutils::EventLogSettings::Read(s));
  EXPECT_EQ(s.Path, path("log"));
}

// The LDAP page tests need nothing beyond the shared fixture.
class LdapPage : public PagesTest {};

// OK refuses, with a box and the page left open, an address missing while
// the directory is used, and always a port that is no number from 1 to
// 65535 (the engine could not connect with it); nothing is written then.
TEST_F(LdapPage, OkRefusesMissingAddressAndBadPort) {
  {
    // On an empty tree the page opens with port 389, no address and the directory not used.
    CLdapPage fresh(deps_);
    EXPECT_EQ(fresh.portEdit()->text(), QStringLiteral("389"));
    EXPECT_TRUE(fresh.connectEdit()->text().isEmpty());
    EXPECT_FALSE(fresh.startBox()->isChecked());
  }
  const QString noAddress = QStringLiteral("Не задан адрес справочника LDAP!");
  const QString badPort = QStringLiteral("Порт справочника LDAP должен быть числом от 1 до 65535!");
  struct Case {
    bool start;
    QString connect, port;
    QString box;         // empty: accepted
    QString storedPort;  // as stored when accepted
  };
  const QString ldap = QStringLiteral("ldap.example");
  // Spaces around a port are trimmed before storing (" 65535 " becomes "65535"). Signs, inner
  // spaces, full-width digits, overflow, out-of-range values and an empty port are refused even
  // when the directory is not used.
  const std::vector<Case> cases = {
      {true, QString(), QStringLiteral("389"), noAddress, {}},
      {true, ldap, QStringLiteral("636"), {}, QStringLiteral("636")},
      {false, QString(), QStringLiteral("1"), {}, QStringLiteral("1")},
      {false, QString(), QStringLiteral(" 65535 "), {}, QStringLiteral("65535")},
      {true, ldap, QStringLiteral("99999x"), badPort, {}},
      {false, QString(), QStringLiteral("не число"), badPort, {}},
      {true, ldap, QStringLiteral("0"), badPort, {}},
      {true, ldap, QStringLiteral("65536"), badPort, {}},
      {true, ldap, QStringLiteral("99999999999999999999"), badPort, {}},
      {true, ldap, QStringLiteral("-389"), badPort, {}},
      {true, ldap, QStringLiteral("+389"), badPort, {}},
      {true, ldap, QStringLiteral("38 9"), badPort, {}},
      {true, ldap, QStringLiteral("３８９"), badPort, {}},  // full-width digits
      {true, ldap, QString(), badPort, {}},
      // Both wrong: the address is told first.
      {true, QString(), QStringLiteral("x"), noAddress, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port.toStdString() + (c.start ? " used" : " not used"));
    // Known values are stored before each case, so a refusal can be shown to have left them
    // untouched.
    LdapValues before;
    before.Connect = QStringLiteral("before.example");
    before.Port = QStringLiteral("389");
    before.Search = QStringLiteral("o=before");
    ASSERT_TRUE(store_.SetLdapSettings(before));
    // A fresh prompt service per case makes the count of boxes belong to this case alone.
    dsutils::widgets::ScriptedPromptService prompts;
    deps_.prompts = &prompts;
    CLdapPage page(deps_);
    page.show();
    page.startBox()->setChecked(c.start);
    page.connectEdit()->setText(c.connect);
    page.portEdit()->setText(c.port);
    page.searchEdit()->setText(QStringLiteral("ou=люди"));
    QTest::mouseClick(page.okButton(), Qt::LeftButton);
    const bool accepted = c.box.isEmpty();
    EXPECT_EQ(page.result() == QDialog::Accepted, accepted);
    EXPECT_EQ(page.isVisible(), !accepted);
    ASSERT_EQ(prompts.seen().size(), accepted ? 0U : 1U);
    // Start begins at 9, neither 0 nor 1, so the accepted-case check shows the reader set it.
    std::uint32_t start = 9;
    QString connect, port, search;
    ASSERT_TRUE(dsutils::EngineHelper().GetLdapSettings(start, connect, port, search));
    if (!accepted) {
      EXPECT_EQ(prompts.seen()[0].text, c.box);
      EXPECT_EQ(prompts.seen()[0].flags, static_cast<unsigned>(dsutils::MB_OK | dsutils::MB_ICONSTOP));
      EXPECT_EQ(port, QStringLiteral("389")) << "nothing is written";
      EXPECT_EQ(connect, QStringLiteral("before.example"));
      continue;
    }
    EXPECT_EQ(start, c.start ? 1U : 0U);
    EXPECT_EQ(connect, c.connect);
    EXPECT_EQ(port, c.storedPort);
    EXPECT_EQ(search, QStringLiteral("ou=люди"));
  }
  CLdapPage page(deps_);
  page.show();
  gui_test::screenshot(&page, "settings_ldap_page");
  gui_test::expect_no_english(&page, {"LDAP", "IP"});
  gui_test::expect_no_clipped_text(&page);
}

// Only the address is typed in. With the directory unused and port 389 from the defaults, OK
// accepts and stores the address.
TEST_F(LdapPage, EntryFunctionStoresOnOk) {
  when_shown<CLdapPage>([](CLdapPage* page) {
    page->connectEdit()->setText(QStringLiteral("10.0.0.1"));
    QTest::mouseClick(page->okButton(), Qt::LeftButton);
  });
  EXPECT_TRUE(ShowLdapSettings(nullptr, deps_));
  std::uint32_t start = 0;
  QString connect, port, search;
  ASSERT_TRUE(dsutils::EngineHelper().GetLdapSettings(start, connect, port, search));
  EXPECT_EQ(connect, QStringLiteral("10.0.0.1"));
}

}  // namespace
}  // namespace dossar::settings::testing
