// The main job's test PKI as a newcomer uses it: the settings tree that
// `dossar-roundtrip --keep DIR --registry` writes is the tree the certificate
// directory's own pages write for the same certificates, and over it the
// real `dossar` signs, confirms the signature of the bare .sgn, and takes
// back through "/load" what "/save" wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "dossar/certdir/pages/page_models.h"
#include "dossar/settings/certificate_name.h"
#include "dossar/settings/config_transfer.h"
#include "dossar/settings/settings_store.h"
#include "tests/dossar/certdir/toolkit_directory.h"
#include "tests/support/run_program.h"
#include "tools/roundtrip/scratch_pki.h"
#include "tools/roundtrip/scratch_registry.h"

namespace {

using namespace dossar::certdir;
using dossar::settings::CSettingsStore;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The whole tree as the configuration file holds it.
std::string saved_tree(const std::string& db, const std::string& file) {
  setenv("DOSSAR_REGISTRY_DB", db.c_str(), 1);
  CSettingsStore store;
  EXPECT_TRUE(dossar::settings::SaveConfig(store, file, false, nullptr));
  return read_file(file);
}

class KeptTestPki : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    for (const char* sub : {"tmp", "data", "run", "docs"})
      ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path(sub))));
    ASSERT_EQ(chmod(path("run").c_str(), 0700), 0);
  }
  void TearDown() override { unsetenv("DOSSAR_REGISTRY_DB"); }

  std::string path(const std::string& rel) const { return dir_.path().toStdString() + "/" + rel; }

  QTemporaryDir dir_;
};

// What the directory's pages store when a person adds the same certificates:
// the user's certificate as the personal entry on the key container (the
// first one becomes the executor), the CA, the CRL folder in use; encrypting
// without asking goes to the user.
TEST_F(KeptTestPki, TheRoundTripWritesTheTreeTheDirectoryWrites) {
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path("pki"))));
  roundtrip::ScratchPki pki;
  ASSERT_EQ(roundtrip::make_scratch_pki(path("pki"), &pki), "");

  setenv("DOSSAR_REGISTRY_DB", path("written.db").c_str(), 1);
  roundtrip::ScratchRegistry names;
  ASSERT_EQ(roundtrip::write_scratch_registry(pki, &names), "");
  EXPECT_TRUE(dossar::settings::IsSerialText(names.executor)) << names.executor;
  EXPECT_TRUE(dossar::settings::IsSerialText(names.ca)) << names.ca;
  EXPECT_NE(names.executor, names.ca);
  const std::string written = saved_tree(path("written.db"), path("written.cfg"));

  setenv("DOSSAR_REGISTRY_DB", path("pages.db").c_str(), 1);
  e2e::ToolkitDirectory directory;
  CertDirDeps& deps = directory.deps;
  ListRowModel ownerRows, caRows;
  OwnerPageModel owners(deps, ownerRows);
  OwnerFields owner;
  owner.certFile = QString::fromStdString(pki.user_cert);
  owner.alias = QStringLiteral("executor");
  owner.medium = QString::fromStdString(pki.container);
  owner.container = true;
  ASSERT_EQ(owners.add([&] { return std::optional<OwnerFields>(owner); }), 0);
  EXPECT_EQ(ownerRows.row(0).image, kExecutorImage);
  CaPageModel cas(deps, caRows);
  ASSERT_EQ(cas.add([&] { return std::optional<QString>(QString::fromStdString(pki.ca_cert)); }), 0);
  CrlPageModel crl;
  crl.load();
  crl.setUse(true);
  crl.setFolder(QString::fromStdString(pki.crl_dir));
  EXPECT_TRUE(directory.errors.empty());
  EXPECT_TRUE(directory.prompts.seen().empty());
  CSettingsStore store;
  ASSERT_TRUE(store.SetEncryptSettings(1, {names.executor}));
  const std::string paged = saved_tree(path("pages.db"), path("pages.cfg"));

  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written, paged);

  // The directory, opened over the written tree, shows the executor.
  setenv("DOSSAR_REGISTRY_DB", path("written.db").c_str(), 1);
  ListRowModel shown;
  OwnerPageModel reopened(deps, shown);
  ASSERT_EQ(reopened.init(), 0);
  EXPECT_EQ(shown.row(0).image, kExecutorImage);
}

#if defined(DOSSAR_PROGRAM) && defined(ROUNDTRIP_PROGRAM)
TEST_F(KeptTestPki, TheRealDossarSignsConfirmsSavesAndLoads) {
  test_support::ProgramOptions options;
  options.separate_errors = true;
  options.environment = {"DOSSAR_REGISTRY_DB=" + path("registry.db"),
                         "TMPDIR=" + path("tmp"),
                         "XDG_DATA_HOME=" + path("data"),
                         "XDG_RUNTIME_DIR=" + path("run"),
                         "QT_QPA_PLATFORM=offscreen",
                         "ASAN_OPTIONS=detect_leaks=0",
                         "DOSSAR_TEST_UI_SCRIPT=" + path("answers")};
  const test_support::ProgramResult made =
      test_support::run_program({ROUNDTRIP_PROGRAM, "--size", "1", "--keep", path("pki"), "--registry"}, options);
  ASSERT_EQ(made.status, 0) << made.output << made.errors;
  ASSERT_NE(made.output.find("settings tree written: executor 02, CA 01, "), std::string::npos) << made.output;

  const auto dossar = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{DOSSAR_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_program(argv, options);
  };
  // The executor signs; the bare .sgn is checked against the CA and the CRL,
  // its signer found among the personal entries.
  write_file(path("docs/a.txt"), "signed with the kept test PKI\n");
  test_support::ProgramResult r = dossar({"-s", "--in=" + path("docs/a.txt")});
  ASSERT_EQ(r.status, 0) << r.errors;
  ASSERT_TRUE(QFile::exists(QString::fromStdString(path("docs/a.txt.sgn"))));
  r = dossar({"-u", "--in=" + path("docs/a.txt.sgn")});
  EXPECT_EQ(r.status, 0) << r.errors;
  QDir logs(QString::fromStdString(path("data/dossar/Log")));
  const QStringList logFiles = logs.entryList({QStringLiteral("ds*.log")}, QDir::Files);
  ASSERT_EQ(logFiles.size(), 1) << path("data/dossar/Log");
  const std::string log = read_file(logs.filePath(logFiles.front()).toStdString());
  const std::size_t checked = log.find("Обрабатывается файл: " + path("docs/a.txt.sgn"));
  ASSERT_NE(checked, std::string::npos) << log;
  EXPECT_NE(log.find("ПОДПИСЬ ПОДТВЕРЖДЕНА", checked), std::string::npos) << log.substr(checked);
  EXPECT_EQ(log.find("НЕ НАЙДЕН СЕРТИФИКАТ ПОДПИСЧИКА"), std::string::npos) << log;

  // "/save" writes the tree; "/load" of that file into an empty tree gives
  // the same tree back. A first save settles the tree (its readers create
  // the keys a new tree lacks), so the one to compare with comes second.
  ASSERT_FALSE(saved_tree(path("registry.db"), path("settled.cfg")).empty());
  const std::string saved = path("Настройки.cfg");
  write_file(path("answers"), "message 6\nfile " + saved + "\nmessage 1\n");
  r = dossar({"/save"});
  ASSERT_EQ(r.status, 0) << r.errors;
  const std::string first = read_file(saved);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, saved_tree(path("registry.db"), path("check.cfg")));
  EXPECT_NE(first.find(std::string("\0executor\0", 10)), std::string::npos);
  options.environment.front() = "DOSSAR_REGISTRY_DB=" + path("empty.db");
  write_file(path("answers"), "message 6\nfile " + saved + "\nmessage 1\n");
  r = dossar({"/load"});
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(saved_tree(path("empty.db"), path("loaded.cfg")), first);
}
#endif

}  // namespace
