// Every file operation of the engine under the file layer's fault injector:
// each operation runs once for every n (every DOSSAR_FAULT_STRIDE-th n in
// the quick table) with its n-th file-layer step failing with ENOSPC, EIO or
// a kill, in a child process of its own, until a run ends before its n-th
// step. After each run and the next start's clean-up: the source is whole
// at its path, nothing half-written is left in a user's folder or the
// working root, and a run that reports success has done all of its work.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dsutils/engine/files/fd_io.h"
#include "dsutils/engine/operations/extract.h"
#include "dsutils/engine/operations/mail.h"
#include "dsutils/engine/operations/unpack_file.h"
#include "tests/dsutils/engine/operation_fixture.h"

#ifndef QCRYPTO_TEST_HOOKS
#error "the fault injector exists only in builds with the test hooks"
#endif

#ifndef DOSSAR_FAULT_STRIDE
#define DOSSAR_FAULT_STRIDE 5
#endif

namespace dsutils::testing {
namespace {

constexpr long kStride = DOSSAR_FAULT_STRIDE;
// No operation here takes this many steps: a sweep that gets there is stuck.
constexpr long kMaxSteps = 5000;

// What a child reports of its run.
struct RunReport {
  bool killed = false;
  bool success = false;
  long steps = 0;  // file-layer steps counted
  int result = 0;
};

// The files of a user's folder, by path relative to the scratch folder, with
// their bytes; hidden ones too.
using Listing = std::map<QString, std::string>;

struct Operation {
  const char* name;
  // The source files (relative to the scratch folder) the run takes up.
  QStringList sources;
  // Runs the operation in the child: true when it reported success.
  std::function<bool(int& result)> run;
  // The operation's result takes the source's place (a signature added to
  // an archive, a mail attachment's processed file): the source is then
  // whole as it came or as the clean run left it.
  bool replacesSource = false;
};

class FaultInjection : public OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    install_directory(operation_pki());
    // The executor's own signatures are checked against the directory's users.
    {
      platform::reg::RegistryKey users;
      open_key(users, "\\Certificats\\Users");
      const QByteArray& der = operation_pki().executor.der;
      ASSERT_TRUE(users.SetBinary("51", der.constData(), static_cast<std::uint32_t>(der.size())));
    }
    set_encrypt_settings(0, {"61"});
    ASSERT_TRUE(engine_helper().SetUserEmail("61", QStringLiteral("one@example.org")));
    for (const char* d : {"docs", "inbox"}) ASSERT_TRUE(QDir().mkpath(path(d)));
  }
  void TearDown() override {
    fault_injection_disarm();
    OperationTest::TearDown();
  }

  // The user's folders as they are now.
  Listing listing() const {
    Listing out;
    for (const char* d : {"docs", "inbox"}) {
      QDirIterator it(path(d), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
      while (it.hasNext()) {
        const QString f = it.next();
        out[f.mid(dir_.size() + 1)] = read_file(f);
      }
    }
    return out;
  }
  void restore(const Listing& inputs) {
    for (const char* d : {"docs", "inbox"}) {
      QDir(path(d)).removeRecursively();
      ASSERT_TRUE(QDir().mkpath(path(d)));
    }
    for (const auto& [rel, bytes] : inputs) write_file(rel, bytes);
    QDir root(engine_helper().TmpRoot());
    for (const QString& e : root.entryList(QDir::Files | QDir::Hidden)) root.remove(e);
  }

  // One run in a child with the n-th step failing by `fault` (n 0: none).
  static RunReport run_child(const Operation& op, long n, int fault) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      if (n > 0)
        fault_injection_arm(n, fault);
      else
        fault_injection_arm(0, 0);
      int result = -1;
      const bool ok = op.run(result);
      const long report[3] = {ok ? 1 : 0, fault_injection_steps(), result};
      const ssize_t w = ::write(pipefd[1], report, sizeof report);
      ::_exit(w == static_cast<ssize_t>(sizeof report) ? 0 : 1);
    }
    ::close(pipefd[1]);
    RunReport r;
    long report[3] = {};
    const ssize_t got = pid > 0 ? ::read(pipefd[0], report, sizeof report) : -1;
    ::close(pipefd[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    r.killed = WIFSIGNALED(status) || got != static_cast<ssize_t>(sizeof report);
    if (!r.killed) {
      r.success = report[0] != 0;
      r.steps = report[1];
      r.result = static_cast<int>(report[2]);
    }
    return r;
  }

  // The entries of the working root after the clean-up; the mail protocol
  // files are the mail client's to read and stay a day.
  QStringList leftovers() const {
    QStringList out;
    for (const QString& e : work_root_entries())
      if (!e.startsWith(QLatin1String("DSM_Protocol"))) out << e;
    return out;
  }

  // The sweep of one operation over `inputs` (files relative to the
  // scratch folder, with their bytes): returns the number of runs made.
  int sweep(const Operation& op, const Listing& inputs, long stride) {
    restore(inputs);
    const RunReport clean = run_child(op, 0, 0);
    EXPECT_FALSE(clean.killed) << op.name;
    EXPECT_TRUE(clean.success) << op.name << " result " << clean.result;
    EXPECT_GT(clean.steps, 0) << op.name;
    const Listing done = listing();
    for (const QString& s : op.sources)
      EXPECT_TRUE(op.replacesSource || (done.count(s) == 1 && done.at(s) == inputs.at(s)))
          << op.name << ": the source " << s.toStdString();
    EXPECT_TRUE(leftovers().isEmpty()) << op.name << leftovers().join(",").toStdString();
    if (::testing::Test::HasFailure()) return 1;
    int runs = 1;
    for (const int fault : {ENOSPC, EIO, kFaultKill}) {
      const char* faultName = fault == ENOSPC ? "ENOSPC" : fault == EIO ? "EIO" : "kill";
      for (long n = 1; n <= kMaxSteps; n += stride) {
        restore(inputs);
        const RunReport r = run_child(op, n, fault);
        ++runs;
        // The next start.
        engine_helper().ClearTmpRoot();
        const Listing after = listing();
        SCOPED_TRACE(std::string(op.name) + ", " + faultName + " at step " + std::to_string(n) + ", result " +
                     std::to_string(r.result));
        for (const QString& s : op.sources) {
          const auto it = after.find(s);
          // Or, where the result takes its place, as the clean run left it.
          const auto was = done.find(s);
          const bool asResult =
              op.replacesSource &&
              (it == after.end() ? was == done.end() : was != done.end() && it->second.size() == was->second.size());
          EXPECT_TRUE((it != after.end() && it->second == inputs.at(s)) || asResult)
              << "the source " << s.toStdString();
        }
        for (const auto& [rel, bytes] : after) {
          const QString name = GetFileFromName(rel);
          EXPECT_FALSE(name.startsWith(QLatin1String(".dossar-copy-")) || name.startsWith(QLatin1String(".sga-new-")) ||
                       name.startsWith(QLatin1String(".dsm-decrypt~")))
              << "a half-made file " << rel.toStdString();
          // Whatever else is there is whole: what the clean run left there,
          // or a copy of an input.
          const auto was = done.find(rel);
          bool whole = was != done.end() && (was->second.size() == bytes.size() || same_kind(rel, was->second));
          for (const auto& [in, inBytes] : inputs) whole = whole || inBytes == bytes;
          EXPECT_TRUE(whole) << "a partial file " << rel.toStdString() << " of " << bytes.size() << " bytes";
        }
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
        const bool reached = r.killed || r.steps >= n;
        if (r.success && reached) {
          // Success only with all of the work done, as in the clean run;
          // a source the run could not erase may stay as it came.
          for (const auto& [rel, bytes] : done)
            EXPECT_EQ(after.count(rel), 1u) << "success reported, but no " << rel.toStdString();
          for (const auto& [rel, bytes] : after) {
            const auto in = inputs.find(rel);
            EXPECT_TRUE(done.count(rel) == 1 || (in != inputs.end() && in->second == bytes))
                << "success reported, with " << rel.toStdString() << " beside the results";
          }
        }
        if (::testing::Test::HasFailure()) return runs;
        if (!reached) break;
      }
    }
    return runs;
  }

  // A protected file whose size may differ from one signing to the next is
  // whole when the toolkit reads it as the clean run's file of that name.
  bool same_kind(const QString& rel, const std::string& clean) {
    CryptoSession& session = global_crypto_session();
    SessionHold hold(session);
    hold.Open();
    const auto read_kind = [&session](const QString& file) {
      QL_MESSAGE* message = nullptr;
      const int kind = session.ReadMessageFileKind(file, &message);
      session.FreeMessage(message);
      return kind;
    };
    write_file("clean.bin", clean);
    const int kind = read_kind(path(rel));
    return kind > 0 && kind == read_kind(path("clean.bin"));
  }

  Listing make_inputs(const std::string& body) {
    Listing in;
    in["docs/a.txt"] = body;
    return in;
  }

  // A signed file of the executor's, as the sign operation makes it.
  std::string signed_bytes(const QString& name, const std::string& body) {
    write_file("docs/" + name, body);
    ScriptedUi ui;
    ui.queuePassword(kKeyPassword);
    OperationJob job;
    job.automatic = true;
    job.files << path("docs/" + name);
    {
      const OperationUiScope scope(&ui);
      EXPECT_EQ(SignGroup(&job), 1);
    }
    const std::string out = read_file(path("docs/" + name + ".sgn"));
    QFile::remove(path("docs/" + name));
    QFile::remove(path("docs/" + name + ".sgn"));
    return out;
  }

  // A detached-signature archive of another user's, for the executor to add to.
  std::string archive_bytes(const std::string& body) {
    set_executor(operation_pki().user1, QStringLiteral("probe"));
    write_file("docs/d.txt", body);
    ScriptedUi ui;
    ui.queueSign(sign_answer(true, path("docs/d.txt.sga")));
    ui.queuePassword(kKeyPassword);
    OperationJob job;
    job.files << path("docs/d.txt");
    {
      const OperationUiScope scope(&ui);
      EXPECT_EQ(SignGroup(&job), 1);
    }
    install_directory(operation_pki());
    const std::string out = read_file(path("docs/d.txt.sga"));
    QFile::remove(path("docs/d.txt"));
    QFile::remove(path("docs/d.txt.sga"));
    return out;
  }

  // The operations of the table, each over its sources.
  Operation op_sign(const QString& rel) {
    return {"sign", {rel}, [this, rel](int& result) {
              ScriptedUi ui;
              ui.queuePassword(kKeyPassword);
              OperationJob job;
              job.automatic = true;
              job.files << path(rel);
              const OperationUiScope scope(&ui);
              const int v = SignGroup(&job);
              result = job.result;
              return v == 1 && job.result == kOpOk;
            }};
  }
  Operation op_job(const char* name, const QStringList& rels, int (*fn)(OperationJob*), bool automatic,
                   const std::function<void(ScriptedUi&)>& script) {
    return {name, rels, [this, rels, fn, automatic, script](int& result) {
              ScriptedUi ui;
              script(ui);
              OperationJob job;
              job.automatic = automatic;
              for (const QString& r : rels) job.files << path(r);
              const OperationUiScope scope(&ui);
              const int v = fn(&job);
              result = job.result;
              return v == 1 && job.result == kOpOk;
            }};
  }
  Operation add_signature() {
    Operation op = op_job("add signature", {"docs/d.txt.sga"}, AddSignature, false, [](ScriptedUi& ui) {
      ui.queueSign(sign_answer(false, QString()));
      ui.queuePassword(kKeyPassword);
    });
    op.replacesSource = true;
    return op;
  }
  Operation op_mail(const char* name, const QString& rel, bool out) {
    return {name,
            {rel},
            [this, rel, out](int& result) {
              ScriptedUi ui;
              ui.queuePassword(kKeyPassword);
              QList<AttachmentRecord> attachments{AttachmentRecord{path(rel), {}, {}, 1}};
              QList<RecipientPair> recipients{{QStringLiteral("one@example.org"), {}}};
              MailJob job;
              job.attachments = &attachments;
              job.recipients = &recipients;
              job.sign = out;
              job.extract = !out;
              const OperationUiScope scope(&ui);
              if (out)
                MailSignEncrypt(&job);
              else
                MailUnpack(&job);
              result = job.success ? 0 : 1;
              bool all = job.success;
              for (const AttachmentRecord& a : attachments) all = all && a.status == 1;
              return all;
            },
            true};
  }
};

const std::string kBody = [] {
  std::string b = "the document under test\n";
  b.resize(150 * 1024, 'x');  // a few write steps per copy
  return b;
}();

// Every operation of the table under every fault at every (stride-th) step.
TEST_F(FaultInjection, EveryOperationKeepsItsSource) {
  const std::string sgn = signed_bytes("s.txt", kBody);
  const std::string sga = archive_bytes(kBody);
  ASSERT_FALSE(sgn.empty());
  ASSERT_FALSE(sga.empty());
  const auto password = [](ScriptedUi& ui) { ui.queuePassword(kKeyPassword); };
  struct Row {
    Operation op;
    Listing inputs;
  };
  const std::vector<Row> rows = {
      {op_sign("docs/a.txt"), {{"docs/a.txt", kBody}}},
      {add_signature(), {{"docs/d.txt.sga", sga}}},
      {op_job("encrypt", {"docs/a.txt"}, EncryptGroup, true, password), {{"docs/a.txt", kBody}}},
      {op_job("sign and encrypt", {"docs/a.txt"}, SignEncryptGroup, true, password), {{"docs/a.txt", kBody}}},
      {op_job("unpack one", {"docs/s.p7m"}, UnpackFile, false,
              [](ScriptedUi& ui) {
                ui.queueVerifyProtocol({true});
                ui.queueMessage(IDNO);
              }),
       {{"docs/s.p7m", sgn}}},
      {op_job("unpack a group", {"docs/s.txt.sgn", "docs/d.txt.sga"}, UnpackGroup, true, password),
       {{"docs/s.txt.sgn", sgn}, {"docs/d.txt.sga", sga}}},
      {op_job("extract", {"docs/s.txt.sgn"}, ExtractGroup, false, [](ScriptedUi&) {}), {{"docs/s.txt.sgn", sgn}}},
      {op_mail("mail sign", "inbox/m.txt", true), {{"inbox/m.txt", kBody}}},
      {op_mail("mail unpack", "inbox/s.txt.sgn", false), {{"inbox/s.txt.sgn", sgn}}},
  };
  int runs = 0;
  for (const Row& row : rows) {
    runs += sweep(row.op, row.inputs, kStride);
    if (HasFailure()) break;
  }
  RecordProperty("runs", runs);
}

// Hostile sources through the sign and unpack rows: names with a backslash,
// a newline or the older layout's folder name "Src", and 0- and 1-byte files.
TEST_F(FaultInjection, HostileSources) {
  const std::string sgn = signed_bytes("s.txt", kBody);
  struct Row {
    QString rel;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {QStringLiteral("docs/back\\slash.txt"), "backslash"},
      {QStringLiteral("docs/new\nline.txt"), "newline"},
      {QStringLiteral("docs/Src"), "a file named Src"},
      {QStringLiteral("docs/empty.txt"), ""},
      {QStringLiteral("docs/one.txt"), "1"},
  };
  for (const Row& row : rows) {
    sweep(op_sign(row.rel), {{row.rel, row.bytes}}, kStride);
    if (HasFailure()) return;
  }
  // A signed file named "Src" unpacked: its document would take the name.
  Operation src = op_job("unpack Src", {"docs/Src"}, UnpackFile, false, [](ScriptedUi& ui) {
    ui.queueVerifyProtocol({true});
    ui.queueMessage(IDNO);
  });
  sweep(src, {{"docs/Src", sgn}}, kStride);
}

#if DOSSAR_FAULT_STRIDE == 1
// A 300 MiB source (sparse, so quick to make) signed with the disk filling
// up, and with a kill, in the middle of the signed file's placing copy
// (about 4800 write steps a copy: the working folder's two copies come
// first). Only in the full sweep: each run moves over a GiB.
TEST_F(FaultInjection, LargeSource) {
  constexpr off_t kSize = off_t{300} << 20;
  const QString rel = QStringLiteral("docs/large.bin");
  const Operation op = op_sign(rel);
  for (const int fault : {ENOSPC, kFaultKill}) {
    SCOPED_TRACE(fault == ENOSPC ? "ENOSPC" : "kill");
    const QByteArray file = QFile::encodeName(path(rel));
    ::unlink(file.constData());
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
    const RunReport r = run_child(op, 12000, fault);
    engine_helper().ClearTmpRoot();
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.killed || r.steps >= 12000) << "the fault was reached";
    QFile in(path(rel));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.size(), kSize);
    EXPECT_EQ(in.read(4), QByteArray("head"));
    bool zeros = true;
    while (zeros && !in.atEnd()) {
      const QByteArray block = in.read(1 << 20);
      zeros = block.count('\0') == block.size();
    }
    EXPECT_TRUE(zeros) << "the source is whole";
    EXPECT_EQ(QDir(path("docs")).entryList(QDir::Files | QDir::Hidden), QStringList{"large.bin"});
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
  }
}
#endif

// A folder the engine may not write into: the source is never erased, the
// run fails and nothing is left.
// For root, whom no folder mode stops, the folder is a read-only mount.
TEST_F(FaultInjection, ReadOnlySourceFolder) {
  const QByteArray ro = QFile::encodeName(path("docs/ro"));
  ASSERT_TRUE(QDir().mkpath(path("docs/ro")));
  struct Unmount {
    QByteArray at;
    ~Unmount() {
      if (!at.isEmpty()) ::umount2(at.constData(), MNT_DETACH);
    }
  } unmount;
  if (::geteuid() == 0) {
    if (::mount("tmpfs", ro.constData(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
    unmount.at = ro;
    write_file("docs/ro/a.txt", kBody);
    ASSERT_EQ(::mount(nullptr, ro.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  } else {
    write_file("docs/ro/a.txt", kBody);
    ASSERT_EQ(::chmod(ro.constData(), 0555), 0);
  }
  ASSERT_NE(::access(ro.constData(), W_OK), 0);
  const Operation op = op_sign("docs/ro/a.txt");
  const RunReport r = run_child(op, 0, 0);
  engine_helper().ClearTmpRoot();
  if (::geteuid() != 0) ::chmod(ro.constData(), 0755);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(read_file(path("docs/ro/a.txt")), kBody);
  EXPECT_EQ(QDir(path("docs/ro")).entryList(QDir::Files | QDir::Hidden), QStringList{"a.txt"});
  EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
}

}  // namespace
}  // namespace dsutils::testing
