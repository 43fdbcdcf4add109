// Encrypting a group of files for recipients of the local directory.
#include <memory>

#include "dsutils/engine/core/operation_kit.h"

namespace dsutils {
namespace {

namespace ql = quillon2;

const QString kEncCode = QStringLiteral("ENC");

}  // namespace

// Returns 0 for a null job and on the early exits that do not go through kit.fail. It returns 1
// when the sheet is not accepted or every file is done; other exits return what kit.fail gives.
// job->result starts as kOpOk.
int EncryptGroup(OperationJob* job) {
  if (job == nullptr) return 0;
  job->result = kOpOk;
  OperationKit kit(*job, QStringLiteral("Выполняется операция: зашифровать"), kEncCode);
  EngineHelper& helper = kit.helper();
  ErrorTextLoader& log = kit.log();
  kit.hold().Open();

  const QStringList& files = job->files;
  if (files.isEmpty()) {
    kit.fail(kOpNoFiles);
    if (kit.interactive()) kit.box(QStringLiteral("Не выбраны файлы для шифрования!"), MB_OK | MB_ICONINFORMATION);
    return 0;
  }
  // A group is any job with more than one file, and in interactive runs it is confirmed once,
  // before any settings are read.
  const bool group = files.size() > 1;
  if (group && kit.interactive() &&
      kit.box(QStringLiteral("\nЗашифровать группу файлов?\nВсего файлов: %1").arg(files.size()),
              MB_YESNO | MB_ICONQUESTION) != IDYES) {
    kit.fail(kOpCancelled);
    return 0;
  }

  std::uint32_t isAuto = 0;
  QStringList saved;
  helper.GetEncryptSettings(isAuto, saved);
  // With no saved recipients, an automatic job fails at once. An automatic setting instead asks
  // the person, and continuing clears isAuto so the sheet at 154 is shown.
  if (saved.isEmpty() && (isAuto != 0 || job->automatic)) {
    if (job->automatic) return kit.fail(kOpNoRecipients);
    if (kit.box(QStringLiteral("Для автоматического шифрования не заданы получатели!\r\nПродолжить?"),
                MB_YESNO | MB_ICONQUESTION) != IDYES)
      return kit.fail(kOpCancelled);
    isAuto = 0;
  }

  // Recipients come from the sheet only in interactive, non-automatic runs; every other run uses
  // the saved list (see 183).
  const bool throughSheet = kit.interactive() && isAuto == 0;
  EncryptAnswer sheet;
  if (throughSheet) {
    const QString documentName = group ? QStringLiteral("Групповая обработка") : files.first();
    EngineUi* ui = operation_ui();
    if (ui != nullptr) sheet = ui->askEncrypt(EncryptRequest{QStringLiteral("Зашифровать"), 68, documentName, group});
    // A sheet not accepted ends the run with 1 and job->result still kOpOk.
    if (!sheet.accepted) return 1;  // the person chose not to: no failure
  }
  // A replace the sheet agreed to is not asked about again.
  const AgreedOutputScope agreed(sheet.replaceAgreed ? sheet.outputName : QString());

  OwnerRecord executor;
  // When an owner record exists, its key medium must be confirmed before the session hold is
  // reopened with its path; a refusal returns 0.
  if (helper.GetOwnerRecord(executor)) {
    if (!kit.askKeyMedium(executor)) return 0;
    kit.hold().OpenWithPath(executor.path);
  }

  int code = kit.loadTrustedCertificates();
  if (code != 0) {
    kit.showError(code);
    return kit.fail(code);
  }
  // A CRL folder that fails to load is shown but, unlike the trusted certificates above, does not
  // stop the run.
  if (const int crl = kit.loadCrlFolder(); crl != 0) kit.showError(crl);

  CryptoSession& session = kit.session();
  // The deleter is bound to the session, so the list is freed on every return; the reset at 252
  // frees it before the summary.
  std::unique_ptr<QL_CERT_LIST, RecipientListFree> list(session.NewRecipientList(), RecipientListFree{&session});
  if (!list) return kit.fail(ql::QL_ERR_MEMORY);

  QString recipientsText;
  for (const QString& name : throughSheet ? sheet.recipients : saved) {
    QByteArray certificate;
    // Names whose certificate cannot be loaded are skipped without notice, so the list may hold
    // fewer recipients than named, even none.
    if (!helper.LoadDirectoryCertificate(name, certificate)) continue;  // gone from the directory
    code = session.AddRecipientCertificate(list.get(), ql::QL_LOOKUP_BYTES, certificate.constData(),
                                           static_cast<long>(certificate.size()));
    QString line;
    if (code == 0) code = DescribeCertificate(session, certificate, line);
    // Any add or describe error ends the run before a single file is taken.
    if (code != 0) {
      kit.showError(code);
      return kit.fail(code);
    }
    recipientsText += QStringLiteral("\r\n") + line;
  }

  OperationProgress& progress = kit.progress();
  progress.start();
  log.LogOperation(QStringLiteral("зашифровать"));
  log.LogLine(QStringLiteral("Получатели: %1").arg(recipientsText));

  QString lastName, lastOutput;
  // Files go in order, and the first failure ends the whole run; files placed before it stay
  // placed.
  for (const QString& name : files) {
    if (name.isEmpty()) continue;
    std::int64_t size = 0;
    // A name that is not a regular file yields an empty work path, handled like a working folder
    // that failed.
    const QString work = OperationKit::regularFile(name, size) ? helper.CreateTmp(name, true) : QString();
    if (work.isEmpty()) {
      progress.stop();
      const QString text = QStringLiteral("Ошибка при работе с временным каталогом.\r\nФайл: %1").arg(name);
      kit.box(text, MB_OK | MB_ICONSTOP);
      log.LogLine(text);
      return kit.fail(kOpWorkFolderFailed);
    }
    progress.setFile(name);
    log.LogLine(QStringLiteral("\r\n------\r\nОбрабатывается файл: %1").arg(name));

    // The sheet's output name is used only for a single file chosen through the sheet; only its
    // file part is kept, in the working folder. Otherwise ".../a.txt" becomes ".../a.txt.enc".
    QString output = throughSheet && !group && !sheet.outputName.isEmpty()
                         ? GetPathFromName(work) + QLatin1Char('/') + GetFileFromName(sheet.outputName)
                         : work + QStringLiteral(".enc");
    NetStr(output);
    code = session.EncryptFile(list.get(), work, output, &progress);
    // On cancel the working folder is removed with the source restored, rather than sorted as
    // failed.
    if (code == ql::QL_ERR_CANCELLED) {
      progress.stop();
      kit.showError(code);
      log.LogLine(log.GetErrorText(code));
      helper.RemoveTmp(name, work, true);
      return kit.fail(code);
    }
    // A result that cannot be placed counts as a working folder failure, so it gets that text in a
    // box instead of the error dialog.
    if (code == 0 && !kit.placeResult(name, work, output)) code = kOpWorkFolderFailed;
    if (code != 0) {
      progress.stop();
      kit.sortFailed(name, work);
      const QString reason = code == kOpWorkFolderFailed
                                 ? QStringLiteral("Ошибка при работе с временным каталогом.\r\nФайл: %1").arg(name)
                                 : QStringLiteral("Ошибка при шифровании файла.\r\nКод ошибки: %1\r\nФайл: %2")
                                       .arg(log.GetErrorText(code), PersonsPath(name, work, work));
      if (code == kOpWorkFolderFailed) {
        kit.box(reason, MB_OK | MB_ICONSTOP);
      } else {
        kit.showError(code);
      }
      log.LogLine(reason);
      return kit.fail(code);
    }
    if (group)
      log.LogLine(
          QStringLiteral("\r\nФайл зашифрован.\r\nИсходнный файл: %1\r\nЗашифрованый файл: %2").arg(name, output));
    lastName = name;
    lastOutput = output;
  }

  list.reset();
  progress.stop();
  // files.size() also counts empty names skipped at 204, so the reported total can exceed the
  // files actually encrypted.
  const QString text =
      group ? QStringLiteral("\r\nОперация шифрования завершена!\r\n\r\nОбработано файлов: %1").arg(files.size())
            : QStringLiteral("\r\nФайл зашифрован!\r\n\r\nИсходный файл: \r\n%1\r\n\r\nЗашифрованный файл: \r\n%2")
                  .arg(lastName, lastOutput);
  if (kit.interactive()) kit.box(text, MB_OK | MB_ICONINFORMATION);
  log.LogLine(text);
  job->result = kOpOk;
  return 1;
}

}  // namespace dsutils
