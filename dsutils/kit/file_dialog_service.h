// Open and save dialogs. The filters are given in the form the product's
// texts use ("Описание (*.ext)|*.ext|...||") and shown in Qt's form. Tests
// put a scripted service in place of the windows.
#pragma once

#include <QString>
#include <QtGlobal>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class QDateTime;
class QFileInfo;
class QWidget;

namespace dsutils::widgets {

struct FileDialogRequest {
  bool save = false;
  QString caption;
  QString initialPath;
  QString filter;         // "text|patterns|text|patterns||"
  QString defaultSuffix;  // without the dot; empty: none
  // Whether the dialog itself asks before an existing file is chosen for
  // saving; off where the caller asks its own question when it is accepted.
  bool confirmOverwrite = true;
  // The window it is opened from: the dialog is kept above it (on top while
  // it is) and blocks it. Null: a window of its own.
  QWidget* owner = nullptr;
};

// Qt's filter list for a filter in the product's form: one entry per pair,
// the text without its own parenthesised patterns, then the patterns in
// parentheses separated by blanks; "*.*" becomes "*", since on this system
// "all files" includes names without a dot.
QString qt_filter(const QString& filter);

// The columns of the file dialog's list, in Russian whatever the locale:
// "512 байт", "1,50 КБ"; "Папка", "Файл", "Файл \"PEM\""; "12.12.2026 17:51".
QString russian_file_size(qint64 bytes);
QString russian_file_type(const QFileInfo& info);
QString russian_file_time(const QDateTime& time);

class FileDialogService {
 public:
  virtual ~FileDialogService() = default;
  // On the GUI thread: shows the dialog without blocking and calls `done`
  // once with the chosen path, nothing on cancel.
  virtual void open(const FileDialogRequest& request, std::function<void(std::optional<QString>)> done) = 0;
};

class QtFileDialogService : public FileDialogService {
 public:
  void open(const FileDialogRequest& request, std::function<void(std::optional<QString>)> done) override;
};

class ScriptedFileDialogService : public FileDialogService {
 public:
  void queue(std::optional<QString> answer);
  void open(const FileDialogRequest& request, std::function<void(std::optional<QString>)> done) override;
  std::vector<FileDialogRequest> seen() const;
  int unexpected() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<QString>> answers_;
  std::vector<FileDialogRequest> seen_;
  int unexpected_ = 0;
};

}  // namespace dsutils::widgets
