// The directory's dialogs over fakes: each OK's refusals in their order with
// their exact texts, the medium rules of the owner dialogs, the container
// question, the session count, and what reading a certificate fills.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <functional>

#include "dossar/certdir/pages/certdir_texts.h"
#include "dossar/certdir/pages/dialog_models.h"
#include "dossar/certdir/pages/directory_dialogs.h"
#include "dsutils/kit/key_medium.h"
#include "platform/message_box.h"
#include "tests/dossar/certdir/certdir_fakes.h"
#include "tests/support/gui_test.h"

namespace {

using namespace certdir_test;
using namespace dossar::certdir;
using dsutils::IDCANCEL;
using dsutils::IDNO;
using dsutils::IDRETRY;
using dsutils::IDYES;

// Turns a UTF-8 C string, such as a text:: constant, into a QString for comparison with shown
// prompts.
QString T(const char* s) { return QString::fromUtf8(s); }

// good_world registers this path as a readable certificate and kFolder as a present medium.
const QString kCert = QStringLiteral("/certs/owner.pem");
const QString kFolder = QStringLiteral("C:\\keys");

// The texts as a person reads them, written out here once more.
const QString kNoMediumText = QStringLiteral("Не задан ключевой носитель!");
// Each constant is compared exactly with the prompt text, so a change in any character of the
// shown wording fails the tables.
const QString kNoKeyFileText = QStringLiteral("Не задан файл секретного ключа!");
const QString kNoCertText = QStringLiteral("Не задан файл сертификата!");
const QString kNotFoundText = QStringLiteral("Ключевой носитель не найден!");
const QString kInsertText = QStringLiteral("Установите ключевой носитель!");
const QString kMismatchText = QStringLiteral("Ключ не соответствует сертификату!");
const QString kAliasText = QStringLiteral("Такой псевдоним уже существует!");
const QString kReadText = QStringLiteral("Ошибка при чтении сертификата!");
// "C" of the first two is Latin (U+0043), of the third Cyrillic (U+0421).
const QString kIsUserText =
    QString(QChar(0x43)) + QStringLiteral("ертификат уже зарегистрирован как сертификат Другого пользователя!");
const QString kIsOwnerText = QString(QChar(0x43)) + QStringLiteral("ертификат уже зарегистрирован в справочнике!");
const QString kIsCaText = QString(QChar(0x421)) +
                          QStringLiteral("ертификат уже зарегистрирован в справочнике как сертификат издателя (") +
                          QChar(0x421) + QChar(0x410) + QStringLiteral(")!");
const QString kEmailText = QStringLiteral("Такой E-mail уже задан!");
const QString kPseText = QStringLiteral("На ключевом носителе не найдена структура PSE! Создать ?");

// One row of the add-owner table: setup changes a good world and good fields, answers are queued
// in order for prompts that take a choice, texts are the prompts expected in order, and checks are
// the key checks expected.
struct OwnerCase {
  const char* name;
  std::function<void(Fakes&, OwnerFields&)> setup;
  std::vector<int> answers;
  std::vector<QString> texts;
  bool accepted;
  std::vector<std::string> checks;  // key checks expected (empty: not looked at)
};

// Fields that pass every add-owner check in good_world; rows break one thing at a time to reach
// one refusal.
OwnerFields good_fields() {
  OwnerFields f;
  f.certFile = kCert;
  f.alias = QStringLiteral("ivanov");
  f.email = QStringLiteral("ivanov@example.ru");
  f.medium = kFolder;
  return f;
}

// Certificate kCert reads as serial 0A1B, subject Иванов, issuer Test CA; its alias and e-mail
// match good_fields.
void good_world(Fakes& w) {
  w.session.files[kCert] =
      info_of(QStringLiteral("0A1B"), QStringLiteral("Иванов"), QStringLiteral("ivanov@example.ru"), "Test CA");
  w.session.media.insert(kFolder);
}

TEST(CertdirOwnerDialogs, AddOwnerRefusesInOrder) {
  const std::vector<OwnerCase> cases = {
      {"empty medium first of all",
       [](Fakes&, OwnerFields& f) {
         // Clears every field, not only the medium, so the one expected text proves that the
         // medium is checked before the certificate and key file.
         f = OwnerFields{};
         f.medium.clear();
         // Without a container the key-file format is chosen, which would also lack a key file;
         // only the medium text must appear.
         f.container = false;
       },
       {},
       {kNoMediumText},
       false,
       {}},
      {"key-file format without a key file",
       [](Fakes&, OwnerFields& f) { f.container = false; },
       {},
       {kNoKeyFileText},
       false,
       {}},
      {"no certificate file", [](Fakes&, OwnerFields& f) { f.certFile.clear(); }, {}, {kNoCertText}, false, {}},
      {"missing folder medium not on A",
       [](Fakes&, OwnerFields& f) { f.medium = QStringLiteral("C:\\nowhere"); },
       {},
       {kNotFoundText},
       false,
       {}},
      {"medium path with a control character",
       [](Fakes& w, OwnerFields& f) {
         // The path is added to the present media, so the refusal comes from the control character
         // and not from the medium being absent.
         f.medium = QStringLiteral("C:\\k\x01");
         w.session.media.insert(f.medium);
       },
       {},
       {kNotFoundText},
       false,
       {}},
      {"diskette asked for, Cancel stays open",
       [](Fakes&, OwnerFields& f) { f.medium = QStringLiteral("a:\\keys"); },
       {IDCANCEL},
       {kInsertText},
       false,
       {}},
      {"diskette asked again after Retry",
       [](Fakes& w, OwnerFields& f) {
         // Upper-case A: is treated as the diskette too; with no removable medium, Retry leads to
         // a second identical prompt before Cancel ends it.
         f.medium = QStringLiteral("A:\\keys");
         w.probe.removable = false;
       },
       {IDRETRY, IDCANCEL},
       {kInsertText, kInsertText},
       false,
       {}},
      {"token keyword in capitals is the token; Cancel",
       [](Fakes& w, OwnerFields& f) {
         // The token never answers, so the insert prompt appears once and the queued Cancel
         // refuses the dialog.
         f.medium = QStringLiteral("VEXIL:\\");
         w.session.tokenAnswersAfter = -1;
       },
       {IDCANCEL},
       {kInsertText},
       false,
       {}},
      {"token answers after one Retry",
       [](Fakes& w, OwnerFields& f) {
         // Mixed-case keyword: the first presence test fails and prompts, Retry makes the second
         // test succeed, and the search on the token runs once.
         f.medium = QStringLiteral("Vexil:\\");
         w.session.tokenAnswersAfter = 1;
       },
       {IDRETRY},
       {kInsertText},
       true,
       {"find-file Vexil:\\"}},
      {"Touch-Memory in capitals is not tested",
       [](Fakes&, OwnerFields& f) { f.medium = QStringLiteral("IBUTTON:\\"); },
       {},
       {},
       true,
       {"find-file IBUTTON:\\"}},
      {"key does not match",
       [](Fakes& w, OwnerFields&) { w.session.keyMatches = false; },
       {},
       {kMismatchText},
       false,
       {"find-file C:\\keys"}},
      {"alias in use",
       [](Fakes& w, OwnerFields&) { w.lookups.aliases.insert(QStringLiteral("ivanov")); },
       {},
       {kAliasText},
       false,
       {}},
      {"certificate unreadable at step 5",
       [](Fakes& w, OwnerFields& f) {
         // The path is not in the session's files, so the read fails with 166 and the read-error
         // text appears.
         f.certFile = QStringLiteral("/certs/garbage");
         (void)w;
       },
       {},
       {kReadText},
       false,
       {}},
      {"another user's before owner and CA",
       [](Fakes& w, OwnerFields&) { w.lookups.users = w.lookups.owners = w.lookups.cas = {QStringLiteral("0A1B")}; },
       {},
       {kIsUserText},
       false,
       {}},
      {"an owner's before a CA's",
       [](Fakes& w, OwnerFields&) { w.lookups.owners = w.lookups.cas = {QStringLiteral("0A1B")}; },
       {},
       {kIsOwnerText},
       false,
       {}},
      {"a CA's", [](Fakes& w, OwnerFields&) { w.lookups.cas = {QStringLiteral("0A1B")}; }, {}, {kIsCaText}, false, {}},
      {"e-mail in use",
       [](Fakes& w, OwnerFields&) { w.lookups.emails.insert(QStringLiteral("ivanov@example.ru")); },
       {},
       {kEmailText},
       false,
       {}},
      {"container with a key file checks that file",
       [](Fakes&, OwnerFields& f) { f.keyFile = QStringLiteral("00000001.key"); },
       {},
       {},
       true,
       {"pse-file C:\\keys 00000001.key"}},
      {"key file checked with an empty password",
       [](Fakes&, OwnerFields& f) {
         f.container = false;
         f.keyFile = QStringLiteral("/k/my.key");
       },
       {},
       {},
       true,
       {"keyfile-file /k/my.key []"}},
  };
  // A fresh Fakes per row keeps counters, queued answers and recorded checks from leaking between
  // rows.
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes w;
    good_world(w);
    OwnerFields f = good_fields();
    c.setup(w, f);
    for (int a : c.answers) w.prompts.queue(a);
    AddOwnerModel model(w.deps);
    EXPECT_EQ(model.accept(f), c.accepted);
    EXPECT_EQ(w.texts(), c.texts);
    // Every refusal is an OK box, answered without a queued answer.
    EXPECT_EQ(w.prompts.unexpected(), static_cast<int>(c.texts.size() - c.answers.size()));
    // Whatever path accept takes, every toolkit open must be matched by a close.
    EXPECT_EQ(w.session.opens, w.session.closes);
    // Rows that leave checks empty do not constrain which key checks ran.
    if (!c.checks.empty()) {
      EXPECT_EQ(w.session.checks, c.checks);
    }
    for (const auto& seen : w.prompts.seen()) {
      // Only the insert prompt is Retry/Cancel with the exclamation icon, task-modal and brought
      // to the foreground; every other prompt in these rows is an OK box with the stop icon.
      const unsigned expected = seen.text == kInsertText
                                    ? unsigned(dsutils::MB_RETRYCANCEL | dsutils::MB_ICONEXCLAMATION |
                                               dsutils::MB_TASKMODAL | dsutils::MB_SETFOREGROUND)
                                    : unsigned(dsutils::MB_OK | dsutils::MB_ICONSTOP);
      EXPECT_EQ(seen.flags, expected);
    }
  }
}

// When the key is found by searching the medium, accept leaves keyFile empty rather than filling
// in a name.
TEST(CertdirOwnerDialogs, FoundKeyLeavesNoKeyFileName) {
  Fakes w;
  good_world(w);
  OwnerFields f = good_fields();
  AddOwnerModel model(w.deps);
  ASSERT_TRUE(model.accept(f));
  EXPECT_TRUE(f.keyFile.isEmpty());
}

// The key-file format needs a container on the medium: without one the
// question is asked; Yes creates one keeping any present, No still ends with OK.
TEST(CertdirOwnerDialogs, ContainerQuestionEndsWithOkEitherWay) {
  // created is how many times the container-creation call is expected.
  struct Case {
    bool container;
    std::vector<int> answers;
    std::vector<QString> texts;
    int created;
  };
  for (const Case& c :
       std::vector<Case>{{false, {IDYES}, {kPseText}, 1}, {false, {IDNO}, {kPseText}, 0}, {true, {}, {}, 0}}) {
    SCOPED_TRACE(c.container);
    Fakes w;
    good_world(w);
    w.session.container = c.container;
    for (int a : c.answers) w.prompts.queue(a);
    OwnerFields f = good_fields();
    f.container = false;
    f.keyFile = QStringLiteral("/k/my.key");
    AddOwnerModel model(w.deps);
    EXPECT_TRUE(model.accept(f));
    EXPECT_EQ(w.texts(), c.texts);
    EXPECT_EQ(w.session.created, c.created);
    if (c.created) {
      // Creation is asked to keep whatever is already on the medium.
      EXPECT_TRUE(w.session.createdKeep);
    }
    for (const auto& seen : w.prompts.seen())
      EXPECT_EQ(seen.flags, unsigned(dsutils::MB_YESNO | dsutils::MB_ICONQUESTION));
    EXPECT_EQ(w.session.opens, w.session.closes);
  }
}

TEST(CertdirOwnerDialogs, ChangeOwnerTable) {
  // The key file holds the bytes "key bytes", which the container row expects to reach
  // CheckKeyForCert unchanged.
  QTemporaryDir dir;
  const QString keyFile = dir.filePath(QStringLiteral("00000001.key"));
  {
    QFile k(keyFile);
    ASSERT_TRUE(k.open(QIODevice::WriteOnly));
    k.write("key bytes");
  }
  struct Case {
    const char* name;
    std::function<void(Fakes&, OwnerFields&)> setup;
    std::vector<QString> texts;
    bool accepted;
    std::vector<std::string> checks;
  };
  const QString serial = QStringLiteral("0A1B");
  const std::vector<Case> cases = {
      {"entry gone",
       [&](Fakes& w, OwnerFields&) { w.lookups.stored.clear(); },
       {T(text::kCertificateNotFound)},
       false,
       {}},
      {"own alias and e-mail in other letter case",
       [](Fakes& w, OwnerFields& f) {
         // Lookups report IVANOV as taken, but the model was opened with ivanov, so a value equal
         // to its own ignoring case is accepted.
         w.lookups.aliases.insert(QStringLiteral("IVANOV"));
         w.lookups.emails.insert(QStringLiteral("IVANOV@example.ru"));
         f.alias = QStringLiteral("IVANOV");
         f.email = QStringLiteral("IVANOV@example.ru");
       },
       {},
       true,
       {"find C:\\keys"}},
      {"another entry's alias",
       [](Fakes& w, OwnerFields& f) {
         f.alias = QStringLiteral("petrov");
         w.lookups.aliases.insert(f.alias);
       },
       {kAliasText},
       false,
       {}},
      {"another entry's e-mail",
       [](Fakes& w, OwnerFields& f) {
         f.email = QStringLiteral("p@x.ru");
         w.lookups.emails.insert(f.email);
       },
       {kEmailText},
       false,
       {}},
      {"key file missing",
       [](Fakes&, OwnerFields& f) {
         // The key file does not exist on disk, so the model refuses before running any key check.
         f.container = false;
         f.keyFile = QStringLiteral("/nowhere/k.key");
       },
       {T(text::kKeyFileNotFound)},
       false,
       {}},
      {"key file read and checked",
       [&](Fakes&, OwnerFields& f) {
         // A real file on disk: its path goes to the key-file check of the stored certificate.
         f.container = false;
         f.keyFile = keyFile;
       },
       {},
       true,
       {"keyfile " + keyFile.toStdString()}},
      {"container with a key file hands its bytes",
       [&](Fakes&, OwnerFields& f) { f.keyFile = keyFile; },
       {},
       true,
       {"pse C:\\keys"}},
      {"key does not match",
       [](Fakes& w, OwnerFields&) { w.session.keyMatches = false; },
       {kMismatchText},
       false,
       {"find C:\\keys"}},
      {"missing medium",
       [](Fakes&, OwnerFields& f) { f.medium = QStringLiteral("C:\\gone"); },
       {kNotFoundText},
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes w;
    good_world(w);
    // The entry is stored under the model's serial, so loading its DER succeeds unless a row
    // clears it.
    w.lookups.stored[serial] = QByteArray("DER");
    // The model's own alias and e-mail are already registered, as they would be for an existing
    // entry; accept must not count them as taken.
    w.lookups.aliases.insert(QStringLiteral("ivanov"));
    w.lookups.emails.insert(QStringLiteral("ivanov@example.ru"));
    OwnerFields f = good_fields();
    // No certificate file: this dialog works from the stored DER, which is why the expected checks
    // are the DER forms "find", "pse" and "keyfile".
    f.certFile.clear();
    c.setup(w, f);
    ChangeOwnerModel model(w.deps, serial, QStringLiteral("ivanov"), QStringLiteral("ivanov@example.ru"));
    EXPECT_EQ(model.accept(f), c.accepted);
    EXPECT_EQ(w.texts(), c.texts);
    EXPECT_EQ(w.session.opens, w.session.closes);
    if (!c.checks.empty()) {
      EXPECT_EQ(w.session.checks, c.checks);
    }
    // Only this row's setup sets a key for the container check, so keyGiven is compared for it
    // alone.
    if (std::string(c.name) == "container with a key file hands its bytes") {
      EXPECT_EQ(w.session.keyGiven, QByteArray("key bytes"));
    }
  }
}

// Reading a certificate fills alias and e-mail from its subject and shows
// it; only the browse button tells a failure.
TEST(CertdirOwnerDialogs, ReadingTheCertificate) {
  Fakes w;
  good_world(w);
  AddOwnerModel model(w.deps);
  OwnerFields f;
  f.certFile = kCert;
  // A typed read fills alias from the subject name and e-mail from the subject e-mail, and opens
  // the viewer on the file.
  ASSERT_TRUE(model.readCertificate(f, ReadSource::Typed));
  EXPECT_EQ(f.alias, QStringLiteral("Иванов"));
  EXPECT_EQ(f.email, QStringLiteral("ivanov@example.ru"));
  EXPECT_EQ(w.viewed, std::vector<QString>{kCert});
  f.certFile = QStringLiteral("/certs/typo");
  // Typed failures stay silent; only the Browse source shows the read-error text, once.
  EXPECT_FALSE(model.readCertificate(f, ReadSource::Typed));
  EXPECT_TRUE(w.texts().empty());
  EXPECT_FALSE(model.readCertificate(f, ReadSource::Browse));
  EXPECT_EQ(w.texts(), std::vector<QString>{kReadText});
}

TEST(CertdirOwnerDialogs, MediumEntriesAndBrowseButton) {
  // The fixed order of choices in the medium box: diskette, disk, then the two keyword media in
  // lower case.
  EXPECT_EQ(medium_entries(), (QStringList{QStringLiteral("A:\\"), QStringLiteral("C:\\"), QStringLiteral("ibutton:\\"),
                                           QStringLiteral("vexil:\\")}));
  // The browse button shows for drive letters, any path and an empty entry.
  for (const char* shown : {"A:\\", "C:\\", "", "/home/u/keys"})
    EXPECT_TRUE(medium_browse_visible(QString::fromUtf8(shown))) << shown;
  // It hides for the keyword media in any letter case.
  for (const char* hidden : {"vexil:\\", "ibutton:\\", "VEXIL:\\"})
    EXPECT_FALSE(medium_browse_visible(QString::fromUtf8(hidden))) << hidden;
  // The operations' dialog keeps comparing the keyword as written.
  using dsutils::widgets::ClassifyMedium;
  using dsutils::widgets::KeywordCase;
  using dsutils::widgets::MediumClass;
  // By default the keyword must match in case, so the capitalised token name is a plain path; with
  // Insensitive it classifies as the token.
  EXPECT_EQ(ClassifyMedium(QStringLiteral("VEXIL:\\")), MediumClass::Path);
  EXPECT_EQ(ClassifyMedium(QStringLiteral("VEXIL:\\"), KeywordCase::Insensitive), MediumClass::Token);
  EXPECT_EQ(ClassifyMedium(QStringLiteral("iButton:\\"), KeywordCase::Insensitive), MediumClass::IButton);
}

TEST(CertdirUserCertDialogs, AddUserRefusesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Fakes&, UserFields&)> setup;
    std::vector<QString> texts;
    bool accepted;
  };
  // Built from U+0043 because the AddUser texts begin with a Latin C.
  const QString latinC(QChar(0x43));
  const std::vector<Case> cases = {
      {"no file",
       [](Fakes&, UserFields& f) { f.certFile.clear(); },
       {QStringLiteral("Необходимо задать файл сертификата!")},
       false},
      {"unreadable", [](Fakes&, UserFields& f) { f.certFile = QStringLiteral("/x"); }, {kReadText}, false},
      {"another user's first",
       [](Fakes& w, UserFields&) { w.lookups.users = w.lookups.owners = w.lookups.cas = {QStringLiteral("0A1B")}; },
       {latinC + QStringLiteral("ертификат уже зарегистрирован в справочнике!")},
       false},
      {"personal before CA",
       [](Fakes& w, UserFields&) { w.lookups.owners = w.lookups.cas = {QStringLiteral("0A1B")}; },
       {latinC + QStringLiteral("ертификат уже зарегистрирован как Личный сертификат!")},
       false},
      {"CA", [](Fakes& w, UserFields&) { w.lookups.cas = {QStringLiteral("0A1B")}; }, {kIsCaText}, false},
      {"alias in use",
       [](Fakes& w, UserFields&) { w.lookups.aliases.insert(QStringLiteral("ivanov")); },
       {kAliasText},
       false},
      {"empty alias while others have one",
       [](Fakes& w, UserFields& f) {
         // Another alias is taken, but an empty alias is never in use, so the dialog accepts.
         w.lookups.aliases.insert(QStringLiteral("x"));
         f.alias.clear();
       },
       {},
       true},
      {"e-mail not tested",
       [](Fakes& w, UserFields&) { w.lookups.emails.insert(QStringLiteral("ivanov@example.ru")); },
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes w;
    good_world(w);
    // Field order is certificate file, alias, e-mail.
    UserFields f{kCert, QStringLiteral("ivanov"), QStringLiteral("ivanov@example.ru")};
    c.setup(w, f);
    AddUserModel model(w.deps);
    EXPECT_EQ(model.accept(f), c.accepted);
    EXPECT_EQ(w.texts(), c.texts);
  }
}

TEST(CertdirUserCertDialogs, AddUserBrowseShowsTheToolkitCode) {
  Fakes w;
  good_world(w);
  AddUserModel model(w.deps);
  // The path is unknown to the fake session, so every read fails with the session's code 166.
  UserFields f{QStringLiteral("/certs/garbage"), {}, {}};
  EXPECT_FALSE(model.readCertificate(f, ReadSource::Typed));
  EXPECT_TRUE(w.errors.empty());
  // Browse reports the toolkit code through showError rather than a text prompt, unlike the owner
  // and CA dialogs.
  EXPECT_FALSE(model.readCertificate(f, ReadSource::Browse));
  EXPECT_EQ(w.errors, std::vector<int>{166});
  EXPECT_TRUE(w.texts().empty());
  // A later typed read of a good file fills alias and e-mail from the certificate.
  f.certFile = kCert;
  EXPECT_TRUE(model.readCertificate(f, ReadSource::Typed));
  EXPECT_EQ(f.alias, QStringLiteral("Иванов"));
  EXPECT_EQ(f.email, QStringLiteral("ivanov@example.ru"));
}

TEST(CertdirUserCertDialogs, ChangeUserComparesExactly) {
  struct Case {
    const char* name;
    QString alias, email;
    std::vector<QString> texts;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"own values kept", QStringLiteral("ivanov"), QStringLiteral("i@x.ru"), {}, true},
      {"own alias in capitals used by another",
       QStringLiteral("IVANOV"),
       QStringLiteral("i@x.ru"),
       {kAliasText},
       false},
      {"case of a free alias changed", QStringLiteral("Ivanov"), QStringLiteral("i@x.ru"), {}, true},
      {"another's e-mail", QStringLiteral("ivanov"), QStringLiteral("p@x.ru"), {kEmailText}, false},
      {"both emptied", QString(), QString(), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes w;
    // No good_world: accept here takes only alias and e-mail and reads no certificate.
    w.lookups.aliases = {QStringLiteral("ivanov"), QStringLiteral("IVANOV")};
    w.lookups.emails = {QStringLiteral("i@x.ru"), QStringLiteral("p@x.ru")};
    ChangeUserModel model(w.deps, QStringLiteral("ivanov"), QStringLiteral("i@x.ru"));
    EXPECT_EQ(model.accept(c.alias, c.email), c.accepted);
    EXPECT_EQ(w.texts(), c.texts);
  }
}

TEST(CertdirCaCertDialogs, AddCaRefusesInOrder) {
  // The CA texts begin with a Cyrillic С and name the issuer with Cyrillic letters.
  const QString cyrC(QChar(0x421));
  const QString cyrCA = QString(QChar(0x421)) + QChar(0x410);
  struct Case {
    const char* name;
    std::function<void(Fakes&, QString&)> setup;
    std::vector<QString> texts;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"no file",
       [](Fakes&, QString& f) { f.clear(); },
       {QStringLiteral("Необходимо задать файл сертификата!")},
       false},
      {"unreadable", [](Fakes&, QString& f) { f = QStringLiteral("/x"); }, {kReadText}, false},
      {"CA first",
       [](Fakes& w, QString&) { w.lookups.users = w.lookups.owners = w.lookups.cas = {QStringLiteral("0A1B")}; },
       {cyrC + QStringLiteral("ертификат издателя (") + cyrCA + QStringLiteral(") уже зарегистрирован в справочнике!")},
       false},
      {"personal before another user's",
       [](Fakes& w, QString&) { w.lookups.owners = w.lookups.users = {QStringLiteral("0A1B")}; },
       {cyrC + QStringLiteral("ертификат уже зарегистрирован как Личный сертификат!")},
       false},
      {"another user's",
       [](Fakes& w, QString&) { w.lookups.users = {QStringLiteral("0A1B")}; },
       {cyrC + QStringLiteral("ертификат уже зарегистрирован как сертификат Другого пользователя!")},
       false},
      {"new", [](Fakes&, QString&) {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes w;
    good_world(w);
    // Each row gets its own copy of the file path for setup to change.
    QString file = kCert;
    c.setup(w, file);
    AddCaModel model(w.deps);
    EXPECT_EQ(model.accept(file), c.accepted);
    EXPECT_EQ(w.texts(), c.texts);
  }
  // Typing only shows the viewer; the browse button tells a failure.
  Fakes w;
  good_world(w);
  AddCaModel model(w.deps);
  EXPECT_FALSE(model.readCertificate(QStringLiteral("/x"), ReadSource::Typed));
  EXPECT_TRUE(w.texts().empty());
  EXPECT_TRUE(model.readCertificate(kCert, ReadSource::Typed));
  EXPECT_EQ(w.viewed, std::vector<QString>{kCert});
  // After a successful typed read, a failed Browse read adds exactly one read-error text.
  EXPECT_FALSE(model.readCertificate(QStringLiteral("/x"), ReadSource::Browse));
  EXPECT_EQ(w.texts(), std::vector<QString>{kReadText});
}

// Every read-only field of `dialog` shows its whole text: the room inside
// its frame and margins (the line edit's own 2 pixels each side) takes the
// text's width. Returns how many fields were looked at.
int expect_read_only_fields_whole(QDialog& dialog) {
  int fields = 0;
  for (QLineEdit* e : dialog.findChildren<QLineEdit*>()) {
    if (!e->isReadOnly() || !e->isVisible()) continue;
    ++fields;
    const QMargins margins = e->textMargins();
    const int room = e->contentsRect().width() - margins.left() - margins.right() - 2 * 2;
    EXPECT_GE(room, e->fontMetrics().horizontalAdvance(e->text())) << "cut: " << e->text().toStdString();
  }
  return fields;
}

// The change dialogs at their own size, with a long owner, issuer and
// validity period: no read-only field cuts its text.
TEST(CertdirDialogWindows, ChangeDialogsShowTheirReadOnlyFieldsWhole) {
  Fakes w;
  good_world(w);
  // Owner, issuer, serial and validity are each long enough to need the dialog's full width.
  const OwnerView view{QStringLiteral("Иванов Иван Иванович, отдел защиты информации <ivanov@example.ru>"),
                       QStringLiteral("Удостоверяющий центр Тестового управления"),
                       QStringLiteral("0A1B2C3D4E5F60718293A4B5C6D7E8F9"),
                       QStringLiteral("01.01.2026 00:00:00 - 01.01.2027 00:00:00 GMT")};
  {
    CChangeOwnerDlg d(w.deps, view, good_fields());
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    // Both change dialogs show exactly four read-only fields, one for each OwnerView value.
    EXPECT_EQ(expect_read_only_fields_whole(d), 4);
    gui_test::expect_no_clipped_text(&d);
    gui_test::screenshot(&d, "certdir_change_owner_long");
  }
  {
    CChangeUserDlg d(w.deps, view, QStringLiteral("ivanov"), QStringLiteral("ivanov@example.ru"));
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    EXPECT_EQ(expect_read_only_fields_whole(d), 4);
    gui_test::expect_no_clipped_text(&d);
    gui_test::screenshot(&d, "certdir_change_user_long");
  }
}

// The five dialogs as they are shown.
TEST(CertdirDialogWindows, Screenshots) {
  Fakes w;
  good_world(w);
  {
    CAddOwnerDlg d(w.deps);
    // Setting the edit text counts as typed input, so the certificate is read silently and alias
    // is filled from its subject.
    d.certificateBox()->setEditText(kCert);  // typed: read silently
    EXPECT_EQ(d.aliasEdit()->text(), QStringLiteral("Иванов"));
    EXPECT_TRUE(d.mediumBrowse()->isVisibleTo(&d));
    // Choosing the token hides the browse button at once; choosing A: afterwards shows it again
    // before the screenshot.
    d.mediumBox()->setCurrentText(QStringLiteral("vexil:\\"));
    EXPECT_FALSE(d.mediumBrowse()->isVisibleTo(&d));
    d.mediumBox()->setCurrentText(QStringLiteral("A:\\"));
    d.show();
    gui_test::expect_no_clipped_text(&d);
    gui_test::screenshot(&d, "certdir_add_owner");
  }
  const OwnerView view{QStringLiteral("Иванов <ivanov@example.ru>"), QStringLiteral("Test CA"), QStringLiteral("0A1B"),
                       QStringLiteral("01.01.2026 00:00:00 - 01.01.2027 00:00:00 GMT")};
  {
    OwnerFields f = good_fields();
    CChangeOwnerDlg d(w.deps, view, f);
    // The title is compared character for character, spacing included.
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Изменить  данные"));
    d.show();
    gui_test::screenshot(&d, "certdir_change_owner");
  }
  {
    CAddUserCertDlg d(w.deps);
    // The typed read also fills the e-mail field from the certificate's subject.
    d.certificateBox()->setEditText(kCert);
    EXPECT_EQ(d.emailEdit()->text(), QStringLiteral("ivanov@example.ru"));
    d.show();
    gui_test::screenshot(&d, "certdir_add_user");
  }
  {
    CChangeUserDlg d(w.deps, view, QStringLiteral("ivanov"), QStringLiteral("ivanov@example.ru"));
    d.show();
    gui_test::screenshot(&d, "certdir_change_user");
  }
  {
    CAddCaCertDlg d(w.deps);
    // The CA dialog's title is checked as written before its screenshot is taken.
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Добавить сертификат авторитета (CA)"));
    d.show();
    gui_test::screenshot(&d, "certdir_add_ca");
  }
}

}  // namespace
