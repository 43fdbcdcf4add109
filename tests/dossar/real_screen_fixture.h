// What the real program's suites on an X screen of their own share: one
// screen with its window manager for the whole suite, the tools a suite
// needs (missing: a failure under CI, a skip elsewhere), the scratch
// folders and settings tree of the test PKI, the desktop's programs, the
// program's environment, and the programs started here and ended by their
// own handles after each test.
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry/registry_key.h"
#include "tests/dsutils/engine/unpack_fixture.h"
#include "tests/support/gost_pki.h"
#include "tests/support/screen_user.h"
#include "tests/support/x_screen.h"

namespace dsutils::testing {

class RealScreenFixture : public UnpackFixture {
 protected:
  // The screen of a small notebook: every window must fit it.
  static constexpr QSize kScreen{1280, 900};
  // The window of the program the help pages open with (xmessage).
  static inline const QString kHelpTitle = QStringLiteral("dossar-test-help");

  static void SetUpTestSuite() {
    UnpackFixture::SetUpTestSuite();
    screen_ = new test_support::XScreen();
    if (!screen_->start(kScreen, true, &screenProblem_)) screenProblem_ += " (scripts/install-deps.sh)";
  }
  static void TearDownTestSuite() {
    delete screen_;
    screen_ = nullptr;
    UnpackFixture::TearDownTestSuite();
  }

  void TearDown() override {
    programs_.endAll();
    UnpackFixture::TearDown();
  }

  // The screen and `tools`, or a failure under CI and a skip elsewhere:
  // the caller returns on IsSkipped() or HasFatalFailure().
  void RequireScreen(const QStringList& tools) {
    const QStringList missing = test_support::XScreen::missing(tools);
    if (screenProblem_.empty() && missing.isEmpty()) return;
    const std::string reason =
        screenProblem_.empty() ? "missing: " + missing.join(QLatin1Char(' ')).toStdString() : screenProblem_;
    if (under_ci()) FAIL() << reason;
    GTEST_SKIP() << reason;
  }

  // The scratch folders (the runtime folder the owner's alone), and the
  // settings tree: the CA trusted, Party A in the directory under its
  // serial.
  void ScratchWithPartyA() {
    ASSERT_TRUE(use_scratch_tmp({"docs", "run", "config", "data/applications"}));
    ASSERT_TRUE(QFile::setPermissions(path("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    platform::reg::RegistryKey ca;
    open_key(ca, "\\Certificats\\Ca");
    const std::vector<unsigned char> caDer = test_support::to_der(test_ca_certificate());
    ASSERT_TRUE(ca.SetBinary("CA", caDer.data(), static_cast<std::uint32_t>(caDer.size())));
    directory_user("2A", bytes(partyA().der));
  }

  // A desktop entry `id` of the scratch data folder (`body` after its
  // type), indexed anew.
  void DesktopEntry(const std::string& id, const std::string& body) {
    std::ofstream(path("data/applications/" + QString::fromStdString(id)).toStdString())
        << "[Desktop Entry]\nType=Application\n"
        << body;
    QString ignored;
    ASSERT_EQ(screen_->run(QStringLiteral("update-desktop-database"), {path("data/applications")}, &ignored), 0);
  }
  // The desktop's default program for `mime`: the desktop entry `id`.
  void DefaultProgram(const std::string& mime, const std::string& id, const std::string& body) {
    const QString list = path("config/mimeapps.list");
    const bool fresh = !QFile::exists(list);
    std::ofstream(list.toStdString(), std::ios::app)
        << (fresh ? "[Default Applications]\n" : "") << mime << "=" << id << "\n";
    DesktopEntry(id, body);
  }
  // The help pages open with a program that shows them in a window of its
  // own, titled kHelpTitle.
  void HelpProgram() {
    DefaultProgram("text/html", "dossar-help.desktop",
                   "Name=Help viewer\nMimeType=text/html;\nExec=xmessage -title " + kHelpTitle.toStdString() +
                       " -geometry 560x300+160+240 -timeout 300 -file %f\n");
  }

  // The program's environment: no session bus (Qt's tray speaks XEmbed, the
  // desktop starts programs itself), the scratch folders, the libraries of
  // the build tree.
  QProcessEnvironment ProgramEnv() const {
    QProcessEnvironment env = screen_->environment();
    env.remove(QStringLiteral("DOSSAR_TEST_UI_SCRIPT"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("run"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
    env.insert(QStringLiteral("DOSSAR_LIB_PATH"), QStringLiteral(DOSSAR_LIB_DIR ":" DOSSAR_STANDIN_LIB_DIR));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    return env;
  }

  QProcess* Start(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    return programs_.start(program, args, env, true);
  }

  test_support::XScreen& screen() const { return *screen_; }
  const test_support::ScreenUser& person() const { return person_; }
  void Picture(const std::string& name) { EXPECT_TRUE(screen_->picture(name)) << name; }

  static inline test_support::XScreen* screen_ = nullptr;
  static inline std::string screenProblem_;
  test_support::ScreenUser person_{*screen_};
  test_support::StartedPrograms programs_;
};

}  // namespace dsutils::testing
