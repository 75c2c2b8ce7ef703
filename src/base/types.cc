/*
 * Converts dynamic JSON values to integers, floats, booleans and text without reporting failure:
 * text that does not parse counts as zero, and numbers too large for an integer type stop at its
 * limit. Integer conversions take two steps: ReadNumber produces a Number in the value's own kind,
 * using NumberFromText for text, and Fit clamps it to the target type. Float32 and Float64 parse
 * text directly and use ReadNumber for other values. Bool builds on Int64, while String formats
 * each kind itself.
 */
#include "base/types.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace tarsk::base::types {
namespace {

// from_chars takes no leading '+', which the decimal rules allow; a second
// sign after it ("+-5") stays invalid.
bool StripPlus(std::string_view* s) {
  // No plus sign means nothing to strip, which counts as success; a lone "+" fails below.
  if (s->empty() || s->front() != '+') return true;
  s->remove_prefix(1);
  return !s->empty() && s->front() != '-';
}

template <typename T>
std::optional<T> ParseWhole(std::string_view s) {
  if (!StripPlus(&s)) return std::nullopt;
  T value{};
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value);
  // The whole text must be consumed, so "12abc" fails instead of giving 12. A value out of range
  // for T fails too, which lets NumberFromText go on to another type.
  if (ec != std::errc() || ptr != end || s.empty()) return std::nullopt;
  return value;
}

// How a value reads as a number, before it is fitted into the target type.
struct Number {
  // kind tells which one of the three members holds the value. They are separate because a double
  // cannot represent every 64-bit integer exactly.
  enum Kind { kSigned, kUnsigned, kFloat } kind = kSigned;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

Number Signed(int64_t i) { return Number{Number::kSigned, i, 0, 0}; }
Number Unsigned(uint64_t u) { return Number{Number::kUnsigned, 0, u, 0}; }
Number Float(double d) { return Number{Number::kFloat, 0, 0, d}; }

// The text held by a string or a byte sequence; false for other kinds.
bool TextOf(const Value& v, std::string_view* text) {
  // The resulting view borrows the storage of v, so it must not be used after v changes or is
  // destroyed.
  if (v.is_string()) {
    *text = v.get_ref<const std::string&>();
    return true;
  }
  if (v.is_binary()) {
    const auto& bytes = v.get_binary();
    *text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  return false;
}

// Chooses how text is parsed, not how wide the result is. Values that are already numbers are
// unaffected: 5000000000 passes through Int unchanged.
enum class TextWidth { k32, k64 };

Number NumberFromText(std::string_view text, TextWidth width) {
  if (width == TextWidth::k32) {
    if (auto i = ParseWhole<int64_t>(text); i && *i >= std::numeric_limits<int32_t>::min() &&
                                            *i <= std::numeric_limits<int32_t>::max()) {
      return Signed(*i);
    }
    // Integers outside int32 land here too and are rounded to float precision: "2147483649" gives
    // 2147483648 through Int but stays exact through Int64.
    if (auto f = ParseWhole<float>(text)) return Float(*f);
    return Signed(0);
  }
  if (auto i = ParseWhole<int64_t>(text)) return Signed(*i);
  // Keeps Uint64 exact above INT64_MAX, where the double parse would round.
  if (auto u = ParseWhole<uint64_t>(text)) return Unsigned(*u);
  // Takes fractions, exponents and integers beyond 64 bits: "1.9" ends as 1 once Fit truncates it,
  // and a 1 followed by 20 zeros ends as the type's maximum.
  if (auto f = ParseWhole<double>(text)) return Float(*f);
  return Signed(0);
}

Number ReadNumber(const Value& v, TextWidth width) {
  switch (v.type()) {
    case Value::value_t::boolean: return Signed(v.get<bool>() ? 1 : 0);
    case Value::value_t::number_integer: return Signed(v.get<int64_t>());
    case Value::value_t::number_unsigned: return Unsigned(v.get<uint64_t>());
    case Value::value_t::number_float: return Float(v.get<double>());
    // Text is handled after the switch; null, arrays and objects fall through to 0.
    default: break;
  }
  std::string_view text;
  if (TextOf(v, &text)) return NumberFromText(text, width);
  return Signed(0);
}

template <typename T>
T Fit(const Number& n) {
  using Limits = std::numeric_limits<T>;
  switch (n.kind) {
    case Number::kSigned:
      // cmp_less compares by value across signedness. With a plain < and an unsigned 64-bit T, -1
      // would turn into a huge number and miss the clamp to 0.
      if (std::cmp_less(n.i, Limits::min())) return Limits::min();
      if (std::cmp_greater(n.i, Limits::max())) return Limits::max();
      return static_cast<T>(n.i);
    case Number::kUnsigned:
      if (std::cmp_greater(n.u, Limits::max())) return Limits::max();
      return static_cast<T>(n.u);
    case Number::kFloat: {
      // NaN makes both range checks below false and would reach the cast, which is undefined for
      // it.
      if (std::isnan(n.d)) return 0;
      const double d = std::trunc(n.d);
      // 2^digits is one past max and exactly representable; min is -2^digits or 0.
      if (d >= std::ldexp(1.0, Limits::digits)) return Limits::max();
      if (d < static_cast<double>(Limits::min())) return Limits::min();
      return static_cast<T>(d);
    }
  }
  return 0;
}

template <typename T>
T ToInteger(const Value& v, TextWidth width) {
  return Fit<T>(ReadNumber(v, width));
}

double NumberToDouble(const Number& n) {
  switch (n.kind) {
    case Number::kSigned: return static_cast<double>(n.i);
    case Number::kUnsigned: return static_cast<double>(n.u);
    case Number::kFloat: return n.d;
  }
  return 0;
}

}  // namespace

int64_t Int(const Value& v) { return ToInteger<int64_t>(v, TextWidth::k32); }
int8_t Int8(const Value& v) { return ToInteger<int8_t>(v, TextWidth::k32); }
int16_t Int16(const Value& v) { return ToInteger<int16_t>(v, TextWidth::k32); }
int32_t Int32(const Value& v) { return ToInteger<int32_t>(v, TextWidth::k32); }
int64_t Int64(const Value& v) { return ToInteger<int64_t>(v, TextWidth::k64); }
uint64_t Uint(const Value& v) { return ToInteger<uint64_t>(v, TextWidth::k32); }
uint8_t Uint8(const Value& v) { return ToInteger<uint8_t>(v, TextWidth::k32); }
uint16_t Uint16(const Value& v) { return ToInteger<uint16_t>(v, TextWidth::k32); }
uint32_t Uint32(const Value& v) { return ToInteger<uint32_t>(v, TextWidth::k32); }
uint64_t Uint64(const Value& v) { return ToInteger<uint64_t>(v, TextWidth::k64); }

float Float32(const Value& v) {
  std::string_view text;
  // Parsing straight to float rounds once; going through double could round twice and give a
  // neighbouring value.
  if (TextOf(v, &text)) return ParseWhole<float>(text).value_or(0.0f);
  const double d = NumberToDouble(ReadNumber(v, TextWidth::k64));
  // Converting an out-of-range double to float is undefined; saturate to infinity.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    return d > 0 ? kInf : -kInf;
  }
  // NaN and infinities skip the check above and keep their meaning in this cast.
  return static_cast<float>(d);
}

double Float64(const Value& v) {
  std::string_view text;
  if (TextOf(v, &text)) return ParseWhole<double>(text).value_or(0.0);
  return NumberToDouble(ReadNumber(v, TextWidth::k64));
}

bool Bool(const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  // The value is truncated before the test, so 0.5 is false, as are negative numbers. The text "2"
  // is true, while "true" does not parse as a number and gives false.
  return Int64(v) > 0;
}

std::string String(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return std::string();
    case Value::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float: {
      // DBL_MAX has 309 integer digits; 6 decimals, sign and point fit in 330.
      char buf[330];
      auto r = std::to_chars(buf, buf + sizeof(buf), v.get<double>(), std::chars_format::fixed, 6);
      std::string_view out(buf, r.ptr - buf);
      constexpr std::string_view kZeroFraction = ".000000";
      // Only a fraction of six zeros is cut: 3.0 gives "3", but 1.5 stays "1.500000".
      if (out.ends_with(kZeroFraction)) out.remove_suffix(kZeroFraction.size());
      return std::string(out);
    }
    case Value::value_t::string: return v.get<std::string>();
    case Value::value_t::binary: {
      std::string_view text;
      // The result can be ignored because TextOf succeeds for binary values.
      TextOf(v, &text);
      return std::string(text);
    }
    // Booleans, arrays and objects become compact JSON text.
    default:
      // Invalid UTF-8 inside would make dump() throw; replace it instead.
      return v.dump(-1, ' ', false, Value::error_handler_t::replace);
  }
}

}  // namespace tarsk::base::types
