#include "base/strings.h"

#include <gtest/gtest.h>

namespace tarsk::base::strings {
namespace {

TEST(VersionCompareTest, Table) {
  struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"", "", 0},
      {"", "1", -1},
      {"1", "", 1},
      {"1.0.1", "1.0.1", 0},
      {"1.10", "1.9", 1},  // numeric, not lexical
      {"1.9", "1.10", -1},
      {"2", "10", -1},
      {"1.0", "1.0.0", -1},  // more components is greater
      {"1.0.0", "1.0", 1},
      {"1.2", "1.2.0", -1},
      {"1.10.0", "1.9.9", 1},
      {"01.2", "1.2", 0},    // leading zeros are padding
      {"1..2", "1..2", 0},   // empty components on both sides are skipped
      {"1..2", "1.0.2", 0},  // an empty component pads to zeros
      {"1..3", "1.0.2", 1},
      {"1.a", "1.b", -1},  // non-digits compare bytewise
      {"1.2.", "1.2", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionCompare(c.a, c.b), c.want) << "'" << c.a << "' vs '" << c.b << "'";
  }
}

}  // namespace
}  // namespace tarsk::base::strings
