// Signing each file of a job and encrypting the signed result for
// recipients of the local directory: a.txt becomes a.txt.sgn.enc (or
// a.txt.sga.enc with a detached signature). Everything is made in the
// working folder; the finished file is placed by the "ENC" sorting rules.
#include <memory>

#include "dsutils/engine/core/operation_kit.h"

namespace dsutils {
namespace {

namespace ql = quillon2;

// Result and failure sorting use the "ENC" rules. kSgn is used for a file whose signing failed and
// for placing the source once a file succeeds.
const QString kEnc = QStringLiteral("ENC");
const QString kSgn = QStringLiteral("SGN");

// The failed file sorted under `code`, the source given its place from the
// kept copy (and copied back when that fails), the working folder away.
void sort_failed(EngineHelper& helper, OperationProgress& progress, const QString& source, const QString& work,
                 const QString& file, const QString& code) {
  // The callee gets a copy of the file name, so the caller's string stays as passed, whatever
  // GroupSortFile does with its argument.
  QString placed = file;
  helper.GroupSortFile(source, placed, code, true, &progress);
  // A non-zero GroupSortFileEx result means the source has its place; only then is RemoveTmp told
  // not to bring the source back.
  const bool sourcePlaced = helper.GroupSortFileEx(source, work, placed, code, &progress) != 0;
  helper.RemoveTmp(source, work, !sourcePlaced);
}

}  // namespace

// Returns 1 when every file went through, and 0 or kit.fail's value otherwise. The directory check
// comes before the null check, so a null job still gets a 0 return when the executor is unknown.
int SignEncryptGroup(OperationJob* job) {
  EngineHelper& helper = engine_helper();
  if (!helper.CheckOwner()) {
    if (job != nullptr) job->result = kOpNoExecutorInDirectory;
    return 0;
  }
  if (job == nullptr) return 0;
  job->result = kOpOk;
  OperationKit kit(*job, QStringLiteral("Выполняется операция: подписать и зашифровать"), kEnc);
  kit.hold().Open();

  const QStringList& files = job->files;
  if (files.isEmpty()) {
    kit.fail(kOpNoFiles);
    if (kit.interactive())
      kit.box(QStringLiteral("Не выбраны файлы для подписи и шифрования!"), MB_OK | MB_ICONINFORMATION);
    return 0;
  }
  // A job counts as a group only with two or more names, even if some of them are skipped in the
  // loop later.
  const bool group = files.size() > 1;
  if (group && kit.interactive() &&
      kit.box(QStringLiteral("\nПодписать и зашифровать группу файлов?\nВсего файлов: %1").arg(files.size()),
              MB_YESNO | MB_ICONQUESTION) != IDYES)
    return kit.fail(kOpCancelled);

  // GetEncryptSettings fills isAuto and the saved recipient names. A non-zero isAuto, or a
  // non-interactive run, skips the sheet and uses the saved names with the log options.
  std::uint32_t isAuto = 0;
  QStringList saved;
  helper.GetEncryptSettings(isAuto, saved);
  const bool throughSheet = kit.interactive() && isAuto == 0;
  SignEncryptAnswer answer;
  if (throughSheet) {
    // A group is shown to the sheet under a fixed caption instead of the first file's name.
    const QString documentName = group ? QStringLiteral("Групповая обработка") : files.first();
    EngineUi* ui = operation_ui();
    // With no UI, the default answer is checked as it is by the accepted test below.
    if (ui != nullptr)
      answer =
          ui->askSignEncrypt(SignEncryptRequest{QStringLiteral("Подписать и зашифровать"), 69, documentName, group});
    if (!answer.accepted) return kit.fail(kOpCancelled);
  } else {
    // Without the sheet, the detached, certificate and signing-time choices come from the log
    // options, and the author is the executor's own record.
    LogOptions options;
    helper.GetLogOptions(options);
    answer.accepted = true;
    answer.detached = options.IsSgn != 0;
    answer.includeCertificate = options.IsCert != 0;
    answer.includeSigningTime = options.IsTime != 0;
    OwnerRecord executor;
    if (helper.GetOwnerRecord(executor)) answer.author = executor;
  }
  // A replace the sheet agreed to is not asked about again.
  const AgreedOutputScope agreed(answer.replaceAgreed ? answer.outputName : QString());
  // The author is either chosen on the sheet or taken from the executor record. If neither
  // supplied one, the run stops before recipients or keys are looked at.
  if (!answer.author) {
    kit.box(QStringLiteral("Не задан автор подписи!"), MB_OK | MB_ICONSTOP);
    return kit.fail(kOpNoExecutorEntry);
  }
  OwnerRecord& author = *answer.author;

  // The recipients before the key: without one whose certificate the
  // directory holds, nothing is asked and no file is touched.
  QList<QByteArray> certificates;
  // Names with no certificate in the directory are dropped silently. For example, three names of
  // which one is unknown give two recipients, and the run goes on.
  for (const QString& name : throughSheet ? answer.recipients : saved) {
    QByteArray certificate;
    if (helper.LoadDirectoryCertificate(name, certificate)) certificates.append(certificate);
  }
  if (certificates.isEmpty()) return kit.fail(kOpNoRecipients);

  // Order matters: the key medium is asked for first, then the author key, the trusted
  // certificates and the revocation lists. The first non-zero code ends the chain.
  if (!kit.askKeyMedium(author)) return kit.fail(kOpCancelled);
  int code = kit.loadAuthorKey(author);
  if (code == 0) code = kit.loadTrustedCertificates();
  // Unlike encryption alone, a revocation list that cannot be read ends the run.
  if (code == 0) code = kit.loadCrlFolder();
  if (code != 0) {
    kit.showError(code);
    return kit.fail(code);
  }

  CryptoSession& session = kit.session();
  // The deleter keeps a pointer to the session, so the signature set is freed on every return
  // below.
  std::unique_ptr<QL_SIGN_SET, SignSetFree> set(session.NewSignatureSet(), SignSetFree{&session});
  if (!set) {
    kit.box(QStringLiteral("Не удалось создать контекст подписи!"), MB_OK | MB_ICONSTOP);
    return kit.fail(kOpNoSignature);
  }
  // An author record with no serial ends the run without a message box.
  if (author.serNum.isEmpty()) return kit.fail(kOpNoSignature);
  QString authorText;
  // The author certificate is passed as raw bytes (QL_LOOKUP_BYTES) together with its length.
  code = session.AddSignerCertificate(set.get(), ql::QL_LOOKUP_BYTES, author.serNum.constData(),
                                      static_cast<long>(author.serNum.size()));
  if (code == 0) code = DescribeCertificate(session, author.serNum, authorText);
  if (code != 0) {
    kit.showError(code);
    return kit.fail(code);
  }

  // The recipient list is freed by its own deleter on every return, like the signature set.
  std::unique_ptr<QL_CERT_LIST, RecipientListFree> list(session.NewRecipientList(), RecipientListFree{&session});
  if (!list) {
    kit.box(QStringLiteral("Не удалось создать контекст шифрования!"), MB_OK | MB_ICONSTOP);
    return kit.fail(kOpNoMemory);
  }
  QString recipientsText;
  // One recipient certificate that cannot be added or described ends the whole run, even when the
  // others are good. Each described recipient becomes one CRLF-ended line of the log text.
  for (const QByteArray& certificate : certificates) {
    code = session.AddRecipientCertificate(list.get(), ql::QL_LOOKUP_BYTES, certificate.constData(),
                                           static_cast<long>(certificate.size()));
    QString line;
    if (code == 0) code = DescribeCertificate(session, certificate, line);
    if (code != 0) {
      kit.showError(code);
      return kit.fail(code);
    }
    recipientsText += line + QStringLiteral("\r\n");
  }
  // The two flags become 1 or 0 in the order certificate, then signing time.
  const SigningOptions options{answer.includeCertificate ? 1 : 0, answer.includeSigningTime ? 1 : 0};

  OperationProgress& progress = kit.progress();
  ErrorTextLoader& log = kit.log();
  progress.start();
  log.LogOperation(QStringLiteral("подписать и зашифровать"));
  log.LogLine(QStringLiteral("Автор подписи:\r\n %1").arg(authorText));
  log.LogLine(QStringLiteral("Получатели:\r\n %1").arg(recipientsText));

  // An explicit name is for a one-file job: a group's files each go beside
  // their sources.
  QString explicitName;
  if (!group) explicitName = throughSheet ? answer.outputName : job->params.outputName;

  // These keep the names of the last finished file for the single-file message. They stay empty if
  // that one name was skipped.
  QString lastName, lastFinal;
  for (const QString& name : files) {
    // Empty names and the "." and ".." entries are skipped without any message and are not counted
    // as failures.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) continue;
    progress.setFile(name);
    log.LogLine(QStringLiteral("\r\n------\r\nОбрабатывается файл: %1").arg(name));
    std::int64_t size = 0;
    const bool regular = OperationKit::regularFile(name, size);
    // A signature the toolkit could not verify again is never made.
    if (regular && size > kMaxSignableBytes) {
      progress.stop();
      kit.showError(ql::QL_ERR_ARGUMENT);
      log.LogLine(QStringLiteral("Ошибка формирования подписи.\r\nКод ошибки: %1\r\nФайл: %2")
                      .arg(log.GetErrorText(ql::QL_ERR_ARGUMENT), name));
      return kit.fail(ql::QL_ERR_ARGUMENT);
    }
    // Only a regular file gets a working folder. Anything else leaves work empty and fails as a
    // working-folder error.
    const QString work = regular ? helper.CreateTmp(name, true) : QString();
    if (work.isEmpty()) {
      progress.stop();
      const QString text = QStringLiteral("Ошибка при работе с временным каталогом.\r\nФайл: %1").arg(name);
      kit.box(text, MB_OK | MB_ICONSTOP);
      log.LogLine(text);
      return kit.fail(kOpWorkFolderFailed);
    }
    // A group member that is a signed file already is signed into itself:
    // a.sgn gives a.sgn.enc, not a.sgn.sgn.enc.
    const bool signedAlready = group && GetExtFromName(name).compare(QLatin1String("sgn"), Qt::CaseInsensitive) == 0;
    // A detached signature is first written as name.1 beside the working copy; WriteSignatureList
    // then packs it into name.sga. For example, a.txt gives a.txt.1, then a.txt.sga, then
    // a.txt.sga.enc.
    const QString target = answer.detached ? InFolderOf(work, name + QStringLiteral(".1"))
                                           : (signedAlready ? work : InFolderOf(work, name + QStringLiteral(".sgn")));
    code = session.SignFile(set.get(), work, target, answer.detached ? 1 : 0, options, &progress);
    if (code != 0) {
      progress.stop();
      kit.showError(code);
      const QString text = QStringLiteral("Ошибка формирования подписи.\r\nКод ошибки: %1\r\nФайл: %2")
                               .arg(log.GetErrorText(code), name);
      log.LogLine(text);
      // The signed output does not exist yet, so the working copy itself is sorted as failed under
      // SGN.
      sort_failed(helper, progress, name, work, work, kSgn);
      kit.box(text, MB_OK | MB_ICONSTOP);
      return kit.fail(code);
    }
    QString signedFile = target;
    if (answer.detached) {
      signedFile = InFolderOf(work, name + QStringLiteral(".sga"));
      // The archive counts as made only when WriteSignatureList returns non-zero and the .sga file
      // then exists.
      if (helper.WriteSignatureList(work, signedFile) == 0 || !helper.FileExists(signedFile)) {
        progress.stop();
        sort_failed(helper, progress, name, work, work, kEnc);
        const QString text =
            QStringLiteral("Не удалось создать архив! Возможно не установлен модуль TAR.EXE\r\nИсходный файл: %1")
                .arg(PersonsPath(name, work, work));
        kit.box(text, MB_OK | MB_ICONSTOP);
        log.LogLine(text);
        return kit.fail(kOpArchiveFailed);
      }
    }
    // Encrypted in the working folder: nothing beside the source until the
    // file is whole.
    QString finalFile = signedFile + QStringLiteral(".enc");
    code = session.EncryptFile(list.get(), signedFile, finalFile, &progress);
    // A cancelled encryption sorts nothing as failed. The working folder is removed with the same
    // true flag that sort_failed passes when the source was not placed.
    if (code == ql::QL_ERR_CANCELLED) {
      progress.stop();
      kit.showError(code);
      log.LogLine(log.GetErrorText(code));
      helper.RemoveTmp(name, work, true);
      return kit.fail(code);
    }
    if (code != 0) {
      progress.stop();
      // Here the signed file, not the working copy, is what gets sorted as failed.
      sort_failed(helper, progress, name, work, signedFile, kEnc);
      const QString text = QStringLiteral("Ошибка при шифровании файла.\r\nКод ошибки: %1\r\nФайл: %2")
                               .arg(log.GetErrorText(code), PersonsPath(name, work, signedFile));
      log.LogLine(text);
      if (kit.interactive()) kit.box(text, MB_OK | MB_ICONSTOP);
      return kit.fail(code);
    }
    bool placed = false;
    // With an explicit name, SettleOutputName decides the final name and whether replacing is
    // agreed. An empty result abandons placement, and the copy's last argument is the negation of
    // that replace choice.
    if (!explicitName.isEmpty()) {
      QString wanted = explicitName;
      NetStr(wanted);
      bool replace = false;
      wanted = SettleOutputName(wanted, replace, &progress);
      placed = !wanted.isEmpty() && DS_CopyFile(finalFile, wanted, !replace);
      if (placed) finalFile = wanted;
    } else {
      // Without an explicit name, the encrypted file is placed by the ENC sorting rules; this
      // covers every group member.
      placed = helper.GroupSortFile(name, finalFile, kEnc, false, &progress) != 0;
    }
    if (!placed) {
      progress.stop();
      sort_failed(helper, progress, name, work, finalFile, kEnc);
      const QString text = QStringLiteral("Ошибка при работе с временным каталогом.\r\nФайл: %1").arg(name);
      kit.box(text, MB_OK | MB_ICONSTOP);
      log.LogLine(text);
      return kit.fail(kOpWorkFolderFailed);
    }
    const bool sourcePlaced = helper.GroupSortFileEx(name, work, finalFile, kSgn, &progress) != 0;
    // When the result was written over the source's own name, the source is not restored over it.
    helper.RemoveTmp(name, work, !sourcePlaced && name != finalFile);
    if (group)
      log.LogLine(
          QStringLiteral("Файл подписан и зашифрован.\r\nИсходный файл: %1\r\nКонечный файл: %2").arg(name, finalFile));
    lastName = name;
    lastFinal = finalFile;
  }

  // Both toolkit contexts are freed, recipients first, before the closing message is shown.
  list.reset();
  set.reset();
  progress.stop();
  // The group count is files.size(), so it also counts names that the loop skipped.
  const QString text =
      group ? QStringLiteral("\r\nОперация подписи и шифрования завершена!\r\n\r\nОбработано файлов: %1")
                  .arg(files.size())
            : QStringLiteral("Файл подписан и зашифрован!\r\n\r\nИсходный файл: \r\n%1\r\n\r\nКонечный файл: \r\n%2")
                  .arg(lastName, lastFinal);
  log.LogLine(text);
  job->result = kOpOk;
  if (kit.interactive()) kit.box(text, MB_OK | MB_ICONINFORMATION);
  return 1;
}

}  // namespace dsutils
