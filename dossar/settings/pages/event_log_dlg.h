// The event log viewer: one daily log file of the engine shown read-only,
// reloaded, another file chosen, the file cleared.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>

#include "dossar/settings/pages/page_deps.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace dossar::settings {

// Files larger than this show only their last part (from the first line
// that starts inside it): a log that grew without bound still opens.
inline constexpr qint64 kMaxShownLogBytes = 16LL << 20;

// The log's text as shown: cut after its last line feed (a text without one
// shown whole), "\r\n" read as one line end, UTF-8 as the engine writes it,
// else the local code page; NUL bytes are shown as U+FFFD.
QString log_text(const QByteArray& bytes);

// The bytes of a log file, read only when it is a regular file (a FIFO, a
// device or a folder gives nothing, without waiting). A file that is not
// there is created empty. False when nothing could be read.
bool read_log_file(const QString& path, QByteArray& bytes);

// The path the viewer opens with: the log settings' folder and file name
// (an empty folder the default one, an empty name today's), doubled
// separators collapsed. Empty when there is no folder at all (no data
// folder without a home).
QString current_log_path(const PageDeps& deps);

class CEventLogDlg : public QDialog {
 public:
  explicit CEventLogDlg(PageDeps& deps, QWidget* parent = nullptr);

  QLineEdit* pathEdit() const { return path_; }
  QPlainTextEdit* view() const { return view_; }
  QPushButton* clearButton() const { return clear_; }
  QPushButton* reloadButton() const { return reload_; }
  QPushButton* exitButton() const { return exit_; }
  QToolButton* browseButton() const { return browse_; }

  void LoadFile();
  void OnBrowse();
  void OnClear();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  PageDeps& deps_;
  QLineEdit* path_;
  QToolButton* browse_;
  QPlainTextEdit* view_;
  QPushButton* clear_;
  QPushButton* reload_;
  QPushButton* exit_;
  QPushButton* help_;
};

bool ShowEventLog(QWidget* parent, PageDeps& deps);

}  // namespace dossar::settings
