#include "base/rands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

namespace tarsk::base::rands {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

class RandsTest : public testing::Test {
 protected:
  void TearDown() override { SetSourceForTesting(nullptr); }
};

TEST_F(RandsTest, InjectedSourceDrivesThePick) {
  struct {
    int64_t a, b;
    uint64_t bits;
    int64_t want;
  } cases[] = {
      {1, 10, 0, 1},
      {1, 10, 9, 10},  // upper end included
      {1, 10, 10, 1},  // wraps modulo the count
      {10, 1, 3, 4},   // bounds in either order
      {-5, 5, 12, -4},
      {7, 7, 123456, 7},
      {0, 9, (uint64_t{1} << 63) | 5, 5},  // only the low 63 bits are used
      {kMin, kMax, 12345, kMin},           // count wraps to zero
      {kMin, 0, uint64_t(kMax), -1},       // span beyond int64 does not overflow
      {0, kMax, ~uint64_t{0}, kMax},
  };
  for (const auto& c : cases) {
    SetSourceForTesting([bits = c.bits] { return bits; });
    EXPECT_EQ(Int(c.a, c.b), c.want) << c.a << ".." << c.b << " with " << c.bits;
  }
}

TEST_F(RandsTest, DefaultGeneratorCoversTheRange) {
  SetSourceForTesting([] { return uint64_t{0}; });
  SetSourceForTesting(nullptr);  // back to the real generator

  std::set<int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const int64_t v = Int(-1, 2);
    ASSERT_GE(v, -1);
    ASSERT_LE(v, 2);
    seen.insert(v);
  }
  // Missing one of four values in 1000 fair draws has probability ~4 * 0.75^1000.
  EXPECT_EQ(seen.size(), 4u);

  std::set<int64_t> wide;
  for (int i = 0; i < 100; ++i) wide.insert(Int(0, kMax));
  EXPECT_GT(wide.size(), 90u);
}

}  // namespace
}  // namespace tarsk::base::rands
