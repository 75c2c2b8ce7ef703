#include "fnv/fnv.h"

#include <gtest/gtest.h>

namespace tarsk::fnv {
namespace {

// Byte-wise FNV-1a, to show where code points and bytes part ways.
uint64_t BytewiseFnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

TEST(FnvTest, CodePointsNotBytes) {
  EXPECT_EQ(HashCodePoints("abc"), 0xe71fa2190541574bULL);
  EXPECT_EQ(HashCodePoints("abc") % 20, 11u);
  EXPECT_EQ(HashCodePoints("\xC3\xA9"), 0xaf64644c8602d3a4ULL);  // é, U+00E9
  EXPECT_EQ(HashCodePoints("\xC3\xA9") % 20, 12u);
  EXPECT_EQ(BytewiseFnv1a("\xC3\xA9") % 20, 17u);
  EXPECT_EQ(HashCodePoints(""), 14695981039346656037ULL);
  EXPECT_EQ(HashCodePoints("0123456789abcdef"), BytewiseFnv1a("0123456789abcdef"));
}

TEST(FnvTest, InvalidBytesCountAsReplacementCharacter) {
  // Each stray byte is U+FFFD (EF BF BD when well-formed) and advances one byte.
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string invalid, equivalent;
  } cases[] = {
      {"\xFF", replacement},
      {"a\x80z", "a" + replacement + "z"},
      {"\xC3", replacement},                            // truncated sequence
      {"\xC0\xAF", replacement + replacement},          // overlong form
      {"\xED\xA0\x80", replacement + replacement + replacement},  // surrogate
      {"\xE2\x82", replacement + replacement},          // truncated 3-byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashCodePoints(c.invalid), HashCodePoints(c.equivalent));
  }
}

}  // namespace
}  // namespace tarsk::fnv
