#include "dossar/app/command_line.h"

#include <QFile>
#include <QFileInfo>
#include <cstdint>
#include <utility>

#include "dsutils/com/idsutil.h"
#include "platform/named_mutex.h"

namespace dossar::app {

const char kUsageText[] =
    "Dossar.EXE <команда> [параметры] \r\n\r\n Команды: \r\n  -s          подписать файл\r\n  -e          "
    "зашифровать файл\r\n  -a          подписать и зашифровать файл\r\n  -u          распаковать файл\r\n\r\n "
    "Параметры: \r\n  --in=<файл>       файл для криптообработки\r\n  --out=<файл>     файл с результатами "
    "криптообработки\r\n\r\n  --help, /?, -?, \tвывод справки о параметрах командной строки\r\n";

const char kUsageMoreForms[] =
    "\n Другие формы: \n  <файл>.enc              распаковать файл\n  <файл>.sgn, <файл>.sga  проверить "
    "подпись\n  /save                   сохранить конфигурацию в файл\n  /load                   загрузить "
    "файл конфигурации\n  /delete                 снять регистрацию DSUtils\n";

namespace {

const QLatin1String kIn("--in=");
const QLatin1String kOut("--out=");

// The key ("--in=" or "--out=") an argument starts with, in any case; empty
// when it starts with neither.
QLatin1String path_key(const QString& text) {
  if (text.startsWith(kIn, Qt::CaseInsensitive)) return kIn;
  if (text.startsWith(kOut, Qt::CaseInsensitive)) return kOut;
  return QLatin1String();
}

QString quoted_if_blank(const QString& text) {
  return text.contains(QLatin1Char(' ')) ? QLatin1Char('"') + text + QLatin1Char('"') : text;
}

bool has_suffix(const QString& path, const char* suffix) {
  return path.right(4).compare(QLatin1String(suffix), Qt::CaseInsensitive) == 0;
}

class NamedInstanceLock : public InstanceLock {
 public:
  explicit NamedInstanceLock(const char* name) : name_(name) {}
  std::optional<bool> TryTake() override {
    if (held_) return true;
    if (!mutex_) mutex_ = platform::NamedMutex::open(name_);
    if (!mutex_) return std::nullopt;
    held_ = mutex_->try_lock();
    return held_;
  }

 private:
  const char* name_;
  std::unique_ptr<platform::NamedMutex> mutex_;
  bool held_ = false;
};

}  // namespace

int ExitStatusFor(int code) { return dsutils::ExitStatusForResult(code); }

QString ResultLine(int code, const QString& text) {
  const QString trimmed = text.trimmed();
  // Without the error-text library a code has no text: the code alone.
  if (trimmed.isEmpty()) return QStringLiteral("dossar: результат %1").arg(code);
  return QStringLiteral("dossar: результат %1: %2").arg(code).arg(trimmed);
}

QList<Argument> DecodeArguments(const QList<QByteArray>& raw) {
  QList<Argument> arguments;
  arguments.reserve(raw.size());
  for (const QByteArray& bytes : raw) {
    Argument a;
    a.text = QFile::decodeName(bytes);
    a.exact = QFile::encodeName(a.text) == bytes;
    arguments.append(std::move(a));
  }
  return arguments;
}

QList<Argument> DecodeArguments(int argc, const char* const* argv) {
  QList<QByteArray> raw;
  for (int i = 1; i < argc; ++i) raw.append(QByteArray(argv[i]));
  return DecodeArguments(raw);
}

QString JoinArguments(const QList<Argument>& arguments) {
  QStringList parts;
  parts.reserve(arguments.size());
  for (const Argument& a : arguments) {
    const QLatin1String key = path_key(a.text);
    if (key.isEmpty()) {
      parts.append(quoted_if_blank(a.text));
    } else {
      parts.append(key + quoted_if_blank(a.text.mid(key.size())));
    }
  }
  return parts.join(QLatin1Char(' '));
}

bool AsksForUsage(const QList<Argument>& arguments) {
  const QString lower = JoinArguments(arguments).toLower();
  return lower.contains(QLatin1String("--help")) || lower.contains(QLatin1String("-?")) ||
         lower.contains(QLatin1String("/?"));
}

QString UsageOutput() {
  // The box's text keeps the line ends of its window; a terminal, a pipe or
  // a file reads lines ending in LF alone, as every other line of ours.
  QString text = QString::fromUtf8(kUsageText);
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  return text + QString::fromUtf8(kUsageMoreForms);
}

std::unique_ptr<InstanceLock> MakeNamedInstanceLock(const char* name) {
  return std::make_unique<NamedInstanceLock>(name);
}

CommandLine::CommandLine(dsutils::IDSUtil& util, CommandLineHost& host, InstanceLock& lock, ProcessRunner& runner,
                         QString programFolder)
    : util_(util), host_(host), lock_(lock), runner_(runner), programFolder_(std::move(programFolder)) {}

CommandLineOutcome CommandLine::Run(const QList<Argument>& arguments) {
  const QString line = JoinArguments(arguments);
  // Only the decisions look at the lower-cased copy: paths keep their case.
  const QString lower = line.toLower();
  // The program answers this before it starts (shell/main.cpp), without the
  // object or the settings; the line's own table still holds it first.
  if (AsksForUsage(arguments)) {
    host_.PrintOut(UsageOutput());
    host_.Ask(QString::fromUtf8(kUsageText), dsutils::MB_OK, true);
    return {};
  }
  if (lower.startsWith(QLatin1String("/save"))) {
    if (host_.Ask(QString::fromUtf8(kSaveQuestion), dsutils::MB_YESNO | dsutils::MB_ICONQUESTION | dsutils::MB_TOPMOST,
                  true) == dsutils::IDYES) {
      host_.SaveConfiguration();
    }
    return {};
  }
  if (lower.startsWith(QLatin1String("/delete"))) return Unregister();
  if (lower.startsWith(QLatin1String("/load"))) {
    if (host_.Ask(QString::fromUtf8(kLoadQuestion), dsutils::MB_YESNO | dsutils::MB_ICONQUESTION | dsutils::MB_TOPMOST,
                  true) == dsutils::IDYES) {
      host_.LoadConfiguration();
    } else {
      host_.OpenCertificateDirectory();
    }
    return {};
  }
  for (const char* key : {"-s", "-e", "-u", "-a"}) {
    if (lower.startsWith(QLatin1String(key))) return RunOperation(QLatin1String(key), arguments, line);
  }
  return RunPath(arguments, line);
}

CommandLineOutcome CommandLine::RunOperation(const QString& key, const QList<Argument>& arguments,
                                             const QString& line) {
  // The reader drops every quote of a path and cannot take back bytes that
  // are not UTF-8: such a path would name another file, so it names none.
  for (const Argument& a : arguments) {
    const QLatin1String pathKey = path_key(a.text);
    if (pathKey.isEmpty()) continue;
    if (!a.exact || a.text.indexOf(QLatin1Char('"'), pathKey.size()) >= 0) return Failed(kNoInput);
  }
  // The key and the one character behind it go; a character outside the
  // basic plane goes whole, never half of it.
  qsizetype cut = 3;
  if (line.size() > 3 && line[2].isHighSurrogate() && line[3].isLowSurrogate()) cut = 4;
  const QString parameters = line.mid(cut);
  std::int32_t result = 0;
  util_.CommanLineEx(key, parameters, &result);
  if (result != 0) return Failed(result);
  return {};
}

CommandLineOutcome CommandLine::RunPath(const QList<Argument>& arguments, const QString& line) {
  QString path = line;
  path.remove(QLatin1Char('"'));
  const bool unpack = has_suffix(path, ".enc");
  const bool verify = has_suffix(path, ".sgn") || has_suffix(path, ".sga");
  // An option nobody knows, a typo or a word: nothing was done, and a
  // script must not read that as done.
  if (!unpack && !verify) {
    return Failed(kUnknownForm, QString::fromUtf8(kUnknownFormText));
  }
  for (const Argument& a : arguments) {
    if (!a.exact) return Failed(kNoInput);
  }
  // Told here, as "--in=" tells it: the member would say so in a box, which
  // nobody may be there to close.
  if (!QFileInfo(path).isFile()) return Failed(kNoInput);
  // The member's own dialogs report what it finds; its code is the status.
  const dsutils::HResult answer = unpack ? util_.UnEncriptFile(path) : util_.CheckSignature(path);
  std::int32_t code = 0;
  if (util_.get_FileResult(&code) != dsutils::HResult::Ok) code = 0;
  if (code == 0 && answer != dsutils::HResult::Ok) code = kFinishedWithErrors;
  if (code != 0) return Failed(code);
  return {};
}

CommandLineOutcome CommandLine::Unregister() {
  for (;;) {
    const std::optional<bool> taken = lock_.TryTake();
    if (!taken) {
      host_.PrintError(QString::fromUtf8(kNoLockFolderLine) + QLatin1Char('\n'));
      return {false, 1};
    }
    if (*taken) break;
    const int answer = host_.Ask(QString::fromUtf8(kStillRunning),
                                 dsutils::MB_RETRYCANCEL | dsutils::MB_ICONSTOP | dsutils::MB_TOPMOST, false);
    if (answer != dsutils::IDRETRY) return {};
  }
  // The lock stays held until this copy ends, so no tray copy starts meanwhile.
  const QString program = programFolder_ + QStringLiteral("/dsutils-shell");
  const int status = runner_.Run(program, {QStringLiteral("--unregister")});
  if (status != 0) {
    host_.PrintError(QStringLiteral("dossar: %1 --unregister завершилась с кодом %2\n").arg(program).arg(status));
    return {false, 1};
  }
  return {};
}

CommandLineOutcome CommandLine::Failed(int code) { return Failed(code, host_.ErrorText(code)); }

CommandLineOutcome CommandLine::Failed(int code, const QString& text) {
  host_.PrintError(ResultLine(code, text) + QLatin1Char('\n'));
  return {true, ExitStatusFor(code)};
}

}  // namespace dossar::app
