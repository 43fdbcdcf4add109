// Saving the whole settings tree into a configuration file and loading it
// back ("Сохранить конфигурацию" / "Загрузить конфигурацию" of the tray menu,
// "/save" and "/load" of the command line). The questions, messages and file
// dialogs go through ConfigUi, which the program binds to its prompt and
// file-dialog services.
//
// A load reads and checks the whole file before it changes anything, asks
// all its questions, writes a backup of the current settings, and then
// replaces the settings in one store transaction: a load that fails at any
// point leaves the tree exactly as it was.
#pragma once

#include <string>

#include "dossar/settings/config_codec.h"
#include "dossar/settings/settings_store.h"

namespace dossar::settings {

// The program's own texts.
inline constexpr const char* kSaveConfigDoneText = "Конфигурация успешно сохранена.\r\nФайл: %s\r\n";
inline constexpr const char* kLoadConfigDoneText = "Конфигурация успешно загружена.\r\nИсходный файл: %s\r\n";
inline constexpr const char* kNotConfigFileText = "Файл: %s\nне является файлом конфигурации для Dossar!";
inline constexpr const char* kOldConfigVersionText =
    "Файл: %s\nне является файлом конфигурации для текущей версии Dossar!";
inline constexpr const char* kTemplateExistsText = "Файл шаблона уже существует.\r\nФайл шаблона: %s\r\nЗаменить?";
inline constexpr const char* kConfigFileFilter = "Файлы конфигурации (*.cfg)|*.cfg| Все файлы (*.*)|*.*|";
inline constexpr const char* kTemplateFileFilter = "Файлы шаблонов (*.tpl)|*.tpl| Все файлы (*.*)|*.*|";
inline constexpr const char* kConfigDefaultName = "config.cfg";
inline constexpr const char* kConfigExtension = ".cfg";
inline constexpr const char* kTemplateExtension = ".tpl";
// A folder the file could not carry: the first %s names the setting, the
// second is its value.
inline constexpr const char* kPathNotSavableText =
    "Конфигурация не сохранена.\r\nЗначение %s содержит символы, которые нельзя записать в файл конфигурации:\r\n"
    "%s\r\n";
// Another user's certificate whose serial number another issuer's
// certificate of the same file already has.
inline constexpr const char* kUserSerialClashText =
    "Сертификат с серийным номером %s уже загружен из этого файла для другого издателя.\r\n"
    "Сертификат не загружен.\r\n";
inline constexpr const char* kBackupFailedText =
    "Не удалось сохранить текущую конфигурацию во временный файл.\r\nКонфигурация не загружена.\r\n";

// The largest configuration file read.
inline constexpr std::size_t kMaxConfigFileBytes = 512u << 20;

class ConfigUi {
 public:
  enum class Icon { kInformation, kStop };
  struct FileDialog {
    bool save = false;
    std::string defaultExtension;  // ".cfg", ".tpl"
    std::string proposedName;
    std::string filter;  // "text|pattern|...|"
    bool overwritePrompt = false;
  };

  virtual ~ConfigUi() = default;
  // A box titled "Dossar" owned by the main frame.
  virtual void ShowMessage(const std::string& text, Icon icon, bool topmost) = 0;
  // The error box of a toolkit result code.
  virtual void ShowError(int code) = 0;
  // The same box with a text of the program's own.
  virtual void ShowErrorText(const std::string& text) = 0;
  // A question with Yes and No (question icon, topmost); true for Yes.
  virtual bool AskYesNo(const std::string& text) = 0;
  // The chosen path; empty when cancelled.
  virtual std::string ChooseFile(const FileDialog& dialog) = 0;
};

// The first "%s" of `format` replaced by `a`, the second by `b`.
std::string FormatText(const char* format, const std::string& a, const std::string& b = {});

// The current settings as one record. False when a folder value holds a
// character the file cannot carry; `badValue` then names it and `badText`
// gives it.
bool ReadConfigRecord(CSettingsStore& store, ConfigRecord& record, std::string* badValue = nullptr,
                      std::string* badText = nullptr);

// Writes the file (temporary name and rename). With `showMessage` the
// success text is shown; a folder value the file cannot carry is always
// reported when `ui` is given. False when nothing was written.
bool SaveConfig(CSettingsStore& store, const std::string& path, bool showMessage, ConfigUi* ui);
// Replaces the settings with the file's. True on success; on failure the
// settings are as they were.
bool LoadConfig(CSettingsStore& store, const std::string& path, bool showMessage, ConfigUi& ui);

// The menu commands: the file dialog, then SaveConfig with its message, or
// the backup and LoadConfig.
void OnSaveConfig(CSettingsStore& store, ConfigUi& ui);
bool OnLoadConfig(CSettingsStore& store, ConfigUi& ui);

}  // namespace dossar::settings
