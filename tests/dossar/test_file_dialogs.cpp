// The open-file dialogs of the frame's five file operations: the filter and
// the default extension of each, and the suffix the dialog completes a
// typed name with.
#include <gtest/gtest.h>

#include <QString>
#include <vector>

#include "dossar/shell/main_frame.h"
#include "dossar/shell/tray_menu.h"
#include "dsutils/kit/file_dialog_service.h"
#include "tests/dossar/fake_dsutil.h"
#include "tests/dossar/fake_tray_icon.h"

namespace dossar {
namespace {

TEST(FileOperationDialogs, DefaultExtensionsAndTheSuffixTheDialogGets) {
  struct Case {
    int id;
    const char* filter;
    const char* defaultExtension;  // as the command gives it
    const char* suffix;            // what the dialog completes a typed name with
  };
  const Case cases[] = {
      {cmd::kSign, "Файлы для подписи (*.*)|*.*|", "", ""},
      {cmd::kEncrypt, "Файлы для шифрования (*.*)|*.*|", "", ""},
      {cmd::kSignEncrypt, "Файлы для подписи и шифрования (*.*)|*.*|", "", ""},
      {cmd::kUnpack, "Зашифрованные файлы (.*)|*.*|", ".*", ""},
      {cmd::kVerify, "Подписанные файлы (.sgn;.sga)|*.sgn;*.sga|", "*.sgn;*.sga", "sgn"},
  };
  FakeTrayIcon icon;
  dsutils::widgets::ScriptedFileDialogService files;
  CMainFrame frame(icon, files);
  test_fakes::FakeUtil util;
  frame.setUtil(&util);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const FileOperationDialog* dialog = file_operation_dialog(c.id);
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(dialog->filter, c.filter);
    EXPECT_STREQ(dialog->defaultSuffix, c.defaultExtension);
    files.queue(std::nullopt);  // cancelled: nothing runs
    frame.OnCommand(c.id);
    ASSERT_FALSE(files.seen().empty());
    EXPECT_EQ(files.seen().back().filter, QString::fromUtf8(c.filter));
    EXPECT_EQ(files.seen().back().defaultSuffix, QString::fromUtf8(c.suffix));
  }
  EXPECT_EQ(files.seen().size(), std::size(cases));
  EXPECT_TRUE(util.calls.isEmpty());
}

TEST(FileOperationDialogs, SuffixOfADefaultExtension) {
  struct Case {
    const char* extension;
    const char* suffix;
  };
  const Case cases[] = {
      {"", ""},         {".*", ""},     {"*.*", ""},   {"*.sgn;*.sga", "sgn"},    {".cfg", "cfg"},
      {"*.tpl", "tpl"}, {"enc", "enc"}, {"*.s?n", ""}, {" *.sga ; *.sgn", "sga"},
  };
  for (const Case& c : cases) EXPECT_EQ(DialogSuffix(c.extension), QString::fromUtf8(c.suffix)) << c.extension;
}

}  // namespace
}  // namespace dossar
