// The engine's operations against what they are made of (MailUnpack of 100
// attachments too, see BM_MailUnpack_100x64KiB): SignGroup and
// EncryptGroup of one large file (DOSSAR_BENCH_ENGINE_MIB, else
// DOSSAR_BENCH_MIB, default 1024) against the bare toolkit call and the
// working-folder copies measured alone, and SignGroup of 1,000 files of
// 4 KiB against the same parts for the same files, measured in turns so
// that the disk's sync times fall on all three alike; its counters give
// the operation's own cost per file. UnpackGroup of 1,000 signed and
// encrypted files of 4 KiB is measured the same way, SignEncryptGroup of
// the large file against bare signing, bare encryption and the copies in
// one run, and ShowFileState of a large .sga with the process's written
// bytes. Run on one core (taskset -c 0).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/support/bench_files.h"
#include "dsutils/engine/checker/signature_checker.h"
#include "dsutils/engine/core/engine_start.h"
#include "dsutils/engine/core/operation_kit.h"
#include "dsutils/engine/operations/file_state.h"
#include "dsutils/engine/operations/mail.h"
#include "dsutils/engine/operations/unpack_file.h"
#include "dsutils/engine/ui/error_text.h"
#include "dsutils/engine/ui/ui_console.h"
#include "dsutils/engine/ui/ui_scripted.h"
#include "platform/registry/registry_key.h"
#include "quillon2/ql_certinfo.h"
#include "quillon2/ql_file.h"
#include "tools/roundtrip/scratch_pki.h"
#include "tools/roundtrip/scratch_registry.h"

namespace {

using namespace dsutils;
namespace ql = quillon2;

constexpr int kSmallFiles = 1000;
constexpr long long kSmallBytes = 4096;

// One scratch user, settings tree, large file and small files for the run.
struct World {
  std::string dir;
  roundtrip::ScratchPki pki;
  QString big;
  QStringList small;
  long long bigBytes = 0;
  QByteArray cert;
  FILE* devnull = nullptr;
  ConsoleUi* ui = nullptr;

  World() {
    std::string tmpl = bench_support::temp_dir() + "/dossar-bench-engine-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    for (const char* sub : {"/pki", "/docs", "/small", "/tmp", "/data", "/out"})
      std::filesystem::create_directory(dir + sub);
    if (!roundtrip::make_scratch_pki(dir + "/pki", &pki).empty()) std::abort();
    setenv("DOSSAR_REGISTRY_DB", (dir + "/registry.db").c_str(), 1);
    setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    roundtrip::ScratchRegistry names;
    if (!roundtrip::write_scratch_registry(pki, &names).empty()) std::abort();
    StartEngine();
    bigBytes = bench_support::file_mib("DOSSAR_BENCH_ENGINE_MIB", 1024) << 20;
    big = QString::fromStdString(dir + "/docs/big.bin");
    if (!bench_support::write_file(big.toStdString(), bigBytes)) std::abort();
    for (int i = 0; i < kSmallFiles; ++i) {
      const std::string p = dir + "/small/f" + std::to_string(i) + ".txt";
      if (!bench_support::write_file(p, kSmallBytes)) std::abort();
      small << QString::fromStdString(p);
    }
    OwnerRecord owner;
    if (!engine_helper().GetOwnerRecord(owner)) std::abort();
    cert = owner.serNum;
    devnull = std::fopen("/dev/null", "w");
    ConsoleUiOptions o;
    o.questionAnswer = IDYES;
    o.showProgress = false;
    SignAnswer s;
    s.accepted = true;
    s.outputName = big + ".sgn";
    o.sign = s;
    EncryptAnswer e;
    e.accepted = true;
    e.outputName = big + ".enc";
    e.recipients = QStringList{QString::fromStdString(names.executor)};
    o.encrypt = e;
    SignEncryptAnswer se;
    se.accepted = true;
    se.author = owner;
    se.includeCertificate = true;
    se.includeSigningTime = true;
    se.recipients = QStringList{QString::fromStdString(names.executor)};
    o.signEncrypt = se;
    o.extractDocument = true;
    ui = new ConsoleUi(o, devnull);
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  QString out(const char* name) const { return QString::fromStdString(dir + "/out/") + QLatin1String(name); }
  void clean_results() const {
    for (const char* suffix : {".sgn", ".enc", ".sgn.enc"}) QFile::remove(big + QLatin1String(suffix));
    for (const QString& f : small) QFile::remove(f + ".sgn");
    QDir(QString::fromStdString(dir + "/out")).removeRecursively();
    QDir().mkpath(QString::fromStdString(dir + "/out"));
  }
};

World& world() {
  static World* w = new World();  // removed by the last benchmark's clean-up at exit
  return *w;
}

int run_operation(int (*op)(OperationJob*), const QStringList& files, bool automatic) {
  World& w = world();
  OperationJob job;
  job.files = files;
  job.automatic = automatic;
  const OperationUiScope scope(w.ui);
  op(&job);
  return job.result;
}

void BM_SignGroup_Large(benchmark::State& state) {
  World& w = world();
  bench_support::PeakMemory memory;
  for (auto _ : state) {
    if (run_operation(&SignGroup, {w.big}, false) != 0) state.SkipWithError("SignGroup failed");
    state.PauseTiming();
    w.clean_results();
    state.ResumeTiming();
  }
  memory.report(state, w.bigBytes);
}

void BM_EncryptGroup_Large(benchmark::State& state) {
  World& w = world();
  bench_support::PeakMemory memory;
  for (auto _ : state) {
    if (run_operation(&EncryptGroup, {w.big}, false) != 0) state.SkipWithError("EncryptGroup failed");
    state.PauseTiming();
    w.clean_results();
    state.ResumeTiming();
  }
  memory.report(state, w.bigBytes);
}

// The toolkit's sign or encrypt call alone, with the key loaded once.
template <bool kSign>
void toolkit_calls(benchmark::State& state, const QStringList& inputs, long long bytes) {
  World& w = world();
  CryptoSession& session = global_crypto_session();
  SessionHold hold(session);
  hold.OpenWithPath(QString::fromStdString(w.pki.container));
  if (session.LoadKeysFromMedium(QString::fromStdString(w.pki.container), QString()) != 0) {
    state.SkipWithError("key not loaded");
    return;
  }
  QFile caFile(QString::fromStdString(w.pki.ca_cert));
  const QByteArray ca = caFile.open(QIODevice::ReadOnly) ? caFile.readAll() : QByteArray();
  if (session.AddTrustedCertificate(reinterpret_cast<const unsigned char*>(ca.constData()),
                                    static_cast<long>(ca.size())) != 0) {
    state.SkipWithError("CA not trusted");
    return;
  }
  for (auto _ : state) {
    for (const QString& in : inputs) {
      int code = 0;
      if constexpr (kSign) {
        QL_SIGN_SET* set = session.NewSignatureSet();
        session.AddSignerCertificate(set, ql::QL_LOOKUP_BYTES, w.cert.constData(), static_cast<long>(w.cert.size()));
        code = session.SignFile(set, in, w.out("signed"), 0, SigningOptions{}, nullptr);
        session.FreeSignatureSet(set);
      } else {
        QL_CERT_LIST* list = session.NewRecipientList();
        session.AddRecipientCertificate(list, ql::QL_LOOKUP_BYTES, w.cert.constData(),
                                        static_cast<long>(w.cert.size()));
        code = session.EncryptFile(list, in, w.out("sealed"), nullptr);
        session.FreeRecipientList(list);
      }
      if (code != 0) state.SkipWithError("toolkit call failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
  w.clean_results();
}

void BM_BareSign_Large(benchmark::State& state) { toolkit_calls<true>(state, {world().big}, world().bigBytes); }
void BM_BareEncrypt_Large(benchmark::State& state) { toolkit_calls<false>(state, {world().big}, world().bigBytes); }

// What the operations do with files besides the toolkit call, measured
// alone: the working folder (two synced copies, the source erased), the
// result copied out of it (a copy of the input stands for the result) and
// the kept source put back, the folder removed.
void working_folder_copies(benchmark::State& state, const QStringList& inputs, long long bytes) {
  World& w = world();
  EngineHelper& h = engine_helper();
  for (auto _ : state) {
    for (const QString& in : inputs) {
      const QString work = h.CreateTmp(in, true);
      QString result = work + ".res";
      if (work.isEmpty() || !DS_CopyFile(work, result, false) || h.GroupSortFile(in, result, "SGN", false) == 0 ||
          h.GroupSortFileEx(in, work, result, "SGN") == 0 || h.RemoveTmp(in, work, false) == 0)
        state.SkipWithError("working folder failed");
      state.PauseTiming();
      QFile::remove(result);
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
  w.clean_results();
}

void BM_WorkingFolderCopies_Large(benchmark::State& state) {
  working_folder_copies(state, {world().big}, world().bigBytes);
}

// SignGroup of 1,000 files of 4 KiB and, for the same files in the same
// process, the bare toolkit calls and the working-folder copies: in turns
// of kTurnFiles files (operation, toolkit, copies), so that slow syncs of
// the disk land on all three parts alike. Counters in ms per file; the
// operation's own cost is overhead_ms_per_file (at most 5 ms), and
// overhead_cpu_ms_per_file the same in CPU time, which a busy disk's sync
// waits do not blur.
constexpr int kTurnFiles = 100;

// Wall time and the process's CPU time: a sync's wait shows in the first
// only, so the CPU figures stay comparable when the disk is busy.
struct Spent {
  double wallMs = 0, cpuMs = 0;
};
struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  timespec cpu = now_cpu();
  static timespec now_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t;
  }
  void add_to(Spent& s) const {
    const timespec c = now_cpu();
    s.wallMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();
    s.cpuMs += static_cast<double>(c.tv_sec - cpu.tv_sec) * 1e3 + static_cast<double>(c.tv_nsec - cpu.tv_nsec) / 1e6;
  }
};

bool bare_signs(const QStringList& inputs, Spent& spent) {
  World& w = world();
  CryptoSession& session = global_crypto_session();
  SessionHold hold(session);
  hold.OpenWithPath(QString::fromStdString(w.pki.container));
  if (session.LoadKeysFromMedium(QString::fromStdString(w.pki.container), QString()) != 0) return false;
  QFile caFile(QString::fromStdString(w.pki.ca_cert));
  const QByteArray ca = caFile.open(QIODevice::ReadOnly) ? caFile.readAll() : QByteArray();
  if (session.AddTrustedCertificate(reinterpret_cast<const unsigned char*>(ca.constData()),
                                    static_cast<long>(ca.size())) != 0)
    return false;
  const Clock t0;
  for (const QString& in : inputs) {
    QL_SIGN_SET* set = session.NewSignatureSet();
    session.AddSignerCertificate(set, ql::QL_LOOKUP_BYTES, w.cert.constData(), static_cast<long>(w.cert.size()));
    const int code = session.SignFile(set, in, w.out("signed"), 0, SigningOptions{}, nullptr);
    session.FreeSignatureSet(set);
    if (code != 0) return false;
  }
  t0.add_to(spent);
  return true;
}

// The working folder made (two synced copies, the source erased), a result
// placed out of it, the kept source put back and the folder removed. The
// stand-in result is written untimed: writing it is the toolkit's part.
bool copies(const QStringList& inputs, Spent& spent) {
  EngineHelper& h = engine_helper();
  QStringList results;
  for (const QString& in : inputs) {
    const Clock made;
    const QString work = h.CreateTmp(in, true);
    made.add_to(spent);
    QString result = work + ".res";
    if (work.isEmpty() || !QFile::copy(work, result)) return false;
    const Clock placed;
    if (h.GroupSortFile(in, result, "SGN", false) == 0 || h.GroupSortFileEx(in, work, result, "SGN") == 0 ||
        h.RemoveTmp(in, work, false) == 0)
      return false;
    placed.add_to(spent);
    results << result;
  }
  for (const QString& r : results) QFile::remove(r);
  return true;
}

void BM_SignGroup_1000x4KiB(benchmark::State& state) {
  World& w = world();
  Spent op, bare, copied;
  for (auto _ : state) {
    for (int first = 0; first < kSmallFiles; first += kTurnFiles) {
      const QStringList turn = w.small.mid(first, kTurnFiles);
      const Clock t0;
      if (run_operation(&SignGroup, turn, false) != 0) state.SkipWithError("SignGroup failed");
      t0.add_to(op);
      w.clean_results();
      if (!bare_signs(turn, bare)) state.SkipWithError("toolkit call failed");
      if (!copies(turn, copied)) state.SkipWithError("working folder failed");
      w.clean_results();
    }
  }
  const double files = static_cast<double>(state.iterations()) * kSmallFiles;
  const double overhead = (op.wallMs - bare.wallMs - copied.wallMs) / files;
  const double overheadCpu = (op.cpuMs - bare.cpuMs - copied.cpuMs) / files;
  state.counters["op_ms_per_file"] = op.wallMs / files;
  state.counters["toolkit_ms_per_file"] = bare.wallMs / files;
  state.counters["copies_ms_per_file"] = copied.wallMs / files;
  state.counters["overhead_ms_per_file"] = overhead;
  state.counters["op_cpu_ms_per_file"] = op.cpuMs / files;
  state.counters["toolkit_cpu_ms_per_file"] = bare.cpuMs / files;
  state.counters["copies_cpu_ms_per_file"] = copied.cpuMs / files;
  state.counters["overhead_cpu_ms_per_file"] = overheadCpu;
  state.counters["within_5ms"] = overhead <= 5.0 ? 1 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSmallFiles * kSmallBytes);
}

// The signed form of the large file, made once (outside any timing) in its
// own folder, so unpacking it extracts beside it and never over the input.
const QString& signed_big() {
  static const QString made = [] {
    World& w = world();
    const QString folder = QString::fromStdString(w.dir + "/signed");
    QDir().mkpath(folder);
    const QString doc = folder + QStringLiteral("/big.bin");
    QFile::copy(w.big, doc);
    CryptoSession& session = global_crypto_session();
    SessionHold hold(session);
    hold.OpenWithPath(QString::fromStdString(w.pki.container));
    if (const int rc = session.LoadKeysFromMedium(QString::fromStdString(w.pki.container), QString()); rc != 0) {
      std::fprintf(stderr, "signed_big: key not loaded (%d)\n", rc);
      return QString();
    }
    QFile caFile(QString::fromStdString(w.pki.ca_cert));
    const QByteArray ca = caFile.open(QIODevice::ReadOnly) ? caFile.readAll() : QByteArray();
    session.AddTrustedCertificate(reinterpret_cast<const unsigned char*>(ca.constData()), static_cast<long>(ca.size()));
    QL_SIGN_SET* set = session.NewSignatureSet();
    session.AddSignerCertificate(set, ql::QL_LOOKUP_BYTES, w.cert.constData(), static_cast<long>(w.cert.size()));
    const int code = session.SignFile(set, doc, doc + ".sgn", 0, SigningOptions{1, 1}, nullptr);
    session.FreeSignatureSet(set);
    QFile::remove(doc);
    if (code != 0) std::fprintf(stderr, "signed_big: signing failed (%d)\n", code);
    return code == 0 ? doc + ".sgn" : QString();
  }();
  return made;
}

// Where the resident memory sits while an operation runs: the anonymous
// part (heap, buffers) and the file-backed part (mapped files) sampled from
// /proc/self/status, their peaks and the peak of the sum. ru_maxrss alone
// cannot tell a mapped message from a copy of its content.
class ResidentSampler {
 public:
  ResidentSampler() : thread_([this] { sample(); }) {}
  ~ResidentSampler() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    done_ = true;
    thread_.join();
  }
  void report(benchmark::State& state, long long bytes) {
    stop();
    state.counters["peak_anon_MiB"] = anon_;
    state.counters["peak_file_MiB"] = file_;
    state.counters["peak_sum_MiB"] = sum_;
    state.counters["within_2x_64MiB"] = sum_ <= 2.0 * static_cast<double>(bytes) / (1 << 20) + 64.0 ? 1 : 0;
  }

 private:
  void sample() {
    while (!done_) {
      double anon = 0, file = 0;
      if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
          long kib = 0;
          if (std::sscanf(line, "RssAnon: %ld", &kib) == 1) anon = static_cast<double>(kib) / 1024.0;
          if (std::sscanf(line, "RssFile: %ld", &kib) == 1) file = static_cast<double>(kib) / 1024.0;
        }
        std::fclose(f);
      }
      anon_ = std::max(anon_, anon);
      file_ = std::max(file_, file);
      sum_ = std::max(sum_, anon + file);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::atomic<bool> done_{false};
  double anon_ = 0, file_ = 0, sum_ = 0;
  std::thread thread_;
};

void BM_UnpackFile_Large(benchmark::State& state) {
  World& w = world();
  const QString sgn = signed_big();
  if (sgn.isEmpty()) {
    state.SkipWithError("the signed file was not made");
    return;
  }
  bench_support::PeakMemory memory;
  ResidentSampler resident;
  for (auto _ : state) {
    OperationJob job;
    job.files = QStringList{sgn};
    {
      const OperationUiScope scope(w.ui);
      UnpackFile(&job);
    }
    if (job.result != 0) state.SkipWithError("UnpackFile failed");
    state.PauseTiming();
    QFile::remove(sgn.chopped(4));
    state.ResumeTiming();
  }
  resident.report(state, w.bigBytes);
  memory.report(state, w.bigBytes);
}

// Verification with the content handed back and the content written out,
// the message mapped read-only: what UnpackFile's toolkit part costs.
void BM_BareVerifyExtract_Large(benchmark::State& state) {
  World& w = world();
  const QString sgn = signed_big();
  CryptoSession& session = global_crypto_session();
  SessionHold hold(session);
  hold.Open();
  QFile caFile(QString::fromStdString(w.pki.ca_cert));
  const QByteArray ca = caFile.open(QIODevice::ReadOnly) ? caFile.readAll() : QByteArray();
  session.AddTrustedCertificate(reinterpret_cast<const unsigned char*>(ca.constData()), static_cast<long>(ca.size()));
  for (auto _ : state) {
    ql::MappedFile file;
    if (file.open(QFile::encodeName(sgn).constData()) != ql::FileRead::kOk) state.SkipWithError("not mapped");
    QL_SIGN_SET* set = session.NewSignatureSet();
    unsigned char* content = nullptr;
    long length = 0;
    const int code =
        session.VerifySignedData(set, file.data(), static_cast<long>(file.size()), &content, &length, 1, nullptr);
    QFile out(w.out("extracted"));
    if (code != 0 || !out.open(QIODevice::WriteOnly) ||
        out.write(reinterpret_cast<const char*>(content), static_cast<qint64>(length)) != length)
      state.SkipWithError("verification failed");
    out.close();
    session.FreeBuffer(content);
    session.FreeSignatureSet(set);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.bigBytes);
  w.clean_results();
}

// The message details of the large signed file: its structure walked, the
// content skipped.
void BM_MessageDetails_Large(benchmark::State& state) {
  const QString sgn = signed_big();
  CryptoSession& session = global_crypto_session();
  SessionHold hold(session);
  hold.Open();
  bench_support::PeakMemory memory;
  for (auto _ : state) {
    int kind = 0;
    QL_MESSAGE* message = nullptr;
    if (session.ReadMessageFile(sgn, &kind, &message) != 0 || kind != ql::QL_KIND_SIGNED)
      state.SkipWithError("details not read");
    benchmark::DoNotOptimize(session.GetSignerSerial(message, 0));
    session.FreeMessage(message);
  }
  memory.report(state, 0);
}

// MailUnpack of a message with 100 signed and encrypted attachments of
// 64 KiB (name.sgn.enc, for the executor), against the same parts measured
// alone for the same files: the toolkit's decryption and the checker's
// verification with the key loaded once, and the working-folder copies
// (working folder made, the decrypted and the verified file copied beside
// the attachment, the folder removed with the decrypted file wiped). In
// turns, like SignGroup's files.
// The run's own cost per attachment is overhead_ms_per_attachment (at most
// 5 ms), its CPU part overhead_cpu_ms_per_attachment.
constexpr int kMailAttachments = 100;
constexpr long long kMailBytes = 64 * 1024;

struct MailSet {
  QString ready;  // the protected attachments, kept
  QString inbox;  // where each run's copies go
  QStringList names;
};

const MailSet& mail_set() {
  static const MailSet made = [] {
    World& w = world();
    MailSet m;
    m.ready = QString::fromStdString(w.dir + "/mail_ready");
    m.inbox = QString::fromStdString(w.dir + "/inbox");
    QDir().mkpath(m.ready);
    CryptoSession& session = global_crypto_session();
    SessionHold hold(session);
    hold.OpenWithPath(QString::fromStdString(w.pki.container));
    if (session.LoadKeysFromMedium(QString::fromStdString(w.pki.container), QString()) != 0 ||
        LoadTrustedCertificates(engine_helper(), session) != 0) {
      std::fprintf(stderr, "mail_set: key or CA not loaded\n");
      return MailSet{};
    }
    for (int i = 0; i < kMailAttachments; ++i) {
      const QString doc = m.ready + QStringLiteral("/a%1.doc").arg(i);
      if (!bench_support::write_file(doc.toStdString(), kMailBytes)) return MailSet{};
      QL_SIGN_SET* set = session.NewSignatureSet();
      session.AddSignerCertificate(set, ql::QL_LOOKUP_BYTES, w.cert.constData(), static_cast<long>(w.cert.size()));
      int code = session.SignFile(set, doc, doc + ".sgn", 0, SigningOptions{1, 1}, nullptr);
      session.FreeSignatureSet(set);
      QL_CERT_LIST* list = session.NewRecipientList();
      session.AddRecipientCertificate(list, ql::QL_LOOKUP_BYTES, w.cert.constData(), static_cast<long>(w.cert.size()));
      if (code == 0) code = session.EncryptFile(list, doc + ".sgn", doc + ".sgn.enc", nullptr);
      session.FreeRecipientList(list);
      QFile::remove(doc);
      QFile::remove(doc + ".sgn");
      if (code != 0) {
        std::fprintf(stderr, "mail_set: attachment %d not made (%d)\n", i, code);
        return MailSet{};
      }
      m.names << QStringLiteral("a%1.doc.sgn.enc").arg(i);
    }
    return m;
  }();
  return made;
}

// The attachments of one turn copied into a fresh inbox (untimed).
QStringList fill_inbox(const MailSet& m, const QStringList& names) {
  QDir(m.inbox).removeRecursively();
  QDir().mkpath(m.inbox);
  QStringList paths;
  for (const QString& n : names) {
    QFile::copy(m.ready + "/" + n, m.inbox + "/" + n);
    paths << m.inbox + "/" + n;
  }
  return paths;
}

bool bare_unpack(const QStringList& inputs, Spent& spent) {
  World& w = world();
  CryptoSession& session = global_crypto_session();
  SessionHold hold(session);
  hold.OpenWithPath(QString::fromStdString(w.pki.container));
  if (session.LoadKeysFromMedium(QString::fromStdString(w.pki.container), QString()) != 0) return false;
  if (LoadTrustedCertificates(engine_helper(), session) != 0 ||
      session.AddCertificate(reinterpret_cast<const unsigned char*>(w.cert.constData()),
                             static_cast<long>(w.cert.size())) != 0)
    return false;
  const Clock t0;
  for (const QString& in : inputs) {
    if (const int code = session.DecryptFile(in, in.chopped(4), nullptr); code != 0) {
      std::fprintf(stderr, "bare_unpack: decryption %d\n", code);
      return false;
    }
    SignatureChecker checker;
    QString protocol;
    if (!checker.CheckFile(in.chopped(4), true) || !checker.BuildProtocol(in.chopped(4), protocol)) {
      std::fprintf(stderr, "bare_unpack: verification failed\n");
      return false;
    }
  }
  t0.add_to(spent);
  return true;
}

bool mail_copies(const QStringList& inputs, Spent& spent) {
  EngineHelper& h = engine_helper();
  for (const QString& in : inputs) {
    const Clock t0;
    const QString work = h.CreateTmp(in, true);
    if (work.isEmpty()) return false;
    t0.add_to(spent);
    // The decryption's output in the working folder (untimed: the toolkit
    // writes it), so that the folder's removal wipes it as the operation's
    // does.
    const QString decrypted = work.chopped(4);
    if (!QFile::copy(work, decrypted)) return false;
    const Clock t1;
    // The decrypted file copied beside the attachment, then the verified one.
    if (!DS_CopyFile(decrypted, in.chopped(4), false) || !DS_CopyFile(decrypted, in.chopped(4), false) ||
        h.RemoveTmp(in, work, false) == 0)
      return false;
    t1.add_to(spent);
  }
  return true;
}

void BM_MailUnpack_100x64KiB(benchmark::State& state) {
  World& w = world();
  const MailSet& m = mail_set();
  if (m.names.size() != kMailAttachments) {
    state.SkipWithError("the attachments were not made");
    return;
  }
  Spent op, bare, copied;
  constexpr int kTurn = 25;
  for (auto _ : state) {
    for (int first = 0; first < kMailAttachments; first += kTurn) {
      const QStringList turn = m.names.mid(first, kTurn);
      QList<AttachmentRecord> attachments;
      for (const QString& p : fill_inbox(m, turn)) attachments.append(AttachmentRecord{p, {}, {}, 1});
      MailJob job;
      job.attachments = &attachments;
      {
        const OperationUiScope scope(w.ui);
        const Clock t0;
        MailUnpack(&job);
        t0.add_to(op);
      }
      job.done.acquire();
      if (!job.success) state.SkipWithError("MailUnpack failed");
      for (const AttachmentRecord& a : attachments) {
        if (a.status != 1) state.SkipWithError("an attachment failed");
      }
      QFile::remove(job.resultText);
      if (!bare_unpack(fill_inbox(m, turn), bare)) state.SkipWithError("toolkit call failed");
      if (!mail_copies(fill_inbox(m, turn), copied)) state.SkipWithError("working folder failed");
    }
  }
  const double n = static_cast<double>(state.iterations()) * kMailAttachments;
  const double overhead = (op.wallMs - bare.wallMs - copied.wallMs) / n;
  state.counters["op_ms_per_attachment"] = op.wallMs / n;
  state.counters["toolkit_ms_per_attachment"] = bare.wallMs / n;
  state.counters["copies_ms_per_attachment"] = copied.wallMs / n;
  state.counters["overhead_ms_per_attachment"] = overhead;
  state.counters["overhead_cpu_ms_per_attachment"] = (op.cpuMs - bare.cpuMs - copied.cpuMs) / n;
  state.counters["within_5ms"] = overhead <= 5.0 ? 1 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMailAttachments * kMailBytes);
}

// One event-log line, as each attachment writes two: the log settings are
// read from the registry for every line.
void BM_EventLogLine(benchmark::State& state) {
  ErrorTextLoader& log = error_text_loader();
  for (auto _ : state) log.LogLine(QStringLiteral("\r\n------\r\nОбрабатывается файл: a.doc.sgn.enc"));
}

// The kind of a signed and encrypted attachment, as each attachment's step
// asks it, and whether it is addressed to the executor.
void BM_MailKindAndAddress(benchmark::State& state) {
  World& w = world();
  const MailSet& m = mail_set();
  if (m.names.isEmpty()) {
    state.SkipWithError("the attachments were not made");
    return;
  }
  CryptoSession& session = global_crypto_session();
  SessionHold hold(session);
  hold.Open();
  const QString file = m.ready + "/" + m.names.first();
  for (auto _ : state) {
    benchmark::DoNotOptimize(session.GetFileType(file));
    benchmark::DoNotOptimize(IsEncryptedForOwner(file, w.cert));
  }
}

// The toolkit session as a one-file operation finds it: the executor's
// keys loaded from the medium and the CA trusted.
bool executor_session(SessionHold& hold) {
  World& w = world();
  CryptoSession& session = global_crypto_session();
  hold.OpenWithPath(QString::fromStdString(w.pki.container));
  if (session.LoadKeysFromMedium(QString::fromStdString(w.pki.container), QString()) != 0) return false;
  QFile caFile(QString::fromStdString(w.pki.ca_cert));
  const QByteArray ca = caFile.open(QIODevice::ReadOnly) ? caFile.readAll() : QByteArray();
  return session.AddTrustedCertificate(reinterpret_cast<const unsigned char*>(ca.constData()),
                                       static_cast<long>(ca.size())) == 0;
}

int bare_sign(const QString& in, const QString& out, bool detached) {
  World& w = world();
  CryptoSession& session = global_crypto_session();
  QL_SIGN_SET* set = session.NewSignatureSet();
  session.AddSignerCertificate(set, ql::QL_LOOKUP_BYTES, w.cert.constData(), static_cast<long>(w.cert.size()));
  const int code = session.SignFile(set, in, out, detached ? 1 : 0, SigningOptions{1, 1}, nullptr);
  session.FreeSignatureSet(set);
  return code;
}

int bare_encrypt(const QString& in, const QString& out) {
  World& w = world();
  CryptoSession& session = global_crypto_session();
  QL_CERT_LIST* list = session.NewRecipientList();
  session.AddRecipientCertificate(list, ql::QL_LOOKUP_BYTES, w.cert.constData(), static_cast<long>(w.cert.size()));
  const int code = session.EncryptFile(list, in, out, nullptr);
  session.FreeRecipientList(list);
  return code;
}

// SignEncryptGroup of the large file, and in the same run its parts alone:
// the bare signing, the bare encryption of the signed file and the
// working-folder copies. within_1_5x: the operation took at most 1.5 times
// their sum.
void BM_SignEncryptGroup_Large(benchmark::State& state) {
  World& w = world();
  Spent op, sign, encrypt, copied;
  for (auto _ : state) {
    const Clock t0;
    if (run_operation(&SignEncryptGroup, {w.big}, false) != 0) state.SkipWithError("SignEncryptGroup failed");
    t0.add_to(op);
    if (!QFileInfo::exists(w.big + ".sgn.enc")) state.SkipWithError("no .sgn.enc written");
    w.clean_results();
    {
      SessionHold hold(global_crypto_session());
      if (!executor_session(hold)) state.SkipWithError("key not loaded");
      const Clock t1;
      if (bare_sign(w.big, w.out("signed"), false) != 0) state.SkipWithError("signing failed");
      t1.add_to(sign);
      const Clock t2;
      if (bare_encrypt(w.out("signed"), w.out("sealed")) != 0) state.SkipWithError("encryption failed");
      t2.add_to(encrypt);
    }
    if (!copies({w.big}, copied)) state.SkipWithError("working folder failed");
    w.clean_results();
  }
  const double n = static_cast<double>(state.iterations());
  const double parts = (sign.wallMs + encrypt.wallMs + copied.wallMs) / n;
  state.counters["op_ms"] = op.wallMs / n;
  state.counters["sign_ms"] = sign.wallMs / n;
  state.counters["encrypt_ms"] = encrypt.wallMs / n;
  state.counters["copies_ms"] = copied.wallMs / n;
  state.counters["op_to_parts"] = op.wallMs / n / parts;
  state.counters["op_cpu_to_parts_cpu"] = op.cpuMs / (sign.cpuMs + encrypt.cpuMs + copied.cpuMs);
  state.counters["within_1_5x"] = op.wallMs / n <= 1.5 * parts ? 1 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.bigBytes);
}

// The 1,000 small files signed by the executor and encrypted for it
// (name.txt.sgn.enc), made once outside any timing.
const QStringList& sealed_small() {
  static const QStringList made = [] {
    World& w = world();
    const QString folder = QString::fromStdString(w.dir + "/unpack");
    QDir().mkpath(folder);
    SessionHold hold(global_crypto_session());
    if (!executor_session(hold)) return QStringList();
    QStringList out;
    for (const QString& in : w.small) {
      const QString sgn = folder + QLatin1Char('/') + QFileInfo(in).fileName() + QStringLiteral(".sgn");
      if (bare_sign(in, sgn, false) != 0 || bare_encrypt(sgn, sgn + ".enc") != 0) return QStringList();
      QFile::remove(sgn);
      out << sgn + ".enc";
    }
    return out;
  }();
  return made;
}

// What UnpackGroup's toolkit part costs for the same files: each decrypted,
// its signature verified with the content handed back, the content written
// out; the key loaded once per turn, as the operation loads it once per run.
bool bare_unpacks(const QStringList& inputs, Spent& spent) {
  World& w = world();
  CryptoSession& session = global_crypto_session();
  SessionHold hold(session);
  // The recipient's certificate beside its key, as the operation adds it.
  if (!executor_session(hold) ||
      session.AddCertificate(reinterpret_cast<const unsigned char*>(w.cert.constData()), w.cert.size()) != 0)
    return false;
  const Clock t0;
  for (const QString& in : inputs) {
    const QString decrypted = w.out("decrypted.sgn");
    QFile::remove(decrypted);
    if (const int code = session.DecryptFile(in, decrypted, nullptr); code != 0) {
      std::fprintf(stderr, "bare_unpacks: decryption failed (%d)\n", code);
      return false;
    }
    ql::MappedFile file;
    if (file.open(QFile::encodeName(decrypted).constData()) != ql::FileRead::kOk) return false;
    QL_SIGN_SET* set = session.NewSignatureSet();
    unsigned char* content = nullptr;
    long length = 0;
    const int code =
        session.VerifySignedData(set, file.data(), static_cast<long>(file.size()), &content, &length, 1, nullptr);
    QFile out(w.out("document"));
    const bool written = code == 0 && out.open(QIODevice::WriteOnly) &&
                         out.write(reinterpret_cast<const char*>(content), static_cast<qint64>(length)) == length;
    out.close();
    session.FreeBuffer(content);
    session.FreeSignatureSet(set);
    if (!written) {
      std::fprintf(stderr, "bare_unpacks: verification failed (%d)\n", code);
      return false;
    }
  }
  t0.add_to(spent);
  return true;
}

// The documents UnpackGroup placed beside the sealed files; the sources stay.
void clean_unpacked(const QStringList& sealed) {
  for (const QString& f : sealed) QFile::remove(f.chopped(8));  // name.txt.sgn.enc -> name.txt
}

// UnpackGroup (automatic, UnPackDoc 1) of 1,000 signed and encrypted files
// of 4 KiB, in turns of kTurnFiles files against the bare toolkit calls and
// the working-folder copies for the same files, as BM_SignGroup_1000x4KiB.
// The executor's key is loaded once per run (here once per turn).
void BM_UnpackGroup_1000x4KiB(benchmark::State& state) {
  const QStringList& sealed = sealed_small();
  if (sealed.size() != kSmallFiles) {
    state.SkipWithError("the sealed files were not made");
    return;
  }
  {
    platform::reg::RegistryKey log;
    if (!log.CreateKey(platform::reg::HKEY_CURRENT_USER, std::string(kProductKey) + "\\Property\\Log") ||
        !log.SetDword("UnPackDoc", 1)) {
      state.SkipWithError("UnPackDoc not set");
      return;
    }
  }
  Spent op, bare, copied;
  for (auto _ : state) {
    for (int first = 0; first < kSmallFiles; first += kTurnFiles) {
      const QStringList turn = sealed.mid(first, kTurnFiles);
      const Clock t0;
      if (run_operation(&UnpackGroup, turn, true) != 0) state.SkipWithError("UnpackGroup failed");
      t0.add_to(op);
      if (!QFileInfo::exists(turn.first().chopped(8))) state.SkipWithError("no document extracted");
      clean_unpacked(turn);
      if (!bare_unpacks(turn, bare)) state.SkipWithError("toolkit call failed");
      if (!copies(turn, copied)) state.SkipWithError("working folder failed");
      world().clean_results();
    }
  }
  const double files = static_cast<double>(state.iterations()) * kSmallFiles;
  const double overhead = (op.wallMs - bare.wallMs - copied.wallMs) / files;
  state.counters["op_ms_per_file"] = op.wallMs / files;
  state.counters["toolkit_ms_per_file"] = bare.wallMs / files;
  state.counters["copies_ms_per_file"] = copied.wallMs / files;
  state.counters["overhead_ms_per_file"] = overhead;
  state.counters["op_cpu_ms_per_file"] = op.cpuMs / files;
  state.counters["toolkit_cpu_ms_per_file"] = bare.cpuMs / files;
  state.counters["copies_cpu_ms_per_file"] = copied.cpuMs / files;
  state.counters["overhead_cpu_ms_per_file"] = (op.cpuMs - bare.cpuMs - copied.cpuMs) / files;
  state.counters["within_5ms"] = overhead <= 5.0 ? 1 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSmallFiles * kSmallBytes);
}

// The large file as a .sga archive (the document, a detached signature and
// the list), made once outside any timing.
const QString& sga_big() {
  static const QString made = [] {
    World& w = world();
    const QString folder = QString::fromStdString(w.dir + "/sga");
    QDir().mkpath(folder);
    const QString doc = folder + QStringLiteral("/big.bin");
    if (!QFile::copy(w.big, doc)) return QString();
    {
      SessionHold hold(global_crypto_session());
      if (!executor_session(hold) || bare_sign(doc, doc + ".1", true) != 0) return QString();
    }
    const QString archive = QString::fromStdString(w.dir + "/docs/big.sga");
    const bool written = engine_helper().WriteSignatureList(doc, archive) == 1;
    QDir(folder).removeRecursively();
    return written ? archive : QString();
  }();
  return made;
}

// The process's byte counters of /proc/self/io: wchar (every write call,
// pipes and terminals too) and write_bytes (what reached the storage).
struct WrittenBytes {
  long long wchar = -1, writeBytes = -1;
  static WrittenBytes now() {
    WrittenBytes b;
    if (FILE* f = std::fopen("/proc/self/io", "r")) {
      char key[64];
      long long value = 0;
      while (std::fscanf(f, "%63s %lld", key, &value) == 2) {
        if (std::string(key) == "wchar:") b.wchar = value;
        if (std::string(key) == "write_bytes:") b.writeBytes = value;
      }
      std::fclose(f);
    }
    return b;
  }
};

// ShowFileState of the large .sga: the archive checked where it lies. The
// dialog goes to a scripted interface, which writes nothing, so any byte
// the counters gain is the query's own. nothing_written and within_1s must
// both be 1.
void BM_ShowFileState_LargeSga(benchmark::State& state) {
  const QString archive = sga_big();
  if (archive.isEmpty()) {
    state.SkipWithError("the archive was not made");
    return;
  }
  ScriptedUi ui;
  long long wchar = 0, writeBytes = 0;
  double worstMs = 0;
  for (auto _ : state) {
    const WrittenBytes before = WrittenBytes::now();
    const auto t0 = std::chrono::steady_clock::now();
    int value = -1;
    {
      const OperationUiScope scope(&ui);
      value = ShowFileState(archive);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const WrittenBytes after = WrittenBytes::now();
    if (value != 0 || before.wchar < 0 || before.writeBytes < 0) state.SkipWithError("no state or no counters");
    wchar += after.wchar - before.wchar;
    writeBytes += after.writeBytes - before.writeBytes;
    worstMs = std::max(worstMs, ms);
  }
  state.counters["wchar_delta"] = static_cast<double>(wchar);
  state.counters["write_bytes_delta"] = static_cast<double>(writeBytes);
  state.counters["nothing_written"] = wchar == 0 && writeBytes == 0 ? 1 : 0;
  state.counters["worst_ms"] = worstMs;
  state.counters["within_1s"] = worstMs < 1000.0 ? 1 : 0;
  state.counters["archive_MiB"] = static_cast<double>(QFileInfo(archive).size()) / (1 << 20);
}

BENCHMARK(BM_SignGroup_Large)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BareSign_Large)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_WorkingFolderCopies_Large)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_EncryptGroup_Large)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BareEncrypt_Large)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SignGroup_1000x4KiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UnpackFile_Large)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BareVerifyExtract_Large)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_MessageDetails_Large)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_MailUnpack_100x64KiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_EventLogLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MailKindAndAddress)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignEncryptGroup_Large)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UnpackGroup_1000x4KiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ShowFileState_LargeSga)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  world();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &world();
  return 0;
}
