// Every file operation of the engine under the file layer's fault injector:
// each operation runs once for every n (every DOSSAR_FAULT_STRIDE-th n in
// the quick table) with its n-th file-layer step failing with ENOSPC, EIO or
// a kill, in a child process of its own, until a run ends before its n-th
// step. After each run and the next start's clean-up: the source is whole
// at its path as the same file (owner, group, mode, times, its other name,
// its attributes and ACL), nothing half-written is left in a user's folder or
// the working root, and a run that reports success has done all of its work.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsutils/engine/files/fd_io.h"
#include "dsutils/engine/files/source_keeping.h"
#include "dsutils/engine/operations/extract.h"
#include "dsutils/engine/operations/mail.h"
#include "dsutils/engine/operations/unpack_file.h"
#include "platform/environment.h"
#include "platform/user_folders.h"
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
// A kill followed by a boot: the fault table's own row, not the injector's.
constexpr int kKillThenBoot = -2;
// No operation here takes this many steps: a sweep that gets there is stuck.
constexpr long kMaxSteps = 5000;

// What a child reports of its run.
struct RunReport {
  bool killed = false;
  bool success = false;
  long steps = 0;  // file-layer steps counted
  int result = 0;
  bool setUp = true;  // the child's own set-up (a mount) was made
};

// A source as its owner keeps it: another user's (the tests run as root),
// mode 0640, a second name, old times, a user attribute and an ACL. The
// attribute and the ACL are left out (empty) where the file system refuses
// them.
struct SourceLook {
  struct stat st {};
  std::string note;  // the user attribute's value
  std::string acl;   // system.posix_acl_access as the kernel keeps it
};

constexpr const char* kNoteName = "user.dossar.note";
constexpr const char* kNoteValue = "kept by its owner";
constexpr const char* kAclName = "system.posix_acl_access";

// An access ACL in the kernel's own form (no library needed): owner rw-,
// user 1001 r--, owning group r--, mask r--, others ---, which mode 0640
// agrees with.
std::string acl_value() {
  std::string v;
  const auto u32 = [&v](std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
  };
  const auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    v.push_back(static_cast<char>(tag & 0xff));
    v.push_back(static_cast<char>(tag >> 8));
    v.push_back(static_cast<char>(perm & 0xff));
    v.push_back(static_cast<char>(perm >> 8));
    u32(id);
  };
  constexpr std::uint32_t kUndefined = 0xffffffffu;
  u32(2);                      // the format's version
  entry(0x01, 6, kUndefined);  // owner
  entry(0x02, 4, 1001);        // user 1001
  entry(0x04, 4, kUndefined);  // owning group
  entry(0x10, 4, kUndefined);  // mask
  entry(0x20, 0, kUndefined);  // others
  return v;
}

std::string xattr_of(const QString& file, const char* name) {
  std::string v(4096, '\0');
  const ssize_t n = ::lgetxattr(QFile::encodeName(file).constData(), name, v.data(), v.size());
  v.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return v;
}

SourceLook look_of(const QString& file) {
  SourceLook l;
  ::lstat(QFile::encodeName(file).constData(), &l.st);
  l.note = xattr_of(file, kNoteName);
  l.acl = xattr_of(file, kAclName);
  return l;
}

// `file` dressed as SourceLook describes, with `link` as its second name.
// What the file system refuses is said in `refused`.
SourceLook dress_source(const QString& file, const QString& link, QStringList* refused) {
  const QByteArray f = QFile::encodeName(file), l = QFile::encodeName(link);
  const uid_t owner = ::geteuid() == 0 ? 1000 : ::geteuid();
  const gid_t group = ::geteuid() == 0 ? 1000 : ::getegid();
  EXPECT_EQ(::chown(f.constData(), owner, group), 0) << std::strerror(errno);
  EXPECT_EQ(::chmod(f.constData(), 0640), 0);
  ::unlink(l.constData());
  EXPECT_EQ(::link(f.constData(), l.constData()), 0) << std::strerror(errno);
  if (::lsetxattr(f.constData(), kNoteName, kNoteValue, std::strlen(kNoteValue), 0) != 0 && refused)
    refused->append(QStringLiteral("user attribute: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
  const std::string acl = acl_value();
  if (::lsetxattr(f.constData(), kAclName, acl.data(), acl.size(), 0) != 0 && refused)
    refused->append(QStringLiteral("ACL: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
  // 2001-09-09 and 2002-02-02: long before any run.
  const struct timespec times[2] = {{1000000000, 0}, {1012608000, 123456789}};
  EXPECT_EQ(::utimensat(AT_FDCWD, f.constData(), times, AT_SYMLINK_NOFOLLOW), 0);
  return look_of(file);
}

// The source after a run is the file it was: with `sameFile`, the same
// inode, still under its second name; always its owner, group, mode,
// modification time, attribute and ACL.
void expect_same_source(const QString& file, const QString& link, const SourceLook& before, bool sameFile) {
  const SourceLook now = look_of(file);
  if (sameFile) {
    EXPECT_EQ(now.st.st_dev, before.st.st_dev) << "the same file system";
    EXPECT_EQ(now.st.st_ino, before.st.st_ino) << "the same inode";
    EXPECT_EQ(now.st.st_nlink, 2u) << "both names";
    struct stat other {};
    EXPECT_EQ(::lstat(QFile::encodeName(link).constData(), &other), 0);
    EXPECT_EQ(other.st_ino, before.st.st_ino) << "the second name is still the same file";
  }
  EXPECT_EQ(now.st.st_uid, before.st.st_uid) << "owner";
  EXPECT_EQ(now.st.st_gid, before.st.st_gid) << "group";
  EXPECT_EQ(now.st.st_mode, before.st.st_mode) << "mode";
  EXPECT_EQ(now.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec) << "modification time";
  EXPECT_EQ(now.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec) << "modification time";
  EXPECT_EQ(now.note, before.note) << "user attribute";
  EXPECT_EQ(now.acl, before.acl) << "ACL";
}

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
  // The run erases its source at its end (Source 0): the source may be gone
  // afterwards, but only with every result of the clean run there. Such a
  // source has no second name, so its erase overwrites it.
  bool erasesSource = false;
};

// Where a source's second name lives: outside the user's folders the table
// lists.
QString link_name(const QString& rel) { return QStringLiteral("links/") + GetFileFromName(rel); }

class FaultInjection : public OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(install_table_directory());
    for (const char* d : {"docs", "inbox", "links"}) ASSERT_TRUE(QDir().mkpath(path(d)));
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
  // The inputs written afresh; each source the operation keeps is dressed
  // as its owner keeps it (`looks`: how each looked then).
  void restore(const Listing& inputs, const Operation* op = nullptr, std::map<QString, SourceLook>* looks = nullptr) {
    for (const char* d : {"docs", "inbox", "links"}) {
      QDir(path(d)).removeRecursively();
      ASSERT_TRUE(QDir().mkpath(path(d)));
    }
    for (const auto& [rel, bytes] : inputs) write_file(rel, bytes);
    if (op != nullptr && looks != nullptr && !op->replacesSource && !op->erasesSource) {
      for (const QString& rel : op->sources) (*looks)[rel] = dress_source(path(rel), path(link_name(rel)), nullptr);
    }
    QDir root(engine_helper().TmpRoot());
    for (const QString& e : root.entryList(QDir::Files | QDir::Hidden)) root.remove(e);
  }

  // One run in a child with the n-th step failing by `fault` (n 0: none);
  // `setUp`, when given, runs first in the child (false: no run).
  static RunReport run_child(const Operation& op, long n, int fault, const std::function<bool()>& setUp = {}) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      if (setUp && !setUp()) {
        const long report[4] = {0, 0, 0, 0};
        const ssize_t w = ::write(pipefd[1], report, sizeof report);
        ::_exit(w == static_cast<ssize_t>(sizeof report) ? 0 : 1);
      }
      if (n > 0)
        fault_injection_arm(n, fault);
      else
        fault_injection_arm(0, 0);
      int result = -1;
      const bool ok = op.run(result);
      const long report[4] = {ok ? 1 : 0, fault_injection_steps(), result, 1};
      const ssize_t w = ::write(pipefd[1], report, sizeof report);
      ::_exit(w == static_cast<ssize_t>(sizeof report) ? 0 : 1);
    }
    ::close(pipefd[1]);
    RunReport r;
    long report[4] = {};
    const ssize_t got = pid > 0 ? ::read(pipefd[0], report, sizeof report) : -1;
    ::close(pipefd[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    r.killed = WIFSIGNALED(status) || got != static_cast<ssize_t>(sizeof report);
    if (!r.killed) {
      r.success = report[0] != 0;
      r.steps = report[1];
      r.result = static_cast<int>(report[2]);
      r.setUp = report[3] != 0;
    }
    return r;
  }

  // What the boot does to TMPDIR (systemd-tmpfiles' "D /tmp"): empties it.
  void empty_tmpdir() const {
    const QDir tmp(path("tmp"));
    for (const QFileInfo& e :
         tmp.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
      if (e.isDir() && !e.isSymLink())
        QDir(e.filePath()).removeRecursively();
      else
        QFile::remove(e.filePath());
    }
  }

  // The entries of the working root after the clean-up (the mail protocol
  // files are the mail client's to read and stay a day), and the records of
  // names in users' folders that no start has finished.
  QStringList leftovers() const {
    QStringList out;
    for (const QString& e : work_root_entries())
      if (!e.startsWith(QLatin1String("DSM_Protocol"))) out << e;
    for (const QString& e :
         QDir(path("data/dossar/Pending")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
      out << QStringLiteral("record ") + e;
    return out;
  }

  // The sweep of one operation over `inputs` (files relative to the
  // scratch folder, with their bytes): returns the number of runs made.
  int sweep(const Operation& op, const Listing& inputs, long stride) {
    std::map<QString, SourceLook> looks;
    restore(inputs, &op, &looks);
    const RunReport clean = run_child(op, 0, 0);
    EXPECT_FALSE(clean.killed) << op.name;
    EXPECT_TRUE(clean.success) << op.name << " result " << clean.result;
    EXPECT_GT(clean.steps, 0) << op.name;
    const Listing done = listing();
    for (const QString& s : op.sources)
      EXPECT_TRUE(op.replacesSource ||
                  (op.erasesSource ? done.count(s) == 0 : done.count(s) == 1 && done.at(s) == inputs.at(s)))
          << op.name << ": the source " << s.toStdString();
    for (const auto& [rel, look] : looks) {
      SCOPED_TRACE(std::string(op.name) + ", clean run, the source " + rel.toStdString());
      expect_same_source(path(rel), path(link_name(rel)), look, true);
    }
    EXPECT_TRUE(leftovers().isEmpty()) << op.name << leftovers().join(",").toStdString();
    if (::testing::Test::HasFailure()) return 1;
    int runs = 1;
    for (const int fault : {ENOSPC, EIO, kFaultKill, kKillThenBoot}) {
      const char* faultName = fault == ENOSPC       ? "ENOSPC"
                              : fault == EIO        ? "EIO"
                              : fault == kFaultKill ? "kill"
                                                    : "kill, then a boot that empties TMPDIR";
      for (long n = 1; n <= kMaxSteps; n += stride) {
        looks.clear();
        restore(inputs, &op, &looks);
        const RunReport r = run_child(op, n, fault == kKillThenBoot ? kFaultKill : fault);
        ++runs;
        // The system empties its temporary folder at boot: whatever the
        // working root held is gone before the next start.
        if (fault == kKillThenBoot) empty_tmpdir();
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
          // Or, where the run erases it, gone with every result in place.
          bool erased = op.erasesSource && it == after.end();
          for (const auto& [rel, bytes] : done) erased = erased && after.count(rel) == 1;
          EXPECT_TRUE((it != after.end() && it->second == inputs.at(s)) || asResult || erased)
              << "the source " << s.toStdString();
        }
        // A kept source is back as the same file: renamed away and back,
        // also by the clean-up after a kill. Only a rename that itself
        // failed (EIO) is answered with a copy, which keeps all but the
        // inode and the second name.
        for (const auto& [rel, look] : looks) {
          SCOPED_TRACE("the source's metadata " + rel.toStdString());
          if (after.count(rel) == 1 && after.at(rel) == inputs.at(rel))
            expect_same_source(path(rel), path(link_name(rel)), look, fault != EIO);
        }
        // The whole folder, hidden names included: the sources (while not
        // yet taken away) and the clean run's results, whole, and nothing
        // else; no other name holds a source's bytes either.
        for (const auto& [rel, bytes] : after) {
          const auto was = done.find(rel);
          const auto in = inputs.find(rel);
          // A source whose erase could not be made (its record not
          // rewritten on the full disk) stays whole beside the result that
          // took its path, and the run says so (10010).
          bool keptBeside = !r.killed && r.result == kOpSourceLeft && was == done.end() && in == inputs.end();
          if (keptBeside) {
            keptBeside = false;
            for (const auto& [inRel, inBytes] : inputs) keptBeside = keptBeside || inBytes == bytes;
          }
          EXPECT_TRUE(was != done.end() || in != inputs.end() || keptBeside)
              << "a name beside the sources and results: " << rel.toStdString();
          const bool whole =
              (was != done.end() && (was->second.size() == bytes.size() || same_kind(rel, was->second))) ||
              (in != inputs.end() && in->second == bytes) || keptBeside;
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
  // The operations of a signed message or a document that keep their
  // source (after the sign and add-signature rows of each table), with what
  // each starts from: `body` a document, `sgn` a signed message, `sga` an
  // archive.
  std::vector<std::pair<Operation, Listing>> kept_source_jobs(const std::string& body, const std::string& sgn,
                                                              const std::string& sga) {
    const auto password = [](ScriptedUi& ui) { ui.queuePassword(kKeyPassword); };
    return {
        {op_job("encrypt", {"docs/a.txt"}, EncryptGroup, true, password), {{"docs/a.txt", body}}},
        {op_job("sign and encrypt", {"docs/a.txt"}, SignEncryptGroup, true, password), {{"docs/a.txt", body}}},
        {op_job("unpack one", {"docs/s.p7m"}, UnpackFile, false,
                [](ScriptedUi& ui) {
                  ui.queueVerifyProtocol({true});
                  ui.queueMessage(IDNO);
                }),
         {{"docs/s.p7m", sgn}}},
        {op_job("unpack a group", {"docs/s.txt.sgn", "docs/d.txt.sga"}, UnpackGroup, true, password),
         {{"docs/s.txt.sgn", sgn}, {"docs/d.txt.sga", sga}}},
        {op_job("extract", {"docs/s.txt.sgn"}, ExtractGroup, false, [](ScriptedUi&) {}), {{"docs/s.txt.sgn", sgn}}},
    };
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

// A document whose erase takes two overwrite steps.
const std::string kSmall = [] {
  std::string b = "a small document under test\n";
  b.resize(6 * 1024, 'y');
  return b;
}();

// Every operation of the table under every fault at every (stride-th) step.
TEST_F(FaultInjection, EveryOperationKeepsItsSource) {
  const std::string sgn = signed_bytes("s.txt", kBody);
  const std::string sga = archive_bytes(kBody);
  ASSERT_FALSE(sgn.empty());
  ASSERT_FALSE(sga.empty());
  const std::string smallSga = archive_bytes(kSmall);
  ASSERT_FALSE(smallSga.empty());
  struct Row {
    Operation op;
    Listing inputs;
    std::uint32_t source = 1;  // the SGN sorting's Source word
  };
  std::vector<Row> rows = {
      {op_sign("docs/a.txt"), {{"docs/a.txt", kBody}}},
      {add_signature(), {{"docs/d.txt.sga", sga}}},
  };
  for (auto& [op, inputs] : kept_source_jobs(kBody, sgn, sga)) rows.push_back({std::move(op), std::move(inputs)});
  rows.push_back({op_mail("mail sign", "inbox/m.txt", true), {{"inbox/m.txt", kBody}}});
  rows.push_back({op_mail("mail unpack", "inbox/s.txt.sgn", false), {{"inbox/s.txt.sgn", sgn}}});
  // The erase of a source (Source 0) at every step, and add-signature's
  // placing with the old archive erased after it: on small files, whose
  // erase takes a few steps.
  Operation erased = op_sign("docs/e.txt");
  erased.name = "sign, Source 0";
  erased.erasesSource = true;
  rows.push_back({erased, {{"docs/e.txt", kSmall}}, 0});
  Operation added = add_signature();
  added.name = "add signature, Source 0";
  rows.push_back({added, {{"docs/d.txt.sga", smallSga}}, 0});
  int runs = 0;
  for (const Row& row : rows) {
    SortRow sort;
    sort.Source = row.source;
    set_sorting(QStringLiteral("SGN"), sort);
    runs += sweep(row.op, row.inputs, kStride);
    if (HasFailure()) break;
  }
  set_sorting(QStringLiteral("SGN"), SortRow{});
  RecordProperty("runs", runs);
}

// The operations that leave their source where it was, each once with the
// working folders on the source's file system (the source is renamed into
// the kept-copy folder and back) and once on a file system of their own (a
// tmpfs in a mount namespace of the run's child: the source stays at its
// path and the operation works on copies). Afterwards the source is the
// very file it was; a signature added to an archive rewrites the archive,
// which keeps its owner, group, mode, attribute and ACL.
class SourceMetadata : public FaultInjection {
 protected:
  // In the run's child: the working folders' root (TMPDIR) on a tmpfs of a
  // mount namespace of its own; false when that cannot be had here.
  std::function<bool()> on_own_file_system() const {
    const QByteArray tmp = QFile::encodeName(path("tmp")), docs = QFile::encodeName(path("docs"));
    return [tmp, docs] {
      if (::unshare(CLONE_NEWNS) != 0) return false;
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
      if (::mount("tmpfs", tmp.constData(), "tmpfs", 0, "size=64m,mode=0700") != 0) return false;
      struct stat a {
      }, b{};
      return ::stat(tmp.constData(), &a) == 0 && ::stat(docs.constData(), &b) == 0 && a.st_dev != b.st_dev;
    };
  }
};

TEST_F(SourceMetadata, EveryKeptSourceIsTheSameFileAfterwards) {
  const std::string sgn = signed_bytes("s.txt", kBody);
  const std::string sga = archive_bytes(kBody);
  ASSERT_FALSE(sgn.empty());
  ASSERT_FALSE(sga.empty());
  struct Row {
    Operation op;
    Listing inputs;
    bool succeeds = true;
  };
  Operation declined = op_job("add signature, declined", {"docs/d.txt.sga"}, AddSignature, false,
                              [](ScriptedUi& ui) { ui.queueSign(SignAnswer{}); });
  std::vector<Row> rows = {
      {op_sign("docs/a.txt"), {{"docs/a.txt", kBody}}},
      {declined, {{"docs/d.txt.sga", sga}}, false},
  };
  for (auto& [op, inputs] : kept_source_jobs(kBody, sgn, sga)) rows.push_back({std::move(op), std::move(inputs)});
  QStringList notes;
  bool crossed = true;
  for (const bool ownFileSystem : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.op.name) + (ownFileSystem ? ", working folders on a tmpfs of their own"
                                                             : ", working folders on the source's file system"));
      std::map<QString, SourceLook> looks;
      restore(row.inputs);
      for (const QString& rel : row.op.sources) {
        QStringList refused;
        looks[rel] = dress_source(path(rel), path(link_name(rel)), &refused);
        for (const QString& r : refused) notes << QStringLiteral("%1: %2").arg(rel, r);
        if (refused.isEmpty()) {
          ASSERT_EQ(looks[rel].note, kNoteValue);
          ASSERT_EQ(looks[rel].acl, acl_value());
        }
        ASSERT_EQ(looks[rel].st.st_mode & 07777, 0640u);
      }
      const RunReport r = run_child(row.op, 0, 0, ownFileSystem ? on_own_file_system() : nullptr);
      if (!r.setUp) {
        crossed = false;
        break;
      }
      ASSERT_FALSE(r.killed);
      EXPECT_EQ(r.success, row.succeeds) << "result " << r.result;
      for (const auto& [rel, look] : looks) {
        SCOPED_TRACE("the source " + rel.toStdString());
        EXPECT_EQ(read_file(path(rel)), row.inputs.at(rel));
        expect_same_source(path(rel), path(link_name(rel)), look, true);
      }
      EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
    }
    if (HasFailure()) break;
  }

  // A signature added to an archive: the archive is new bytes under a new
  // inode, with its owner's rights and attributes.
  {
    SCOPED_TRACE("add signature");
    restore({{"docs/d.txt.sga", sga}});
    const SourceLook before = dress_source(path("docs/d.txt.sga"), path("links/d.txt.sga"), nullptr);
    const RunReport r = run_child(add_signature(), 0, 0);
    EXPECT_TRUE(r.success) << "result " << r.result;
    EXPECT_NE(read_file(path("docs/d.txt.sga")), sga);
    const SourceLook now = look_of(path("docs/d.txt.sga"));
    EXPECT_EQ(now.st.st_uid, before.st.st_uid);
    EXPECT_EQ(now.st.st_gid, before.st.st_gid);
    EXPECT_EQ(now.st.st_mode, before.st.st_mode);
    EXPECT_EQ(now.note, before.note);
    EXPECT_EQ(now.acl, before.acl);
    EXPECT_GT(now.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec) << "new bytes, a new time";
  }
  for (const QString& n : notes)
    std::printf("[ NOTE     ] assertion left out, the file system refused the %s\n", qPrintable(n));
  if (!crossed)
    GTEST_SKIP() << "no file system of its own could be mounted for the working folders here (unshare, "
                    "mount tmpfs): only the same-file-system half ran";
}

// A source the settings sort away, with the working folders on the source's
// file system and on one of their own: Source 0 takes it (its second name
// keeps the bytes: a file with another name loses only this name, it is
// never wiped), Source 2 moves it into the source folder by a rename, the
// same file with its owner, group, mode, times, attribute and ACL.
TEST_F(SourceMetadata, ASourceSortedAwayKeepsItsMetadataWhereItGoes) {
  bool crossed = true;
  for (const bool ownFileSystem : {false, true}) {
    for (const std::uint32_t source : {0u, 2u}) {
      SCOPED_TRACE("Source " + std::to_string(source) +
                   (ownFileSystem ? ", working folders on a tmpfs of their own" : ", on the source's file system"));
      SortRow row;
      row.Source = source;
      set_sorting(QStringLiteral("SGN"), row);
      QDir(path("sorted")).removeRecursively();
      ASSERT_TRUE(QDir().mkpath(path("sorted/source")));
      restore({{"docs/a.txt", kBody}});
      const SourceLook before = dress_source(path("docs/a.txt"), path("links/a.txt"), nullptr);
      const RunReport r = run_child(op_sign("docs/a.txt"), 0, 0, ownFileSystem ? on_own_file_system() : nullptr);
      if (!r.setUp) {
        crossed = false;
        continue;
      }
      EXPECT_TRUE(r.success) << "result " << r.result;
      EXPECT_FALSE(QFileInfo::exists(path("docs/a.txt")));
      EXPECT_TRUE(QFileInfo::exists(path("docs/a.txt.sgn")));
      EXPECT_EQ(read_file(path("links/a.txt")), kBody) << "the second name keeps the bytes";
      if (source == 2) {
        // Moved by a rename at the end of the operation: the same file,
        // still under its second name.
        EXPECT_EQ(read_file(path("sorted/source/a.txt")), kBody);
        expect_same_source(path("sorted/source/a.txt"), path("links/a.txt"), before, true);
      } else {
        EXPECT_EQ(look_of(path("links/a.txt")).st.st_nlink, 1u);
        EXPECT_TRUE(QDir(path("sorted/source")).isEmpty());
      }
      EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
    }
  }
  if (!crossed) GTEST_SKIP() << "no file system of its own could be mounted for the working folders here";
}

#if DOSSAR_FAULT_STRIDE != 1
// An editor's save at the source's path, or bytes appended to it, while an
// operation has the file: whatever the operation's end (success, cancel,
// failure) and wherever its working folders are, the person's bytes stay at
// the path. A source that Source 0 erases or Source 2 moves is taken only as
// the operation read it; a changed one stays, with the event log's line and
// result 10009. Besides the first progress step, the person acts in the
// instant between the end's check and its act ("take": the path was found
// as read and its name is about to be taken; "act": what was taken was
// found to be the source), also through a descriptor they opened before the
// take; the move goes to the same file system and to one of its own, with
// a file of the name already there that it may replace.
TEST_F(SourceMetadata, WhatThePersonSavesWhileAnOperationRunsIsKept) {
  const std::string sgn = signed_bytes("s.txt", kBody);
  ASSERT_FALSE(sgn.empty());
  std::string damaged = sgn;
  damaged[damaged.size() - 10] = static_cast<char>(damaged[damaged.size() - 10] ^ 0x55);
  // kAppendHeld: a descriptor opened at "take", written through at "act".
  enum class Change { kNone, kSave, kAppend, kAppendHeld };
  struct Row {
    const char* name;
    bool sign;  // else the unpack of a damaged signed file
    bool ownFileSystem;
    std::uint32_t source;  // the SGN sorting's Source word
    Change change;
    bool cancel;
    int result;
    const char* left;                // the bytes at the source's path afterwards; nullptr: none
    const char* step = nullptr;      // when the person acts; nullptr: at the first progress step
    bool sortOwnFileSystem = false;  // the sort folder on a file system of its own
    const char* sorted = nullptr;    // Source 2: what the sort folder's file holds afterwards
  };
  const std::string saved = "the person's own save";
  const std::string appended = kBody + "appended while it was signed";
  const char* planted = "planted in the sort folder before";
  const Row rows[] = {
      {"sign, saved", true, false, 1, Change::kSave, false, kOpOk, saved.c_str()},
      {"sign, saved, working folders on a file system of their own", true, true, 1, Change::kSave, false, kOpOk,
       saved.c_str()},
      {"sign, saved, cancelled", true, false, 1, Change::kSave, true, kOpCancelled, saved.c_str()},
      {"sign, saved, cancelled, on a file system of their own", true, true, 1, Change::kSave, true, kOpCancelled,
       saved.c_str()},
      {"unpack of a damaged file fails, saved", false, false, 1, Change::kSave, false, kOpFinishedWithErrors,
       saved.c_str()},
      {"sign, Source 0, untouched", true, false, 0, Change::kNone, false, kOpOk, nullptr},
      {"sign, Source 0, appended to", true, false, 0, Change::kAppend, false, kOpSourceChanged, appended.c_str()},
      {"sign, Source 0, appended to, on a file system of their own", true, true, 0, Change::kAppend, false,
       kOpSourceChanged, appended.c_str()},
      {"sign, Source 0, saved", true, false, 0, Change::kSave, false, kOpSourceChanged, saved.c_str()},
      {"sign, Source 0, saved between the check and the erase", true, false, 0, Change::kSave, false, kOpSourceChanged,
       saved.c_str(), "take"},
      {"sign, Source 0, appended to between the check and the erase", true, false, 0, Change::kAppend, false,
       kOpSourceChanged, appended.c_str(), "take"},
      {"sign, Source 0, saved once the source was taken as read", true, false, 0, Change::kSave, false, kOpOk,
       saved.c_str(), "act"},
      {"sign, Source 2, appended to", true, false, 2, Change::kAppend, false, kOpSourceChanged, appended.c_str(),
       nullptr, false, planted},
      {"sign, Source 2, saved between the check and the move", true, false, 2, Change::kSave, false, kOpSourceChanged,
       saved.c_str(), "take", false, planted},
      {"sign, Source 2, saved once the source was taken as read", true, false, 2, Change::kSave, false, kOpOk,
       saved.c_str(), "act", false, kBody.c_str()},
      {"sign, Source 2 onto another file system", true, false, 2, Change::kNone, false, kOpOk, nullptr, nullptr, true,
       kBody.c_str()},
      {"sign, Source 2 onto another file system, appended to between the check and the move", true, false, 2,
       Change::kAppend, false, kOpSourceChanged, appended.c_str(), "take", true, planted},
      {"sign, Source 2 onto another file system, written to while it is copied", true, false, 2, Change::kAppendHeld,
       false, kOpSourceChanged, appended.c_str(), "take", true, planted},
  };
  bool crossed = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SortRow sort;
    sort.Source = row.source;
    set_sorting(QStringLiteral("SGN"), sort);
    set_sorting(QStringLiteral("CHEK"), sort);
    QDir(path("sorted")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(path("sorted/source")));
    QFile::remove(path("sorted-report"));
    if (row.source == 2 && !row.sortOwnFileSystem) write_file("sorted/source/a.txt", planted);
    const QString rel = row.sign ? QStringLiteral("docs/a.txt") : QStringLiteral("docs/s.txt.sgn");
    restore({{rel, row.sign ? kBody : damaged}});
    const QString file = path(rel);
    const std::string logBefore = read_file(path("events.log"));
    const Change change = row.change;
    const auto meanwhile = [this, file, change, saved] {
      if (change == Change::kSave) {
        const QByteArray next = QFile::encodeName(path("docs/.next"));
        const int fd = ::open(next.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || !write_all(fd, saved.data(), saved.size())) std::abort();
        ::close(fd);
        if (::rename(next.constData(), QFile::encodeName(file).constData()) != 0) std::abort();
      } else if (change == Change::kAppend) {
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_APPEND);
        static const std::string more = "appended while it was signed";
        if (fd < 0 || !write_all(fd, more.data(), more.size())) std::abort();
        ::close(fd);
      }
    };
    // The sort folder on a tmpfs of its own, seen only by the child: it
    // reports what the folder holds afterwards.
    const QByteArray sortedFolder = QFile::encodeName(path("sorted"));
    const auto sortOwn = [sortedFolder, planted] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", sortedFolder.constData(), "tmpfs", 0, "size=16m,mode=0755") != 0)
        return false;
      if (::mkdir((sortedFolder + "/source").constData(), 0755) != 0) return false;
      const int fd = ::open((sortedFolder + "/source/a.txt").constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const bool ok = fd >= 0 && write_all(fd, planted, std::strlen(planted));
      if (fd >= 0) ::close(fd);
      return ok;
    };
    Operation op{row.name, {rel}, [this, &row, file, meanwhile, sortedFolder](int& result) {
                   // The person acts at the operation's first progress step.
                   class ActingUi : public ScriptedUi {
                    public:
                     explicit ActingUi(std::function<void()> act) : act_(std::move(act)) {}
                     void progressStep(OperationProgress& p, int stage, std::uint64_t done,
                                       std::uint64_t total) override {
                       if (act_) std::exchange(act_, nullptr)();
                       ScriptedUi::progressStep(p, stage, done, total);
                     }

                    private:
                     std::function<void()> act_;
                   } ui(row.step == nullptr ? meanwhile : std::function<void()>());
                   int held = -1;
                   if (row.step != nullptr) {
                     set_check_act_hook([&](const char* step, const QByteArray& at) {
                       if (at != QFile::encodeName(file)) return;
                       if (row.change == Change::kAppendHeld) {
                         static const std::string more = "appended while it was signed";
                         if (std::strcmp(step, "take") == 0) held = ::open(at.constData(), O_WRONLY | O_APPEND);
                         if (std::strcmp(step, "act") == 0 && (held < 0 || !write_all(held, more.data(), more.size())))
                           std::abort();
                       } else if (std::strcmp(step, row.step) == 0) {
                         meanwhile();
                       }
                     });
                   }
                   ui.queuePassword(kKeyPassword);
                   ui.queueVerifyProtocol({true});
                   ui.queueMessage(IDNO);
                   if (row.cancel) ui.cancelAtStep(1);
                   OperationJob job;
                   job.automatic = row.sign;
                   job.files << file;
                   const OperationUiScope scope(&ui);
                   const int v = row.sign ? SignGroup(&job) : UnpackFile(&job);
                   result = job.result;
                   set_check_act_hook(nullptr);
                   if (held >= 0) ::close(held);
                   if (row.sortOwnFileSystem) {
                     // What the sort folder holds, for the parent to see.
                     std::string report;
                     for (const QString& e :
                          QDir(QFile::decodeName(sortedFolder + "/source")).entryList(QDir::Files | QDir::Hidden))
                       report += e.toStdString() + "\n";
                     report += read_file(QFile::decodeName(sortedFolder + "/source/a.txt"));
                     write_file("sorted-report", report);
                   }
                   return v == 1;
                 }};
    const RunReport r = run_child(op, 0, 0,
                                  row.ownFileSystem       ? on_own_file_system()
                                  : row.sortOwnFileSystem ? std::function<bool()>(sortOwn)
                                                          : nullptr);
    if (!r.setUp) {
      crossed = false;
      continue;
    }
    ASSERT_FALSE(r.killed);
    EXPECT_EQ(r.result, row.result);
    if (row.left == nullptr) {
      EXPECT_FALSE(QFileInfo::exists(file));
    } else {
      EXPECT_EQ(read_file(file), row.left);
    }
    if (row.sortOwnFileSystem) {
      EXPECT_EQ(read_file(path("sorted-report")), std::string("a.txt\n") + row.sorted) << "the other file system";
      EXPECT_TRUE(QDir(path("sorted/source")).isEmpty());
    } else if (row.source == 2) {
      EXPECT_EQ(QDir(path("sorted/source")).entryList(QDir::Files | QDir::Hidden), QStringList{"a.txt"});
      EXPECT_EQ(read_file(path("sorted/source/a.txt")), row.sorted);
    } else {
      EXPECT_TRUE(QDir(path("sorted/source")).isEmpty());
    }
    for (const QString& e : QDir(path("docs")).entryList(QDir::Files | QDir::Hidden | QDir::System))
      EXPECT_FALSE(e.startsWith(QLatin1Char('.'))) << "a name left in the person's folder: " << e.toStdString();
    const std::string log = read_file(path("events.log")).substr(logBefore.size());
    EXPECT_EQ(log.find("Исходный файл изменен во время операции и оставлен на месте: " + file.toStdString()) !=
                  std::string::npos,
              row.result == kOpSourceChanged)
        << log;
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
  }
  if (!crossed) GTEST_SKIP() << "no file system of its own could be mounted here";
}
#endif

// A signature added to an archive while the person appends to it or saves
// it anew: before the result is copied beside it ("place") and once the
// result is whole beside it and about to take its place ("exchange"). The
// person's bytes stay at the path, the result goes beside it under a free
// name, and the run ends 10009; with the disk full meanwhile the run fails
// (10003) and the person's save is all there is.
TEST_F(SourceMetadata, WhatThePersonSavesWhileASignatureIsAddedIsKept) {
  const std::string sga = archive_bytes(kBody);
  ASSERT_FALSE(sga.empty());
  const std::string saved = "the person's own save";
  const std::string note = "note\n";
  enum class Change { kNone, kSave, kAppend, kRemove };
  struct Row {
    const char* name;
    const char* step;
    Change change;
    bool fullDisk;  // every later step that needs room fails
    int result;
    bool beside;              // the result went beside the person's file
    bool noExchange = false;  // a file system without the exchange of two names
  };
  const Row rows[] = {
      {"appended to before the result is copied", "place", Change::kAppend, false, kOpSourceChanged, true},
      {"appended to with the result whole beside it", "exchange", Change::kAppend, false, kOpSourceChanged, true},
      {"saved anew with the result whole beside it", "exchange", Change::kSave, false, kOpSourceChanged, true},
      {"saved anew, then the disk is full while the result is copied", "place", Change::kSave, true,
       kOpWorkFolderFailed, false},
      {"untouched, without the exchange", "exchange", Change::kNone, false, kOpOk, false, true},
      {"appended to, without the exchange", "exchange", Change::kAppend, false, kOpSourceChanged, true, true},
      {"saved anew, without the exchange", "exchange", Change::kSave, false, kOpSourceChanged, true, true},
      // The result then takes the free path: it is the result, no changed source.
      {"removed with the result whole beside it", "exchange", Change::kRemove, false, kOpOk, false},
      {"removed, without the exchange", "exchange", Change::kRemove, false, kOpOk, false, true},
  };
  const QString file = path("docs/d.txt.sga");
  for (const std::uint32_t source : {1u, 0u}) {
    SortRow sort;
    sort.Source = source;
    set_sorting(QStringLiteral("SGN"), sort);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", Source " + std::to_string(source));
      restore({{"docs/d.txt.sga", sga}});
      const std::string logBefore = read_file(path("events.log"));
      Operation op = add_signature();
      const auto plain = op.run;
      op.run = [&row, plain, file, saved, note](int& result) {
        set_check_act_hook([&](const char* step, const QByteArray& at) {
          if (at != QFile::encodeName(file) || std::strcmp(step, row.step) != 0) return;
          const QByteArray f = QFile::encodeName(file);
          if (row.change == Change::kNone) {
            // the archive is left as it is
          } else if (row.change == Change::kRemove) {
            if (::unlink(f.constData()) != 0) std::abort();
          } else if (row.change == Change::kAppend) {
            const int fd = ::open(f.constData(), O_WRONLY | O_APPEND);
            if (fd < 0 || !write_all(fd, note.data(), note.size())) std::abort();
            ::close(fd);
          } else {
            const QByteArray next = f + ".saving";
            const int fd = ::open(next.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || !write_all(fd, saved.data(), saved.size())) std::abort();
            ::close(fd);
            if (::rename(next.constData(), f.constData()) != 0) std::abort();
          }
          if (row.fullDisk) fault_injection_arm(1, ENOSPC);
        });
        set_exchange_test_unsupported(row.noExchange);
        const bool ok = plain(result);
        set_check_act_hook(nullptr);
        return ok;
      };
      const RunReport r = run_child(op, 0, 0);
      ASSERT_FALSE(r.killed);
      EXPECT_EQ(r.result, row.result);
      if (row.change == Change::kNone || row.change == Change::kRemove) {
        EXPECT_GT(read_file(file).size(), sga.size()) << "the result in the archive's place";
      } else {
        EXPECT_EQ(read_file(file), row.change == Change::kAppend ? sga + note : saved) << "the person's bytes";
      }
      const QStringList names = QDir(path("docs")).entryList(QDir::Files | QDir::Hidden | QDir::System);
      EXPECT_EQ(names.size(), row.beside ? 2 : 1) << names.join(",").toStdString();
      for (const QString& n : names) {
        if (n == QLatin1String("d.txt.sga")) continue;
        EXPECT_FALSE(n.startsWith(QLatin1Char('.'))) << n.toStdString();
        EXPECT_GT(read_file(path("docs/" + n)).size(), sga.size())
            << "the result, whole, beside it: " << n.toStdString();
      }
      const std::string log = read_file(path("events.log")).substr(logBefore.size());
      const std::string kept = "Исходный файл изменен во время операции и оставлен на месте: " + file.toStdString();
      EXPECT_EQ(log.find(kept) != std::string::npos, row.beside) << log;
      EXPECT_EQ(log.find(kept), log.rfind(kept)) << "said once: " << log;
      if (row.fullDisk) {
        EXPECT_NE(log.find("Ошибка при копировании файла!"), std::string::npos) << log;
      }
      EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
    }
  }
  set_sorting(QStringLiteral("SGN"), SortRow{});

  // Two runs on one archive: the second runs whole while the first has its
  // result whole beside the archive. The first then finds the archive is no
  // longer what it read: the second's signature stays at the path, the
  // first's result goes beside it, and neither is lost.
  SCOPED_TRACE("two runs on one archive");
  restore({{"docs/d.txt.sga", sga}});
  int ready[2] = {-1, -1}, go[2] = {-1, -1}, report[2] = {-1, -1};
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(report), 0);
  const Operation first = add_signature();
  const pid_t pid = ::fork();
  if (pid == 0) {
    set_check_act_hook([&](const char* step, const QByteArray&) {
      if (std::strcmp(step, "exchange") != 0) return;
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) std::abort();
    });
    int result = -1;
    first.run(result);
    const ssize_t w = ::write(report[1], &result, sizeof result);
    ::_exit(w == static_cast<ssize_t>(sizeof result) ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the first run reached its exchange";
  const RunReport second = run_child(add_signature(), 0, 0);
  EXPECT_EQ(second.result, kOpOk);
  const std::string secondBytes = read_file(file);
  EXPECT_GT(secondBytes.size(), sga.size());
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int firstResult = -1;
  EXPECT_EQ(::read(report[0], &firstResult, sizeof firstResult), static_cast<ssize_t>(sizeof firstResult));
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (const int fd : {ready[0], ready[1], go[0], go[1], report[0], report[1]}) ::close(fd);
  EXPECT_EQ(firstResult, kOpSourceChanged);
  EXPECT_EQ(read_file(file), secondBytes) << "the second run's signature stays";
  const QStringList names = QDir(path("docs")).entryList(QDir::Files | QDir::Hidden | QDir::System);
  ASSERT_EQ(names.size(), 2) << names.join(",").toStdString();
  for (const QString& n : names) {
    EXPECT_FALSE(n.startsWith(QLatin1Char('.'))) << n.toStdString();
    if (n != QLatin1String("d.txt.sga")) {
      EXPECT_GT(read_file(path("docs/" + n)).size(), sga.size());
    }
  }
  engine_helper().ClearTmpRoot();
  EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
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
// (about 4800 write steps a copy: the signed file is written first, and the
// source is renamed into the working folder, not copied; a whole run takes
// about 9600). Only in the full sweep: each run moves over half a GiB.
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
    const RunReport r = run_child(op, 7200, fault);
    engine_helper().ClearTmpRoot();
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.killed || r.steps >= 7200) << "the fault was reached (" << r.steps << " steps)";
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

// The operation run by `op`, killed (as kill -9) at the check-and-act
// point `step`, or with `atNextStep` in the first file-layer step after it.
Operation killed_at(Operation op, const char* step, bool atNextStep = false) {
  const auto plain = op.run;
  op.run = [plain, step, atNextStep](int& result) {
    set_check_act_hook([step, atNextStep](const char* at, const QByteArray&) {
      if (std::strcmp(at, step) != 0) return;
      if (atNextStep)
        fault_injection_arm(1, kFaultKill);
      else
        ::kill(::getpid(), SIGKILL);
    });
    return plain(result);
  };
  return op;
}

// The hidden names in the person's folder.
QStringList hidden_in(const QString& folder) {
  QStringList out;
  for (const QString& e : QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
    if (e.startsWith(QLatin1Char('.'))) out << e;
  return out;
}

// A record of a placing, as a dead operation of the person's would leave
// it: `own` taken by the result (the file `result` now stands there),
// `name` the file that was at `own`.
QByteArray placing_record(const QByteArray& own, const QByteArray& name, const struct stat& result) {
  const auto n = [](auto v) { return QByteArray::number(static_cast<qlonglong>(v)); };
  const QList<QByteArray> fields = {"X",
                                    own,
                                    name,
                                    n(result.st_dev),
                                    n(result.st_ino),
                                    n(result.st_size),
                                    n(result.st_mtim.tv_sec),
                                    n(result.st_mtim.tv_nsec),
                                    n(result.st_ino),
                                    n(result.st_dev),
                                    n(result.st_ino),
                                    n(result.st_size),
                                    n(result.st_mtim.tv_sec),
                                    n(result.st_mtim.tv_nsec),
                                    n(result.st_ctim.tv_sec),
                                    n(result.st_ctim.tv_nsec)};
  return fields.join('\0');
}

// A record planted where the person's start reads records: it names the
// person's file as the path a result took, and the planter's file as the
// private name that held what was there before. Acted on, it gives the
// person's path the planter's bytes and removes the person's file. Only a
// record of the person's, in a folder only the person can write, is.
TEST_F(FaultInjection, ARecordIsActedOnOnlyWhenItIsThePersonsOwn) {
  const bool root = ::geteuid() == 0;
  const std::string victimBytes = "the person's document", planterBytes = "the planter's bytes";
  enum class Where {
    kOwn,
    kOtherOwnersFolder,
    kOpenFolder,
    kLinkedFolder,
    kOtherOwnersRecord,
    kNameElsewhere,
    kNoHome
  };
  struct Row {
    const char* name;
    Where where;
    bool needsRoot;  // another user's file is made with chown
  };
  const Row rows[] = {
      {"the person's own record in the person's folder (acted on)", Where::kOwn, false},
      {"in a records folder of another user's", Where::kOtherOwnersFolder, true},
      {"in a records folder others may write", Where::kOpenFolder, false},
      {"in a folder the records folder links to", Where::kLinkedFolder, false},
      {"a record of another user's", Where::kOtherOwnersRecord, true},
      {"its private name in another folder than the path", Where::kNameElsewhere, false},
      {"in the shared folder a start without HOME once used", Where::kNoHome, true},
  };
  const QString pending = path("data/dossar/Pending");
  const QByteArray shared = "/tmp/.local";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsRoot && !root) continue;
    if (row.where == Where::kNoHome && ::access(shared.constData(), F_OK) == 0) continue;  // not ours to touch
    QDir(path("data")).removeRecursively();
    QDir(path("elsewhere")).removeRecursively();
    restore({{"docs/victim.doc", victimBytes}});
    ASSERT_TRUE(QDir().mkpath(path("docs/other")));
    const QString plantRel =
        QStringLiteral("docs/") + (row.where == Where::kNameElsewhere ? "other/" : "") + kPrivateNamePrefix + "plant1";
    write_file(plantRel, planterBytes);
    const QByteArray victim = QFile::encodeName(path("docs/victim.doc")), plant = QFile::encodeName(path(plantRel));
    if (root) {
      ASSERT_EQ(::chown(plant.constData(), 1000, 1000), 0);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(victim.constData(), &st), 0);
    const QByteArray body = placing_record(victim, plant, st);
    QString folder = pending;
    if (row.where == Where::kLinkedFolder) folder = path("elsewhere");
    if (row.where == Where::kNoHome) folder = QFile::decodeName(shared) + "/share/dossar/Pending";
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    const QByteArray record = QFile::encodeName(folder + "/r1");
    {
      QFile f(QFile::decodeName(record));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      ASSERT_EQ(f.write(body), body.size());
    }
    if (row.where == Where::kOtherOwnersFolder || row.where == Where::kNoHome) {
      ASSERT_EQ(::chown(record.constData(), 1000, 1000), 0);
      ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 1000, 1000), 0);
    }
    if (row.where == Where::kOpenFolder) {
      ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    }
    if (row.where == Where::kOtherOwnersRecord) {
      ASSERT_EQ(::chown(record.constData(), 1000, 1000), 0);
    }
    if (row.where == Where::kLinkedFolder) {
      ASSERT_TRUE(QDir().mkpath(path("data/dossar")));
      ASSERT_EQ(::symlink(QFile::encodeName(folder).constData(), QFile::encodeName(pending).constData()), 0);
    }
    const std::string logBefore = read_file(path("events.log"));
    if (row.where == Where::kNoHome) {
      // A start with neither HOME nor XDG_DATA_HOME: a service, a cron job.
      Operation start{
          "a start without HOME", {}, [](int& result) {
            ::unsetenv("HOME");
            ::unsetenv("XDG_DATA_HOME");
            result =
                QFile::encodeName(QString::fromStdString(platform::user_data_folder())).startsWith("/tmp/") ? 1 : 0;
            engine_helper().ClearTmpRoot();
            return true;
          }};
      const RunReport r = run_child(start, 0, 0);
      ASSERT_FALSE(r.killed);
      EXPECT_EQ(r.result, 0) << "the data folder falls back to a shared folder";
      QDir(QFile::decodeName(shared)).removeRecursively();
    } else {
      engine_helper().ClearTmpRoot();
    }
    if (row.where == Where::kOwn) {
      EXPECT_EQ(read_file(path("docs/victim.doc")), planterBytes) << "the fixture's record is one a start acts on";
      continue;
    }
    EXPECT_EQ(read_file(path("docs/victim.doc")), victimBytes);
    EXPECT_EQ(read_file(path(plantRel)), planterBytes);
    if (row.where == Where::kOtherOwnersFolder || row.where == Where::kOpenFolder ||
        row.where == Where::kLinkedFolder) {
      const std::string log = read_file(path("events.log")).substr(logBefore.size());
      EXPECT_NE(log.find("Каталог записей временных имен не используется: " + pending.toStdString()), std::string::npos)
          << log;
      EXPECT_TRUE(QFile::exists(QFile::decodeName(record))) << "nothing in it is written either";
    }
  }
  QDir(path("data")).removeRecursively();
  QDir(path("elsewhere")).removeRecursively();
}

// A kill right after an erase (Source 0) or a move (Source 2) has taken
// the source's name, then a start while the person's folder cannot be
// reached (renamed, a stick or a share not mounted): the record stays for
// a start that finds the folder, which then finishes the erase or gives the
// moved source its name back.
// Then the same for a kill at every (stride-th) step of the run.
TEST_F(FaultInjection, ARecordStaysWhileItsFolderIsAway) {
  const QString file = path("docs/a.txt");
  const auto away_for_one_start = [this] {
    EXPECT_TRUE(QDir().rename(path("docs"), path("docs-away")));
    engine_helper().ClearTmpRoot();
    EXPECT_TRUE(QDir().rename(path("docs-away"), path("docs")));
  };
  for (const std::uint32_t source : {0u, 2u}) {
    SCOPED_TRACE("Source " + std::to_string(source));
    SortRow sort;
    sort.Source = source;
    set_sorting(QStringLiteral("SGN"), sort);
    const auto check_done = [&] {
      EXPECT_TRUE(hidden_in(path("docs")).isEmpty()) << hidden_in(path("docs")).join(",").toStdString();
      EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
      if (QFileInfo::exists(file)) {
        EXPECT_TRUE(read_file(file) == kBody) << "the source, whole";
      } else {
        EXPECT_TRUE(QFileInfo::exists(file + ".sgn")) << "taken only with its result there";
        if (source == 2) {
          EXPECT_TRUE(read_file(path("sorted/source/a.txt")) == kBody) << "moved, whole";
        }
      }
    };
    {
      SCOPED_TRACE("killed once the name was taken");
      QDir(path("sorted")).removeRecursively();
      ASSERT_TRUE(QDir().mkpath(path("sorted/source")));
      restore({{"docs/a.txt", kBody}});
      const RunReport r = run_child(killed_at(op_sign("docs/a.txt"), "act"), 0, 0);
      ASSERT_TRUE(r.killed);
      EXPECT_FALSE(QFileInfo::exists(file)) << "the name was taken";
      EXPECT_EQ(hidden_in(path("docs")).size(), 1);
      away_for_one_start();
      EXPECT_EQ(QDir(path("data/dossar/Pending")).entryList(QDir::Files | QDir::Hidden).size(), 1)
          << "the record stays while its folder is away";
      EXPECT_EQ(hidden_in(path("docs")).size(), 1);
      engine_helper().ClearTmpRoot();
      // The erase is finished; a move's source gets its name back.
      EXPECT_EQ(QFileInfo::exists(file), source == 2) << "the record's work done";
      check_done();
    }
    for (long n = 1; n <= kMaxSteps; n += kStride) {
      SCOPED_TRACE("killed at step " + std::to_string(n));
      QDir(path("sorted")).removeRecursively();
      ASSERT_TRUE(QDir().mkpath(path("sorted/source")));
      restore({{"docs/a.txt", kBody}});
      const RunReport r = run_child(op_sign("docs/a.txt"), n, kFaultKill);
      away_for_one_start();
      engine_helper().ClearTmpRoot();
      check_done();
      if (::testing::Test::HasFailure() || !r.killed) break;
    }
  }
  set_sorting(QStringLiteral("SGN"), SortRow{});
}

// A kill right after an erase (Source 0) or a move (Source 2) took the
// source's name, and at every (stride-th) step of the run; then one start
// while the path of the folder a private name was made in leads to another
// folder: the person's folder renamed and a new one made under its name, or
// the sort folder's file system (a stick, a share; here a bind mount, which
// a move crosses as it would a file system, and whose mount point is left
// empty when it is taken away) not mounted. That start leaves the record
// and the other folder alone; once the folder is back, the next start
// finishes the work: no private name is left anywhere, the source is whole
// at its path or, with its result there, erased or moved whole.
TEST_F(FaultInjection, ARecordWaitsWhileItsPathLeadsToAnotherFolder) {
  // A small source: its copy and its erase take a few steps each.
  const QString file = path("docs/a.txt");
  const QString sortFolder = path("sorted/source");
  const QByteArray mountPoint = QFile::encodeName(sortFolder), stick = QFile::encodeName(path("stick"));
  bool ownNamespace = false;
  const auto mounted = [&] {
    struct stat a {
    }, b{};
    return ::stat(mountPoint.constData(), &a) == 0 && ::stat(stick.constData(), &b) == 0 && a.st_ino == b.st_ino &&
           a.st_dev == b.st_dev;
  };
  const auto mount_stick = [&] {
    ASSERT_EQ(::mount(stick.constData(), mountPoint.constData(), nullptr, MS_BIND, nullptr), 0)
        << "the sort folder's file system mounted: " << std::strerror(errno);
  };
  const auto unmount_stick = [&] {
    if (mounted()) {
      ASSERT_EQ(::umount2(mountPoint.constData(), 0), 0) << std::strerror(errno);
    }
  };
  struct Row {
    const char* name;
    std::uint32_t source;
    bool onStick;  // the sort folder on a file system of its own
  };
  const Row rows[] = {
      {"Source 0, the person's folder replaced", 0, false},
      {"Source 2, the person's folder replaced", 2, false},
      {"Source 2 onto a stick, the stick away", 2, true},
  };
  const auto other_folder_for_one_start = [&](const Row& row) {
    if (row.onStick) {
      unmount_stick();
      engine_helper().ClearTmpRoot();
      EXPECT_TRUE(QDir(sortFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
          << "nothing put on the empty mount point";
      mount_stick();
      return;
    }
    ASSERT_TRUE(QDir().rename(path("docs"), path("docs-away")));
    ASSERT_TRUE(QDir().mkpath(path("docs")));
    engine_helper().ClearTmpRoot();
    EXPECT_TRUE(QDir(path("docs")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
        << "nothing put in the other folder";
    QDir(path("docs")).removeRecursively();
    ASSERT_TRUE(QDir().rename(path("docs-away"), path("docs")));
  };
  const auto set_up = [&](const Row& row) {
    unmount_stick();
    QDir(path("sorted")).removeRecursively();
    QDir(path("stick")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(sortFolder));
    ASSERT_TRUE(QDir().mkpath(path("stick")));
    if (row.onStick) {
      // The mounts stay in this process and the runs it forks.
      if (!ownNamespace) {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0)
            << "a mount namespace of its own (root is needed): " << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ownNamespace = true;
      }
      mount_stick();
      ASSERT_TRUE(mounted());
    }
    restore({{"docs/a.txt", kSmall}});
  };
  const auto check_done = [&](const Row& row) {
    EXPECT_TRUE(hidden_in(path("docs")).isEmpty()) << hidden_in(path("docs")).join(",").toStdString();
    EXPECT_TRUE(hidden_in(sortFolder).isEmpty()) << hidden_in(sortFolder).join(",").toStdString();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
    if (QFileInfo::exists(file)) {
      EXPECT_TRUE(read_file(file) == kSmall) << "the source, whole";
    } else {
      EXPECT_TRUE(QFileInfo::exists(file + ".sgn")) << "taken only with its result there";
      if (row.source == 2) {
        EXPECT_TRUE(read_file(sortFolder + "/a.txt") == kSmall) << "moved, whole";
      }
    }
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SortRow sort;
    sort.Source = row.source;
    set_sorting(QStringLiteral("SGN"), sort);
    {
      SCOPED_TRACE("killed once the name was taken");
      set_up(row);
      ASSERT_FALSE(HasFatalFailure());
      const RunReport r = run_child(killed_at(op_sign("docs/a.txt"), "act"), 0, 0);
      ASSERT_TRUE(r.killed);
      EXPECT_EQ(hidden_in(path("docs")).size(), 1) << "the source under its private name";
      other_folder_for_one_start(row);
      engine_helper().ClearTmpRoot();
      check_done(row);
    }
    // The person's folder at every (stride-th) step of the run.
    for (long n = 1; !row.onStick && n <= kMaxSteps; n += kStride) {
      SCOPED_TRACE("killed at step " + std::to_string(n));
      set_up(row);
      ASSERT_FALSE(HasFatalFailure());
      const RunReport r = run_child(op_sign("docs/a.txt"), n, kFaultKill);
      other_folder_for_one_start(row);
      engine_helper().ClearTmpRoot();
      check_done(row);
      if (HasFailure() || !r.killed) break;
    }
    // Onto a stick, every step once the source was found as read (before
    // it nothing is made there): the copy made there is named a single step
    // before it takes its place.
    for (long n = 1; row.onStick && !HasFailure() && n <= kMaxSteps; ++n) {
      SCOPED_TRACE("killed at step " + std::to_string(n) + " after the check");
      set_up(row);
      ASSERT_FALSE(HasFatalFailure());
      Operation op = op_sign("docs/a.txt");
      const auto plain = op.run;
      op.run = [plain, n](int& result) {
        set_check_act_hook([n](const char* at, const QByteArray&) {
          if (std::strcmp(at, "act") == 0) fault_injection_arm(n, kFaultKill);
        });
        return plain(result);
      };
      const RunReport r = run_child(op, 0, 0);
      other_folder_for_one_start(row);
      engine_helper().ClearTmpRoot();
      check_done(row);
      if (!r.killed) break;
    }
    if (HasFailure()) break;
  }
  unmount_stick();
  set_sorting(QStringLiteral("SGN"), SortRow{});
}

// Add-signature killed after its result took the archive's place, before,
// while (its record rewritten) and after it recorded the result as placed;
// the person then edits the
// archive in place (an append, as tar -rf does; a change of its mode). The
// next start takes the placing back only while the path holds exactly the
// result it placed: an edited file stays, and the old archive goes beside
// it under a free name, which the event log says.
TEST_F(FaultInjection, AnEditAfterAKilledPlacingIsKept) {
  const std::string sga = archive_bytes(kBody);
  ASSERT_FALSE(sga.empty());
  enum class Edit { kNone, kAppend, kMode };
  struct Row {
    const char* step;
    Edit edit;
    bool undone;             // the old archive back at its path, the result gone
    bool inRewrite = false;  // killed while the record is rewritten after `step`
  };
  const Row rows[] = {
      {"exchanged", Edit::kNone, true},       {"exchanged", Edit::kAppend, false},
      {"exchanged", Edit::kNone, true, true}, {"exchanged", Edit::kAppend, false, true},
      {"placed", Edit::kNone, true},          {"placed", Edit::kAppend, false},
      {"placed", Edit::kMode, false},
  };
  const QString file = path("docs/d.txt.sga");
  const std::string note = "appended by the person\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("killed at ") + row.step + (row.inRewrite ? ", in the record's rewrite" : "") + ", edit " +
                 std::to_string(static_cast<int>(row.edit)));
    restore({{"docs/d.txt.sga", sga}});
    const RunReport r = run_child(killed_at(add_signature(), row.step, row.inRewrite), 0, 0);
    ASSERT_TRUE(r.killed);
    std::string edited = read_file(file);
    ASSERT_GT(edited.size(), sga.size()) << "the result took the archive's place";
    const QByteArray f = QFile::encodeName(file);
    if (row.edit == Edit::kAppend) {
      const int fd = ::open(f.constData(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(write_all(fd, note.data(), note.size()));
      ::close(fd);
      edited += note;
    } else if (row.edit == Edit::kMode) {
      ASSERT_EQ(::chmod(f.constData(), 0600), 0);
    }
    const std::string logBefore = read_file(path("events.log"));
    engine_helper().ClearTmpRoot();
    EXPECT_TRUE(hidden_in(path("docs")).isEmpty()) << hidden_in(path("docs")).join(",").toStdString();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
    const QStringList names = QDir(path("docs")).entryList(QDir::Files);
    const std::string log = read_file(path("events.log")).substr(logBefore.size());
    if (row.undone) {
      EXPECT_TRUE(read_file(file) == sga) << "the placing taken back";
      EXPECT_EQ(names, QStringList{"d.txt.sga"});
    } else {
      EXPECT_TRUE(read_file(file) == edited) << "the person's edit stays";
      EXPECT_EQ(names.size(), 2) << names.join(",").toStdString();
      for (const QString& n : names)
        if (n != QLatin1String("d.txt.sga")) {
          EXPECT_TRUE(read_file(path("docs/" + n)) == sga) << "the old archive beside";
        }
      EXPECT_NE(log.find("Исходный файл восстановлен после сбоя под другим именем"), std::string::npos) << log;
    }
  }
}

// A dead operation's record, finished by a start while the person's path
// to its folder (a link) is switched to another folder between the start's
// check of the folder and its act: the start acts in the folder it checked,
// through its descriptor, and nothing is done in the other one. A placing
// (undone by the exchange, or where the file system knows none, by taking
// the result off first) and an erase alike: no private name and no record
// is left once the link leads to the real folder again.
TEST_F(FaultInjection, ARecordIsFinishedInTheFolderItWasCheckedIn) {
  const std::string sga = archive_bytes(kSmall);
  ASSERT_FALSE(sga.empty());
  struct Row {
    const char* name;
    bool placing;   // add-signature killed once its result took the archive's place
    bool exchange;  // the start's file system knows the exchange of two names
  };
  const Row rows[] = {
      {"a placing, undone by an exchange", true, true},
      {"a placing, undone without an exchange", true, false},
      {"an erase (Source 0)", false, true},
  };
  const QByteArray link = QFile::encodeName(path("linked"));
  const auto point_link = [&](const char* to) {
    ::unlink(link.constData());
    return ::symlink(QFile::encodeName(path(QString::fromLatin1(to))).constData(), link.constData()) == 0;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* d : {"real", "other"}) {
      QDir(path(d)).removeRecursively();
      ASSERT_TRUE(QDir().mkpath(path(d)));
    }
    ASSERT_TRUE(point_link("real"));
    SortRow sort;
    sort.Source = row.placing ? 1 : 0;
    set_sorting(QStringLiteral("SGN"), sort);
    const QString rel = row.placing ? QStringLiteral("d.txt.sga") : QStringLiteral("e.txt");
    write_file("real/" + rel, row.placing ? sga : kSmall);
    Operation op = row.placing ? op_job("add signature", {"linked/" + rel}, AddSignature, false,
                                        [](ScriptedUi& ui) {
                                          ui.queueSign(sign_answer(false, QString()));
                                          ui.queuePassword(kKeyPassword);
                                        })
                               : op_sign("linked/" + rel);
    const RunReport r = run_child(killed_at(op, row.placing ? "exchanged" : "act"), 0, 0);
    ASSERT_TRUE(r.killed);
    ASSERT_EQ(hidden_in(path("real")).size(), 1) << "the dead operation's private name";

    int switched = 0;
    set_check_act_hook([&](const char* step, const QByteArray&) {
      if (std::strcmp(step, "finish") == 0 && point_link("other")) ++switched;
    });
    set_exchange_test_unsupported(!row.exchange);
    engine_helper().ClearTmpRoot();
    set_exchange_test_unsupported(false);
    set_check_act_hook({});
    EXPECT_GT(switched, 0) << "the link switched between the start's check and its act";
    EXPECT_TRUE(QDir(path("other")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
        << "nothing done in the other folder";

    ASSERT_TRUE(point_link("real"));
    engine_helper().ClearTmpRoot();
    EXPECT_TRUE(hidden_in(path("real")).isEmpty()) << hidden_in(path("real")).join(",").toStdString();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
    const QStringList names = QDir(path("real")).entryList(QDir::Files);
    if (row.placing) {
      EXPECT_TRUE(read_file(path("real/d.txt.sga")) == sga) << "the placing undone: the old archive back";
      EXPECT_EQ(names, QStringList{"d.txt.sga"});
    } else {
      EXPECT_EQ(names, QStringList{"e.txt.sgn"}) << "erased, with its result there";
    }
    if (HasFailure()) break;
  }
  set_sorting(QStringLiteral("SGN"), SortRow{});
}

// The file system of the person's folder turns read-only (remounted after
// an error) once an erase (Source 0) or a move (Source 2) has taken the
// source's name: it can be neither erased or moved nor given its name back.
// The run says so, and the record stays for the next start, which finishes
// it: the erase is made, the moved source gets its name back.
TEST_F(FaultInjection, ANameNeitherSortedNorGivenBackKeepsItsRecord) {
  const QString file = path("docs/a.txt");
  for (const std::uint32_t source : {0u, 2u}) {
    SCOPED_TRACE("Source " + std::to_string(source));
    SortRow sort;
    sort.Source = source;
    set_sorting(QStringLiteral("SGN"), sort);
    QDir(path("sorted")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(path("sorted/source")));
    restore({{"docs/a.txt", kBody}});
    Operation op = op_sign("docs/a.txt");
    const auto plain = op.run;
    op.run = [plain](int& result) {
      set_check_act_hook([](const char* step, const QByteArray&) {
        if (std::strcmp(step, "act") == 0) fault_injection_arm(1, EROFS);
      });
      return plain(result);
    };
    const std::string logBefore = read_file(path("events.log"));
    const RunReport r = run_child(op, 0, 0);
    ASSERT_FALSE(r.killed);
    EXPECT_EQ(r.result, kOpSourceLeft);
    const std::string log = read_file(path("events.log")).substr(logBefore.size());
    EXPECT_NE(log.find("Файл оставлен под временным именем"), std::string::npos) << log;
    EXPECT_EQ(hidden_in(path("docs")).size(), 1) << "the source under its private name";
    EXPECT_EQ(QDir(path("data/dossar/Pending")).entryList(QDir::Files | QDir::Hidden).size(), 1) << "its record stays";
    engine_helper().ClearTmpRoot();
    EXPECT_TRUE(hidden_in(path("docs")).isEmpty()) << hidden_in(path("docs")).join(",").toStdString();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
    EXPECT_TRUE(QFileInfo::exists(file + ".sgn"));
    if (source == 0) {
      EXPECT_FALSE(QFileInfo::exists(file)) << "erased, as the person asked";
    } else {
      EXPECT_TRUE(read_file(file) == kBody) << "given its name back";
      EXPECT_TRUE(QDir(path("sorted/source")).isEmpty());
    }
  }
  set_sorting(QStringLiteral("SGN"), SortRow{});
}

// An erase (Source 0) or a move (Source 2) asked of a source whose private
// name cannot be recorded (the data folder a plain file, the records folder
// another user's or open to others): the source stays, the event log and
// standard error say why, and the run does not end 0.
TEST_F(FaultInjection, AnEraseOrMoveThatCannotBeRecordedIsSaid) {
  enum class Data { kPlainFile, kOpenRecords, kOtherOwnersRecords };
  struct Row {
    const char* name;
    Data data;
  };
  const Row rows[] = {
      {"the data folder a plain file", Data::kPlainFile},
      {"the records folder open to others", Data::kOpenRecords},
      {"the records folder another user's", Data::kOtherOwnersRecords},
  };
  const QString file = path("docs/a.txt");
  const QByteArray pending = QFile::encodeName(path("data/dossar/Pending"));
  for (const std::uint32_t source : {0u, 2u}) {
    SortRow sort;
    sort.Source = source;
    set_sorting(QStringLiteral("SGN"), sort);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", Source " + std::to_string(source));
      if (row.data == Data::kOtherOwnersRecords && ::geteuid() != 0) continue;
      QDir(path("data")).removeRecursively();
      QDir(path("sorted")).removeRecursively();
      ASSERT_TRUE(QDir().mkpath(path("sorted/source")));
      restore({{"docs/a.txt", kBody}});
      write_file("datafile", "not a folder");
      if (row.data != Data::kPlainFile) {
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(pending)));
        ASSERT_EQ(::chmod(pending.constData(), row.data == Data::kOpenRecords ? 0777 : 0700), 0);
        if (row.data == Data::kOtherOwnersRecords) {
          ASSERT_EQ(::chown(pending.constData(), 1000, 1000), 0);
        }
      }
      const QByteArray dataFile = QFile::encodeName(path("datafile"));
      const QByteArray errFile = QFile::encodeName(path("stderr.txt"));
      const bool plain = row.data == Data::kPlainFile;
      const auto setUp = [dataFile, errFile, plain] {
        if (plain) ::setenv("XDG_DATA_HOME", dataFile.constData(), 1);
        const int fd = ::open(errFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        return fd >= 0 && ::dup2(fd, 2) == 2 && ::close(fd) == 0;
      };
      const std::string logBefore = read_file(path("events.log"));
      const RunReport r = run_child(op_sign("docs/a.txt"), 0, 0, setUp);
      ASSERT_FALSE(r.killed);
      EXPECT_EQ(r.result, kOpSourceLeft);
      EXPECT_TRUE(read_file(file) == kBody) << "the source stays";
      EXPECT_TRUE(QFileInfo::exists(file + ".sgn")) << "the work is done";
      EXPECT_TRUE(QDir(path("sorted/source")).isEmpty());
      EXPECT_TRUE(hidden_in(path("docs")).isEmpty()) << hidden_in(path("docs")).join(",").toStdString();
      const std::string said =
          (source == 0 ? "Исходный файл не удален: " : "Исходный файл не перемещен в каталог сортировки: ") +
          file.toStdString() + ": Не удалось сохранить запись о временном имени файла.";
      const std::string log = read_file(path("events.log")).substr(logBefore.size());
      EXPECT_NE(log.find(said), std::string::npos) << log;
      EXPECT_NE(log.find("Каталог записей временных имен не используется"), std::string::npos) << log;
      EXPECT_NE(read_file(path("stderr.txt")).find(said), std::string::npos) << read_file(path("stderr.txt"));
      if (row.data != Data::kPlainFile) {
        EXPECT_TRUE(QDir(QFile::decodeName(pending)).isEmpty()) << "nothing written in a folder not the person's";
      }
      QFile::remove(file + ".sgn");
    }
  }
  set_sorting(QStringLiteral("SGN"), SortRow{});
  QDir(path("data")).removeRecursively();
}

// In a run's child as root: the capability that lets root write any file
// dropped, so that a file's mode binds it as it binds its owner.
bool drop_dac_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
  data[0].effective &= ~(1U << CAP_DAC_OVERRIDE);
  return ::syscall(SYS_capset, &header, data.data()) == 0;
}

// What the end asks of a source (Source 0 erase, Source 2 move) fails after
// the source's name was taken: a read-only source (Source 0: the person's
// own file the run may not write; as root the run's child gives up the
// capability to write any file, so the mode binds it), a full sort folder on a file system of its own
// (Source 2: a 64 KiB tmpfs in the child's mount namespace), an EIO once
// right after the check. The source stays whole, the run ends 10010, and
// the event log and standard error name it; add-signature's old archive,
// set aside under its result, stays whole beside it.
TEST_F(FaultInjection, AnActOnTheSourceThatFailsIsSaid) {
  // Larger than the full sort folder.
  const std::string sga = archive_bytes(kBody);
  ASSERT_FALSE(sga.empty());
  enum class Fail { kReadOnly, kFullSortFolder, kEioAfterAct };
  enum class Op { kSign, kEncrypt, kAddSignature };
  struct Row {
    Op op;
    std::uint32_t source;
    Fail fail;
  };
  const Row rows[] = {
      {Op::kSign, 0, Fail::kReadOnly},
      {Op::kSign, 0, Fail::kEioAfterAct},
      {Op::kSign, 2, Fail::kFullSortFolder},
      {Op::kSign, 2, Fail::kEioAfterAct},
      {Op::kEncrypt, 0, Fail::kReadOnly},
      {Op::kEncrypt, 0, Fail::kEioAfterAct},
      {Op::kEncrypt, 2, Fail::kFullSortFolder},
      {Op::kEncrypt, 2, Fail::kEioAfterAct},
      {Op::kAddSignature, 2, Fail::kFullSortFolder},
      {Op::kAddSignature, 2, Fail::kEioAfterAct},
  };
  const bool root = ::geteuid() == 0;
  const QByteArray errFile = QFile::encodeName(path("stderr.txt"));
  const QByteArray sortedFolder = QFile::encodeName(path("sorted"));
  for (const Row& row : rows) {
    const char* opName = row.op == Op::kSign ? "sign" : row.op == Op::kEncrypt ? "encrypt" : "add signature";
    const char* failName = row.fail == Fail::kReadOnly         ? "a read-only source"
                           : row.fail == Fail::kFullSortFolder ? "a full sort folder on another file system"
                                                               : "EIO after the check";
    SCOPED_TRACE(std::string(opName) + ", Source " + std::to_string(row.source) + ", " + failName);
    SortRow sort;
    sort.Source = row.source;
    const QString code = row.op == Op::kEncrypt ? QStringLiteral("ENC") : QStringLiteral("SGN");
    set_sorting(code, sort);
    QDir(path("sorted")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(path("sorted/source")));
    const bool archive = row.op == Op::kAddSignature;
    const QString rel = archive ? QStringLiteral("docs/d.txt.sga") : QStringLiteral("docs/a.txt");
    const std::string bytes = archive ? sga : kBody;
    restore({{rel, bytes}});
    const QString file = path(rel);
    Operation op = row.op == Op::kSign      ? op_sign(rel)
                   : row.op == Op::kEncrypt ? op_job("encrypt", {rel}, EncryptGroup, true,
                                                     [](ScriptedUi& ui) { ui.queuePassword(kKeyPassword); })
                                            : add_signature();
    if (row.fail == Fail::kEioAfterAct) {
      const auto plain = op.run;
      op.run = [plain](int& result) {
        set_check_act_hook([](const char* step, const QByteArray&) {
          if (std::strcmp(step, "act") == 0) fault_injection_arm(1, EIO);
        });
        return plain(result);
      };
    }
    const bool dropUser = row.fail == Fail::kReadOnly && root;
    if (row.fail == Fail::kReadOnly) {
      ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0400), 0);
    }
    const Fail fail = row.fail;
    const auto setUp = [errFile, sortedFolder, fail, dropUser] {
      const int fd = ::open(errFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0 || ::dup2(fd, 2) != 2 || ::close(fd) != 0) return false;
      if (fail == Fail::kFullSortFolder &&
          (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount("tmpfs", sortedFolder.constData(), "tmpfs", 0, "size=64k,mode=0755") != 0 ||
           ::mkdir((sortedFolder + "/source").constData(), 0755) != 0))
        return false;
      return !dropUser || drop_dac_override();
    };
    const std::string logBefore = read_file(path("events.log"));
    const RunReport r = run_child(op, 0, 0, setUp);
    ASSERT_FALSE(r.killed);
    if (!r.setUp) {
      ASSERT_NE(row.fail, Fail::kReadOnly) << "the capability could not be dropped";
      GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    EXPECT_EQ(r.result, kOpSourceLeft);
    const std::string said =
        (row.source == 0 ? "Исходный файл не удален: " : "Исходный файл не перемещен в каталог сортировки: ") +
        file.toStdString() + ": ";
    const std::string log = read_file(path("events.log")).substr(logBefore.size());
    EXPECT_NE(log.find(said), std::string::npos) << log;
    const std::string err = read_file(path("stderr.txt"));
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_TRUE(hidden_in(path("docs")).isEmpty()) << hidden_in(path("docs")).join(",").toStdString();
    EXPECT_TRUE(QDir(path("sorted/source")).isEmpty());
    if (archive) {
      // The new archive at the path, the old one whole beside it.
      EXPECT_GT(read_file(file).size(), sga.size());
      const QStringList names = QDir(path("docs")).entryList(QDir::Files);
      int old = 0;
      for (const QString& n : names) old += read_file(path("docs/" + n)) == sga ? 1 : 0;
      EXPECT_EQ(old, 1) << names.join(",").toStdString();
    } else {
      EXPECT_TRUE(read_file(file) == kBody) << "the source stays whole";
    }
    engine_helper().ClearTmpRoot();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
    ::chmod(QFile::encodeName(file).constData(), 0644);
    set_sorting(code, SortRow{});
  }
  QFile::remove(path("stderr.txt"));
}

// Source 2, the sort folder renamed away and a link put in its place at a
// check-and-act point of the run (a stride of the points over the rows): a
// link to the source's own folder, or to the folder that holds the run's
// result. The source goes only into the folder that was checked (the one
// renamed away), or stays whole where it was with 10010; no result is lost,
// no private name is left, and nothing is placed in the other folder. A
// switch before the check is the person's own setting: the link's folder is
// then the sort folder, and the source's own one is Source 1. And the
// source's place in the sort folder another name of the source itself (a
// hard link), onto which a rename does nothing: the source is not moved,
// keeps its own path at once (never left under its private name for a later
// start), and the run says so, 10010 and its line; an old archive set aside
// under its new one goes beside it.
TEST_F(FaultInjection, ASourceIsMovedOnlyIntoTheSortFolderThatWasChecked) {
  const std::string sga = archive_bytes(kSmall);
  ASSERT_FALSE(sga.empty());
  enum class Other { kSourcesFolder, kResultsFolder, kHardLinkedTarget };
  struct Row {
    bool archive;         // add-signature of docs/d.txt.sga, else a sign of docs/a.txt
    Other other;          // what the sort folder's place leads to
    std::uint32_t exist;  // SourceExist
    const char* step;     // the point the folder is switched at
  };
  // A sign of one file places its result beside its source whatever the
  // Result word says: its result's folder is the source's own. "take" and
  // "act" come after the check of the sort folder, "exchanged" (the new
  // archive in its place) before it.
  const Row rows[] = {
      {false, Other::kSourcesFolder, 0, "take"},     {false, Other::kSourcesFolder, 1, "act"},
      {true, Other::kSourcesFolder, 0, "act"},       {true, Other::kSourcesFolder, 1, "act"},
      {true, Other::kSourcesFolder, 0, "exchanged"}, {true, Other::kResultsFolder, 0, "act"},
      {true, Other::kResultsFolder, 1, "take"},      {false, Other::kHardLinkedTarget, 0, nullptr},
      {true, Other::kHardLinkedTarget, 0, nullptr},
  };
  const QByteArray sortFolder = QFile::encodeName(path("sorted/source"));
  const QByteArray checked = QFile::encodeName(path("sorted/checked"));
  const QByteArray switchedAt = QFile::encodeName(path("switched"));
  const auto files_in = [this](const char* folder) {
    return QDir(path(QString::fromLatin1(folder))).entryList(QDir::Files | QDir::Hidden | QDir::System);
  };
  for (const Row& row : rows) {
    const bool linked = row.other == Other::kHardLinkedTarget;
    const char* otherFolder = row.other == Other::kResultsFolder ? "sorted/result" : "docs";
    SCOPED_TRACE(std::string(row.archive ? "add signature" : "sign") +
                 (linked ? std::string(", its sorted place a hard link of it")
                         : std::string(", a link to ") + otherFolder + " put in at \"" + row.step + "\"") +
                 ", SourceExist " + std::to_string(row.exist));
    SortRow sort;
    sort.Source = 2;
    sort.SourceExist = row.exist;
    sort.Result = row.other == Other::kResultsFolder ? 1 : 0;
    set_sorting(QStringLiteral("SGN"), sort);
    const QString name = row.archive ? QStringLiteral("d.txt.sga") : QStringLiteral("a.txt");
    const QString rel = "docs/" + name;
    const std::string bytes = row.archive ? sga : kSmall;
    const QString result = QString::fromLatin1(row.other == Other::kResultsFolder ? "sorted/result/" : "docs/") + name +
                           (row.archive ? QString() : QStringLiteral(".sgn"));
    QDir(path("sorted")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(path("sorted/source")));
    ASSERT_TRUE(QDir().mkpath(path("sorted/result")));
    QFile::remove(path("switched"));
    restore({{rel, bytes}});
    if (linked) {
      ASSERT_EQ(::link(QFile::encodeName(path(rel)).constData(), sortFolder + "/" + QFile::encodeName(name)), 0);
    }
    Operation op = row.archive ? add_signature() : op_sign(rel);
    if (!linked) {
      const auto plain = op.run;
      const QByteArray linkTo = QFile::encodeName(path(QString::fromLatin1(otherFolder)));
      const std::string at = row.step;
      op.run = [plain, at, sortFolder, checked, linkTo, switchedAt](int& out) {
        set_check_act_hook([at, sortFolder, checked, linkTo, switchedAt](const char* step, const QByteArray&) {
          if (at != step || ::rename(sortFolder.constData(), checked.constData()) != 0 ||
              ::symlink(linkTo.constData(), sortFolder.constData()) != 0)
            return;
          const int fd = ::open(switchedAt.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd >= 0) ::close(fd);
        });
        const bool ok = plain(out);
        set_check_act_hook({});
        return ok;
      };
    }
    const std::string logBefore = read_file(path("events.log"));
    const RunReport r = run_child(op, 0, 0);
    ASSERT_FALSE(r.killed);
    SCOPED_TRACE("result " + std::to_string(r.result));
    if (!linked) {
      ASSERT_TRUE(QFileInfo::exists(path("switched"))) << "the run reached the point";
    }

    // Nothing hidden, anywhere, before any start gives a name back.
    for (const char* folder : {"docs", "sorted/source", "sorted/checked", "sorted/result"})
      EXPECT_TRUE(hidden_in(path(QString::fromLatin1(folder))).isEmpty())
          << folder << ": " << hidden_in(path(QString::fromLatin1(folder))).join(",").toStdString();
    // The result whole: the new archive carries the added signature.
    const std::string made = read_file(path(result));
    EXPECT_TRUE(row.archive ? made.size() > sga.size() : !made.empty() && made != bytes)
        << "the result " << result.toStdString() << " is lost: " << made.size() << " bytes";
    // Where the source went: whole, once.
    int inChecked = 0, beside = 0;
    for (const QString& f : files_in("sorted/checked")) inChecked += read_file(path("sorted/checked/" + f)) == bytes;
    for (const QString& f : files_in("docs")) beside += read_file(path("docs/" + f)) == bytes;
    // Nothing placed in the other folder: only the source (while it stays)
    // and the results.
    for (const QString& f : files_in(otherFolder)) {
      const QString there = QString::fromLatin1(otherFolder) + "/" + f;
      const bool isSource = there == rel || (r.result == kOpSourceLeft && read_file(path(there)) == bytes);
      EXPECT_TRUE(isSource || there == result) << "placed in the other folder: " << there.toStdString();
    }
    const QString step = QString::fromLatin1(row.step);
    if (linked) {
      EXPECT_EQ(r.result, kOpSourceLeft);
      EXPECT_EQ(beside, 1) << "the source whole in its own folder";
      if (!row.archive) {
        EXPECT_TRUE(read_file(path(rel)) == bytes) << "the source at its own path";
      }
      EXPECT_TRUE(read_file(path("sorted/source/" + name)) == bytes) << "its other name as it was";
      const std::string log = read_file(path("events.log")).substr(logBefore.size());
      const std::string said = "Исходный файл не перемещен в каталог сортировки: " + path(rel).toStdString() + ": ";
      EXPECT_NE(log.find(said), std::string::npos) << log;
    } else if (step == QLatin1String("take") || step == QLatin1String("act")) {
      EXPECT_TRUE((inChecked == 1 && beside == 0 && r.result == kOpOk) ||
                  (inChecked == 0 && beside == 1 && r.result == kOpSourceLeft))
          << "moved into the checked folder " << inChecked << ", left in its own " << beside;
    } else {
      // Checked through the link: its folder is the sort folder then.
      EXPECT_EQ(r.result, kOpOk);
      EXPECT_EQ(inChecked, 0);
    }
    engine_helper().ClearTmpRoot();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
    if (HasFailure()) break;
  }
  QFile::remove(path("switched"));
  set_sorting(QStringLiteral("SGN"), SortRow{});
}

// The Result folder renamed away right before the result is copied into
// it, and a link to the source's own folder put in its place, where a file
// of the result's name is the person's: the result goes into the folder
// that was opened and checked (the one renamed away), and the replace the
// person agreed to replaces the old result there, never the file of that
// name in the other folder (the document beside its signed copy, or for
// add-signature the source archive itself).
TEST_F(FaultInjection, AResultIsCopiedOnlyIntoTheResultFolderThatWasOpened) {
  const std::string sga = archive_bytes(kSmall);
  ASSERT_FALSE(sga.empty());
  // The encryption is for the executor, as a run that asks nothing.
  add_executor_as_user(operation_pki(), QStringLiteral("60"));
  set_encrypt_settings(1, {"60"});
  const QByteArray resultFolder = QFile::encodeName(path("sorted/result"));
  const QByteArray checked = QFile::encodeName(path("sorted/checked"));
  const QByteArray linkTo = QFile::encodeName(path("docs"));
  const std::string persons = "the person's own file of that name\n";
  struct Row {
    Operation op;
    QString code;
    Listing docs;       // the source, and the person's file of the result's name
    QString result;     // its name
    bool oldResult;     // an old result of that name in the Result folder, which the person agrees to replace
    std::size_t least;  // the result's size at least
  };
  const Row rows[] = {
      {op_job("add signature", {"docs/d.txt.sga"}, AddSignature, false,
              [](ScriptedUi& ui) {
                ui.queueSign(sign_answer(false, QString()));
                ui.queuePassword(kKeyPassword);
                ui.queueMessage(IDYES);  // "Заменить?"
              }),
       QStringLiteral("SGN"),
       {{"docs/d.txt.sga", sga}},
       QStringLiteral("d.txt.sga"),
       true,
       sga.size() + 1},
      {op_job("encrypt", {"docs/a.txt"}, EncryptGroup, true, [](ScriptedUi& ui) { ui.queuePassword(kKeyPassword); }),
       QStringLiteral("ENC"),
       {{"docs/a.txt", kSmall}, {"docs/a.txt.enc", persons}},
       QStringLiteral("a.txt.enc"),
       false,
       kSmall.size()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op.name);
    SortRow sort;
    sort.Result = 1;
    set_sorting(row.code, sort);
    QDir(path("sorted")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(path("sorted/result")));
    restore(row.docs);
    if (row.oldResult) write_file("sorted/result/" + row.result, kOldResult);
    Operation op = row.op;
    const auto plain = op.run;
    op.run = [plain, resultFolder, checked, linkTo](int& out) {
      set_check_act_hook([resultFolder, checked, linkTo](const char* step, const QByteArray&) {
        if (std::string_view(step) == "sort" && ::rename(resultFolder.constData(), checked.constData()) == 0)
          static_cast<void>(::symlink(linkTo.constData(), resultFolder.constData()));
      });
      const bool ok = plain(out);
      set_check_act_hook({});
      return ok;
    };
    const RunReport r = run_child(op, 0, 0);
    ASSERT_FALSE(r.killed);
    EXPECT_EQ(r.result, kOpOk);
    ASSERT_TRUE(QFileInfo(path("sorted/result")).isSymLink()) << "the run reached the copy";
    const std::string made = read_file(path("sorted/checked/" + row.result));
    EXPECT_GE(made.size(), row.least) << "the result in the folder that was opened";
    EXPECT_NE(made, persons);
    EXPECT_EQ(QDir(path("sorted/checked")).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList{row.result});
    // The other folder as it was: nothing placed there, nothing replaced.
    QStringList names;
    for (const auto& [rel, bytes] : row.docs) {
      names << GetFileFromName(rel);
      EXPECT_TRUE(read_file(path(rel)) == bytes) << rel.toStdString() << " changed";
    }
    EXPECT_EQ(QDir(path("docs")).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name), names);
    engine_helper().ClearTmpRoot();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
    set_sorting(row.code, SortRow{});
    if (HasFailure()) break;
  }
  QDir(path("sorted")).removeRecursively();
  set_encrypt_settings(0, {"61"});
}

// A source the sorting asks to erase (Source 0) that the run keeps (an EIO
// right after its check, at each source's act): every operation tells the
// person once, in one warning box after its own boxes, naming each kept
// source and why; a run that keeps none shows no such box. The mail
// operations, which a mail client waits on, show none: the unpack's
// protocol and the sign's attachment record say it, as the event log does.
TEST_F(FaultInjection, AKeptSourceIsToldInOneWarningBox) {
  const std::string sgn = signed_bytes("s.txt", kSmall);
  const std::string sga = archive_bytes(kSmall);
  ASSERT_FALSE(sgn.empty());
  ASSERT_FALSE(sga.empty());
  // An envelope for the executor (whose key opens it), made by the engine.
  std::string enc;
  {
    add_executor_as_user(operation_pki(), QStringLiteral("60"));
    set_encrypt_settings(1, {"60"});
    restore({{"docs/u.txt", kSmall}});
    ScriptedUi ui;
    ui.queuePassword(kKeyPassword);
    OperationJob j;
    j.automatic = true;
    j.files << path("docs/u.txt");
    {
      const OperationUiScope scope(&ui);
      EncryptGroup(&j);
    }
    enc = read_file(path("docs/u.txt.enc"));
    ASSERT_FALSE(enc.empty());
    set_encrypt_settings(0, {"61"});
  }
  const QString why = QString::fromLocal8Bit(platform::errno_text(EIO).c_str());
  // Erased (Source 0), or moved (Source 2) where the result took the
  // source's path: an old archive set aside that cannot be erased goes as a
  // removed file does, so only its move can be kept from it.
  const auto said = [this, why](const QString& rel, std::uint32_t source = 0) {
    return (source == 0 ? QStringLiteral("Исходный файл не удален: %1: %2")
                        : QStringLiteral("Исходный файл не перемещен в каталог сортировки: %1: %2"))
        .arg(path(rel), why);
  };
  const auto password = [](ScriptedUi& ui) { ui.queuePassword(kKeyPassword); };
  const auto job = [this](int (*fn)(OperationJob*), bool automatic, const QStringList& rels) {
    return [this, fn, automatic, rels] {
      OperationJob j;
      j.automatic = automatic;
      for (const QString& r : rels) j.files << path(r);
      fn(&j);
      return j.result;
    };
  };
  struct Row {
    const char* name;
    Listing inputs;
    std::function<void(ScriptedUi&)> script;
    std::function<int()> run;  // the run's result
    int clean, kept;           // its result without and with a kept source
    const char* success;       // the start of the run's own success box, when it shows one
    std::uint32_t source = 0;  // the sorting's Source word: 2 for a result in the source's place
  };
  const Row rows[] = {
      {"sign", {{"docs/a.txt", kSmall}}, password, job(SignGroup, true, {"docs/a.txt"}), kOpOk, kOpSourceLeft, nullptr},
      {"add signature",
       {{"docs/d.txt.sga", sga}},
       [](ScriptedUi& ui) {
         ui.queueSign(sign_answer(false, QString()));
         ui.queuePassword(kKeyPassword);
       },
       job(AddSignature, false, {"docs/d.txt.sga"}),
       kOpOk,
       kOpSourceLeft,
       nullptr,
       2},
      {"encrypt",
       {{"docs/a.txt", kSmall}},
       password,
       job(EncryptGroup, true, {"docs/a.txt"}),
       kOpOk,
       kOpSourceLeft,
       nullptr},
      {"sign and encrypt",
       {{"docs/a.txt", kSmall}},
       password,
       job(SignEncryptGroup, true, {"docs/a.txt"}),
       kOpOk,
       kOpSourceLeft,
       nullptr},
      {"unpack one",
       {{"docs/u.txt.enc", enc}},
       [this](ScriptedUi& ui) {
         DecryptAnswer decrypt;
         decrypt.accepted = true;
         decrypt.outputPath = path("docs/u.txt");
         decrypt.key.name = "exec";
         ui.queueDecrypt(decrypt);
         ui.queuePassword(kKeyPassword);
       },
       job(UnpackFile, false, {"docs/u.txt.enc"}),
       kOpOk,
       kOpSourceLeft,
       "Файл успешно расшифрован!"},
      {"unpack a group",
       {{"docs/u.txt.enc", enc}, {"docs/v.txt.enc", enc}},
       password,
       job(UnpackGroup, true, {"docs/u.txt.enc", "docs/v.txt.enc"}),
       kOpOk,
       kOpSourceLeft,
       nullptr},
      {"extract one",
       {{"docs/s.txt.sgn", sgn}},
       [](ScriptedUi&) {},
       job(ExtractGroup, false, {"docs/s.txt.sgn"}),
       kOpOk,
       kOpSourceLeft,
       "Документ успешно извлечен!"},
      {"extract an archive's document and signatures",
       {{"docs/d.txt.sga", sga}},
       [](ScriptedUi&) {},
       [this] { return ExtractArchive(path("docs/d.txt.sga")); },
       1,
       1,
       "Документ и подписи извлечены"},
  };
  const QStringList codes = {"SGN", "ENC", "UNENC", "CHEK", "DOC"};
  for (const Row& row : rows) {
    SortRow sort;
    sort.Source = row.source;
    for (const QString& code : codes) set_sorting(code, sort);
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (keep ? ", its source kept" : ", nothing kept"));
      QDir(path("sorted")).removeRecursively();
      ASSERT_TRUE(QDir().mkpath(path("sorted/source")));
      restore(row.inputs);
      if (keep) {
        set_check_act_hook([](const char* step, const QByteArray&) {
          if (std::strcmp(step, "act") == 0) fault_injection_arm(1, EIO);
        });
      }
      ScriptedUi ui;
      row.script(ui);
      int result = -1;
      {
        const OperationUiScope scope(&ui);
        result = row.run();
      }
      set_check_act_hook(nullptr);
      fault_injection_disarm();
      EXPECT_EQ(result, keep ? row.kept : row.clean);
      const std::vector<ScriptedUi::Message>& boxes = ui.messages();
      std::string all;
      for (const ScriptedUi::Message& m : boxes) all += m.text.toStdString() + "\n--\n";
      int warnings = 0, warningAt = -1, successAt = -1;
      for (int i = 0; i < static_cast<int>(boxes.size()); ++i) {
        if (boxes[i].text.contains(QStringLiteral("Исходный файл"))) {
          ++warnings;
          warningAt = i;
          EXPECT_EQ(boxes[i].flags, MB_OK | MB_ICONEXCLAMATION) << all;
          EXPECT_FALSE(boxes[i].progressWasShown);
        }
        if (row.success != nullptr && boxes[i].text.trimmed().startsWith(QString::fromUtf8(row.success))) successAt = i;
      }
      if (row.success != nullptr) {
        EXPECT_GE(successAt, 0) << all;
      }
      // Where the old archive is: moved into the sort folder, or kept whole
      // beside its new one.
      const auto beside = [this](const std::string& bytes) {
        int n = 0;
        for (const QString& name : QDir(path("docs")).entryList(QDir::Files))
          n += read_file(path("docs/" + name)) == bytes ? 1 : 0;
        return n;
      };
      if (!keep) {
        EXPECT_EQ(warnings, 0) << all;
        for (const auto& [rel, bytes] : row.inputs) {
          if (row.source == 2) {
            EXPECT_EQ(QDir(path("sorted/source")).entryList(QDir::Files).size(), 1) << "moved: " << rel.toStdString();
            EXPECT_EQ(beside(bytes), 0);
          } else {
            EXPECT_FALSE(QFileInfo::exists(path(rel))) << "erased: " << rel.toStdString();
          }
        }
        continue;
      }
      ASSERT_EQ(warnings, 1) << all;
      EXPECT_EQ(warningAt, static_cast<int>(boxes.size()) - 1) << "told last, after the run's own boxes\n" << all;
      EXPECT_GT(warningAt, successAt) << all;
      for (const auto& [rel, bytes] : row.inputs) {
        EXPECT_TRUE(boxes[warningAt].text.contains(said(rel, row.source))) << rel.toStdString() << "\n" << all;
        if (row.source == 2) {
          EXPECT_EQ(beside(bytes), 1) << "kept whole beside the result: " << rel.toStdString();
        } else {
          EXPECT_TRUE(read_file(path(rel)) == bytes) << "kept whole: " << rel.toStdString();
        }
      }
    }
  }
  for (const QString& code : codes) set_sorting(code, SortRow{});

  // The mail operations: no box, the source said where the mail client reads.
  for (const bool out : {true, false}) {
    SCOPED_TRACE(out ? "mail sign" : "mail unpack");
    const QString rel = out ? QStringLiteral("inbox/m.txt") : QStringLiteral("inbox/s.txt.sgn");
    restore({{rel, out ? kSmall : sgn}});
    const std::string logBefore = read_file(path("events.log"));
    set_check_act_hook([](const char* step, const QByteArray&) {
      if (std::strcmp(step, "act") == 0) fault_injection_arm(1, EIO);
    });
    ScriptedUi ui;
    ui.queuePassword(kKeyPassword);
    QList<AttachmentRecord> attachments{AttachmentRecord{path(rel), {}, {}, 1}};
    QList<RecipientPair> recipients{{QStringLiteral("one@example.org"), {}}};
    MailJob mail;
    mail.attachments = &attachments;
    mail.recipients = &recipients;
    mail.sign = out;
    mail.extract = !out;
    {
      const OperationUiScope scope(&ui);
      if (out)
        MailSignEncrypt(&mail);
      else
        MailUnpack(&mail);
    }
    mail.done.acquire();
    set_check_act_hook(nullptr);
    fault_injection_disarm();
    EXPECT_TRUE(mail.success);
    EXPECT_EQ(attachments[0].status, 1);
    for (const ScriptedUi::Message& m : ui.messages())
      EXPECT_FALSE(m.text.contains(QStringLiteral("Исходный файл"))) << m.text.toStdString();
    EXPECT_TRUE(read_file(path(rel)) == (out ? kSmall : sgn)) << "the attachment stays";
    const std::string line = said(rel).toStdString();
    EXPECT_NE(read_file(path("events.log")).substr(logBefore.size()).find(line), std::string::npos);
    if (out) {
      EXPECT_TRUE(attachments[0].errorText.contains(said(rel))) << attachments[0].errorText.toStdString();
    } else {
      ASSERT_FALSE(mail.resultText.isEmpty());
      const std::string protocol = read_file(mail.resultText);
      EXPECT_NE(protocol.find(line), std::string::npos) << protocol;
      QFile::remove(mail.resultText);
    }
  }
}

// Add-signature with Source 2 and its sort folder on another file system
// (a tmpfs): the old archive, set aside under the new one, is copied there.
// A kill once its sort began (at its check, then at every (stride-th) file
// step after it), then a start: the new archive stays at the path (the
// placing is never taken back once its sort began), and the old one is
// whole exactly once, in the sort folder or beside the new one, never both.
TEST_F(FaultInjection, AKilledSortOfASetAsideArchiveKeepsThePlacing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a tmpfs is mounted for the sort folder";
  const std::string sga = archive_bytes(kSmall);
  ASSERT_FALSE(sga.empty());
  ASSERT_TRUE(QDir().mkpath(path("sorted")));
  const QByteArray sorted = QFile::encodeName(path("sorted"));
  if (::mount("tmpfs", sorted.constData(), "tmpfs", 0, "size=4m,mode=0755") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    QByteArray at;
    ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
  } unmount{sorted};
  SortRow sort;
  sort.Source = 2;
  set_sorting(QStringLiteral("SGN"), sort);
  const QString file = path("docs/d.txt.sga");
  bool ranToItsEnd = false;
  for (long n = 0; n <= kMaxSteps && !ranToItsEnd; n += n == 0 ? 1 : kStride) {
    SCOPED_TRACE("killed at step " + std::to_string(n) + " of the sort");
    QDir(path("sorted/source")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(path("sorted/source")));
    restore({{"docs/d.txt.sga", sga}});
    Operation op = add_signature();
    const auto plain = op.run;
    op.run = [plain, n](int& result) {
      set_check_act_hook([n](const char* step, const QByteArray&) {
        if (std::strcmp(step, "act") != 0) return;
        if (n == 0) ::kill(::getpid(), SIGKILL);
        fault_injection_arm(n, kFaultKill);
      });
      return plain(result);
    };
    const RunReport r = run_child(op, 0, 0);
    ranToItsEnd = !r.killed;
    engine_helper().ClearTmpRoot();
    const std::string now = read_file(file);
    EXPECT_GT(now.size(), sga.size()) << "the new archive stays at the path";
    std::map<std::string, int> old;
    for (const char* folder : {"docs", "sorted/source"}) {
      for (const QString& e : QDir(path(folder)).entryList(QDir::Files | QDir::Hidden)) {
        const std::string bytes = read_file(path(QString::fromLatin1(folder) + "/" + e));
        if (bytes == sga) ++old[folder];
        EXPECT_TRUE(bytes == sga || bytes == now) << "a partial file " << folder << "/" << e.toStdString();
      }
    }
    EXPECT_EQ(old["docs"] + old["sorted/source"], 1) << "the old archive, whole, once";
    EXPECT_TRUE(hidden_in(path("docs")).isEmpty()) << hidden_in(path("docs")).join(",").toStdString();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
    if (HasFailure()) break;
  }
  EXPECT_TRUE(ranToItsEnd) << "every step after the placing was reached";
  set_sorting(QStringLiteral("SGN"), SortRow{});
}

// A start that takes a killed placing back on a file system without the
// exchange of two names first takes the result off the path under a private
// name; killed right then, the next start finds that name recorded: the
// result goes, the old archive gets its path back, nothing hidden stays.
TEST_F(FaultInjection, AKillInAnUndoWithoutTheExchangeLeavesNoHiddenFile) {
  const std::string sga = archive_bytes(kSmall);
  ASSERT_FALSE(sga.empty());
  restore({{"docs/d.txt.sga", sga}});
  const RunReport placed = run_child(killed_at(add_signature(), "placed"), 0, 0);
  ASSERT_TRUE(placed.killed);
  ASSERT_GT(read_file(path("docs/d.txt.sga")).size(), sga.size()) << "the result took the archive's place";
  Operation start{"a start without the exchange", {}, [](int& result) {
                    set_exchange_test_unsupported(true);
                    set_check_act_hook([](const char* step, const QByteArray&) {
                      if (std::strcmp(step, "taken off") == 0) ::kill(::getpid(), SIGKILL);
                    });
                    result = engine_helper().ClearTmpRoot();
                    return true;
                  }};
  const RunReport undo = run_child(start, 0, 0);
  ASSERT_TRUE(undo.killed) << "the undo without the exchange was reached";
  engine_helper().ClearTmpRoot();
  EXPECT_TRUE(read_file(path("docs/d.txt.sga")) == sga) << "the placing taken back";
  EXPECT_EQ(QDir(path("docs")).entryList(QDir::Files | QDir::Hidden), QStringList{"d.txt.sga"});
  EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
}

}  // namespace
}  // namespace dsutils::testing
