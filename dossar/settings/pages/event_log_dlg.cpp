/*
 * Shows one log file read-only in a dialog. current_log_path builds the starting path from the
 * store's event log settings. read_log_file opens the file only if it is a regular file, and
 * creates it empty when it is absent. read_all takes at most kMaxShownLogBytes from the file's
 * end, and log_text turns those bytes into the shown text. LoadFile runs this chain on the path
 * field's text, and reload, clear and a completed browse each end with LoadFile, so the view shows
 * the file as it is after the action.
 */
#include "dossar/settings/pages/event_log_dlg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QToolButton>
#include <QVBoxLayout>
#include <cerrno>

#include "crypto/cclib/regular_file.h"
#include "dsutils/kit/outside_start.h"
#include "platform/codepage/codepage.h"
#include "platform/message_box.h"
#include "platform/user_folders.h"

namespace dossar::settings {

using namespace dsutils;  // the box flags and answers

namespace {
// Help topic opened by both the Help button and F1.
constexpr int kEventLogHelp = 62;
// The box stays above other windows (the flag's value in the box flags word).
constexpr unsigned kBoxTopmost = 0x40000;

// A new empty file, never through a link or over anything already there.
bool create_empty(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  // O_EXCL fails when anything already has the name, even a dangling link, and O_NOFOLLOW refuses
  // a link as the last component; mode 0600 lets at most the owner read and write the new file.
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Gets the size from fstat and, above the limit, seeks past the excess first: a 20 MiB file with
// the 16 MiB limit skips 4 MiB and reads the last 16 MiB, then drops the partial line before the
// first line feed.
bool read_all(int fd, QByteArray& bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  qint64 size = st.st_size;
  qint64 skip = 0;
  if (size > kMaxShownLogBytes) {
    skip = size - kMaxShownLogBytes;
    size = kMaxShownLogBytes;
  }
  if (skip > 0 && ::lseek(fd, static_cast<off_t>(skip), SEEK_SET) < 0) return false;
  bytes.resize(static_cast<qsizetype>(size));
  qsizetype got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, static_cast<std::size_t>(bytes.size() - got));
    // A read interrupted by a signal is retried rather than taken as end of data.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file shrank meanwhile: what was read
    got += n;
  }
  // Keeps only what actually arrived, so a file that shrank after fstat gives a shorter buffer,
  // not trailing zero bytes.
  bytes.truncate(got);
  if (skip > 0) {
    // The first line is cut: start at the next one.
    const qsizetype nl = bytes.indexOf('\n');
    // A tail with no line feed at all shows nothing rather than a fragment of a line.
    bytes = nl < 0 ? QByteArray() : bytes.mid(nl + 1);
  }
  return true;
}
}  // namespace

QString log_text(const QByteArray& bytes) {
  const qsizetype lastLf = bytes.lastIndexOf('\n');
  // Leaves out a final line that has no line feed yet.
  const QByteArray shown = lastLf < 0 ? bytes : bytes.left(lastLf + 1);
  // The whole buffer is decoded at once; any invalid UTF-8 sequence sets hasError, and then all of
  // it is decoded again in the local code page, not just the bad part.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(shown);
  if (utf8.hasError()) {
    const std::u16string local =
        platform::decode_codepage(platform::local_codepage(), std::string_view(shown.constData(), shown.size()));
    text = QString::fromStdU16String(local);
  }
  // Only "\r\n" pairs are folded; a lone "\r" stays in the text.
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.replace(QChar(u'\0'), QChar(0xFFFD));
  return text;
}

bool read_log_file(const QString& path, QByteArray& bytes) {
  bytes.clear();
  if (path.isEmpty()) return false;
  const QByteArray name = QFile::encodeName(path);
  // Only a failure with ENOENT leads to creating the file and opening it again, so a name that
  // exists but cannot be opened is left alone.
  int fd = qcrypto::open_regular_file(name.constData());
  if (fd < 0) {
    if (errno != ENOENT || !create_empty(path)) return false;
    fd = qcrypto::open_regular_file(name.constData());
    if (fd < 0) return false;
  }
  // The descriptor is closed whether or not the read succeeded.
  const bool ok = read_all(fd, bytes);
  ::close(fd);
  return ok;
}

QString current_log_path(const PageDeps& deps) {
  EventLogValues log;
  deps.store->GetEventLogSettings(log);
  // An empty folder setting falls back to the platform's default log folder.
  if (log.Path.isEmpty()) log.Path = QFile::decodeName(platform::default_log_folder().c_str());
  // No folder named and no data folder (a start without a home): no file,
  // rather than one made at the root.
  if (log.Path.isEmpty()) return {};
  if (log.FileName.isEmpty()) {
    // deps.today, when set, replaces the system date used for the daily file name.
    const QDate day = deps.today ? deps.today() : QDate::currentDate();
    log.FileName = QString::fromStdString(platform::daily_log_name(day.day(), day.month(), day.year()));
  }
  // Joins with '/'; the loop then collapses doubled separators: folder "/var/log/" and name
  // "d.log" give "/var/log//d.log", then "/var/log/d.log".
  QString path = QDir::fromNativeSeparators(log.Path + QLatin1Char('/') + log.FileName);
  while (path.contains(QLatin1String("//"))) path.replace(QLatin1String("//"), QLatin1String("/"));
  return path;
}

CEventLogDlg::CEventLogDlg(PageDeps& deps, QWidget* parent)
    : QDialog(parent),
      deps_(deps),
      path_(new QLineEdit(this)),
      browse_(make_browse_button(this)),
      view_(new QPlainTextEdit(this)),
      clear_(new QPushButton(QStringLiteral("Очистить"), this)),
      reload_(new QPushButton(QStringLiteral("Обновить"), this)),
      exit_(new QPushButton(QStringLiteral("Выйти"), this)),
      help_(new QPushButton(QStringLiteral("Справка"), this)) {
  setWindowTitle(QStringLiteral("Журнал событий "));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  view_->setReadOnly(true);
  view_->setLineWrapMode(QPlainTextEdit::NoWrap);
  view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Clear, Reload and Help do not become the default button when focused; Exit keeps that
  // behaviour.
  for (QPushButton* b : {clear_, reload_, help_}) b->setAutoDefault(false);
  auto* fileBox = new QGroupBox(QStringLiteral(" Имя файла "), this);
  auto* fileRow = new QHBoxLayout(fileBox);
  fileRow->addWidget(path_, 1);
  fileRow->addWidget(browse_);
  auto* buttons = new QHBoxLayout();
  buttons->addWidget(clear_);
  buttons->addWidget(reload_);
  buttons->addStretch(1);
  buttons->addWidget(exit_);
  buttons->addWidget(help_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(fileBox);
  layout->addWidget(view_, 1);
  layout->addLayout(buttons);
  resize(720, 480);
  connect(browse_, &QToolButton::clicked, this, [this] { OnBrowse(); });
  // Reload reads the path field as it stands, so a path typed by hand is loaded too.
  connect(reload_, &QPushButton::clicked, this, [this] { LoadFile(); });
  connect(clear_, &QPushButton::clicked, this, [this] { OnClear(); });
  connect(exit_, &QPushButton::clicked, this, [this] { accept(); });
  connect(help_, &QPushButton::clicked, this, [this] {
    if (deps_.help) dsutils::widgets::show_help_over(this, kEventLogHelp, deps_.help);
  });

  // The path is set before the first load, so the dialog opens already showing the file.
  path_->setText(current_log_path(deps_));
  LoadFile();
}

void CEventLogDlg::LoadFile() {
  QByteArray bytes;
  // A path that cannot be read gives an empty view.
  const QString text = read_log_file(path_->text(), bytes) ? log_text(bytes) : QString();
  view_->setPlainText(text);
  view_->moveCursor(QTextCursor::Start);
  view_->viewport()->update();
}

void CEventLogDlg::OnBrowse() {
  dsutils::widgets::FileDialogRequest request;
  request.initialPath = path_->text();
  request.filter = QStringLiteral("Журнал событий (*.log)|*.log||");
  // A cancelled choice leaves both the path and the view unchanged.
  if (const std::optional<QString> chosen = choose_file(deps_, request)) {
    path_->setText(*chosen);
    LoadFile();
  }
}

// Asks first. On Yes it empties the view, removes the name when lstat shows a regular file or a
// link, recreates the file empty and reloads. When a folder or device holds the name, create_empty
// fails and the view shows whatever read_log_file gives for that path.
void CEventLogDlg::OnClear() {
  const int answer = ask(deps_, QStringLiteral("Вы действительно хотите очистить журнал событий ? "),
                         MB_YESNO | MB_ICONQUESTION | MB_TASKMODAL | MB_SETFOREGROUND | kBoxTopmost);
  if (answer != IDYES) return;
  view_->clear();
  const QString path = path_->text();
  const QByteArray name = QFile::encodeName(path);
  struct stat st {};
  // Only a regular file (or a link, which goes, not what it names) is
  // deleted; a folder or a device stays.
  if (::lstat(name.constData(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) ::unlink(name.constData());
  create_empty(path);
  LoadFile();
}

void CEventLogDlg::keyPressEvent(QKeyEvent* event) {
  // F1 without modifiers opens the same help as the Help button and is not passed on to QDialog.
  if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
    if (deps_.help) dsutils::widgets::show_help_over(this, kEventLogHelp, deps_.help);
    return;
  }
  QDialog::keyPressEvent(event);
}

// Runs the dialog modally; the result is true however the dialog was closed.
bool ShowEventLog(QWidget* parent, PageDeps& deps) {
  CEventLogDlg dialog(deps, parent);
  dialog.exec();
  return true;
}

}  // namespace dossar::settings
