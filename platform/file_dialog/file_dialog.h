// The suite's one file dialog: Qt's own, whose words are the program's (a
// desktop's dialog speaks the session's language), in Russian under any
// locale, its columns readable on a small screen, above the window it is
// opened from. The widget kit's dialogs and the printing library's save
// dialog are all made here.
#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>

class QDateTime;
class QFileDialog;
class QFileInfo;
class QWidget;

namespace platform {

// A new file dialog, not shown, without a parent (the caller owns it, or
// hands it to Qt with WA_DeleteOnClose):
// Qt's Russian catalogue installed, Qt's own dialog rather than the
// desktop's, the list's columns in Russian, its columns, places and width
// fitted to their texts and the screen each time a folder is shown. With an
// `owner` it stays above the owner's window (stack_over), also when the
// owner stays on top of all others or is disabled. `filter` is in Qt's form
// ("PDF (*.pdf);;Все файлы (*)"). Accept mode, file mode and the options
// are the caller's.
std::unique_ptr<QFileDialog> make_file_dialog(QWidget* owner, const QString& caption, const QString& initialPath,
                                              const QString& filter);

// The columns of the file dialog's list, in Russian whatever the locale:
// "512 байт", "1,50 КБ"; "Папка", "Файл", "Файл \"PEM\""; "12.12.2026 17:51".
QString russian_file_size(qint64 bytes);
QString russian_file_type(const QFileInfo& info);
QString russian_file_time(const QDateTime& time);

}  // namespace platform
