/*
 * Runs the conversions between dynamic values and plain C++ types through a single table. Each row
 * names a conversion, an input and the expected result, and the loop at the end compares them as
 * Values. The rows show that input which cannot be converted gives a zero value, and that integers
 * out of range stop at the nearest limit.
 */
#include "base/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace tarsk::base::types {
namespace {

// Each conversion's result wrapped back into a Value, so that one table can
// hold all of them; Value equality also checks the kind (true != 1).
template <auto F>
Value Via(const Value& v) {
  return Value(F(v));
}

Value Text(const char* s) { return Value(s); }
// The length comes from strlen, so the closing null byte is left out and an embedded one would cut
// the data short.
Value Bytes(const char* s) { return Value::binary(std::vector<uint8_t>(s, s + strlen(s))); }

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kUint64Max = std::numeric_limits<uint64_t>::max();

// Integer results saturate: Int8 turns 300 into 127 and -300 into -128, and unsigned types turn -5
// into 0. Fractions are cut toward zero, so -2.9 becomes -2, and NaN becomes 0. Text must be a
// number from end to end: "12.7" gives 12, but " 5", "5 " and "0x10" give 0.
TEST(TypesTest, Conversions) {
  struct {
    // Used just for the failure message, so it has to be kept in step with the function beside it
    // by hand.
    const char* conversion;
    // Via gives each conversion this same signature, whatever type it returns, which lets one
    // array hold them all.
    Value (*convert)(const Value&);
    Value in;
    // Bool goes through the integer: 0.5 is cut to 0 and gives false, 2.5 gives true, and the text
    // "true" is no number, so it gives false. String prints a double with six decimals and drops a
    // fraction that is all zeros: 0.1 gives "0.100000", 2.0 gives "2". The text "1e999" overflows
    // to 0.0, whereas the number 1e300 narrowed to Float32 becomes infinity.
    Value want;
  } cases[] = {
      // Text to integer: 32-bit decimal parse first, then float.
      {"Int32", Via<Int32>, Text("3000000000"), 2147483647},
      {"Int", Via<Int>, Text("3000000000"), 3000000000},
      {"Uint32", Via<Uint32>, Text("3000000000"), 3000000000u},
      {"Int", Via<Int>, Text("12.7"), 12},
      {"Int", Via<Int>, Text("-12.7"), -12},
      {"Int", Via<Int>, Text("1e3"), 1000},
      {"Int", Via<Int>, Text("+5"), 5},
      {"Int", Via<Int>, Text(" 5"), 0},
      {"Int", Via<Int>, Text("5 "), 0},
      {"Int", Via<Int>, Text("+-5"), 0},
      {"Int", Via<Int>, Text(""), 0},
      {"Int", Via<Int>, Text("abc"), 0},
      {"Int", Via<Int>, Text("0x10"), 0},
      // 2^53 + 1: exact through the 64-bit parse, rounded through float.
      {"Int64", Via<Int64>, Text("9007199254740993"), 9007199254740993},
      {"Int", Via<Int>, Text("9007199254740993"), 9007199254740992},
      {"Uint64", Via<Uint64>, Text("18446744073709551615"), kUint64Max},
      {"Int64", Via<Int64>, Text("18446744073709551615"), kInt64Max},
      {"Uint64", Via<Uint64>, Text("-5"), 0u},
      {"Uint", Via<Uint>, Text("-5"), 0u},
      {"Int8", Via<Int8>, Text("300"), 127},
      {"Int", Via<Int>, Bytes("42"), 42},
      // Numbers to integer: saturation and truncation.
      {"Int8", Via<Int8>, 300, 127},
      {"Int8", Via<Int8>, -300, -128},
      {"Int16", Via<Int16>, 70000, 32767},
      {"Uint8", Via<Uint8>, -5, 0u},
      {"Uint", Via<Uint>, -5, 0u},
      {"Uint64", Via<Uint64>, -1, 0u},
      {"Uint8", Via<Uint8>, 255.9, 255u},
      {"Uint32", Via<Uint32>, -1.5, 0u},
      {"Int32", Via<Int32>, -2.9, -2},
      {"Int64", Via<Int64>, 1e30, kInt64Max},
      {"Int64", Via<Int64>, -1e30, kInt64Min},
      {"Uint64", Via<Uint64>, 1e30, kUint64Max},
      {"Int64", Via<Int64>, std::nan(""), 0},
      {"Int64", Via<Int64>, kUint64Max, kInt64Max},
      {"Uint64", Via<Uint64>, kUint64Max, kUint64Max},
      {"Int", Via<Int>, true, 1},
      {"Int", Via<Int>, nullptr, 0},
      {"Int", Via<Int>, Value::array({1}), 0},
      {"Int", Via<Int>, Value::object(), 0},
      // Floating point.
      {"Float64", Via<Float64>, Text("x"), 0.0},
      {"Float64", Via<Float64>, Text("1.5"), 1.5},
      {"Float64", Via<Float64>, Text("0.1"), 0.1},
      {"Float32", Via<Float32>, Text("0.1"), 0.1f},
      {"Float64", Via<Float64>, Text("1e999"), 0.0},
      {"Float64", Via<Float64>, 7, 7.0},
      {"Float64", Via<Float64>, true, 1.0},
      {"Float64", Via<Float64>, nullptr, 0.0},
      {"Float32", Via<Float32>, 1e300, std::numeric_limits<float>::infinity()},
      // Bool: unchanged, else Int64 > 0.
      {"Bool", Via<Bool>, true, true},
      {"Bool", Via<Bool>, false, false},
      {"Bool", Via<Bool>, Text("1"), true},
      {"Bool", Via<Bool>, Text("0"), false},
      {"Bool", Via<Bool>, Text("true"), false},
      {"Bool", Via<Bool>, nullptr, false},
      {"Bool", Via<Bool>, -3, false},
      {"Bool", Via<Bool>, 0.5, false},
      {"Bool", Via<Bool>, 2.5, true},
      // String.
      {"String", Via<String>, 2.0, "2"},
      {"String", Via<String>, -2.0, "-2"},
      {"String", Via<String>, 0.1, "0.100000"},
      {"String", Via<String>, 1.5, "1.500000"},
      {"String", Via<String>, 1e20, "100000000000000000000"},
      {"String", Via<String>, 1e-7, "0"},  // rounds to an all-zero fraction
      {"String", Via<String>, 42, "42"},
      {"String", Via<String>, -7, "-7"},
      {"String", Via<String>, kUint64Max, "18446744073709551615"},
      {"String", Via<String>, Text("text"), "text"},
      {"String", Via<String>, Bytes("ab"), "ab"},
      {"String", Via<String>, nullptr, ""},
      {"String", Via<String>, true, "true"},
      {"String", Via<String>, Value::array({1, "a"}), R"([1,"a"])"},
  };
  for (const auto& c : cases) {
    // The conversion and the dumped input identify the failing row, since all rows share this one
    // line.
    EXPECT_EQ(c.convert(c.in), c.want) << c.conversion << "(" << c.in.dump() << ")";
  }
}

}  // namespace
}  // namespace tarsk::base::types
