// The key-file dialog: its texts, the read-only medium folder, the key file
// typed or chosen through "...", OK and Cancel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/key_file_dialog.h"
#include "tests/dsutils/com/type_text.h"
#include "tests/support/gui_test.h"

namespace dsutils::widgets {
namespace {

// Returns the first visible top-level QFileDialog, or null; the test polls it to catch the real
// chooser once it appears.
QFileDialog* open_file_dialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QFileDialog*>(w); d != nullptr && d->isVisible()) return d;
  return nullptr;
}

TEST(KeyFileDialog, ShowsItsTextsAndTheMediumReadOnly) {
  ScriptedFileDialogService files;
  // The scripted service answers each request from its queue instead of showing a chooser, and
  // records what was asked.
  CKeyFileDlg dlg(files);
  dlg.setMediumFolder(QStringLiteral("/media/ключ/DB"));
  dlg.setKeyFile(QStringLiteral("/media/ключ/DB/keys/secret.key"));
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Файл секретного ключа"));
  QStringList labels;
  // The labels are compared as a list, so both their texts and the order findChildren returns them
  // in matter.
  for (QLabel* l : dlg.findChildren<QLabel*>()) labels << l->text();
  EXPECT_EQ(labels,
            (QStringList{QStringLiteral("Каталог ключевого носителя"), QStringLiteral("Файл секретного ключа")}));
  EXPECT_EQ(dlg.okButton()->text(), QStringLiteral("OK"));
  EXPECT_EQ(dlg.cancelButton()->text(), QStringLiteral("Отмена"));
  EXPECT_EQ(dlg.browseButton()->text(), QStringLiteral("..."));
  EXPECT_TRUE(dlg.mediumEdit()->isReadOnly());
  EXPECT_FALSE(dlg.keyFileEdit()->isReadOnly());
  EXPECT_EQ(dlg.mediumFolder(), QStringLiteral("/media/ключ/DB"));
  gui_test::screenshot(&dlg, "key_file_dialog_216");
  gui_test::expect_no_clipped_text(&dlg);

  // Typing into the medium folder changes nothing; the key file follows the field.
  testing::type_text(dlg.mediumEdit(), QStringLiteral("x"));
  EXPECT_EQ(dlg.mediumFolder(), QStringLiteral("/media/ключ/DB"));
  // Cleared first so the typed text replaces the old key path instead of adding to it.
  dlg.keyFileEdit()->clear();
  testing::type_text(dlg.keyFileEdit(), QStringLiteral("/tmp/другой.key"));
  EXPECT_EQ(dlg.keyFile(), QStringLiteral("/tmp/другой.key"));
}

// "..." asks with the key filter and the current name; a choice replaces the
// name, a cancelled choice keeps it.
TEST(KeyFileDialog, BrowseReplacesTheKeyFileOnlyWhenOneIsChosen) {
  ScriptedFileDialogService files;
  CKeyFileDlg dlg(files);
  dlg.setMediumFolder(QStringLiteral("/media/usb"));
  dlg.setKeyFile(QStringLiteral("/media/usb/old.key"));
  // Two answers are queued: a chosen path, then nullopt, which stands for a cancelled choice.
  files.queue(QStringLiteral("/media/usb/keys/новый.key"));
  files.queue(std::nullopt);
  dlg.browseButton()->click();
  EXPECT_EQ(dlg.keyFile(), QStringLiteral("/media/usb/keys/новый.key"));
  dlg.browseButton()->click();
  EXPECT_EQ(dlg.keyFile(), QStringLiteral("/media/usb/keys/новый.key"));
  const auto seen = files.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].save);
  EXPECT_EQ(seen[0].filter, QStringLiteral("Секретный ключ (*.*)|*.*||"));
  EXPECT_EQ(seen[0].initialPath, QStringLiteral("/media/usb/old.key"));
  // The second request starts from the name the first choice put in, not the original old.key.
  EXPECT_EQ(seen[1].initialPath, QStringLiteral("/media/usb/keys/новый.key"));
  EXPECT_TRUE(seen[0].defaultSuffix.isEmpty());
  EXPECT_TRUE(dlg.browseButton()->isEnabled());
  // Zero means no request came beyond the two queued answers.
  EXPECT_EQ(files.unexpected(), 0);
}

// The real file dialog: "all files" of the key filter includes names
// without a dot; closing it keeps the name.
TEST(KeyFileDialog, TheRealFileDialogOffersEveryFile) {
  QtFileDialogService files;
  CKeyFileDlg dlg(files);
  dlg.setKeyFile(QStringLiteral("/tmp/secret"));
  dlg.show();
  dlg.browseButton()->click();
  QFileDialog* chooser = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (chooser = open_file_dialog()) != nullptr; }, 3000));
  // The filter string "Секретный ключ (*.*)|*.*||", checked in the scripted test, reaches the real
  // dialog as "(*)", so names without a dot match as well.
  EXPECT_EQ(chooser->nameFilters(), QStringList{QStringLiteral("Секретный ключ (*)")});
  EXPECT_EQ(chooser->acceptMode(), QFileDialog::AcceptOpen);
  gui_test::expect_no_english(chooser);
  gui_test::screenshot(chooser, "key_file_chooser");
  EXPECT_FALSE(dlg.browseButton()->isEnabled());  // one chooser at a time
  chooser->reject();
  // The chooser's close is handled asynchronously, so the test waits for browse to be enabled
  // again before checking the name.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.browseButton()->isEnabled(); }, 2000));
  EXPECT_EQ(dlg.keyFile(), QStringLiteral("/tmp/secret"));
}

TEST(KeyFileDialog, OkAcceptsAndCancelRejects) {
  ScriptedFileDialogService files;
  struct Row {
    bool ok;
    int result;
  } rows[] = {{true, QDialog::Accepted}, {false, QDialog::Rejected}};
  for (const Row& row : rows) {
    CKeyFileDlg dlg(files);
    dlg.setKeyFile(QStringLiteral("/k"));
    // open() shows the dialog modally without blocking, so the click can follow directly.
    dlg.open();
    (row.ok ? dlg.okButton() : dlg.cancelButton())->click();
    EXPECT_EQ(dlg.result(), row.result);
    EXPECT_FALSE(dlg.isVisible());
    // Neither button changes the key file.
    EXPECT_EQ(dlg.keyFile(), QStringLiteral("/k"));
  }
}

}  // namespace
}  // namespace dsutils::widgets
