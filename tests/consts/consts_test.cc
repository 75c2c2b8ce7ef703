/*
 * Pins how the command line decides whether a process counts as a test run and whether it counts
 * as the main one. The two answers are independent: "main.exe stop" is testing but not main, while
 * "/tmp/___dir/tarsk-index stop" is main but not testing.
 */
#include "consts/consts.h"

#include <gtest/gtest.h>

namespace tarsk::consts {
namespace {

TEST(ConstsTest, TestingAndMainRules) {
  struct Case {
    std::vector<std::string_view> args;
    bool testing, main;
  } cases[] = {
      {{"/usr/bin/tarsk-index"}, false, true},
      {{"/usr/bin/tarsk-index", "debug"}, false, true},
      {{"tarsk-index", "pprof"}, false, true},
      {{"tarsk-index", "status"}, false, false},
      {{"/tmp/go-build/main", "status"}, true, false},
      {{"main.exe", "stop"}, true, false},
      {{"/tmp/___go_build_x", "stop"}, true, true},
      {{"/tmp/x/pkg.test", "stop"}, true, true},
      {{"/tmp/x/pkg.test.exe", "stop"}, true, true},
      {{"/tmp/___dir/tarsk-index", "stop"}, false, true},  // path rule, not name rule
      {{"/tmp/x.testing", "stop"}, false, false},
  };
  // The testing rule sees only the program path; the main rule needs the arguments as well.
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeIsTesting(c.args[0]), c.testing) << c.args[0];
    EXPECT_EQ(ComputeIsMain(c.args), c.main) << c.args[0];
  }
}

}  // namespace
}  // namespace tarsk::consts
