// The encrypt and sign pages: their default names under the "ENC" sorting
// settings, the detached box's renaming, and their validations with the
// boxes answered by a scripted prompt service. The settings live in a
// scratch registry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/widgets/encrypt_pages.h"
#include "platform/registry/registry_key.h"
#include "tests/support/gui_test.h"

namespace dsutils::widgets {
namespace {

using platform::reg::HKEY_CURRENT_USER;
using platform::reg::RegistryKey;

// The overwrite question the pages show for an existing output, with %1 filled by the full path,
// as the "existing" cases build it with kReplace.arg(existing).
const QString kReplace = QStringLiteral("Файл уже существует: \n %1\n\nЗаменить?");

// Each test gets its own temporary directory, which holds both the registry database and the
// config home, so values written by set_enc and set_log never reach another test.
class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // Both variables point into dir_ and are set before any test body runs, so every RegistryKey
    // and page made later in the test works on this scratch location.
    qputenv("DOSSAR_REGISTRY_DB", (dir_.path() + "/registry.db").toUtf8());
    qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8());
  }
  // Unset so that later tests in the same process don't inherit paths into a directory that is
  // removed with the fixture.
  void TearDown() override {
    qunsetenv("DOSSAR_REGISTRY_DB");
    qunsetenv("XDG_CONFIG_HOME");
  }
  // Writes the "ENC" sorting key the pages read: in the cases below Result 1 puts outputs under
  // ResultPath and 0 keeps them beside the input, while ErrorExist 1 asks for a free name when the
  // result folder already holds one.
  void set_enc(std::uint32_t result, const QString& path, std::uint32_t errorExist = 0) {
    RegistryKey key;
    ASSERT_TRUE(key.CreateKey(HKEY_CURRENT_USER, std::string(kProductKey) + "\\Sorting\\ENC"));
    ASSERT_TRUE(key.SetDword("Result", result));
    ASSERT_TRUE(key.SetString("ResultPath", path.toStdString()));
    ASSERT_TRUE(key.SetDword("ErrorExist", errorExist));
  }
  // Writes the log flags the sign page starts from: SignPageNames sets IsCert 1, IsTime 0 and
  // IsSgn per case, and finds the certificate box ticked, the time box clear and the detached box
  // matching IsSgn.
  void set_log(std::uint32_t cert, std::uint32_t time, std::uint32_t sgn) {
    RegistryKey key;
    ASSERT_TRUE(key.CreateKey(HKEY_CURRENT_USER, std::string(kProductKey) + "\\Property\\Log"));
    ASSERT_TRUE(key.SetDword("IsCert", cert));
    ASSERT_TRUE(key.SetDword("IsTime", time));
    ASSERT_TRUE(key.SetDword("IsSgn", sgn));
  }
  // Makes an empty file in dir_ and returns its path; EXPECT is used because gtest's ASSERT can
  // only stand in a function returning void.
  QString touch(const QString& name) {
    const QString p = dir_.path() + "/" + name;
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    return p;
  }
  // Keeps the texts of the boxes in the order they were shown, so a case can compare the whole
  // sequence and not only a count.
  static std::vector<QString> texts(const ScriptedPromptService& prompts) {
    std::vector<QString> out;
    for (const auto& seen : prompts.seen()) out.push_back(seen.text);
    return out;
  }

  QTemporaryDir dir_;
  // Shared scripted services for tests that need no answers per case; the validation tests make a
  // fresh prompt service for each case instead.
  ScriptedPromptService prompts_;
  ScriptedFileDialogService files_;
};

// One author the way the directory's filler lists them.
AuthorListFiller one_author(const QString& name) {
  // The closure holds its own copy of name; it adds one record and one matching combo entry and
  // selects it, so the page starts with an author chosen. The serNum "der" is what the certificate
  // viewer test expects to receive.
  return [name](QComboBox& combo, std::vector<OwnerRecord>& authors) {
    OwnerRecord r;
    r.name = name;
    r.profile = QStringLiteral("Исполнитель");
    r.serNum = QByteArray("der");
    authors.push_back(r);
    combo.addItem(r.profile, 0);
    combo.setCurrentIndex(0);
  };
}

TEST_F(Pages, EncryptFilePageNames) {
  struct Case {
    const char* name;
    bool group;
    std::uint32_t result;
    const char* input;
    const char* output;
  };
  // Trace for the second case: Result 1 takes the file name "doc.txt" from "/d/doc.txt", puts it
  // under ResultPath "/r/out" and appends ".enc", giving "/r/out/doc.txt.enc". A group gives the
  // mask "*.enc", and an empty input gives an empty name.
  const Case cases[] = {
      {"one file beside it", false, 0, "/d/doc.txt", "/d/doc.txt.enc"},
      {"one file into the result folder", false, 1, "/d/doc.txt", "/r/out/doc.txt.enc"},
      {"group", true, 0, "Групповая обработка", "*.enc"},
      {"group into the result folder", true, 1, "Групповая обработка", "/r/out/*.enc"},
      {"no input", false, 0, "", ""},
  };
  // One settings object serves all cases; only Result changes between them, and ResultPath stays
  // "/r/out".
  SortSettings enc;
  enc.ResultPath = QStringLiteral("/r/out");
  for (const Case& c : cases) {
    enc.Result = c.result;
    EXPECT_EQ(encrypt_page_output(QString::fromUtf8(c.input), c.group, enc), QString::fromUtf8(c.output)) << c.name;
  }
  // The page reads the settings itself.
  set_enc(1, QStringLiteral("/r/out"));
  // The settings are written before the page is made, so the name it proposes can only come from
  // the registry.
  CEncryptFilePage page(prompts_, files_);
  page.setInput(QStringLiteral("/d/doc.txt"));
  page.initPage();
  EXPECT_EQ(page.outputEdit()->text(), QStringLiteral("/r/out/doc.txt.enc"));
  EXPECT_EQ(page.inputEdit()->text(), QStringLiteral("/d/doc.txt"));
  EXPECT_TRUE(page.outputEdit()->isEnabled());

  // In a group there is no single file to name, so the input edit, the output edit and "..." all
  // stay disabled and only the mask is shown.
  CEncryptFilePage group(prompts_, files_);
  group.setGroup(true);
  group.setInput(QStringLiteral("Групповая обработка"));
  group.initPage();
  EXPECT_EQ(group.outputName(), QStringLiteral("/r/out/*.enc"));
  EXPECT_FALSE(group.inputEdit()->isEnabled());
  EXPECT_FALSE(group.outputEdit()->isEnabled());
  EXPECT_FALSE(group.browseButton()->isEnabled());
}

TEST_F(Pages, EncryptFilePageTypedNameReachesTheMemberAtOnce) {
  CEncryptFilePage page(prompts_, files_);
  page.setInput(QStringLiteral("/d/a"));
  page.initPage();
  // outputName() follows every change of the edit, both typed keys and a setText from code, with
  // no extra step needed before reading it.
  page.outputEdit()->clear();
  QTest::keyClicks(page.outputEdit(), QStringLiteral("/d/typed.enc"));
  EXPECT_EQ(page.outputName(), QStringLiteral("/d/typed.enc"));
  page.outputEdit()->setText(QStringLiteral("/d/выход.enc"));
  EXPECT_EQ(page.outputName(), QStringLiteral("/d/выход.enc"));
}

TEST_F(Pages, EncryptFilePageBrowse) {
  CEncryptFilePage page(prompts_, files_);
  page.setInput(QStringLiteral("/d/a"));
  page.initPage();
  // The queued path is what the scripted dialog hands back; the request it records shows how the
  // page asked.
  files_.queue(QStringLiteral("/e/chosen.enc"));
  QTest::mouseClick(page.browseButton(), Qt::LeftButton);
  ASSERT_EQ(files_.seen().size(), 1u);
  EXPECT_EQ(files_.seen()[0].filter, QStringLiteral("Зашифрованные файлы(*.enc)|*.enc||"));
  // The initial path is the input plus ".enc", the same rule as the default name.
  EXPECT_EQ(files_.seen()[0].initialPath, QStringLiteral("/d/a.enc"));
  EXPECT_EQ(files_.seen()[0].defaultSuffix, QStringLiteral("enc"));
  // A new name is taken; the page asks about an existing one itself on OK.
  EXPECT_TRUE(files_.seen()[0].save);
  EXPECT_FALSE(files_.seen()[0].confirmOverwrite);
  EXPECT_EQ(page.outputName(), QStringLiteral("/e/chosen.enc"));
  EXPECT_EQ(page.outputEdit()->text(), QStringLiteral("/e/chosen.enc"));
}

// "..." with the platform's dialog: the proposed name, a file still to be
// made, is taken as it stands, without a question from the file dialog.
TEST_F(Pages, EncryptFilePageBrowseTakesANewName) {
  // A real file in dir_, so the platform dialog opens in that directory and the chosen path can be
  // built from it.
  const QString input = touch(QStringLiteral("договор.doc"));
  QtFileDialogService platform;
  CEncryptFilePage page(prompts_, platform);
  page.setInput(input);
  page.initPage();
  page.show();
  // The click returns while the dialog is still open, so the test looks for it among the top-level
  // widgets.
  QTest::mouseClick(page.browseButton(), Qt::LeftButton);
  QFileDialog* dialog = nullptr;
  // Waits up to 3000 ms and keeps the last visible QFileDialog found.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* d = qobject_cast<QFileDialog*>(w); d != nullptr && d->isVisible()) dialog = d;
        return dialog != nullptr;
      },
      3000));
  // An open dialog would refuse the name with a modal "not found" inside
  // accept(): the test stops here rather than wait for it.
  ASSERT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  ASSERT_EQ(dialog->fileMode(), QFileDialog::AnyFile);
  ASSERT_TRUE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
  // "fileNameEdit" is the name field of the dialog Qt draws itself; the ASSERT stops the test if a
  // different dialog came up.
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  // Only the file name part is proposed: the input's name plus ".enc".
  EXPECT_EQ(name->text(), QStringLiteral("договор.doc.enc"));
  gui_test::expect_no_english(dialog);
  gui_test::screenshot(dialog, "encrypt_page_save_as");
  // Another new name typed over it.
  name->setText(QStringLiteral("новый.enc"));
  // QPointer turns null if the dialog deletes itself after accept, so the wait below cannot touch
  // a dead object.
  const QPointer<QFileDialog> watched(dialog);
  static_cast<QDialog*>(dialog)->accept();
  ASSERT_TRUE(QTest::qWaitFor([&] { return watched.isNull() || !watched->isVisible(); }, 3000));
  // The accepted path is the dialog's directory joined with the typed name, and the page takes it
  // without creating the file and without a box.
  const QString chosen = dir_.path() + QStringLiteral("/новый.enc");
  EXPECT_FALSE(QFileInfo::exists(chosen));
  EXPECT_EQ(page.outputName(), chosen);
  EXPECT_EQ(page.outputEdit()->text(), chosen);
  EXPECT_TRUE(prompts_.seen().empty());
}

TEST_F(Pages, EncryptFilePageValidation) {
  const QString existing = touch(QStringLiteral("exists.enc"));
  const QString input = touch(QStringLiteral("doc"));
  struct Case {
    const char* name;
    bool group;
    QString output;
    std::vector<int> answers;
    bool accepts;
    std::vector<QString> boxes;
  };
  const Case cases[] = {
      {"empty name",
       false,
       QString(),
       {IDOK},
       false,
       {QStringLiteral("Не задано имя файла с зашифрованными данными!")}},
      {"new file", false, dir_.path() + "/new.enc", {}, true, {}},
      {"output equal to the input", false, input, {}, true, {}},
      {"existing, No", false, existing, {IDNO}, false, {kReplace.arg(existing)}},
      {"existing, Yes", false, existing, {IDYES}, true, {kReplace.arg(existing)}},
      {"group", true, QString(), {}, true, {}},
  };
  // A fresh prompt service per case, so seen() and unexpected() count only that case's boxes.
  for (const Case& c : cases) {
    ScriptedPromptService prompts;
    for (int a : c.answers) prompts.queue(a);
    CEncryptFilePage page(prompts, files_);
    page.setGroup(c.group);
    page.setInput(input);
    page.initPage();
    page.outputEdit()->setText(c.output);
    // Preset to the opposite of the expected outcome, so the check below only passes if the
    // command really wrote the flag.
    bool accepted = !c.accepts;
    // command() returns true for a command it handled, here ID_PAGE_VALIDATE.
    EXPECT_TRUE(page.command(ID_PAGE_VALIDATE, &accepted)) << c.name;
    EXPECT_EQ(accepted, c.accepts) << c.name;
    EXPECT_EQ(texts(prompts), c.boxes) << c.name;
    EXPECT_EQ(prompts.unexpected(), 0) << c.name;
    // The Yes goes with the answer for that name only, so the operation does
    // not ask again; another name typed afterwards is no longer agreed.
    const bool agreed = c.answers == std::vector<int>{IDYES};
    EXPECT_EQ(page.replaceAgreed(), agreed) << c.name;
    // Any other name, here the output plus ".other", drops the agreement, even for the empty-name
    // case.
    page.outputEdit()->setText(c.output + QStringLiteral(".other"));
    EXPECT_FALSE(page.replaceAgreed()) << c.name;
    // Questions starting with "Файл" use Yes/No with a question icon; the empty-name error uses OK
    // with a stop icon.
    for (const auto& seen : prompts.seen()) {
      EXPECT_EQ(seen.flags, seen.text.startsWith(QStringLiteral("Файл")) ? unsigned{MB_YESNO | MB_ICONQUESTION}
                                                                         : unsigned{MB_OK | MB_ICONSTOP})
          << c.name;
    }
  }
}

TEST_F(Pages, SignPageNames) {
  struct Case {
    const char* name;
    bool group;
    bool detached;
    std::uint32_t result;
    std::uint32_t errorExist;
    const char* document;
    const char* output;
  };
  // A real result folder already holding "doc.txt.sgn.enc", so the ErrorExist 1 cases have a clash
  // to avoid.
  const QString out = dir_.path() + "/out";
  QDir().mkpath(out);
  touch(QStringLiteral("out/doc.txt.sgn.enc"));
  // '@' stands for the out folder, and "free:" marks an expected name that GetUnicalName computes.
  // A detached output "doc.txt.sga.enc" does not clash with the file there, and beside the input
  // no free name is sought.
  const Case cases[] = {
      {"embedded beside", false, false, 0, 0, "/d/doc.txt", "/d/doc.txt.sgn.enc"},
      {"detached beside", false, true, 0, 0, "/d/doc.txt", "/d/doc.txt.sga.enc"},
      {"into the result folder", false, false, 1, 0, "/d/doc.txt", "@/doc.txt.sgn.enc"},
      {"ErrorExist 1 gives a free name", false, false, 1, 1, "/d/doc.txt", "free:@/doc.txt.sgn.enc"},
      {"ErrorExist 1, no file there yet", false, true, 1, 1, "/d/doc.txt", "@/doc.txt.sga.enc"},
      {"ErrorExist 1 beside the input: no free name", false, false, 0, 1, "/d/doc.txt", "/d/doc.txt.sgn.enc"},
      {"group embedded", true, false, 0, 0, "Групповая обработка", "*.sgn.enc"},
      {"group detached in the folder", true, true, 1, 0, "Групповая обработка", "@/*.sga.enc"},
  };
  for (const Case& c : cases) {
    set_enc(c.result, out, c.errorExist);
    // Detached follows IsSgn, so the page's starting ending (.sgn.enc or .sga.enc) comes from the
    // settings.
    set_log(1, 0, c.detached ? 1 : 0);
    CSignPage page(prompts_, files_);
    page.setGroup(c.group);
    page.setDocument(QString::fromUtf8(c.document));
    page.initPage();
    QString want = QString::fromUtf8(c.output).replace(QLatin1Char('@'), out);
    // mid(5) strips "free:"; the engine's name for the taken path must differ from it and carry
    // "[1]".
    if (want.startsWith(QStringLiteral("free:"))) {
      // The engine's free name for the one already there: a "[n]" in it.
      const QString taken = want.mid(5);
      want = GetUnicalName(taken);
      EXPECT_NE(want, taken) << c.name;
      EXPECT_TRUE(want.contains(QStringLiteral("[1]"))) << c.name;
    }
    EXPECT_EQ(page.outputName().toStdString(), want.toStdString()) << c.name;
    EXPECT_EQ(page.outputEdit()->text(), want) << c.name;
    EXPECT_EQ(page.detachedBox()->isChecked(), c.detached) << c.name;
    EXPECT_TRUE(page.certificateBox()->isChecked()) << c.name;
    EXPECT_FALSE(page.timeBox()->isChecked()) << c.name;
    // The edits and "..." are enabled only outside a group.
    EXPECT_EQ(page.outputEdit()->isEnabled(), !c.group) << c.name;
    EXPECT_EQ(page.documentEdit()->isEnabled(), !c.group) << c.name;
    EXPECT_EQ(page.browseButton()->isEnabled(), !c.group) << c.name;
  }
}

TEST_F(Pages, SignPageDetachedBoxRenames) {
  struct Case {
    const char* typed;
    const char* ticked;    // after ticking
    const char* unticked;  // after clearing again
  };
  // Only the ".sgn.enc" and ".sga.enc" endings are swapped. "/d/a.sga.enc" is already detached, so
  // ticking keeps it and clearing makes it ".sgn.enc". "/d/typed.sgn" lacks ".enc" and is left as
  // typed.
  const Case cases[] = {
      {"/d/a.txt.sgn.enc", "/d/a.txt.sga.enc", "/d/a.txt.sgn.enc"},
      {"/d/a.sga.enc", "/d/a.sga.enc", "/d/a.sgn.enc"},
      {"/d/typed.bin", "/d/typed.bin", "/d/typed.bin"},
      {"/d/typed.enc", "/d/typed.enc", "/d/typed.enc"},
      {"/d/typed.sgn", "/d/typed.sgn", "/d/typed.sgn"},
  };
  // IsSgn 0 makes the detached box start clear, so the first click ticks it and the second clears
  // it.
  set_log(0, 0, 0);
  for (const Case& c : cases) {
    // The free function is checked with the ticked state beside the page, so both must agree.
    EXPECT_EQ(sign_page_format_change(QString::fromUtf8(c.typed), true), QString::fromUtf8(c.ticked)) << c.typed;
    CSignPage page(prompts_, files_);
    page.setDocument(QStringLiteral("/d/a.txt"));
    page.initPage();
    page.outputEdit()->setText(QString::fromUtf8(c.typed));
    QTest::mouseClick(page.detachedBox(), Qt::LeftButton);
    EXPECT_TRUE(page.detachedBox()->isChecked());
    EXPECT_EQ(page.outputEdit()->text(), QString::fromUtf8(c.ticked)) << c.typed;
    QTest::mouseClick(page.detachedBox(), Qt::LeftButton);
    EXPECT_EQ(page.outputEdit()->text(), QString::fromUtf8(c.unticked)) << c.typed;
  }
}

TEST_F(Pages, SignPageValidation) {
  const QString existing = touch(QStringLiteral("exists.sgn.enc"));
  struct Case {
    const char* name;
    bool author;
    bool group;
    QString output;
    std::vector<int> answers;
    bool accepts;
    std::vector<QString> boxes;
  };
  // Without an author the page refuses before looking at the name: the "no author" case has a
  // usable new name, yet only the author box appears.
  const Case cases[] = {
      {"no author",
       false,
       false,
       dir_.path() + "/n.sgn.enc",
       {IDOK},
       false,
       {QStringLiteral("Не задан  автор подписи!")}},
      {"no author in a group", false, true, QString(), {IDOK}, false, {QStringLiteral("Не задан  автор подписи!")}},
      {"new file", true, false, dir_.path() + "/n.sgn.enc", {}, true, {}},
      {"existing, No", true, false, existing, {IDNO}, false, {kReplace.arg(existing)}},
      {"existing, Yes", true, false, existing, {IDYES}, true, {kReplace.arg(existing)}},
      {"output equal to the document", true, false, existing, {}, true, {}},
      {"group", true, true, QString(), {}, true, {}},
  };
  for (const Case& c : cases) {
    ScriptedPromptService prompts;
    for (int a : c.answers) prompts.queue(a);
    CSignPage page(prompts, files_);
    // Without a filler the combo stays empty and author() has no value, as the check below
    // expects.
    if (c.author) page.setAuthorFiller(one_author(QStringLiteral("0A1B")));
    page.setGroup(c.group);
    // The "equal" case uses the existing file as the document, so the output names the document
    // itself and no replace question comes.
    const bool sameAsDocument = QString::fromUtf8(c.name).contains(QStringLiteral("equal"));
    page.setDocument(sameAsDocument ? existing : dir_.path() + "/doc");
    page.initPage();
    // Group cases leave the disabled edit alone.
    if (!c.group) page.outputEdit()->setText(c.output);
    bool accepted = !c.accepts;
    page.command(ID_PAGE_VALIDATE, &accepted);
    EXPECT_EQ(accepted, c.accepts) << c.name;
    EXPECT_EQ(texts(prompts), c.boxes) << c.name;
    EXPECT_EQ(prompts.unexpected(), 0) << c.name;
    // An author is returned whenever one was filled in, even when validation refused because of
    // the name.
    EXPECT_EQ(page.author().has_value(), c.author) << c.name;
    const bool agreed = c.answers == std::vector<int>{IDYES};
    EXPECT_EQ(page.replaceAgreed(), agreed) << c.name;
    if (c.author) {
      EXPECT_EQ(page.author()->name, QStringLiteral("0A1B")) << c.name;
    }
  }
}

TEST_F(Pages, SignPageBrowseOpensASaveDialog) {
  set_log(0, 0, 0);
  CSignPage page(prompts_, files_);
  page.setDocument(QStringLiteral("/d/a"));
  page.initPage();
  files_.queue(QStringLiteral("/e/новый.sgn.enc"));
  QTest::mouseClick(page.browseButton(), Qt::LeftButton);
  // A copy, so the second click, which records another request, leaves `asked` untouched.
  const std::vector<FileDialogRequest> seen = files_.seen();
  ASSERT_EQ(seen.size(), 1u);
  const FileDialogRequest& asked = seen[0];
  EXPECT_TRUE(asked.save);
  EXPECT_FALSE(asked.confirmOverwrite);
  // With the detached box clear, the proposed name is the document plus ".sgn.enc".
  EXPECT_EQ(asked.initialPath, QStringLiteral("/d/a.sgn.enc"));
  EXPECT_EQ(asked.filter, QStringLiteral("Зашифрованные файлы(*.enc)|*.enc||"));
  EXPECT_EQ(page.outputName(), QStringLiteral("/e/новый.sgn.enc"));
  EXPECT_EQ(page.outputEdit()->text(), QStringLiteral("/e/новый.sgn.enc"));
  EXPECT_TRUE(prompts_.seen().empty());
  // Cancelled: the name stays.
  QTest::mouseClick(page.browseButton(), Qt::LeftButton);
  EXPECT_EQ(files_.seen().size(), 2u);
  EXPECT_EQ(page.outputName(), QStringLiteral("/e/новый.sgn.enc"));
}

// Result 1 without a ResultPath names no folder: the outputs stay beside
// their inputs instead of going to "/<name>.enc".
TEST_F(Pages, ResultFolderRuleNeedsAFolder) {
  struct Case {
    const char* name;
    bool group;
    const char* encrypted;
    const char* signedEncrypted;
  };
  const Case cases[] = {
      {"one file", false, "/d/doc.txt.enc", "/d/doc.txt.sgn.enc"},
      {"group", true, "*.enc", "*.sgn.enc"},
  };
  SortSettings enc;
  enc.Result = 1;
  // ErrorExist 1 and a namer that appends "[1]" are given, yet the expected names carry no "[1]",
  // so without a folder the free-name rule is not applied either.
  enc.ErrorExist = 1;
  for (const Case& c : cases) {
    const QString input = c.group ? QStringLiteral("Групповая обработка") : QStringLiteral("/d/doc.txt");
    EXPECT_EQ(encrypt_page_output(input, c.group, enc), QString::fromUtf8(c.encrypted)) << c.name;
    // Arguments: input, group, detached false, settings, and the free-name function.
    EXPECT_EQ(sign_page_output(input, c.group, false, enc, [](const QString& n) { return n + "[1]"; }),
              QString::fromUtf8(c.signedEncrypted))
        << c.name;
  }
  // Both pages read the settings so.
  set_enc(1, QString());
  set_log(0, 0, 0);
  CEncryptFilePage encrypt(prompts_, files_);
  encrypt.setInput(QStringLiteral("/d/doc.txt"));
  encrypt.initPage();
  EXPECT_EQ(encrypt.outputEdit()->text(), QStringLiteral("/d/doc.txt.enc"));
  CSignPage sign(prompts_, files_);
  sign.setDocument(QStringLiteral("/d/doc.txt"));
  sign.initPage();
  EXPECT_EQ(sign.outputEdit()->text(), QStringLiteral("/d/doc.txt.sgn.enc"));
}

TEST_F(Pages, SignPageViewShowsTheChosenAuthorsCertificate) {
  CSignPage page(prompts_, files_);
  page.setAuthorFiller(one_author(QStringLiteral("0A")));
  QByteArray shown;
  // The viewer gets the chosen author's serNum bytes, "der" from one_author.
  page.setViewer([&shown](const QByteArray& der) { shown = der; });
  page.initPage();
  page.OnViewCertificate();
  EXPECT_EQ(shown, QByteArray("der"));
}

}  // namespace
}  // namespace dsutils::widgets
