// Qt's own texts in Russian: the catalogue installed once per application,
// the system's words on every box's buttons, and the file dialogs (their
// labels, buttons and Qt's own questions) free of English.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <memory>
#include <optional>
#include <vector>

#include "dsutils/engine/ui/ui.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/prompt_service.h"
#include "dsutils/kit/qt_translation.h"
#include "tests/support/gui_test.h"

namespace dsutils::widgets {
namespace {

// QDialogButtonBox::button returns null for a button the box lacks, so only buttons passed to the
// box's constructor may be asked for.
QString text_of(QDialogButtonBox& box, QDialogButtonBox::StandardButton b) { return box.button(b)->text(); }

// Both calls return true, and qApp ends with exactly two direct QTranslator children. Only Yes and
// No carry an ampersand mnemonic.
TEST(QtTranslation, InstalledOncePerApplicationWithTheSystemsWords) {
  ASSERT_TRUE(InstallQtTranslation()) << "Qt's Russian catalogue (qt6-translations-l10n) is not installed";
  ASSERT_TRUE(InstallQtTranslation());
  EXPECT_EQ(qApp->findChildren<QTranslator*>(QString(), Qt::FindDirectChildrenOnly).size(), 2);
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Yes | QDialogButtonBox::No |
                       QDialogButtonBox::Retry | QDialogButtonBox::Save | QDialogButtonBox::Open);
  // The system's own words, and Qt's catalogue for the rest.
  EXPECT_EQ(text_of(box, QDialogButtonBox::Ok), QStringLiteral("ОК"));
  EXPECT_EQ(text_of(box, QDialogButtonBox::Cancel), QStringLiteral("Отмена"));
  EXPECT_EQ(text_of(box, QDialogButtonBox::Yes), QStringLiteral("&Да"));
  EXPECT_EQ(text_of(box, QDialogButtonBox::No), QStringLiteral("&Нет"));
  EXPECT_EQ(text_of(box, QDialogButtonBox::Retry), QStringLiteral("Повтор"));
  EXPECT_EQ(text_of(box, QDialogButtonBox::Save), QStringLiteral("Сохранить"));
  EXPECT_EQ(text_of(box, QDialogButtonBox::Open), QStringLiteral("Открыть"));
}

// Each case pairs a text with the English words english_words must report, empty for none. Tokens
// that look like file names with an extension, paths and filter patterns are not reported, but a
// bare English word such as exists is.
TEST(QtTranslation, EnglishWordsAreFound) {
  const struct {
    const char* text;
    const char* words;
  } cases[] = {
      {"Look in:", "Look in"},
      {"&Имя файла:", ""},
      {"Зашифрованные файлы (*.enc)", ""},
      {"Сертификаты (*.pem *.der);;Все файлы (*)", ""},
      {"Dossar", ""},
      {"ОК", ""},
      {"OK", "OK"},
      {"Файл exists.enc уже существует", ""},
      {"Файл /tmp/out уже", ""},
      {"Файл exists уже", "exists"},
      {"(Files of type)", "Files of type"},
      {"Yes", "Yes"},
  };
  for (const auto& c : cases) EXPECT_EQ(gui_test::english_words(QString::fromUtf8(c.text)), c.words) << c.text;
}

// The box opened as the engine opens it, each of its buttons clicked in turn.
TEST(RussianBoxes, EveryButtonShowsTheSystemsWordAndAnswers) {
  // Each case opens one box with the given flags; every listed button is then pressed in its own
  // round, and the answer it must report is checked.
  struct Button {
    const char* text;
    int answer;
  };
  struct Case {
    unsigned flags;
    std::vector<Button> buttons;
  };
  const Case cases[] = {
      {MB_OK | MB_ICONSTOP, {{"ОК", IDOK}}},
      {MB_OKCANCEL | MB_ICONINFORMATION, {{"ОК", IDOK}, {"Отмена", IDCANCEL}}},
      {MB_YESNO | MB_ICONQUESTION, {{"Да", IDYES}, {"Нет", IDNO}}},
      {MB_YESNOCANCEL, {{"Да", IDYES}, {"Нет", IDNO}, {"Отмена", IDCANCEL}}},
      {MB_RETRYCANCEL | MB_ICONEXCLAMATION, {{"Повтор", IDRETRY}, {"Отмена", IDCANCEL}}},
  };
  // One prompt service serves every box. open only shows the box; the answer arrives later through
  // the callback.
  BoxPromptService prompts;
  for (const Case& c : cases) {
    for (const Button& pressed : c.buttons) {
      int answer = 0;
      prompts.open(QStringLiteral("Установите ключевой носитель!"), c.flags, [&answer](int a) { answer = a; });
      QMessageBox* box = nullptr;
      // Waits up to three seconds for a visible message box. If several are visible, the last one
      // found is kept.
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
              if (auto* b = qobject_cast<QMessageBox*>(w); b != nullptr && b->isVisible()) box = b;
            return box != nullptr;
          },
          3000));
      QStringList shown;
      for (QAbstractButton* b : box->buttons()) shown << b->text();
      QStringList wanted;
      for (const Button& b : c.buttons) wanted << QString::fromUtf8(b.text);
      // Both lists are sorted so only the set of button texts is compared, not the order the box
      // lays them out in.
      shown.sort();
      wanted.sort();
      EXPECT_EQ(shown, wanted) << c.flags;
      gui_test::expect_no_english(box);
      QAbstractButton* target = nullptr;
      // The button is chosen by exact text, so these texts must match what the box shows, mnemonic
      // marks included.
      for (QAbstractButton* b : box->buttons())
        if (b->text() == QString::fromUtf8(pressed.text)) target = b;
      ASSERT_NE(target, nullptr) << pressed.text;
      QTest::mouseClick(target, Qt::LeftButton);
      // answer starts at 0, and the wait ends once the callback replaces it.
      ASSERT_TRUE(QTest::qWaitFor([&] { return answer != 0; }, 3000)) << pressed.text;
      EXPECT_EQ(answer, pressed.answer) << pressed.text;
    }
  }
}

// Returns null after three seconds if no file dialog is visible; every caller asserts on that.
QFileDialog* wait_file_dialog() {
  QFileDialog* dialog = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* d = qobject_cast<QFileDialog*>(w); d != nullptr && d->isVisible()) dialog = d;
        return dialog != nullptr;
      },
      3000);
  return dialog;
}

QString label_text(QFileDialog* dialog, const char* name) {
  auto* label = dialog->findChild<QLabel*>(QString::fromLatin1(name));
  return label != nullptr ? label->text() : QStringLiteral("<none>");
}

// For each mode the dialog is opened through the service, its title, labels and buttons are
// compared with Russian texts, and it is then rejected.
TEST(RussianFileDialogs, OpenAndSaveDialogsSpeakRussian) {
  const QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  struct Case {
    bool save;
    const char* title;
    const char* acceptText;
    const char* shot;
  };
  const Case cases[] = {
      {true, "Сохранить как", "&Сохранить", "file_dialog_save_russian"},
      {false, "Открыть", "&Открыть", "file_dialog_open_russian"},
  };
  for (const Case& c : cases) {
    QtFileDialogService files;
    int calls = 0;
    // The filter is written as label and pattern pairs separated by '|' and ending with '||'.
    files.open({c.save, QString(), scratch.path() + QStringLiteral("/договор.doc.enc"),
                QStringLiteral("Зашифрованные файлы(*.enc)|*.enc|Все файлы (*.*)|*.*||"), QString()},
               [&calls](const std::optional<QString>&) { ++calls; });
    QFileDialog* dialog = wait_file_dialog();
    ASSERT_NE(dialog, nullptr) << c.shot;
    EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(c.title));
    EXPECT_EQ(label_text(dialog, "lookInLabel"), QStringLiteral("Перейти к:"));
    EXPECT_EQ(label_text(dialog, "fileNameLabel"), QStringLiteral("&Имя файла:"));
    EXPECT_EQ(label_text(dialog, "fileTypeLabel"), QStringLiteral("Типы файлов:"));
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->button(c.save ? QDialogButtonBox::Save : QDialogButtonBox::Open)->text(),
              QString::fromUtf8(c.acceptText));
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Отмена"));
    gui_test::expect_no_english(dialog);
    gui_test::screenshot(dialog, c.shot);
    dialog->reject();
    // Rejecting must call the callback exactly once before the next case opens its own dialog.
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 2000));
  }
}

// A name accepted in the dialog: a missing file in an open dialog and an
// existing one in a save dialog that asks itself get Qt's own question, in
// Russian; a save dialog whose caller asks takes the existing name at once.
TEST(RussianFileDialogs, QtsOwnQuestionsAreRussianAndOnlyWhereWanted) {
  const QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  {
    // The file is created empty and closed at the end of this scope, so save dialogs see an
    // existing name.
    QFile existing(scratch.path() + QStringLiteral("/договор.doc.enc"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  }
  struct Case {
    const char* what;
    bool save;
    bool confirmOverwrite;
    const char* name;
    const char* question;  // empty: none
    std::vector<const char*> buttons;
    const char* shot;
  };
  const Case cases[] = {
      {"missing file",
       false,
       true,
       "нет-такого.enc",
       "нет-такого.enc\nФайл не найден.\nПроверьте правильность указанного имени файла.",
       {"ОК"},
       "file_dialog_not_found"},
      {"existing file, the dialog asks",
       true,
       true,
       "договор.doc.enc",
       "договор.doc.enc уже существует.\nЗаменить его?",
       {"&Да", "&Нет"},
       "file_dialog_replace"},
      {"existing file, the caller asks", true, false, "договор.doc.enc", "", {}, ""},
  };
  for (const Case& c : cases) {
    QtFileDialogService files;
    // The outer optional is empty until the callback runs; the inner one is empty when the dialog
    // was cancelled.
    std::optional<std::optional<QString>> answer;
    FileDialogRequest request{c.save, QString(), scratch.path() + QStringLiteral("/"),
                              QStringLiteral("Все файлы (*.*)|*.*||"), QString()};
    request.confirmOverwrite = c.confirmOverwrite;
    files.open(request, [&answer](std::optional<QString> a) { answer = std::move(a); });
    QFileDialog* dialog = wait_file_dialog();
    ASSERT_NE(dialog, nullptr) << c.what;
    // DontConfirmOverwrite is set exactly when the caller does its own asking.
    EXPECT_EQ(dialog->testOption(QFileDialog::DontConfirmOverwrite), !c.confirmOverwrite) << c.what;
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromUtf8(c.name));
    // Qt's question is modal inside accept(): it is looked at and answered
    // from a timer, with its refusing button.
    QString question;
    QStringList buttons;
    // accept() runs the question's own modal loop, so this timer fires inside that loop every 10
    // ms.
    QTimer look;
    look.setInterval(10);
    QObject::connect(&look, &QTimer::timeout, [&] {
      for (QMessageBox* box : dialog->findChildren<QMessageBox*>()) {
        if (!box->isVisible()) continue;
        // Stopping first means only one box is handled, even if another tick arrives before reject
        // returns.
        look.stop();
        question = box->text();
        for (QAbstractButton* b : box->buttons()) buttons << b->text();
        gui_test::expect_no_english(box);
        gui_test::screenshot(box, c.shot);
        box->reject();
        return;
      }
    });
    look.start();
    static_cast<QDialog*>(dialog)->accept();
    // Stops the timer even when no question was shown.
    look.stop();
    EXPECT_EQ(question, QString::fromUtf8(c.question)) << c.what;
    QStringList wanted;
    for (const char* b : c.buttons) wanted << QString::fromUtf8(b);
    EXPECT_EQ(buttons, wanted) << c.what;
    // Without a question the dialog accepts the name straight away and the callback receives the
    // full path.
    if (question.isEmpty()) {
      // Taken at once.
      ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 2000)) << c.what;
      ASSERT_TRUE(answer->has_value()) << c.what;
      EXPECT_EQ(**answer, scratch.path() + QStringLiteral("/договор.doc.enc"));
    } else {
      // Refused: the dialog stays for another name.
      EXPECT_TRUE(dialog->isVisible()) << c.what;
      // No callback yet: refusing the question leaves the dialog open, and only the reject below
      // ends it, with an empty answer.
      EXPECT_FALSE(answer.has_value()) << c.what;
      dialog->reject();
      ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 2000)) << c.what;
      EXPECT_FALSE(answer->has_value()) << c.what;
    }
  }
}

}  // namespace
}  // namespace dsutils::widgets
