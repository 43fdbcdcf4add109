// Whether a program takes its answers from the file DOSSAR_TEST_UI_SCRIPT
// names: a build with the test hooks does, a build without them (what is
// shipped) never does. This source runs against both builds of the reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "dsutils/kit/test_script.h"

namespace dsutils::widgets {
namespace {

TEST(TestScriptSwitch, OnlyABuildWithTheTestHooksReadsTheVariable) {
  setenv("DOSSAR_TEST_UI_SCRIPT", "/tmp/answers", 1);
  const std::optional<QString> path = TestScriptPath();
  unsetenv("DOSSAR_TEST_UI_SCRIPT");
#ifdef SHIPPED_READER
  EXPECT_EQ(path, std::nullopt);
#else
  EXPECT_EQ(path, std::optional<QString>(QStringLiteral("/tmp/answers")));
#endif
  EXPECT_EQ(TestScriptPath(), std::nullopt);
}

}  // namespace
}  // namespace dsutils::widgets
