/*
 * Checks how the machine's memory size becomes a whole number of gigabytes and then a byte
 * ceiling, first with fixed numbers and then against the running system.
 */
#include "mem/mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace tarsk::mem {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(MemTest, GigabytesAndCeilingFollowTotalMemory) {
  struct Case {
    const char* name;
    uint64_t total_bytes;
    int64_t gb;
    int64_t ceiling;
  };
  // Bytes are cut down to whole GiB with a floor of 1, and the ceiling is 80 percent of that
  // rounded figure, fraction dropped. For 2 GiB, 2147483648 * 0.8 = 1717986918.4 gives 1717986918.
  // The 15.9 GiB case gets the ceiling of 15.
  const Case cases[] = {
      {"half a GiB rounds up to the floor of 1", kGiB / 2, 1, 858993459},
      {"nothing at all", 0, 1, 858993459},
      {"one byte short of 2 GiB", 2 * kGiB - 1, 1, 858993459},
      {"exactly 2 GiB", 2 * kGiB, 2, 1717986918},
      {"15.9 GiB rounds down", 15 * kGiB + kGiB * 9 / 10, 15, 12884901888},
      {"256 GiB", 256 * kGiB, 256, 219902325555},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t gb = MemoryGBFromTotalBytes(c.total_bytes);
    EXPECT_EQ(gb, c.gb);
    EXPECT_EQ(CeilingBytesForGB(gb), c.ceiling);
  }
}

TEST(MemTest, ParsesMemTotal) {
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  };
  // The unit kB multiplies by 1024, and a bare number counts as bytes. Another unit or a word
  // gives no value, and the line may stand anywhere, with or without a final newline.
  const Case cases[] = {
      {"MemTotal:       16314628 kB\nMemFree:         1 kB\n", uint64_t{16314628} * 1024},
      {"MemFree:  1 kB\nMemTotal:\t524288 kB", uint64_t{524288} * 1024},
      {"MemTotal: 4096\n", 4096},
      {"MemFree: 1 kB\n", std::nullopt},
      {"MemTotal: lots kB\n", std::nullopt},
      {"MemTotal: 12 MB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseMemTotalBytes(c.text), c.bytes);
  }
}

TEST(MemTest, ProbeSetsTheCeilingOfThisMachine) {
  // This needs Linux, since the expected figure comes from the same system file.
  std::ifstream in("/proc/meminfo");
  ASSERT_TRUE(in) << "no /proc/meminfo";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<uint64_t> total = ParseMemTotalBytes(text);
  ASSERT_TRUE(total.has_value());

  const int64_t gb = SystemMemoryGB();
  EXPECT_EQ(gb, MemoryGBFromTotalBytes(*total));
  EXPECT_EQ(MemoryCeilingBytes(), CeilingBytesForGB(gb));
  EXPECT_EQ(SystemMemoryGB(), gb);  // cached
}

}  // namespace
}  // namespace tarsk::mem
