// The main program's start and stop over fakes: the DSUtil object that is
// missing, the single-instance lock taken elsewhere or impossible, a
// command-line copy beside the tray copy, and the stop order.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStringList>
#include <memory>
#include <optional>

#include "dossar/shell/dsutil_module.h"
#include "dossar/shell/program.h"
#include "dsutils/kit/file_dialog_service.h"
#include "dsutils/kit/prompt_service.h"
#include "platform/message_box.h"
#include "tests/dossar/fake_dsutil.h"
#include "tests/dossar/fake_tray_icon.h"

namespace dossar {
namespace {

using dsutils::widgets::ScriptedFileDialogService;
using dsutils::widgets::ScriptedPromptService;

// Everything the program touches, each step written into one log.
struct World {
  QStringList log;
  FakeTrayIcon icon;
  ScriptedPromptService prompts;
  ScriptedFileDialogService files;
  test_fakes::FakeUtil util;
  bool objectMissing = false;
  // true lets TryTake take the lock, false reports that another copy holds it, and nullopt means
  // no lock can be made, as the failure table uses these three.
  std::optional<bool> lockAnswer = true;
  // Counted on each TryTake, so a test can tell whether Start asked for the lock at all.
  int lockTries = 0;
  QStringList errors;

  class Source : public DSUtilSource {
   public:
    explicit Source(World& w) : w_(w) {}
    dsutils::IDSUtil* Create() override {
      w_.log << "object made";
      // When objectMissing is set, Create returns nullptr; Start then fails with status 1 and the
      // kMissingModules box, and never tries the lock.
      return w_.objectMissing ? nullptr : &w_.util;
    }
    // Release only logs, and the stop-order check needs this entry after "lock gone".
    void Release(dsutils::IDSUtil*) override { w_.log << "object released"; }

   private:
    World& w_;
  } source{*this};

  class Lock : public app::InstanceLock {
   public:
    explicit Lock(World& w) : w_(w) {}
    // The destructor logs, so the log shows when the program lets go of the lock it owns through
    // makeLock's unique_ptr.
    ~Lock() override { w_.log << "lock gone"; }
    std::optional<bool> TryTake() override {
      ++w_.lockTries;
      return w_.lockAnswer;
    }

   private:
    World& w_;
  };

  class Runner : public app::ProcessRunner {
   public:
    int Run(const QString&, const QStringList&) override { return 0; }
  } runner;

  ProgramServices services() {
    // The icon's removal hook is set on each call, so removing the icon writes to the same log as
    // the object and the lock.
    icon.onRemove = [this] { log << "icon removed"; };
    ProgramServices s;
    s.prompts = &prompts;
    s.files = &files;
    s.dsutil = &source;
    s.icon = &icon;
    // Each call makes a new Lock bound to this World, and the program owns it.
    s.makeLock = [this] { return std::make_unique<Lock>(*this); };
    s.runner = &runner;
    s.programFolder = QStringLiteral("/nonexistent/bin");
    // Error text is collected rather than printed, so a case can check whether any line went to
    // standard error.
    s.printError = [this](const QString& text) { errors << text; };
    // quit ignores its status, so no path through the program ends the test process.
    s.quit = [](int) {};
    return s;
  }
};

TEST(ProgramStart, TheTrayCopyTakesTheLockShowsTheIconAndStopsInOrder) {
  World w;
  {
    Program program(w.services());
    // nullopt means the program keeps running as the tray copy; a value would be the status to
    // exit with.
    EXPECT_EQ(program.Start({}), std::nullopt);
    EXPECT_TRUE(program.ShowIcon());
    EXPECT_EQ(w.icon.adds, 1);
    EXPECT_EQ(w.lockTries, 1);
    program.Stop();
    // The icon goes before the object is released, and the lock with it.
    EXPECT_EQ(w.log, (QStringList{"object made", "icon removed", "lock gone", "object released"}));
  }
  // The count is still 1 after the program is destroyed, so leaving scope does not remove the icon
  // a second time.
  EXPECT_EQ(w.icon.removes, 1);
  EXPECT_TRUE(w.prompts.seen().empty());
}

TEST(ProgramStart, FailuresToStart) {
  struct Case {
    const char* name;
    bool objectMissing;
    std::optional<bool> lock;
    int status;
    const char* box;  // nullptr: none
    unsigned flags;
    bool stderrLine;
  };
  const Case cases[] = {
      {"no DSUtil object", true, true, 1, kMissingModules, dsutils::MB_OK | dsutils::MB_ICONSTOP, true},
      {"another copy runs", false, false, 0, kAlreadyRunning, dsutils::MB_OK | dsutils::MB_ICONSTOP, false},
      {"no lock can be made", false, std::nullopt, 1, nullptr, 0, true},
  };
  for (const Case& c : cases) {
    World w;
    w.objectMissing = c.objectMissing;
    w.lockAnswer = c.lock;
    Program program(w.services());
    // Each failure returns a status: 1 without the object or without a lock, and 0 when another
    // copy already runs.
    EXPECT_EQ(program.Start({}), std::optional<int>(c.status)) << c.name;
    EXPECT_EQ(w.icon.adds, 0) << c.name;
    if (c.box != nullptr) {
      ASSERT_EQ(w.prompts.seen().size(), 1u) << c.name;
      EXPECT_EQ(w.prompts.seen()[0].text, QString::fromUtf8(c.box)) << c.name;
      EXPECT_EQ(w.prompts.seen()[0].flags, c.flags) << c.name;
    } else {
      EXPECT_TRUE(w.prompts.seen().empty()) << c.name;
    }
    EXPECT_EQ(!w.errors.isEmpty(), c.stderrLine) << c.name;
    // Without the object the lock is never asked for.
    EXPECT_EQ(w.lockTries, c.objectMissing ? 0 : 1) << c.name;
  }
}

TEST(ProgramStart, ACommandLineCopyLeavesTheLockAloneAndEndsWithItsJob) {
  World w;
  // Without arguments this answer would end the start as "another copy runs"; lockTries stays 0
  // here because a command-line start never asks.
  w.lockAnswer = false;  // a tray copy runs
  Program program(w.services());
  const QList<app::Argument> arguments{{QStringLiteral("-e"), true}, {QStringLiteral("--in=/tmp/Отчёт.txt"), true}};
  w.util.result = 0;
  EXPECT_EQ(program.Start(arguments), std::optional<int>(0));
  EXPECT_EQ(w.lockTries, 0);
  EXPECT_EQ(w.icon.adds, 0);
  EXPECT_TRUE(w.prompts.seen().empty());
  // The fake records one CommanLineEx call with the arguments joined by '|', and the Cyrillic path
  // reaches it unchanged.
  EXPECT_EQ(w.util.calls, QStringList{QStringLiteral("CommanLineEx(-e|--in=/tmp/Отчёт.txt)")});
}

}  // namespace
}  // namespace dossar
