// The directory's texts. Several look alike and differ in one letter: the
// Latin "C" that opens some of them and the Cyrillic "С" of the others, the
// Latin "(CA)" of captions and the Cyrillic "(СА)" of refusals. Each text is
// its own constant, none is built from another.
#pragma once

namespace dossar::certdir::text {

inline constexpr const char* kSheetTitle = "Локальный справочник сертификатов";
inline constexpr const char* kSheetClose = "Закрыть";
inline constexpr const char* kHelp = "Справка";

// The owner dialogs.
inline constexpr const char* kAddOwnerCaption = "Добавить владельца";
inline constexpr const char* kChangeCaption = "Изменить  данные";  // two blanks
inline constexpr const char* kApply = "Применить";
inline constexpr const char* kMediumFolderTitle = "Укажите путь к ключевому носителю";
inline constexpr const char* kCertificateFilter = "Сертификаты (*.pem;*.der)|*.pem;*.der|Все файлы (*.*)|*.*|";
inline constexpr const char* kNoMedium = "Не задан ключевой носитель!";
inline constexpr const char* kNoKeyFile = "Не задан файл секретного ключа!";
inline constexpr const char* kNoCertificateFile = "Не задан файл сертификата!";
inline constexpr const char* kKeyMismatch = "Ключ не соответствует сертификату!";
inline constexpr const char* kAliasInUse = "Такой псевдоним уже существует!";
inline constexpr const char* kReadError = "Ошибка при чтении сертификата!";
// Latin "C" at the start.
inline constexpr const char* kOwnerIsUser = "Cертификат уже зарегистрирован как сертификат Другого пользователя!";
// Latin "C" at the start.
inline constexpr const char* kOwnerIsOwner = "Cертификат уже зарегистрирован в справочнике!";
// Cyrillic "С" and "(СА)".
inline constexpr const char* kOwnerIsCa = "Сертификат уже зарегистрирован в справочнике как сертификат издателя (СА)!";
inline constexpr const char* kEmailInUse = "Такой E-mail уже задан!";
inline constexpr const char* kCreatePse = "На ключевом носителе не найдена структура PSE! Создать ?";
inline constexpr const char* kCertificateNotFound = "Сертификат не найден!";
inline constexpr const char* kKeyFileNotFound = "Файл ключа не найден!";
inline constexpr const char* kNoMemory = "Ошибка выделения памяти!";

// The other users' dialogs.
inline constexpr const char* kAddUserCaption = "Добавить сертификат";
inline constexpr const char* kMustGiveFile = "Необходимо задать файл сертификата!";
// Latin "C" at the start.
inline constexpr const char* kUserIsUser = "Cертификат уже зарегистрирован в справочнике!";
// Latin "C" at the start.
inline constexpr const char* kUserIsOwner = "Cертификат уже зарегистрирован как Личный сертификат!";
// Cyrillic "С" and "(СА)".
inline constexpr const char* kUserIsCa = "Сертификат уже зарегистрирован в справочнике как сертификат издателя (СА)!";

// The CA dialog: Latin "(CA)" in its caption and filter, Cyrillic in its refusals.
inline constexpr const char* kAddCaCaption = "Добавить сертификат авторитета (CA)";
inline constexpr const char* kCaFilter = "Сертификаты CA (*.pem;*.der)|*.pem;*.der|Все файлы (*.*)|*.*|";
inline constexpr const char* kCaMustGiveFile = "Необходимо задать файл сертификата!";
inline constexpr const char* kCaReadError = "Ошибка при чтении сертификата!";
// Cyrillic "С" and "(СА)".
inline constexpr const char* kCaIsCa = "Сертификат издателя (СА) уже зарегистрирован в справочнике!";
// Cyrillic "С".
inline constexpr const char* kCaIsOwner = "Сертификат уже зарегистрирован как Личный сертификат!";
// Cyrillic "С".
inline constexpr const char* kCaIsUser = "Сертификат уже зарегистрирован как сертификат Другого пользователя!";

// The pages.
inline constexpr const char* kSaveFailed = "Ошибка при сохранении данных!";
inline constexpr const char* kDeleteQuestion = "Вы уверены, что хотите удалить сертификат(ы)?";
// A blank before "?".
inline constexpr const char* kCaDeleteQuestion = "Вы уверены, что хотите удалить сертификат(ы) ?";
inline constexpr const char* kNoExecutor =
    "Не определен Исполнитель в локальном справочнике!\n\nЗавершить работу со справочником?";
inline constexpr const char* kReplaceFile = "Файл уже существует: \n %1\n\nЗаменить?";
inline constexpr const char* kSerialClash =
    "В Локальном справочнике сертификатов уже есть другой сертификат с серийным номером %1.\n\nЗаменить?";
inline constexpr const char* kValidity = "%1 - %2 GMT";
inline constexpr const char* kCrlFolderTitle = "Каталог со списками отмены (CRL)";

}  // namespace dossar::certdir::text
