// Sorting processed files into the folders of the Sorting settings, and the
// rule for an output whose name is taken. Every step copies or renames a
// kept source back; nothing here deletes: the working folder's own clean-up
// does. A source goes back as the same file where it can (see
// source_keeping.h), and with its metadata where it is copied.
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>

#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/files/source_keeping.h"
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

QString unique_if(bool wanted, const QString& target) { return wanted ? GetUnicalName(target) : target; }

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
  QString target = join(folder, GetFileFromName(result));
  if (target == result) return 1;
  bool replace = false;
  if (!unique && target == source) {
    // The operation rewrites its own source (a signature added to an
    // archive): the result takes the source's place, also when the source
    // could not be erased when the operation began.
    replace = true;
  } else {
    target = sorted_name(unique, target, replace, progress);
  }
  // A result in its source's place keeps what the source's owner gave it
  // (owner, group, mode, attributes).
  if (target.isEmpty()) return 0;
  // A result that is the source's own bytes (a file only verified) is the
  // source: it goes back as the same file.
  if (replace && target == source && ReturnSourceAsResult(source, result)) {
    result = target;
    debug_log(QStringLiteral("[GroupSortFile] файл перемещен %1: %2").arg(intoFolder ? 1 : 0).arg(target));
    return 1;
  }
  const QString replaced = target == source ? KeptCopyOfOpenSource(source) : QString();
  const bool copied = replaced.isEmpty() ? DS_CopyFile(result, target, !replace)
                                         : CopyFileInPlaceOf(result, target, !replace, replaced);
  if (!copied) return 0;
  result = target;
  debug_log(QStringLiteral("[GroupSortFile] файл перемещен %1: %2").arg(intoFolder ? 1 : 0).arg(target));
  return 1;
}

int EngineHelper::GroupSortFileEx(const QString& source, const QString& work, const QString& result,
                                  const QString& operation, OperationProgress* progress) {
  if (work.isEmpty()) return 0;
  const QString kept = KeptCopy(work);
  if (!FileExists(kept)) return 1;
  SortSettings s;
  GetSortSettings(operation, s, progress);
  switch (s.Source) {
    case 0:
      return 1;
    case 1: {
      if (source == result) {
        debug_log(QStringLiteral("[GroupSortFileEx] файл не перемещен 1: %1, %2").arg(kept, result));
        return 1;
      }
      // A source that never left its place (another file system), or is
      // back, stays as it is.
      if (KeepSourceInPlace(work, source)) {
        debug_log(QStringLiteral("[GroupSortFileEx] файл не перемещен 1: %1, %2").arg(kept, source));
        return 1;
      }
      const QString target = unique_if(s.SourceExist == 1, source);
      if (target.isEmpty() || !PlaceKeptCopy(kept, target, true)) return 0;
      debug_log(QStringLiteral("[GroupSortFileEx] файл перемещен 1: %1").arg(target));
      return 1;
    }
    case 2: {
      settle_folder(*this, operation, s, &SortSettings::SourcePath, progress);
      QString target = join(s.SourcePath, GetFileFromName(kept));
      if (target == result || target == kept) return 1;
      target = unique_if(s.SourceExist == 1, target);
      // Copied, not renamed: a failed run still puts the source back from
      // the kept copy.
      if (target.isEmpty() || !CopyFileKeepingMetadata(kept, target, false)) return 0;
      debug_log(QStringLiteral("[GroupSortFileEx] файл перемещен 2: %1").arg(target));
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
  bool replace = false;
  target = sorted_name((error ? s.ErrorExist : s.ResultExist) == 1, target, replace, progress);
  if (target.isEmpty() || !DS_CopyFile(file, target, !replace)) return 0;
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
