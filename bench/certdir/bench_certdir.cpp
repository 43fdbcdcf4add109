// The certificate directory's sheet opened over a full directory (2,000
// other users, 200 CAs, 20 owners: every page filled, every certificate
// decoded) and one certificate added to the other users' page (the read
// through the temporary copy, the registry write, the new row). A scratch
// registry store and an offscreen display; a few distinct certificates are
// stored under many serial names, which costs the fill the same decoding.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <filesystem>
#include <fstream>
#include <memory>

#include "dossar/certdir/pages/directory_pages.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/prompt_service.h"
#include "platform/registry/registry_key.h"
#include "tests/support/gost_pki.h"

namespace {

using namespace dossar::certdir;
using platform::reg::HKEY_CURRENT_USER;
using platform::reg::RegistryKey;
namespace fs = std::filesystem;

// Everything the two benchmarks share, built once by world(): the scratch folder, the hierarchy
// whose leaf certificates are kept in DER form in ders, the PEM file that the add benchmark reads,
// and the session and scripted prompt and file services whose addresses deps hands to every page.
struct World {
  std::string dir;
  test_support::PkiHierarchy pki;
  std::vector<QByteArray> ders;
  std::string addFile;
  ToolkitDirectorySession session;
  dsutils::widgets::ScriptedPromptService prompts;
  dsutils::widgets::ScriptedFileDialogService files;
  CertDirDeps deps;
};

// The application is created on the first call only. The offscreen platform is set before
// construction, so no display is needed. argc and argv are static because the application refers
// to them for its whole life.
QApplication& app() {
  static QApplication* instance = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_certdir";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *instance;
}

// Writes der as a binary value called name under the settings subkey. The key is opened, or
// created when opening fails. If both fail, nothing is written and the caller is not told.
void put(const char* subkey, const std::string& name, const QByteArray& der) {
  RegistryKey key;
  if (key.OpenKey(HKEY_CURRENT_USER, dossar::settings::SettingsKeyPath(subkey)) ||
      key.CreateKey(HKEY_CURRENT_USER, dossar::settings::SettingsKeyPath(subkey)))
    key.SetBinary(name, der.constData(), static_cast<std::uint32_t>(der.size()));
}

// Built on the first call and then kept for the process. The registry database and TMPDIR are
// pointed into the fresh scratch folder before any write, so every entry and owner record below
// lands in the scratch store.
World& world() {
  static World* w = [] {
    auto* made = new World;
    std::string tmpl = (fs::temp_directory_path() / "dossar-bench-certdir-XXXXXX").string();
    made->dir = mkdtemp(tmpl.data());
    setenv("DOSSAR_REGISTRY_DB", (made->dir + "/registry.db").c_str(), 1);
    setenv("TMPDIR", made->dir.c_str(), 1);
    test_support::pki_make_hierarchy(test_support::PkiKeyType::kRsa, 4, &made->pki);
    // Entry i takes leaf i modulo the number of leaves, so with n leaves each distinct certificate
    // is stored about 2000/n times under different names.
    for (X509* leaf : made->pki.leaves) {
      const auto v = test_support::to_der(leaf);
      made->ders.emplace_back(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
    }
    made->addFile = made->dir + "/add.pem";
    std::ofstream(made->addFile) << test_support::to_pem(made->pki.root);
    {
      platform::reg::RegistryBatch batch;
      for (int i = 0; i < 2000; ++i) {
        char name[16];
        // Four uppercase hex digits of i: 0 gives U0000 and 1999 gives U07CF, well inside the
        // 16-byte buffer.
        std::snprintf(name, sizeof name, "U%04X", i);
        put("Certificats\\Users", name, made->ders[i % made->ders.size()]);
      }
      for (int i = 0; i < 200; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "C%04X", i);
        put("Certificats\\Ca", name, made->ders[i % made->ders.size()]);
      }
      for (int i = 0; i < 20; ++i) {
        dossar::settings::OwnerRecord r;
        char name[16];
        std::snprintf(name, sizeof name, "O%04X", i);
        r.Name = name;
        r.Path = "C:\\keys";
        r.SCZI = 1;
        const QByteArray& der = made->ders[i % made->ders.size()];
        // The owner's SerNum holds the whole DER of a leaf, chosen in the same cycle as the other
        // entries.
        r.SerNum.assign(der.begin(), der.end());
        dossar::settings::CSettingsStore().SetOwnerRecord(r);
      }
      batch.Commit();
    }
    made->deps.session = &made->session;
    made->deps.prompts = &made->prompts;
    made->deps.files = &made->files;
    // Errors reported by the pages are ignored during the runs.
    made->deps.showError = [](int) {};
    return made;
  }();
  return *w;
}

void BM_SheetOpenFullDirectory(benchmark::State& state) {
  app();
  World& w = world();
  for (auto _ : state) {
    // A new sheet and new pages for each iteration, so every run pays the whole fill from the
    // registry again.
    CCertDirSheet sheet(w.deps);
    CertDirPages pages;
    add_directory_pages(sheet, pages, w.deps);
    sheet.OnInitDialog();
    benchmark::DoNotOptimize(pages.users->list()->rows().rowCount());
    // After OnInitDialog the users page must hold exactly 2000 rows, one for each U entry written
    // above; any other count marks the benchmark as failed.
    if (pages.users->list()->rows().rowCount() != 2000) state.SkipWithError("not every user was listed");
  }
}
BENCHMARK(BM_SheetOpenFullDirectory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AddOneCertificate(benchmark::State& state) {
  app();
  World& w = world();
  dsutils::widgets::ListRowModel rows;
  // The model and its row list live across iterations. Each add is given a chooser that returns
  // the same PEM file, and a negative row means nothing was added.
  CaPageModel model(w.deps, rows);
  const QString file = QString::fromStdString(w.addFile);
  for (auto _ : state) {
    const int row = model.add([&]() -> std::optional<QString> { return file; });
    if (row < 0) state.SkipWithError("not added");
    state.PauseTiming();
    // The rows are emptied outside the timing, so each add starts from an empty list. The registry
    // entry that the add wrote stays in place.
    rows.takeAll();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddOneCertificate)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
