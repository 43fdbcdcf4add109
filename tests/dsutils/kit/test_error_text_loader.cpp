// The main program's boxes for result codes: the text from each kind of
// error-text library (none, the stand-in, one without its export, one that
// answers null or without end), and the box the prompt service makes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <cstdlib>
#include <memory>
#include <string>

#include "dsutils/kit/error_text_loader.h"
#include "dsutils/kit/prompt_service.h"
#include "platform/dynlib.h"
#include "platform/message_box.h"
#include "tests/support/gui_test.h"

namespace dsutils::widgets {
namespace {

// DOSSAR_LIB_PATH for the loader made in its scope.
class LibraryFolder {
 public:
  explicit LibraryFolder(const std::string& dir) { setenv("DOSSAR_LIB_PATH", dir.c_str(), 1); }
  ~LibraryFolder() { unsetenv("DOSSAR_LIB_PATH"); }
  LibraryFolder(const LibraryFolder&) = delete;
  LibraryFolder& operator=(const LibraryFolder&) = delete;
};

TEST(KitErrorText, TextOfEachKindOfLibrary) {
  struct Case {
    const char* dir;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {EMPTY_DIR, 117, " Ошибка номер 117 \n"},
      {STANDIN_DIR, 117, " Не заданы получатели или получатель не добавлен \n"},
      {NOEXPORT_DIR, 117, "  \n"},
      {FAKE_VTERROR_DIR, 1, "  \n"},
      {FAKE_VTERROR_DIR, 117, " текст 117 \n"},
      {FAKE_VTERROR_DIR, 2, " " + std::string(4096, 'x') + " \n"},
  };
  ScriptedPromptService prompts;
  for (const Case& c : cases) {
    LibraryFolder folder(c.dir);
    ErrorTextLoader loader(prompts);
    EXPECT_EQ(loader.ErrorMessage(c.code).toStdString(), c.message) << c.dir << " " << c.code;
  }
}

TEST(KitErrorText, AFolderInTheLibraryNameIsNeverLoaded) {
  // The search never takes a name holding a folder, so the library cannot
  // be pulled from elsewhere through its name.
  platform::DynLib lib;
  EXPECT_FALSE(lib.open(std::string(FAKE_VTERROR_DIR) + "/VTError.dll"));
  EXPECT_FALSE(lib.open("../VTError.dll"));
  EXPECT_FALSE(lib.loaded());
}

TEST(KitErrorText, ShowErrorShowsOneExclamationBoxAndNothingForSuccess) {
  LibraryFolder folder(EMPTY_DIR);
  ScriptedPromptService prompts;
  ErrorTextLoader loader(prompts);
  loader.ShowError(0);
  EXPECT_TRUE(prompts.seen().empty());
  loader.ShowError(117);
  ASSERT_EQ(prompts.seen().size(), 1u);
  EXPECT_EQ(prompts.seen()[0].text.toStdString(), " Ошибка номер 117 \n");
  EXPECT_EQ(prompts.seen()[0].flags, unsigned{MB_OK | MB_ICONEXCLAMATION | MB_TASKMODAL | MB_SETFOREGROUND});
  EXPECT_EQ(prompts.unexpected(), 1);  // no answer was queued: it took OK

  // The box the person sees for those flags: no owner, "Dossar", the
  // exclamation icon, one OK, above other windows and blocking the program.
  std::unique_ptr<QMessageBox> box(BoxPromptService::makeBox(prompts.seen()[0].text, prompts.seen()[0].flags));
  EXPECT_EQ(box->parent(), nullptr);
  EXPECT_EQ(box->windowTitle(), QStringLiteral("Dossar"));
  EXPECT_EQ(box->icon(), QMessageBox::Warning);
  EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
  EXPECT_TRUE(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
  gui_test::screenshot(box.get(), "kit_show_error");
}

}  // namespace
}  // namespace dsutils::widgets
