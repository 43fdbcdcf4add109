/*
 * Reads and writes the Property\Log registry record, turns toolkit result codes into box text, and
 * appends the event log. Every log entry goes through write(), which takes the settings, picks the
 * folder and file name, appends the bytes, and stores the settings back only when they changed or
 * were incomplete. While a LogSettingsScope lives in the thread, the settings are cached there;
 * without one, each entry reads the registry afresh.
 */
#include "dsutils/engine/ui/error_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstdlib>

#include "dsutils/engine/core/engine_helper.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/registry/registry_key.h"

namespace dsutils {
namespace {

std::string log_key() { return std::string(kProductKey) + "\\Property\\Log"; }

// A freshly created key has no values, so Read gives all defaults with complete false, and the
// next log write stores them.
bool open_log_key_or_create(platform::reg::RegistryKey& key) {
  return key.OpenKey(platform::reg::HKEY_CURRENT_USER, log_key()) ||
         key.CreateKey(platform::reg::HKEY_CURRENT_USER, log_key());
}

QByteArray encoded_log_path(const QString& path) { return QFile::encodeName(path); }

bool path_exists(const QString& path) {
  struct stat st {};
  return ::lstat(encoded_log_path(path).constData(), &st) == 0;
}

// Appends all of `bytes` in one write to a file opened for appending, so
// lines of concurrent writers do not tear.
bool append_file(const QString& path, const QByteArray& bytes) {
  // O_NOFOLLOW makes the open fail on a link in the last path component; a new file gets mode
  // 0600.
  const int fd =
      ::open(encoded_log_path(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    // A write cut by a signal is retried, and a partial write goes on from where it stopped; a
    // zero or failed write ends the loop, so the result is false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  ::close(fd);
  return done == bytes.size();
}

// The log settings of the thread's running operation (LogSettingsScope).
struct ScopedLogSettings {
  int depth = 0;
  bool read = false;
  bool complete = false;
  EventLogSettings stored;
};
// Per thread: depth counts live scopes, read tells whether stored holds the settings, and complete
// tells whether every value was found.
thread_local ScopedLogSettings t_scoped;

}  // namespace

LogSettingsScope::LogSettingsScope() { ++t_scoped.depth; }

LogSettingsScope::~LogSettingsScope() {
  // Only the outermost scope's end clears the cache, so a nested scope keeps the outer run's
  // settings.
  if (--t_scoped.depth == 0) t_scoped = ScopedLogSettings{};
}

bool EventLogSettings::Read(EventLogSettings& s, bool* complete) {
  if (complete != nullptr) *complete = false;
  platform::reg::RegistryKey key;
  if (!open_log_key_or_create(key)) return false;
  bool all = true;
  const auto dword = [&](const char* name, std::uint32_t fallback) {
    std::uint32_t w = 0;
    if (key.QueryDword(name, w)) return w;
    all = false;
    return fallback;
  };
  const auto text = [&](const char* name) {
    std::string t;
    if (key.QueryString(name, t)) return QString::fromStdString(t);
    all = false;
    return QString();
  };
  s.AutoOpen = dword("AutoOpen", 1);
  s.Evry = dword("Evry", 1);
  s.Limit = dword("Limit", 10);
  s.FileName = text("FileName");
  s.Path = text("Path");
  s.On = dword("On", 1);
  if (complete != nullptr) *complete = all;
  return true;
}

bool EventLogSettings::Write(const EventLogSettings& s) {
  platform::reg::RegistryKey key;
  if (!open_log_key_or_create(key)) return false;
  return key.SetDword("AutoOpen", s.AutoOpen) && key.SetDword("Evry", s.Evry) && key.SetDword("Limit", s.Limit) &&
         key.SetString("FileName", s.FileName.toStdString()) && key.SetString("Path", s.Path.toStdString()) &&
         key.SetDword("On", s.On);
}

QString daily_log_name(const QDate& date) {
  // Day and month are padded to two digits and the year is not: day 5 of month 3 gives ds0503
  // followed by the year.
  return QString::asprintf("ds%.2d%.2d%d.log", date.day(), date.month(), date.year());
}

QString default_log_folder() {
  return QFile::decodeName(platform::user_data_folder().c_str()) + QStringLiteral("/Log");
}

ErrorTextLoader::ErrorTextLoader() : clock_([] { return QDateTime::currentDateTime(); }) {
  // get_text_ stays null when the library or its symbol is missing, and GetErrorText then answers
  // an empty string.
  if (lib_.open("VTError.dll")) get_text_ = reinterpret_cast<GetErrorTextFn>(lib_.symbol("GetErrorText"));
}

QString ErrorTextLoader::GetErrorText(int code) const {
  if (!get_text_) return {};
  const char* text = get_text_(code);
  return text ? QString::fromUtf8(text) : QString();
}

QString ErrorTextLoader::ErrorMessage(int code) const {
  const QString text = lib_.loaded() ? GetErrorText(code) : QStringLiteral("Ошибка номер %1").arg(code);
  return QStringLiteral(" %1 \n").arg(text);
}

void ErrorTextLoader::ShowError(int code, OperationProgress* progress) const {
  engine_helper().ShowMessage(ErrorMessage(code), MB_OK | MB_ICONEXCLAMATION | MB_TASKMODAL | MB_SETFOREGROUND,
                              progress);
}

void ErrorTextLoader::write(const QByteArray& bytes) {
  EventLogSettings s;
  bool complete = false;
  // Inside a scope the registry is read only at the first entry. A failed read leaves read false,
  // so the next entry tries again.
  const bool scoped = t_scoped.depth > 0;
  if (scoped && t_scoped.read) {
    s = t_scoped.stored;
    complete = t_scoped.complete;
  } else if (EventLogSettings::Read(s, &complete) && scoped) {
    t_scoped.read = true;
    t_scoped.stored = s;
    t_scoped.complete = complete;
  }
  const EventLogSettings stored = s;
  const QDate today = clock_().date();
  QString folder = s.Path;
  if (folder.isEmpty()) {
    // A log with no folder set goes to the one default folder, made on
    // first use, where the log viewer looks for it as well.
    folder = default_log_folder();
    if (!engine_helper().CreatePath(folder)) return;
    s.Path = folder;
  }
  if (s.FileName.isEmpty()) s.FileName = daily_log_name(today);
  // With AutoOpen on, Evry 0 takes today's name on every entry. Otherwise a missing current file
  // is created empty, and today's name replaces it once it grows beyond Limit megabytes: Limit 10
  // allows 10 << 20 = 10485760 bytes.
  if (s.AutoOpen != 0) {
    if (s.Evry == 0) {
      s.FileName = daily_log_name(today);
    } else {
      const QString current = folder + QLatin1Char('/') + s.FileName;
      struct stat st {};
      if (::lstat(encoded_log_path(current).constData(), &st) != 0) {
        if (!append_file(current, {})) return;
      } else if (static_cast<std::uint64_t>(st.st_size) > (static_cast<std::uint64_t>(s.Limit) << 20)) {
        s.FileName = daily_log_name(today);
      }
    }
  }
  const QString file = folder + QLatin1Char('/') + s.FileName;
  // A folder set in the settings that does not exist is not created: the entry is dropped and the
  // settings stay as they were.
  if (!path_exists(folder) || !append_file(file, bytes)) return;
  // Written back only when something changed or a value was missing: every
  // line of every operation comes here, and a write is a transaction.
  if ((!complete || s != stored) && EventLogSettings::Write(s) && scoped) {
    // The cache is updated only after a successful write, so a failed write is tried again by the
    // next entry of the same run.
    t_scoped.stored = s;
    t_scoped.complete = true;
  }
}

void ErrorTextLoader::LogOperation(const QString& text) {
  // The whole entry is built first and handed to write() in one call, so it goes out in a single
  // append, with each of its lines ending in CRLF.
  const QByteArray separator = QByteArray(135, '-') + "\r\n";
  QByteArray entry = separator;
  entry += "   " + clock_().toString(QStringLiteral("dd-MM-yyyy HH:mm")).toUtf8() + "\r\n";
  entry += separator;
  entry += QStringLiteral("Операция: %1 \r\n").arg(text).toUtf8();
  write(entry);
}

void ErrorTextLoader::LogLine(const QString& text) { write(text.toUtf8() + " \r\n"); }

void ErrorTextLoader::LogDebug(const QString& text) { write("- debug info -: " + text.toUtf8() + " \r\n"); }

ErrorTextLoader& error_text_loader() {
  static ErrorTextLoader* loader = new ErrorTextLoader();  // used until the process ends
  return *loader;
}

}  // namespace dsutils
