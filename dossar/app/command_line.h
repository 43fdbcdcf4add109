// The main program started with arguments: one job, then the end. The
// arguments are joined into one line (the form the argument reader of
// IDSUtil::CommanLineEx reads), the line's lower-cased copy decides what to
// do, and the original text is what goes on. Everything outside (boxes,
// the configuration commands, the certificate directory, error texts, the
// single-instance lock, running a program) is reached through the seams
// below, so the whole table runs over fakes.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "platform/message_box.h"

namespace dsutils {
class IDSUtil;
}

namespace dossar::app {

// The usage text, as the box shows it; standard output gets it followed by
// kUsageMoreForms, the forms the box does not name.
extern const char kUsageText[];
extern const char kUsageMoreForms[];
inline constexpr char kSaveQuestion[] = "Сохранить конфигурацию в файл?";
inline constexpr char kLoadQuestion[] = "Загрузить файл конфигурации?";
inline constexpr char kStillRunning[] = "Приложение уже запущено!\n\nВыгрузите приложение и продолжите дальше.";
// The single-instance lock of the tray copy, which "/delete" waits for.
inline constexpr char kInstanceLockName[] = "DOSSAR";
// Standard error's line when that lock has no private folder to live in
// ($XDG_RUNTIME_DIR, else /tmp/dossar-<uid> of this user with mode 0700).
inline constexpr char kNoLockFolderLine[] =
    "dossar: не удалось создать блокировку единственной копии программы: нет личной папки для блокировок";
// The result codes of IDSUtil's command-line members this line gives too:
// a missing input, and a line that is none of the forms.
inline constexpr int kNoInput = 10000;
inline constexpr int kUnknownForm = 10007;
// A single-file member that answered False without a code of its own.
inline constexpr int kFinishedWithErrors = 10008;
// The text of kUnknownForm's line: the code is the line's own, so the
// error-text library has none for it.
inline constexpr char kUnknownFormText[] = "Командная строка не распознана (список команд выводит dossar --help)";

// The exit status of a result code: the code for 1-255, 240 + (code - 10000)
// for 10000-10010, 255 for anything else that is not 0 (negative codes too),
// so no failure reads as success in the 8 bits a status keeps. The engine's
// one table (dsutils::ExitStatusForResult), which dsutils-shell and dsengine
// end with too.
int ExitStatusFor(int code);
// "dossar: результат <code>: <text>", the line standard error gets.
QString ResultLine(int code, const QString& text);

// One argument as the program got it: the bytes, and the text they decode
// to (UTF-8). `exact` is false when the text does not encode back to the
// same bytes (invalid UTF-8), so it cannot name the file the bytes named.
struct Argument {
  QString text;
  bool exact = true;
};
QList<Argument> DecodeArguments(const QList<QByteArray>& raw);
QList<Argument> DecodeArguments(int argc, const char* const* argv);  // argv[1..]

// The line: the arguments joined by one blank. An argument holding a blank
// is quoted whole, except "--in=" and "--out=" (their key in any case),
// which are written with the key in lower case and only their value quoted,
// since the reader looks for a quote right behind the key.
QString JoinArguments(const QList<Argument>& arguments);

// Whether the line asks for the usage: "--help", "-?" or "/?" anywhere, in
// any case. The help test comes before every other form.
bool AsksForUsage(const QList<Argument>& arguments);
// The usage as standard output gets it: kUsageText with its lines ending in
// LF, then kUsageMoreForms.
QString UsageOutput();

// What the program's frame offers the command line.
class CommandLineHost {
 public:
  virtual ~CommandLineHost() = default;
  // A box with caption "Dossar"; `owned`: the frame is its owner, else it
  // has none. Answers one of dsutils::MessageAnswer.
  virtual int Ask(const QString& text, unsigned flags, bool owned) = 0;
  virtual void SaveConfiguration() = 0;
  virtual void LoadConfiguration() = 0;
  virtual void OpenCertificateDirectory() = 0;
  // The text of a result code (the error-text library's, or its fallback).
  virtual QString ErrorText(int code) = 0;
  virtual void PrintOut(const QString& text) = 0;
  virtual void PrintError(const QString& text) = 0;
};

// The single-instance lock, taken once and then held for the process's life.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  // True: taken (and kept); false: another process holds it; nullopt: the
  // lock cannot be made here.
  virtual std::optional<bool> TryTake() = 0;
};

// The named mutex of the platform under `name`, kept held once taken.
std::unique_ptr<InstanceLock> MakeNamedInstanceLock(const char* name = kInstanceLockName);

// Runs a program with an argument list (no shell) and waits for it.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Its exit status; -1 when it could not be started or did not exit normally.
  virtual int Run(const QString& program, const QStringList& arguments) = 0;
};

// The kit's runner (dsutils/kit/run_process.h); its output goes to our
// standard error. Defined with the program's windows (dossar/shell).
std::unique_ptr<ProcessRunner> MakeProcessRunner();

struct CommandLineOutcome {
  // The process ends at once with `status` (a nonzero result of an
  // operation); false: the normal stop order, ending with `status`.
  bool endAtOnce = false;
  int status = 0;
};

class CommandLine {
 public:
  // `programFolder`: the folder of the running program, where
  // dsutils-shell lies beside it.
  CommandLine(dsutils::IDSUtil& util, CommandLineHost& host, InstanceLock& lock, ProcessRunner& runner,
              QString programFolder);

  CommandLineOutcome Run(const QList<Argument>& arguments);

 private:
  CommandLineOutcome RunOperation(const QString& key, const QList<Argument>& arguments, const QString& line);
  CommandLineOutcome RunPath(const QList<Argument>& arguments, const QString& line);
  CommandLineOutcome Unregister();
  CommandLineOutcome Failed(int code);
  CommandLineOutcome Failed(int code, const QString& text);

  dsutils::IDSUtil& util_;
  CommandLineHost& host_;
  InstanceLock& lock_;
  ProcessRunner& runner_;
  QString programFolder_;
};

}  // namespace dossar::app
