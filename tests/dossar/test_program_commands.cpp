// Every dialog of the tray menu opened through the frame's command, as the
// program binds it: the window comes up (screenshot), its OK (or Close)
// ends it, and what it wrote is in the registry store. Saving the
// configuration and loading it back go through the same commands, the file
// dialog answered by a script.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <string>

#include "dossar/settings/config_transfer.h"
#include "dossar/settings/settings_store.h"
#include "dossar/shell/main_frame.h"
#include "dossar/shell/program_commands.h"
#include "dossar/shell/tray_menu.h"
#include "dsutils/kit/error_text_loader.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/prompt_service.h"
#include "platform/message_box.h"
#include "tests/dossar/fake_tray_icon.h"
#include "tests/support/gui_test.h"

namespace dossar {
namespace {

// Presses the first button of the modal window shown next whose text is one
// of `texts`, after a screenshot of it; a window still open after that is
// rejected. Records the window's title.
void answer_next_window(const QStringList& texts, const std::string& shot, QString* title, int tries = 100) {
  // The check runs 30 ms later inside the modal loop that OnCommand enters; with no visible dialog
  // yet it reschedules, up to tries times (100 × 30 ms, about 3 s), then gives up and leaves title
  // untouched so the caller's check fails.
  QTimer::singleShot(30, [=] {
    QWidget* modal = QApplication::activeModalWidget();
    auto* dialog = qobject_cast<QDialog*>(modal);
    if (dialog == nullptr || !dialog->isVisible()) {
      if (tries > 0) answer_next_window(texts, shot, title, tries - 1);
      return;
    }
    *title = dialog->windowTitle();
    gui_test::screenshot(dialog, shot);
    // QPointer becomes null if the click deletes the dialog, so the delayed check never touches a
    // freed window.
    QPointer<QDialog> open(dialog);
    // Texts are tried in order over all buttons, so a window with both "Применить" and "Закрыть"
    // gets "Применить" pressed.
    for (const QString& text : texts) {
      for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>()) {
        if (b->text() == text && b->isVisible() && b->isEnabled()) {
          b->click();
          // A window the click left open, such as one whose apply button keeps it up, is rejected
          // 300 ms later so the modal loop still ends.
          QTimer::singleShot(300, [open] {
            if (open && open->isVisible()) open->reject();
          });
          return;
        }
      }
    }
    // No button matched, so the window is rejected at once rather than blocking the test.
    dialog->reject();
  });
}

class ProgramCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The registry database and the data folder point into the temporary directory, so each test
    // starts empty and writes nowhere else.
    qputenv("DOSSAR_REGISTRY_DB", (dir_.path() + "/registry.db").toUtf8());
    qputenv("XDG_DATA_HOME", (dir_.path() + "/data").toUtf8());
    // Commands are bound before any test calls OnCommand; the prompts, file dialogs and error
    // texts they use are the scripted services below.
    BindProgramCommands(frame_, {&prompts_, &files_, &errors_});
  }
  void TearDown() override {
    qunsetenv("DOSSAR_REGISTRY_DB");
    qunsetenv("XDG_DATA_HOME");
  }

  QTemporaryDir dir_;
  FakeTrayIcon icon_;
  dsutils::widgets::ScriptedPromptService prompts_;
  dsutils::widgets::ScriptedFileDialogService files_;
  // Built over prompts_, which is declared earlier and so exists first; frame_ likewise depends on
  // icon_ and files_ declared before it.
  dsutils::widgets::ErrorTextLoader errors_{prompts_};
  CMainFrame frame_{icon_, files_};
};

TEST_F(ProgramCommands, EveryDialogOpensFromItsCommandAndWhatItWritesIsStored) {
  // Made in the test body, after SetUp has set DOSSAR_REGISTRY_DB.
  settings::CSettingsStore store;
  struct Case {
    int id;
    const char* shot;
    const char* title;
    std::function<bool()> stored;  // null: the window stores nothing on close
  };
  const QStringList ok{QStringLiteral("Применить"), QStringLiteral("Закрыть"), QStringLiteral("Выйти")};
  const Case cases[] = {
      {cmd::kLdapSettings, "tray_ldap_settings", "Справочник LDAP",
       [&] {
         // start is preset to 1 and only the port is checked; port must come back as "389".
         std::uint32_t start = 1;
         std::string connect, port, search;
         return store.GetLdapSettings(start, connect, port, search) && port == "389";
       }},
      {cmd::kMailSettings, "tray_mail_settings", "Обработка почты",
       [&] {
         settings::MailSettings s;
         return store.GetMailSettings(s);
       }},
      {cmd::kGeneralSettings, "tray_general_settings", "Общие настройки",
       [&] {
         settings::EventLogSettings s;
         return store.GetEventLogSettings(s);
       }},
      {cmd::kFileSettings, "tray_file_settings", "Обработка файлов",
       [&] {
         // isAuto is preset to 7, so a value other than 7 proves the getter wrote it.
         std::uint32_t isAuto = 7;
         std::vector<std::string> users;
         return store.GetEncryptSettings(isAuto, users) && isAuto != 7;
       }},
      {cmd::kFileSorting, "tray_file_sorting", "Сортировка в криптооперациях с файлами",
       [&] {
         settings::SortingSettings s;
         // The file sorting window must store both the "SGN" and "DOC" entries, while sign sorting
         // below needs only "SGN".
         return store.GetSortSettings("SGN", s) && store.GetSortSettings("DOC", s);
       }},
      {cmd::kSignSorting, "tray_sign_sorting", "Параметры сортировки при подписывании",
       [&] {
         settings::SortingSettings s;
         return store.GetSortSettings("SGN", s);
       }},
      {cmd::kEventLog, "tray_event_log", "Журнал событий ", nullptr},
      {cmd::kCertDirectory, "tray_certificate_directory", "Локальный справочник сертификатов", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(frame_.CommandWorks(c.id)) << c.shot;
    QString title;
    // The answer is scheduled before OnCommand because OnCommand blocks until the modal window
    // closes.
    answer_next_window(ok, c.shot, &title);
    frame_.OnCommand(c.id);
    EXPECT_EQ(title, QString::fromUtf8(c.title)) << c.shot;
    if (c.stored) {
      EXPECT_TRUE(c.stored()) << c.shot;
    }
    // After each window closes, the tray menu must be enabled again and no dialog may stay
    // visible.
    EXPECT_TRUE(frame_.tray().menuEnabled()) << c.shot;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (qobject_cast<QDialog*>(w) != nullptr) {
        EXPECT_FALSE(w->isVisible()) << c.shot;
      }
    }
  }
}

TEST_F(ProgramCommands, TheConfigurationIsSavedAndLoadedBackThroughTheMenu) {
  const QString file = dir_.path() + "/Настройки Dossar.cfg";
  // One path for the save dialog and one IDOK for the box that confirms the save.
  files_.queue(file);
  prompts_.queue(dsutils::IDOK);
  frame_.OnCommand(cmd::kSaveConfig);
  ASSERT_TRUE(QFile::exists(file));
  ASSERT_EQ(files_.seen().size(), 1u);
  EXPECT_TRUE(files_.seen()[0].save);
  EXPECT_EQ(files_.seen()[0].initialPath, QStringLiteral("config.cfg"));
  ASSERT_FALSE(prompts_.seen().empty());
  const QString saved = prompts_.seen().back().text;
  // The expected text holds the path as QFile::encodeName gives it, which covers the Cyrillic name
  // with its space.
  EXPECT_EQ(saved, QString::fromStdString(
                       settings::FormatText(settings::kSaveConfigDoneText, QFile::encodeName(file).toStdString())));

  files_.queue(file);
  // Four IDYES answers are queued for the boxes loading shows; the last box shown must be the
  // load-done text.
  for (int i = 0; i < 4; ++i) prompts_.queue(dsutils::IDYES);
  frame_.OnCommand(cmd::kLoadConfig);
  ASSERT_EQ(files_.seen().size(), 2u);
  EXPECT_FALSE(files_.seen()[1].save);
  const QString loaded = prompts_.seen().back().text;
  EXPECT_EQ(loaded, QString::fromStdString(
                        settings::FormatText(settings::kLoadConfigDoneText, QFile::encodeName(file).toStdString())));
  // No file dialog was asked for without a queued answer.
  EXPECT_EQ(files_.unexpected(), 0);
}

}  // namespace
}  // namespace dossar
