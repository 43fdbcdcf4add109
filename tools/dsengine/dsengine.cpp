// dsengine: runs one engine operation over files from the command line.
// Questions are answered from the options, boxes go to standard error, and
// the operation's result code is printed as "result=<code>"; the exit status
// is 0 only for result 0, and for a source kept in place against its sorting
// the main program's (250 for 10010, 249 for 10009). Passwords come one per line from a descriptor
// (--password-fd), never from the arguments.
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "dsutils/engine/core/engine_helper.h"
#include "dsutils/engine/core/engine_start.h"
#include "dsutils/engine/core/operation_kit.h"
#include "dsutils/engine/operations/extract.h"
#include "dsutils/engine/operations/file_state.h"
#include "dsutils/engine/operations/mail.h"
#include "dsutils/engine/operations/unpack_file.h"
#include "dsutils/engine/ui/ui_console.h"

namespace {

using namespace dsutils;

// Writes the whole help text to the given stream: parse sends it to standard output for --help,
// where the run then ends with status 0, and to standard error after a missing or unknown command.
// Nothing ties it to parse, so a new option or command has to be listed here by hand.
void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: dsengine sign|add-signature|encrypt|sign-encrypt|unpack|unpack-group|verify|file-state|\n"
               "                extract-document|extract-all|extract|mail-sign-encrypt|mail-unpack\n"
               "                [options] FILE...\n"
               "  sign            sign each file into FILE.sgn, or FILE.sga with --detached\n"
               "  add-signature   add the author's signature to the .sga archive FILE\n"
               "  encrypt         encrypt each file for the recipients into FILE.enc\n"
               "  sign-encrypt    sign each file and encrypt the result into FILE.sgn.enc\n"
               "                  (FILE.sga.enc with --detached)\n"
               "  unpack          decrypt, verify and (with --extract) extract the one FILE\n"
               "  unpack-group    decrypt with the executor's key, verify and (by the settings'\n"
               "                  UnPackDoc) extract every FILE; a summary at the end\n"
               "  verify          verify the signed FILE (.sgn or .sga) and write nothing;\n"
               "                  result 0 only when every signature is confirmed\n"
               "                  (both print the verification protocol to standard error)\n"
               "  file-state      tell whether the one FILE is signed, encrypted, both or neither;\n"
               "                  the file is only read (result -1: its kind cannot be read)\n"
               "  extract-document  write the document of the signed FILE (.sgn or .sga) beside\n"
               "                  it under a free name and print \"document=PATH\"; result 1 when\n"
               "                  written, 0 otherwise\n"
               "  mail-sign-encrypt --attach=P... --recipient=EMAIL[:PEMFILE]... [--sign] [--encrypt]\n"
               "                  protect the attachments of an outgoing message beside themselves\n"
               "  mail-unpack --attach=P... [--sort] [--extract]\n"
               "                  open the attachments of a received message and write its protocol\n"
               "                  (both print each attachment's processed name, status and error\n"
               "                  text, the protocol path and the success word)\n"
               "  extract-all     take the .sga archive FILE apart: its document and every\n"
               "                  signature file beside it (or in the DOC result folder);\n"
               "                  result 1 when written (or a save dialog cancelled), 0 otherwise;\n"
               "                  status 250 (249) when the archive was kept against its sorting\n"
               "  extract         write the document of each signed FILE (.sgn or .sga); one\n"
               "                  FILE asks before replacing, more are placed by the DOC sorting\n"
               "options:\n"
               "  --auto             no dialogs: the executor signs with the settings' defaults,\n"
               "                     encryption goes to the saved recipients\n"
               "  --out=PATH         the output file of a one-file job (unpack: the decrypted file)\n"
               "  --extract          unpack: extract the signed document after verification\n"
               "  --detached         sign into a .sga archive\n"
               "  --author=ENTRY     the executor entry that signs (default: the executor)\n"
               "  --recipient=NAME   a recipient of the local directory (repeatable); for\n"
               "                     mail-sign-encrypt an e-mail address, with :PEMFILE its certificate\n"
               "  --attach=PATH      a mail attachment (repeatable)\n"
               "  --sign --encrypt   mail-sign-encrypt: what is done to each attachment\n"
               "  --sort             mail-unpack: sort into the mail sorting folders\n"
               "  --choose-recipient=NAME  the answer of the recipients sheet (repeatable)\n"
               "  --yes | --no       the answer to every question (default: --no)\n"
               "  --password-fd=N    read key passwords, one per line, from descriptor N\n"
               "  --save-as=PATH     the answer of a save-file dialog (default: cancel it)\n"
               "Ctrl-C cancels the running operation; a second Ctrl-C ends the program.\n"
               "The exit status: 0 for result 0, 250 (249) when a source was kept in place\n"
               "against its sorting (result 10010, 10009), else 1.\n");
}

// Everything parse reads from the command line; main turns it into the console's prepared answers
// and the job fields. By default every question is answered IDNO, and passwordFd stays -1 only
// when --password-fd is absent, because parse refuses negative numbers.
struct Options {
  QString command;
  QStringList files;
  bool automatic = false;
  QString out;
  bool detached = false;
  bool extract = false;
  QString author;
  QStringList recipients;
  int answer = IDNO;
  int passwordFd = -1;
  QStringList attachments;
  QStringList chosen;
  bool mailSign = false;
  bool mailEncrypt = false;
  bool mailSort = false;
  // Optional, so "no --save-as given" stays distinct from any path; a given value is always made
  // absolute by parse.
  std::optional<QString> saveAs;
};

// Matches an option that carries a value and returns what follows the prefix, decoded in the local
// 8-bit encoding: with name "--out=", "--out=a.txt" gives "a.txt". Only the prefix is compared, so
// "--out=" alone still matches and gives an empty value.
bool value_of(std::string_view arg, std::string_view name, QString& out) {
  if (!arg.starts_with(name)) return false;
  out = QString::fromLocal8Bit(arg.substr(name.size()));
  return true;
}

// 0 to run; else the exit status.
int parse(int argc, char** argv, Options& o) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  // One pass over the arguments, so options may come in any order and a later one overrides an
  // earlier one: "--yes --no" ends as IDNO, and the last --out, --author or --save-as wins.
  // Repeatable options append instead.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    QString v;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      // -1 makes main exit with status 0 without running anything, because a return of 0 would
      // mean "run".
      return -1;
    } else if (arg == "--auto") {
      o.automatic = true;
    } else if (arg == "--detached") {
      o.detached = true;
    } else if (arg == "--extract") {
      o.extract = true;
    } else if (arg == "--sign") {
      o.mailSign = true;
    } else if (arg == "--encrypt") {
      o.mailEncrypt = true;
    } else if (arg == "--sort") {
      o.mailSort = true;
    } else if (value_of(arg, "--attach=", v)) {
      // Paths are made absolute against the working directory at parse time, and so are --out and
      // --save-as; --author, --recipient and --choose-recipient stay exactly as typed.
      o.attachments << QFileInfo(v).absoluteFilePath();
    } else if (value_of(arg, "--choose-recipient=", v)) {
      o.chosen << v;
    } else if (arg == "--yes") {
      o.answer = IDYES;
    } else if (arg == "--no") {
      o.answer = IDNO;
    } else if (value_of(arg, "--out=", v)) {
      o.out = QFileInfo(v).absoluteFilePath();
    } else if (value_of(arg, "--save-as=", v)) {
      o.saveAs = QFileInfo(v).absoluteFilePath();
    } else if (value_of(arg, "--author=", v)) {
      o.author = v;
    } else if (value_of(arg, "--recipient=", v)) {
      o.recipients << v;
    } else if (value_of(arg, "--password-fd=", v)) {
      bool ok = false;
      // toInt reports failure through ok for non-numeric text, so both "--password-fd=abc" and
      // "--password-fd=-3" end here with status 2.
      o.passwordFd = v.toInt(&ok);
      if (!ok || o.passwordFd < 0) {
        std::fprintf(stderr, "dsengine: --password-fd takes a descriptor number\n");
        return 2;
      }
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "dsengine: unknown option %s\n", argv[i]);
      return 2;
    } else if (o.command.isEmpty()) {
      o.command = QString::fromLocal8Bit(argv[i]);
    } else {
      // "." and ".." stay as given: the operations pass over them.
      const QString file = QString::fromLocal8Bit(argv[i]);
      o.files << (file == "." || file == ".." ? file : QFileInfo(file).absoluteFilePath());
    }
  }
  // An empty command, as when only options were given, fails this test as well, so every run that
  // passes has one of the listed commands.
  if (o.command != "sign" && o.command != "add-signature" && o.command != "encrypt" && o.command != "sign-encrypt" &&
      o.command != "unpack" && o.command != "unpack-group" && o.command != "verify" && o.command != "file-state" &&
      o.command != "extract-document" && o.command != "extract-all" && o.command != "extract" &&
      o.command != "mail-sign-encrypt" && o.command != "mail-unpack") {
    std::fprintf(stderr,
                 "dsengine: the command is sign, add-signature, encrypt, sign-encrypt, unpack, unpack-group, verify, "
                 "file-state, extract-document, extract-all, extract, mail-sign-encrypt or mail-unpack\n");
    usage(stderr);
    return 2;
  }
  // These commands work on main's first file alone, so exactly one is demanded; the group commands
  // accept any count, and the mail commands take their inputs from --attach instead.
  if ((o.command == "unpack" || o.command == "verify" || o.command == "file-state" || o.command == "extract-document" ||
       o.command == "extract-all") &&
      o.files.size() != 1) {
    std::fprintf(stderr, "dsengine: %s takes one file\n", o.command.toLocal8Bit().constData());
    return 2;
  }
  return 0;
}

// Reads a recipient's PEM file (bounded: a certificate is a few KiB).
bool read_pem(const QString& path, QString& text) {
  QFile f(path);
  // The size cap is tested before anything is read. A file that will not open or is larger than 64
  // KiB leaves text as it was, and run_mail stops with status 2. Latin-1 maps each byte to one
  // character, which keeps the ASCII of PEM text intact.
  if (!f.open(QIODevice::ReadOnly) || f.size() > 64 * 1024) return false;
  text = QString::fromLatin1(f.readAll());
  return true;
}

// Builds the attachment and recipient lists that the mail routine fills in place, runs the routine
// with the console as its UI and prints each attachment's outcome. Both lists are locals passed by
// pointer, so they must stay alive until job.done has been acquired.
int run_mail(const Options& o, ConsoleUi& console) {
  QList<AttachmentRecord> attachments;
  // Each record starts with empty processed-name and error fields; the routine fills those and the
  // status that are printed below.
  for (const QString& a : o.attachments) attachments.append(AttachmentRecord{a, {}, {}, 1});
  QList<RecipientPair> recipients;
  for (const QString& r : o.recipients) {
    RecipientPair pair;
    const qsizetype colon = r.indexOf(QLatin1Char(':'));
    pair.email = colon < 0 ? r : r.left(colon);
    if (colon >= 0 && !read_pem(r.mid(colon + 1), pair.certificate)) {
      std::fprintf(stderr, "dsengine: cannot read the certificate file %s\n",
                   r.mid(colon + 1).toLocal8Bit().constData());
      return 2;
    }
    recipients.append(pair);
  }
  MailJob job;
  job.attachments = &attachments;
  job.recipients = &recipients;
  job.sign = o.mailSign;
  job.encrypt = o.mailEncrypt;
  job.sorting = o.mailSort;
  job.extract = o.extract;
  {
    // The scope and the helper's UI pointer both point at the console for the call, and the
    // pointer is set back to nullptr before the block closes, the same pairing the other commands
    // use.
    const OperationUiScope scope(&console);
    EngineHelper::setUi(&console);
    if (o.command == "mail-unpack")
      MailUnpack(&job);
    else
      MailSignEncrypt(&job);
    EngineHelper::setUi(nullptr);
  }
  // The routine released the job before it returned.
  job.done.acquire();
  for (const AttachmentRecord& a : attachments) {
    std::printf("attachment=%s\nprocessed=%s\nstatus=%d\nerror=%s\n", QFile::encodeName(a.path).constData(),
                QFile::encodeName(a.processedName).constData(), a.status, a.errorText.toUtf8().constData());
  }
  if (o.command == "mail-unpack") {
    std::printf("protocol=%s\nprotocol-error=%d\n", QFile::encodeName(job.resultText).constData(), job.error);
  }
  std::printf("success=%d\n", job.success ? 1 : 0);
  std::fflush(stdout);
  // The status follows job.success only; a failed attachment shows in its printed status, but it
  // changes the exit status only through job.success.
  return job.success ? 0 : 1;
}

}  // namespace

// Parsing comes before StartEngine, so --help and argument errors end without starting the engine.
// After that, answers are prepared for every kind of question whichever command runs, because only
// the operation decides which ones it asks.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Options o;
  if (const int status = parse(argc, argv, o); status != 0) return status < 0 ? 0 : status;

  StartEngine();
  ConsoleUi::catchInterrupt();
  EngineHelper& helper = engine_helper();

  ConsoleUiOptions ui;
  ui.questionAnswer = o.answer;
  ui.passwordFd = o.passwordFd;
  ui.saveAs = o.saveAs;
  // Commands without FILE arguments, such as the mail ones, leave first empty, so the names
  // derived from it below are bare suffixes that those commands do not rely on.
  const QString first = o.files.isEmpty() ? QString() : o.files.first();
  LogOptions log;
  helper.GetLogOptions(log);
  SignAnswer sign;
  sign.accepted = true;
  sign.documentName = first;
  sign.detached = o.detached;
  // Whether the certificate and signing time go into a signature comes from the saved log options,
  // not from the command line; any nonzero flag turns the item on.
  sign.includeCertificate = log.IsCert != 0;
  sign.includeSigningTime = log.IsTime != 0;
  // Example: first "/tmp/a.txt" without --out gives "/tmp/a.txt.sgn", or "/tmp/a.txt.sga" with
  // --detached.
  sign.outputName = !o.out.isEmpty() ? o.out : first + (o.detached ? ".sga" : ".sgn");
  if (!o.author.isEmpty()) {
    OwnerRecord author;
    author.name = o.author;
    // The lookup fills the rest of the record from its name. An unknown --author stops before any
    // operation, prints the engine's no-executor result and exits with status 1.
    if (!helper.GetOwnerRecord(author)) {
      std::fprintf(stderr, "dsengine: no executor entry \"%s\"\n", o.author.toLocal8Bit().constData());
      std::printf("result=%d\n", kOpNoExecutorEntry);
      return 1;
    }
    sign.author = author;
  }
  ui.sign = sign;
  EncryptAnswer encrypt;
  encrypt.accepted = true;
  encrypt.outputName = !o.out.isEmpty() ? o.out : first + ".enc";
  encrypt.recipients = o.recipients;
  ui.encrypt = encrypt;
  SignEncryptAnswer signEncrypt;
  signEncrypt.accepted = true;
  // Unlike sign and encrypt, no name is derived from the first file here: the output is --out as
  // given, possibly empty.
  signEncrypt.outputName = o.out;
  signEncrypt.author = sign.author;
  // Without --author, a default record is looked up, the executor according to the help text; if
  // that lookup fails, the author stays unset.
  if (!signEncrypt.author) {
    OwnerRecord executor;
    if (helper.GetOwnerRecord(executor)) signEncrypt.author = executor;
  }
  signEncrypt.detached = o.detached;
  signEncrypt.includeCertificate = sign.includeCertificate;
  signEncrypt.includeSigningTime = sign.includeSigningTime;
  signEncrypt.recipients = o.recipients;
  ui.signEncrypt = signEncrypt;
  // Unpack: the executor's key (or --author's) opens the message; the
  // decrypted file is --out, else the file without ".enc".
  DecryptAnswer decrypt;
  decrypt.accepted = true;
  decrypt.key.name = o.author;
  // The result is not checked, so a failed lookup leaves the key holding only the name it was
  // given.
  helper.GetOwnerRecord(decrypt.key);
  // Example: "/tmp/m.enc" becomes "/tmp/m", because chopped(4) drops ".enc", while "/tmp/m.bin"
  // becomes "/tmp/m.bin.out".
  decrypt.outputPath = !o.out.isEmpty()         ? o.out
                       : first.endsWith(".enc") ? first.chopped(4)
                                                : first + QStringLiteral(".out");
  ui.decrypt = decrypt;
  ui.extractDocument = o.extract;
  ui.chosenRecipients = o.chosen;
  ConsoleUi console(ui);

  if (o.command == "mail-sign-encrypt" || o.command == "mail-unpack") return run_mail(o, console);

  // verify, file-state, extract-document and extract-all each have their own path and their own
  // mapping from result to status, and each returns before the shared OperationJob below is built.
  if (o.command == "verify") {
    const OperationUiScope scope(&console);
    QString protocol;
    const int result = VerifyFile(first, protocol);
    std::fprintf(stderr, "%s\n", protocol.toUtf8().constData());
    std::printf("result=%d\n", result);
    std::fflush(stdout);
    return result == kOpOk ? 0 : 1;
  }

  if (o.command == "file-state") {
    const OperationUiScope scope(&console);
    const int value = ShowFileState(first);
    std::printf("result=%d\n", value);
    std::fflush(stdout);
    // The state value is printed whatever it is, but only 0 gives status 0; every other state,
    // including -1, exits with 1.
    return value == 0 ? 0 : 1;
  }

  if (o.command == "extract-document") {
    const OperationUiScope scope(&console);
    EngineHelper::setUi(&console);
    QString document;
    const int value = helper.ExtractSignedDocument(first, document);
    EngineHelper::setUi(nullptr);
    // Here success is value 1, not 0, and only then is the written document's path printed.
    if (value == 1) std::printf("document=%s\n", QFile::encodeName(document).constData());
    std::printf("result=%d\n", value);
    std::fflush(stdout);
    return value == 1 ? 0 : 1;
  }

  if (o.command == "extract-all") {
    const OperationUiScope scope(&console);
    EngineHelper::setUi(&console);
    int kept = kOpOk;
    // kept starts as kOpOk and goes to ExitStatusForRun together with the success flag, so only a
    // value set by ExtractArchive can choose a kept-source status.
    const int value = ExtractArchive(first, &kept);
    EngineHelper::setUi(nullptr);
    std::printf("result=%d\n", value);
    std::fflush(stdout);
    return ExitStatusForRun(value == 1, kept);
  }

  // Every group operation shares this one job; --out fills both outputPath and params.outputName,
  // so both stay empty when it is not given.
  OperationJob job;
  job.files = o.files;
  job.automatic = o.automatic;
  job.outputPath = o.out;
  job.params.outputName = o.out;
  int finished = 0;
  {
    const OperationUiScope scope(&console);
    EngineHelper::setUi(&console);
    if (o.command == "sign") {
      finished = SignGroup(&job);
    } else if (o.command == "add-signature") {
      finished = AddSignature(&job);
    } else if (o.command == "unpack") {
      finished = UnpackFile(&job);
    } else if (o.command == "sign-encrypt") {
      finished = SignEncryptGroup(&job);
    } else if (o.command == "unpack-group") {
      finished = UnpackGroup(&job);
    } else if (o.command == "extract") {
      finished = ExtractGroup(&job);
    } else {
      // After parse's check and the earlier returns, only "encrypt" can reach this branch.
      finished = EncryptGroup(&job);
    }
    EngineHelper::setUi(nullptr);
  }
  // The printed line carries job.result, but the exit status also needs finished: finished 1 with
  // result 0 gives 0, and a run that did not finish ends with a nonzero status even if its result
  // is 0.
  std::printf("result=%d\n", job.result);
  std::fflush(stdout);
  // A kept source ends as it ends the main program's command line.
  return ExitStatusForRun(finished == 1, job.result);
}
