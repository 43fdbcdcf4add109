// libDSUtils.so end to end, as the main program uses it: loaded by name,
// the object made through the library's entry points, and every command-line
// key run on a scratch directory with the real engine and toolkit inside the
// library. Every question the library asks is answered from a script; one
// the test did not expect fails it. The stock openssl verifies the .sgn.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <map>

#include "dossar/settings/config_transfer.h"
#include "dossar/settings/settings_store.h"
#include "dsutils/com/idsutil.h"
#include "dsutils/com/test_hooks.h"
#include "dsutils/engine/session/crypto_session.h"
#include "platform/dynlib.h"
#include "platform/registry/registry_key.h"
#include "tests/dsutils/engine/operation_fixture.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/run_program.h"

namespace dsutils::testing {
namespace {

using platform::reg::RegistryKey;

// A command line's answer and the code it wrote (preset, so "not written" shows).
struct Outcome {
  HResult answer = HResult::False;
  std::int32_t code = -77;
};

class LibraryE2e : public OperationTest {
 protected:
  // The keys are made before the library is loaded: once it runs, its own
  // copy of the crypto library is the one registered in the process.
  static void SetUpTestSuite() {
    OperationTest::SetUpTestSuite();
    ASSERT_FALSE(operation_pki(true).executor.der.isEmpty());
    ASSERT_FALSE(operation_pki(false).executor.der.isEmpty());
  }
  void SetUp() override {
    OperationTest::SetUp();
#ifndef QCRYPTO_TEST_HOOKS
    GTEST_SKIP() << "this build has no test hooks: the library cannot take a scripted UI";
#else
    setenv("DOSSAR_LIB_PATH", DSUTILS_DIR, 1);
    ASSERT_TRUE(lib_.open("DSUtils.dll")) << "libDSUtils.so not found in " << DSUTILS_DIR;
    static const char* const names[] = {"DSUtilTestCreateWithUi", "DSUtilRelease"};
    void* found[2] = {};
    ASSERT_TRUE(lib_.bind_all(names, found, 2));
    create_ = reinterpret_cast<IDSUtil* (*)(EngineUi*)>(found[0]);
    release_ = reinterpret_cast<void (*)(IDSUtil*)>(found[1]);
    object_ = create_(&script_);
    ASSERT_NE(object_, nullptr);
#endif
  }
  void TearDown() override {
    if (object_ != nullptr) release_(object_);
    object_ = nullptr;
    unsetenv("DOSSAR_LIB_PATH");
    OperationTest::TearDown();
  }

  Outcome run(const char* key, const QString& param) {
    Outcome o;
    o.answer = object_->CommanLineEx(QString::fromLatin1(key), param, &o.code);
    return o;
  }

  // The message kind as this process's own toolkit reads it: 1 signed, 2 enveloped.
  static int kind(const QString& file) {
    CryptoSession& session = global_crypto_session();
    SessionHold hold(session);
    if (hold.Open() != 0) return -1;
    return session.GetFileType(file);
  }

  QStringList files_of(const QString& rel) const {
    return QDir(path(rel)).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
  }

  // The stock openssl verifies an RSA executor's .sgn against its CA; the
  // signed content goes to verified.bin.
  test_support::ProgramResult verify_with_stock_openssl(const OperationPki& rsa, const QString& sgn) {
    test_support::ProgramOptions options;
    options.preload = test_support::sanitizer_runtime();
    if (!options.preload.empty()) options.environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    return test_support::run_program({DOSSAR_OPENSSL_PROGRAM, "cms", "-verify", "-binary", "-inform", "DER", "-CAfile",
                                      pem_file(rsa.ca.certPem, "ca.pem").toStdString(), "-certfile",
                                      pem_file(rsa.executor.certPem, "exec.pem").toStdString(), "-in",
                                      sgn.toStdString(), "-out", path("verified.bin").toStdString()},
                                     options);
  }

  // Everything asked so far was scripted.
  void expect_all_scripted() const {
    std::string calls;
    for (const std::string& c : script_.calls()) calls += c + " ";
    EXPECT_EQ(script_.unscripted(), 0) << "asked: " << calls;
  }

  platform::DynLib lib_;
  IDSUtil* (*create_)(EngineUi*) = nullptr;
  void (*release_)(IDSUtil*) = nullptr;
  ScriptedUi script_;
  IDSUtil* object_ = nullptr;
};

TEST_F(LibraryE2e, EveryKeyThroughTheLibraryLoadedByName) {
  // Signed by an RSA executor, whose .sgn the stock openssl verifies.
  const OperationPki& rsa = operation_pki(true);
  install_directory(rsa);
  const std::string signedText = "signed through the library\n";
  const std::string encryptedText = "encrypted through the library\n";
  const std::string bothText = "signed and encrypted through the library\n";
  write_file("docs/s.txt", signedText);
  write_file("docs/e.txt", encryptedText);
  write_file("docs/a.txt", bothText);

  // -s: a .sgn beside the document, which the stock openssl verifies.
  script_.queuePassword(kKeyPassword);
  const QString s = path("docs/s.txt");
  Outcome o = run("-s", QStringLiteral("--in=%1 --out=%1.sgn").arg(s));
  EXPECT_EQ(o.answer, HResult::Ok);
  EXPECT_EQ(o.code, kOpOk);
  ASSERT_TRUE(QFile::exists(s + QStringLiteral(".sgn")));
  EXPECT_EQ(kind(s + QStringLiteral(".sgn")), 1);
  const test_support::ProgramResult verified = verify_with_stock_openssl(rsa, s + QStringLiteral(".sgn"));
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(read_file(path("verified.bin")), signedText);

  // Encrypted, signed and unpacked by a GOST executor, who reads what it
  // encrypts: its certificate is the one recipient.
  const OperationPki& pki = operation_pki(false);
  install_directory(pki);
  add_executor_as_user(pki, QStringLiteral("60"));
  set_encrypt_settings(1, {QStringLiteral("60")});

  // -e: an enveloped .enc for the saved recipient.
  script_.queuePassword(kKeyPassword);
  const QString e = path("docs/e.txt");
  o = run("-e", QStringLiteral("--in=%1 --out=%1.enc").arg(e));
  EXPECT_EQ(o.answer, HResult::Ok);
  EXPECT_EQ(o.code, kOpOk);
  EXPECT_EQ(kind(e + QStringLiteral(".enc")), 2);
  EXPECT_EQ(recipients_of(e + QStringLiteral(".enc")), 1);

  // -a: signed, then enveloped, in one file.
  script_.queuePassword(kKeyPassword);
  const QString a = path("docs/a.txt");
  o = run("-a", QStringLiteral("--in=%1").arg(a));
  EXPECT_EQ(o.answer, HResult::Ok);
  EXPECT_EQ(o.code, kOpOk);
  ASSERT_TRUE(QFile::exists(a + QStringLiteral(".sgn.enc")));
  EXPECT_EQ(kind(a + QStringLiteral(".sgn.enc")), 2);
  EXPECT_EQ(files_of("docs"), (QStringList{"a.txt", "a.txt.sgn.enc", "e.txt", "e.txt.enc", "s.txt", "s.txt.sgn"}));
  expect_all_scripted();

  // -u over a folder: the .enc and the .sgn.enc are decrypted (the second
  // one verified too), with the executor's key loaded once.
  ASSERT_TRUE(QDir().mkpath(path("unpack")));
  ASSERT_TRUE(QFile::copy(e + QStringLiteral(".enc"), path("unpack/e.txt.enc")));
  ASSERT_TRUE(QFile::copy(a + QStringLiteral(".sgn.enc"), path("unpack/a.txt.sgn.enc")));
  script_.queuePassword(kKeyPassword);
  o = run("-u", QStringLiteral("--in=%1").arg(path("unpack")));
  EXPECT_EQ(o.answer, HResult::Ok);
  const QString log = QString::fromStdString(read_file(path("events.log")));
  EXPECT_EQ(o.code, kOpOk) << log.toStdString();
  const QStringList unpacked = files_of("unpack");
  EXPECT_TRUE(unpacked.contains(QStringLiteral("e.txt"))) << unpacked.join(QLatin1Char(' ')).toStdString();
  EXPECT_EQ(read_file(path("unpack/e.txt")), encryptedText);
  EXPECT_TRUE(unpacked.contains(QStringLiteral("a.txt.sgn"))) << unpacked.join(QLatin1Char(' ')).toStdString();
  EXPECT_EQ(kind(path("unpack/a.txt.sgn")), 1);
  // An automatic run shows no summary; the event log has it.
  EXPECT_TRUE(script_.messages().empty());
  EXPECT_TRUE(log.contains(QStringLiteral("расшифрование - 2"))) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("проверка подписи - 1"))) << log.toStdString();
  expect_all_scripted();

  // -v: the arguments are checked, nothing runs and nothing is touched.
  const QStringList before = files_of("docs");
  const std::size_t asked = script_.calls().size();
  o = run("-v", QStringLiteral("--in=%1").arg(s));
  EXPECT_EQ(o.answer, HResult::Ok);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(files_of("docs"), before);
  EXPECT_EQ(script_.calls().size(), asked);
  EXPECT_TRUE(work_root_entries().isEmpty()) << work_root_entries().join(QLatin1Char(' ')).toStdString();
  expect_all_scripted();
}

// The failures come back as codes, with nothing written and nothing asked.
// The main program as a person starts it from a terminal: its command line
// reaches the same object through libDSUtils.so loaded by name, the key
// password comes from the test build's script, and the exit status tells
// the result.
TEST_F(LibraryE2e, TheMainProgramsCommandLine) {
  const QString answers = path("answers");
  {
    QFile f(answers);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("password ") + kKeyPassword + "\npassword " + kKeyPassword + "\n");
  }
  test_support::ProgramOptions program;
  program.separate_errors = true;
  program.environment = {"QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0",
                         "DOSSAR_TEST_UI_SCRIPT=" + answers.toStdString(), "XDG_RUNTIME_DIR=" + path("").toStdString()};
  const auto dossar = [&](std::vector<std::string> args) {
    args.insert(args.begin(), DOSSAR_PROGRAM);
    return test_support::run_program(args, program);
  };

  // -s by an RSA executor: the stock openssl verifies what it signed.
  const OperationPki& rsa = operation_pki(true);
  install_directory(rsa);
  write_file("docs/Отчёт за год.txt", "signed by the main program\n");
  const QString s = path("docs/Отчёт за год.txt");
  test_support::ProgramResult r = dossar({"-s", "--in=" + s.toStdString()});
  EXPECT_EQ(r.status, 0) << r.errors;
  ASSERT_TRUE(QFile::exists(s + QStringLiteral(".sgn"))) << r.errors;
  const test_support::ProgramResult verified = verify_with_stock_openssl(rsa, s + QStringLiteral(".sgn"));
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(read_file(path("verified.bin")), "signed by the main program\n");

  // A bare path names its file in its own case: the signed copy
  // "КОПИЯ.TXT.SGN" is the file checked (the event log names it and its
  // signature), and a name that exists only in lower case is not found.
  const QString copy = path("docs/КОПИЯ.TXT.SGN");
  ASSERT_TRUE(QFile::copy(s + QStringLiteral(".sgn"), copy));
  r = dossar({copy.toStdString()});
  // The signed file carries no certificate and the directory has no entry
  // for its author: the check finds no signer's certificate, and the status
  // says the check failed (10008).
  EXPECT_EQ(r.status, 248) << r.errors;
  EXPECT_NE(r.errors.find("dossar: результат 10008"), std::string::npos) << r.errors;
  std::string log = read_file(path("events.log"));
  const std::size_t checked = log.find("Обрабатывается файл: " + copy.toStdString());
  ASSERT_NE(checked, std::string::npos) << log;
  EXPECT_NE(log.find("Подпись №1", checked), std::string::npos) << log;
  // The missing name ends the line as a missing "--in=" does (10000, status
  // 240), before the engine is asked: no box, nothing in its log.
  const std::string lower = path("docs/копия.txt.sgn").toStdString();
  r = dossar({lower});
  EXPECT_EQ(r.status, 240) << r.errors;
  EXPECT_NE(r.errors.find("dossar: результат 10000"), std::string::npos) << r.errors;
  log = read_file(path("events.log"));
  EXPECT_EQ(log.find(lower), std::string::npos) << log;

  // -e to the saved recipient of an RSA directory: the recipient opens it
  // with the stock openssl alone (pkeyutl unwraps the content key, the
  // module's cipher the content; cms -decrypt knows no GOST content cipher).
  {
    RegistryKey users;
    open_key(users, "\\Certificats\\Users");
    ASSERT_TRUE(users.SetBinary("61", rsa.user1.der.constData(), static_cast<std::uint32_t>(rsa.user1.der.size())));
  }
  set_encrypt_settings(1, {QStringLiteral("61")});
  write_file("docs/rsa.txt", "encrypted for an RSA recipient by the main program\n");
  r = dossar({"-e", "--in=" + path("docs/rsa.txt").toStdString()});
  EXPECT_EQ(r.status, 0) << r.errors;
  ASSERT_TRUE(QFile::exists(path("docs/rsa.txt.enc"))) << r.errors;
  {
    Envelope e;
    ASSERT_TRUE(open_envelope(read_file(path("docs/rsa.txt.enc")), 0x61, e));
    std::string cek;
    ASSERT_NO_FATAL_FAILURE(
        stock_unwrap_key(DOSSAR_OPENSSL_PROGRAM, e, pem_file(rsa.user1.keyPem, QStringLiteral("user1.key")), cek));
    const test_support::ProgramResult opened =
        stock_decrypt_content(DOSSAR_OPENSSL_PROGRAM, DOSSAR_PROVIDER_DIR, e, cek, path("opened.txt"));
    ASSERT_EQ(opened.status, 0) << opened.output;
    EXPECT_EQ(read_file(path("opened.txt")), "encrypted for an RSA recipient by the main program\n");
  }

  // -e to the saved recipient of a GOST directory: an enveloped message.
  const OperationPki& pki = operation_pki(false);
  install_directory(pki);
  add_executor_as_user(pki, QStringLiteral("60"));
  set_encrypt_settings(1, {QStringLiteral("60")});
  write_file("docs/e.txt", "encrypted by the main program\n");
  r = dossar({"-e", "--in=" + path("docs/e.txt").toStdString()});
  EXPECT_EQ(r.status, 0) << r.errors;
  ASSERT_TRUE(QFile::exists(path("docs/e.txt.enc"))) << r.errors;
  EXPECT_EQ(kind(path("docs/e.txt.enc")), 2);

  // A missing input: 10000 on standard error, status 240, nothing made.
  r = dossar({"-e", "--in=" + path("docs/missing.txt").toStdString()});
  EXPECT_EQ(r.status, 240);
  EXPECT_NE(r.errors.find("dossar: результат 10000"), std::string::npos) << r.errors;
  EXPECT_FALSE(QFile::exists(path("docs/missing.txt.enc")));

  // "/save": the question, the save dialog, the file the settings writer
  // writes for this very tree. A first save settles the tree: the readers
  // create the keys a fresh tree lacks, with the defaults of a new key.
  dossar::settings::CSettingsStore store;
  ASSERT_TRUE(dossar::settings::SaveConfig(store, path("settled.cfg").toStdString(), false, nullptr));
  const QString saved = path("Настройки.cfg");
  {
    QFile f(answers);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("message 6\nfile " + QFile::encodeName(saved) + "\nmessage 1\n");
  }
  r = dossar({"/SAVE"});
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_NE(r.errors.find("Сохранить конфигурацию в файл?"), std::string::npos) << r.errors;
  ASSERT_TRUE(dossar::settings::SaveConfig(store, path("expected.cfg").toStdString(), false, nullptr));
  const std::string written = read_file(saved);
  EXPECT_FALSE(written.empty());
  EXPECT_EQ(written, read_file(path("expected.cfg")));
}

// A read-only source the sorting asks to erase (Source 0), run as the person
// the program serves (as root the scratch tree is handed to an ordinary user,
// who may not overwrite a file of mode 0400): the main program's -s, -e and
// -u, and the file manager's command through dsutils-shell, keep it whole
// and tell it in one warning box after the run's own boxes, naming the file
// and why (the test build's script UI tells each box on standard error), and
// the result line says what happened. Every program ends with 250.
TEST_F(LibraryE2e, AKeptSourceIsToldInAWarningBoxByThePrograms) {
  ASSERT_NO_FATAL_FAILURE(write_encrypting_directory(dir_));
  const QString answers = path("answers");
  const auto script = [&answers](const QByteArray& text) {
    QFile f(answers);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
  };
  test_support::ProgramOptions program;
  program.separate_errors = true;
  program.timeout_ms = 180000;
  program.environment = {"QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0",
                         "DOSSAR_TEST_UI_SCRIPT=" + answers.toStdString(), "XDG_RUNTIME_DIR=" + path("").toStdString()};
  const QByteArray password = QByteArray("password ") + kKeyPassword + "\n";

  // The inputs of -u and of the file manager's extraction, made by the
  // program itself before the tree is handed over.
  write_file("docs/u.txt", "decrypted by the main program\n");
  write_file("docs/x.txt", "extracted by the file manager\n");
  ASSERT_TRUE(script(password + password));
  test_support::ProgramResult made =
      test_support::run_program({DOSSAR_PROGRAM, "-e", "--in=" + path("docs/u.txt").toStdString()}, program);
  ASSERT_EQ(made.status, 0) << made.errors;
  made = test_support::run_program({DOSSAR_PROGRAM, "-s", "--in=" + path("docs/x.txt").toStdString()}, program);
  ASSERT_EQ(made.status, 0) << made.errors;
  ASSERT_TRUE(QFile::remove(path("docs/u.txt")));
  ASSERT_TRUE(QFile::remove(path("docs/x.txt")));
  ASSERT_TRUE(QFile::exists(path("docs/u.txt.enc")));
  ASSERT_TRUE(QFile::exists(path("docs/x.txt.sgn")));
  write_file("docs/s.txt", "signed by the main program\n");
  write_file("docs/e.txt", "encrypted by the main program\n");

  SortRow erase;
  erase.Source = 0;
  for (const char* code : {"SGN", "ENC", "UNENC", "CHEK", "DOC"}) set_sorting(QString::fromLatin1(code), erase);
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    QString source;
    QByteArray answers;
    int status;              // 250: the source was kept
    const char* successBox;  // the start of the run's own success box, when it shows one
  };
  const std::string shell = DSUTILS_SHELL_PROGRAM;
  const Row rows[] = {
      {"dossar -s",
       {DOSSAR_PROGRAM, "-s", "--in=" + path("docs/s.txt").toStdString()},
       path("docs/s.txt"),
       password + "message 1\n",
       250,
       nullptr},
      {"dossar -e",
       {DOSSAR_PROGRAM, "-e", "--in=" + path("docs/e.txt").toStdString()},
       path("docs/e.txt"),
       password + "message 1\n",
       250,
       nullptr},
      {"dossar -u",
       {DOSSAR_PROGRAM, "-u", "--in=" + path("docs/u.txt.enc").toStdString()},
       path("docs/u.txt.enc"),
       password + "message 1\n",
       250,
       nullptr},
      {"dsutils-shell extract",
       {shell, "extract", path("docs/x.txt.sgn").toStdString()},
       path("docs/x.txt.sgn"),
       "message 1\nmessage 1\n",
       250,
       "Документ успешно извлечен!"},
  };
  std::map<QString, std::string> bytes;
  for (const Row& row : rows) {
    bytes[row.source] = read_file(row.source);
    ASSERT_EQ(::chmod(QFile::encodeName(row.source).constData(), 0400), 0);
  }
  const test_support::OrdinaryUser user = test_support::ordinary_user();
  std::string why;
  ASSERT_TRUE(hand_scratch_to(dir_, user, &why)) << why;

  // The programs and the libraries they load, from where that user can reach them.
  test_support::ProgramOptions asUser = program;
  asUser.environment.push_back("DOSSAR_LIB_PATH=" + test_support::reachable_by_ordinary_user(DSUTILS_DIR));
  const std::string resultLine =
      "dossar: результат 10010: Исходный файл оставлен на месте: его не удалось удалить или переместить в каталог "
      "сортировки";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(script(row.answers));
    const test_support::ProgramResult r =
        test_support::run_program(test_support::as_ordinary_user(row.argv, user), asUser);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, row.status) << r.errors;
    EXPECT_TRUE(read_file(row.source) == bytes[row.source]) << "the source stays whole";
    // The engine's own line names the file and why: the box says the same.
    const KeptSourceTold told = kept_source_told(r.errors, row.source);
    EXPECT_FALSE(told.reason.empty()) << r.errors;
    EXPECT_EQ(r.errors.find("unscripted"), std::string::npos) << r.errors;
    EXPECT_EQ(told.naming(), 1) << r.errors;
    const std::vector<std::string>& boxes = told.boxes;
    ASSERT_FALSE(boxes.empty()) << r.errors;
    const std::string warning = "dsutils-service: box 0x30 answered 1: " + told.said + told.reason;
    EXPECT_EQ(boxes.back(), warning) << "told last\n" << r.errors;
    if (row.successBox != nullptr) {
      ASSERT_GE(boxes.size(), 2u) << r.errors;
      EXPECT_NE(boxes[boxes.size() - 2].find(row.successBox), std::string::npos) << r.errors;
    }
    if (row.argv.front() == DOSSAR_PROGRAM) {
      EXPECT_NE(r.errors.find(resultLine + "\n"), std::string::npos) << r.errors;
    }
  }
}

TEST_F(LibraryE2e, BadInputGivesItsCodeAndTouchesNothing) {
  install_directory(operation_pki(true));
  write_file("docs/a.txt", "x");
  ASSERT_EQ(::mkfifo(path("docs/fifo").toLocal8Bit().constData(), 0600), 0);
  struct Row {
    const char* key;
    QString param;
    std::int32_t code;
  };
  const Row rows[] = {
      {"-s", QStringLiteral("--in=") + path("docs/missing"), kOpNoFiles},
      {"-a", QStringLiteral("--in= --out=") + path("docs"), kOpNoFiles},
      {"-s", QStringLiteral("--in=") + path("docs/fifo"), kOpNoFiles},
      {"-x", QStringLiteral("--in=") + path("docs/a.txt"), kOpUnknownKey},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.key) + " " + r.param.toStdString());
    const Outcome o = run(r.key, r.param);
    EXPECT_EQ(o.answer, HResult::False);
    EXPECT_EQ(o.code, r.code);
    EXPECT_EQ(files_of("docs"), (QStringList{"a.txt"}));
  }
  EXPECT_TRUE(script_.calls().empty());
}

}  // namespace
}  // namespace dsutils::testing
