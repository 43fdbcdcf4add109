/*
 * Holds the fixed table of Touch-Memory driver status codes, each with its text and retry flag,
 * and looks a code up by scanning it in order. The table is a constant array with static storage.
 * The span and the row pointers handed out therefore stay valid for the whole process.
 */
#include "dsutils/kit/touch_memory_messages.h"

namespace dsutils {
namespace {

// Codes -1 and -17 both point at this text, so they show the same message.
constexpr const char* kNoMedium =
    "В адаптере Touch-Memory отсутствует носитель.\nВставьте носитель Touch-Memory в адаптер.";

// The codes run from -1 to -27 in order, then -200 and -201. Each code appears once, so the first
// match is the only one.
constexpr TouchMemoryMessage kMessages[] = {
    {-1, kNoMedium, true},
    {-2, "Тип TM устройства не соответствует данной операции.", true},
    {-3, "Ошибка чтения файла/каталога на TM.\nВозможно, плохой контакт устройства с адаптером.", true},
    {-4, "Буфер для чтения меньше размера файла на TM.", false},
    {-5, "Слишком много открытых файлов на TM.", false},
    {-6, "Заданный файл на TM не найден.", true},
    {-7, "Файл с заданным именем на TM уже существует.", true},
    {-8, "Неверный идентификатор файла на TM.", false},
    {-9, "Попытка читать с TM из файла,\nпредназначенного только для записи.", false},
    {-10, "Не хватает памяти на TM.", false},
    {-11, "Ошибка записи на TM.", true},
    {-12, "Попытка писать на TM в файл,\nпредназначенный только для чтения.", false},
    {-13, "Данная функция TM не поддерживается.", false},
    {-14, "Недопустимое имя файла/каталога на TM.", false},
    {-15, "Попытка удалить на TM файл,\nпредназначенный для чтения.", false},
    {-16, "Идентификатор файла на TM не существует.", false},
    {-17, kNoMedium, true},
    {-18, "Неверно задан каталог TM.", false},
    {-19, "Удаляемый каталог на TM не пустой.", false},
    {-20, "Максимальное число подкаталогов на TM равно 10.", false},
    {-21, "Программирование TM не стартовало.", false},
    {-22, "Данные на TM защищены от записи.", false},
    {-23, "Данное TM устройство не EPROM-типа и не программируется.", false},
    {-24, "Функция AddFile завершена, поэтому данные\nне могут быть добавлены.", false},
    {-25, "Время ожидания устройства TM истекло.", false},
    {-26, "Неверно заданы параметры.", false},
    {-27, "Ошибка ACK.", false},
    {-200, "Неверный TM сеанс (не реализован в MSDOS).", false},
    {-201, "Требуемый драйвер для TM адаптера не найден.", false},
};

}  // namespace

std::span<const TouchMemoryMessage> touch_memory_messages() { return kMessages; }

// A linear scan over the 29 rows. For example, -6 returns its row with retry true, and 0 or -28
// returns nullptr.
const TouchMemoryMessage* find_touch_memory_message(int code) {
  for (const TouchMemoryMessage& m : kMessages)
    if (m.code == code) return &m;
  return nullptr;
}

}  // namespace dsutils
