// Sorting processed files into the folders of the Sorting settings, and the
// rule for an output whose name is taken. Nothing here deletes or moves a
// source: the sorting of a source is noted for its operation's end, which
// the working folder's own clean-up carries out (see source_keeping.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <cerrno>

#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/files/fd_io.h"
#include "dsutils/engine/files/source_keeping.h"
#include "dsutils/engine/files/working_folder_parts.h"
#include "dsutils/engine/ui/error_text.h"

namespace dsutils {
namespace {

// The rule of the operation running on this thread for a taken output name.
thread_local ExistingOutput t_existing_output = ExistingOutput::kFreeName;
// The one output name the operation's person agreed to replace in its
// dialog, as output_key gives it; empty when none.
thread_local QString t_agreed_output;

// A name as the engine compares names: absolute, doubled separators folded.
QString output_key(const QString& path) {
  if (path.isEmpty()) return {};
  QString key = QFileInfo(path).absoluteFilePath();
  NetStr(key);
  return key;
}

bool is_folder(const QString& path) {
  struct stat st {};
  return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder a path's name is in, looked at as the kernel finds it.
bool stat_folder_of(const QString& path, struct stat& st) {
  QString folder = GetPathFromName(path);
  if (folder.isEmpty()) folder = QStringLiteral(".");
  return ::stat(QFile::encodeName(folder).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

QString join(const QString& folder, const QString& name) {
  QString out = folder + QLatin1Char('/') + name;
  NetStr(out);
  return out;
}

// A configured folder that is missing and not created is replaced by one the
// person chooses (the home folder on cancel) and written back, so the
// question is not asked again.
void settle_folder(EngineHelper& helper, const QString& operation, SortSettings& s, QString SortSettings::*field,
                   OperationProgress* progress) {
  QString& folder = s.*field;
  if (!folder.isEmpty() && helper.EnsureSortFolder(folder, progress)) return;
  helper.ShowMessage(QStringLiteral("Каталог %1 не существует. Укажите другой!").arg(folder), MB_OK | MB_ICONSTOP,
                     progress);
  EngineUi* ui = operation_ui();
  std::optional<QString> chosen = ui ? ui->chooseFolder(folder) : std::nullopt;
  folder = chosen && !chosen->isEmpty() ? *chosen : default_folder();
  helper.SetSortSettings(operation, s);
}

// A sort folder opened for the moves into it (-1, with errno, when it
// cannot be): a link configured as the folder is followed, once.
int open_sort_folder(const QString& folder) {
  if (folder.isEmpty()) {
    errno = ENOENT;
    return -1;
  }
  return ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The sort folder opened for a copy of `file` into it, or -1 with the
// copy's failure logged.
int open_for_copy(const QString& folder, const QString& file) {
  const int fd = open_sort_folder(folder);
  if (fd < 0) {
    const int err = errno;
    log_copy_failure(err, file, join(folder, GetFileFromName(file)));
  }
  return fd;
}

// Whether the folder open as `fd` is the folder `path`'s name is in. A sort
// folder given as the source's own folder in another spelling (a trailing
// slash, `.` or `..`, a link on the way) would otherwise make the person's
// file look like some other file: sorted onto itself, copied over, or
// erased as if it had gone where it already is.
bool folder_holds(int fd, const QString& path) {
  struct stat folder {};
  struct stat of {};
  return fd >= 0 && !path.isEmpty() && ::fstat(fd, &folder) == 0 && stat_folder_of(path, of) &&
         folder.st_dev == of.st_dev && folder.st_ino == of.st_ino;
}

// The sorted file's name: a free one when the settings ask for one, else
// the target by the operation's rule for a taken name (never replaced
// unasked). `replace` tells the copy whether it may write over the name.
QString sorted_name(bool unique, const QString& target, bool& replace, OperationProgress* progress) {
  replace = false;
  return unique ? GetUnicalName(target) : SettleOutputName(target, replace, progress);
}

}  // namespace

bool EngineHelper::EnsureSortFolder(const QString& folder, OperationProgress* progress) {
  if (is_folder(folder)) return true;
  if (ShowMessage(QStringLiteral("Каталога\n%1\n сортировки не существует.\n\n Создать ?").arg(folder),
                  MB_YESNO | MB_ICONQUESTION, progress) != IDYES)
    return false;
  if (!CreatePath(folder)) {
    ShowMessage(QStringLiteral("Не удалось создать каталог сортировки."), MB_OK | MB_ICONSTOP, progress);
    return false;
  }
  return true;
}

int EngineHelper::GroupSortFile(const QString& source, QString& result, const QString& operation, bool error,
                                OperationProgress* progress) {
  SortSettings s;
  GetSortSettings(operation, s, progress);
  // A mode word other than 1 places the file next to the source: the file
  // may be the only product of the operation, and its working folder goes
  // right after the sorting.
  const bool intoFolder = (error ? s.Error : s.Result) == 1;
  const bool unique = (error ? s.ErrorExist : s.ResultExist) == 1;
  if (!FileExists(result)) return 1;

  QString folder;
  if (intoFolder) {
    settle_folder(*this, operation, s, error ? &SortSettings::ErrorPath : &SortSettings::ResultPath, progress);
    folder = error ? s.ErrorPath : s.ResultPath;
  } else {
    folder = GetPathFromName(source);
  }
  if (folder.isEmpty()) return 0;
  // The folder is opened once, before anything is checked in it, and the
  // result is copied into this very folder: a path checked now and copied
  // to later could lead anywhere by then (the folder renamed away and a link
  // to another folder of the person's put in its place, whose file of that
  // name a replace would overwrite unasked).
  const int folderFd = open_for_copy(folder, result);
  if (folderFd < 0) return 0;
  const auto closeFolder = qScopeGuard([folderFd] { ::close(folderFd); });
  QString target = join(folder, GetFileFromName(result));
  if (folder_holds(folderFd, result)) return 1;
  // The source's own path in another spelling is the source's path: the
  // steps below know it by the source's own name.
  if (GetFileFromName(target) == GetFileFromName(source) && folder_holds(folderFd, source)) target = source;
  // A failed file named as its source is the source: it stays where it is,
  // whatever the operation's end would have done to it.
  if (error && target == source) {
    KeepSourceAsIs(source);
    return 1;
  }
  bool replace = false;
  // The place still holds the source as read: the result takes it.
  bool inPlace = false;
  if (target == source) {
    // The operation rewrites its own source (a signature added to an
    // archive): the result takes the source's place, but only while that
    // place holds the source as the operation read it. A file saved there
    // meanwhile is the person's: the result goes beside it.
    switch (SourceAtItsPath(source)) {
      case SourcePlace::kNotTaken:
        if (unique)
          target = GetUnicalName(target);
        else
          replace = true;
        break;
      case SourcePlace::kUnchanged:
        replace = true;
        inPlace = true;
        break;
      case SourcePlace::kMissing:
        break;
      case SourcePlace::kOther:
        target = FreeNameBeside(source);
        error_text_loader().LogLine(
            QStringLiteral("Файл %1 изменен во время операции.\r\nРезультат помещен в файл: %2").arg(source, target));
        break;
    }
  } else {
    target = sorted_name(unique, target, replace, progress);
  }
  if (target.isEmpty()) return 0;
  // A result that is the source's own bytes (a file only verified) is the
  // source: it stays as the same file.
  if (replace && target == source && ReturnSourceAsResult(source, result)) {
    result = target;
    debug_log(QStringLiteral("[GroupSortFile] файл перемещен %1: %2").arg(intoFolder ? 1 : 0).arg(target));
    return 1;
  }
  // A result in its source's place keeps what the source's owner gave it
  // (owner, group, mode, attributes), and takes the place only from the
  // source as read: taken, then checked, then left (see source_keeping.h).
  if (inPlace) {
    QString placedAt;
    if (PlaceResultInSourcePlace(source, result, placedAt) == PlacedResult::kFailed) return 0;
    result = placedAt;
    debug_log(QStringLiteral("[GroupSortFile] файл перемещен %1: %2").arg(intoFolder ? 1 : 0).arg(placedAt));
    return 1;
  }
  check_act_point("sort", QFile::encodeName(target));
  if (!DS_CopyFileInto(result, folderFd, target, !replace)) return 0;
  if (target == source) NoteResultInPlace(source);
  result = target;
  debug_log(QStringLiteral("[GroupSortFile] файл перемещен %1: %2").arg(intoFolder ? 1 : 0).arg(target));
  return 1;
}

int EngineHelper::GroupSortFileEx(const QString& source, const QString& work, const QString& result,
                                  const QString& operation, OperationProgress* progress) {
  if (work.isEmpty()) return 0;
  // The source never left its path: what is asked of it here is done when
  // its operation ends (RemoveTmp), so a kill or a failure before then
  // leaves it where it is.
  if (!SourceTakenBy(work)) return 1;
  SortSettings s;
  GetSortSettings(operation, s, progress);
  switch (s.Source) {
    case 0:
      return 1;
    case 1:
      // Left where it is: it never left. (A result written over it has
      // taken its place already.)
      KeepSourceInPlace(work, source);
      debug_log(QStringLiteral("[GroupSortFileEx] файл не перемещен 1: %1, %2").arg(source, result));
      return 1;
    case 2: {
      settle_folder(*this, operation, s, &SortSettings::SourcePath, progress);
      QString target = join(s.SourcePath, GetFileFromName(source));
      // The folder is opened once, here, and the source goes into this very
      // folder at the end: a path checked now and renamed to later could
      // lead anywhere by then (the folder renamed away and a link to the
      // source's own folder, or to the result's, put in its place).
      const int folder = open_sort_folder(s.SourcePath);
      const int openError = folder < 0 ? errno : 0;
      // The sort folder as opened is the source's own folder (however it is
      // written, the home folder a cancelled chooser gave among them), or its
      // place there holds the result: the source stays where it is, as with
      // Source 1. Taken for sorted, it would be erased.
      const bool resultsName = GetFileFromName(result) == GetFileFromName(source);
      if (folder_holds(folder, source) || (resultsName && folder_holds(folder, result))) {
        if (folder >= 0) ::close(folder);
        KeepSourceInPlace(work, source);
        debug_log(QStringLiteral("[GroupSortFileEx] файл не перемещен 2: %1, %2").arg(source, result));
        return 1;
      }
      // A free name is chosen in the folder as opened.
      if (s.SourceExist == 1 && folder >= 0) {
        const QString name = GetFileFromName(
            GetUnicalName(QFile::decodeName(working::fd_path(folder)) + QLatin1Char('/') + GetFileFromName(source)));
        target = name.isEmpty() ? QString() : join(s.SourcePath, name);
      }
      if (target.isEmpty()) {
        if (folder >= 0) ::close(folder);
        return 0;
      }
      errno = openError;
      if (!MoveSourceAtEnd(work, folder, target, s.SourceExist != 1, result)) return 0;
      debug_log(QStringLiteral("[GroupSortFileEx] файл будет перемещен 2: %1").arg(target));
      return 1;
    }
    default:
      return 0;
  }
}

int EngineHelper::GroupSortEmail(const QString& file, const QString& operation, bool error,
                                 OperationProgress* progress) {
  SortSettings s;
  GetSortSettings(operation, s, progress);
  if ((error ? s.Error : s.Result) != 1) return 1;
  if (!FileExists(file)) return 1;
  const QString folder = error ? s.ErrorPath : s.ResultPath;
  if (!EnsureSortFolder(folder, progress)) return 0;
  QString target = join(folder, GetFileFromName(file));
  if (target == file) return 1;
  // Into the folder as opened here, as GroupSortFile copies.
  const int folderFd = open_for_copy(folder, file);
  if (folderFd < 0) return 0;
  const auto closeFolder = qScopeGuard([folderFd] { ::close(folderFd); });
  bool replace = false;
  target = sorted_name((error ? s.ErrorExist : s.ResultExist) == 1, target, replace, progress);
  if (target.isEmpty()) return 0;
  check_act_point("sort", QFile::encodeName(target));
  if (!DS_CopyFileInto(file, folderFd, target, !replace)) return 0;
  debug_log(QStringLiteral("[GroupSortEmail] файл перемещен 1: %1").arg(target));
  return 1;
}

ExistingOutputScope::ExistingOutputScope(ExistingOutput rule) : previous_(t_existing_output) {
  t_existing_output = rule;
}

ExistingOutputScope::~ExistingOutputScope() { t_existing_output = previous_; }

AgreedOutputScope::AgreedOutputScope(const QString& path) : previous_(t_agreed_output) {
  t_agreed_output = output_key(path);
}

AgreedOutputScope::~AgreedOutputScope() { t_agreed_output = previous_; }

QString SettleOutputName(const QString& wanted, bool& replace, OperationProgress* progress) {
  replace = false;
  EngineHelper& helper = engine_helper();
  if (wanted.isEmpty() || !helper.FileExists(wanted)) return wanted;
  switch (t_existing_output) {
    case ExistingOutput::kReplace:
      replace = true;
      return wanted;
    case ExistingOutput::kAsk:
      // Asked already, in the dialog, about this very name.
      if (!t_agreed_output.isEmpty() && output_key(wanted) == t_agreed_output) {
        replace = true;
        return wanted;
      }
      if (helper.ShowMessage(QStringLiteral("Файл уже существует: \n %1\n\nЗаменить?").arg(wanted),
                             MB_YESNO | MB_ICONQUESTION, progress) == IDYES) {
        replace = true;
        return wanted;
      }
      break;
    case ExistingOutput::kFreeName:
      break;
  }
  return GetUnicalName(wanted);
}

}  // namespace dsutils
