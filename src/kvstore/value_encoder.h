// Value encoders: how a table's values become stored bytes and back, and which
// bytes of a value an index on a field carries.
#ifndef TARSK_KVSTORE_VALUE_ENCODER_H_
#define TARSK_KVSTORE_VALUE_ENCODER_H_

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace tarsk::kvstore {

// Implementations must be safe for concurrent use (the integer encoder has no state).
template <typename T>
class ValueEncoder {
 public:
  virtual ~ValueEncoder() = default;
  // Stored bytes back to a value. EmptyValueError() says the bytes hold no
  // value; readers then use T{} without error.
  virtual base::Result<T> Decode(std::string_view bytes) const = 0;
  virtual base::Result<std::string> Encode(const T& value) const = 0;
  // The bytes of one field of `value`, as that field's index keys carry them.
  virtual base::Result<std::string> EncodeField(const T& value,
                                                std::string_view field_name) const = 0;
};

template <typename T>
concept EncodableInteger = std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
    std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, int8_t> ||
    std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>;

// Integers, with encodings that never fail:
//   unsigned 8..64 bit: fixed width, big-endian, so byte order is numeric order
//     (field walks rely on it); bytes of any other length decode to 0;
//   signed 8..32 bit: decimal text; signed 64 bit: base-16 text, lower case,
//     "-" for negatives; text that does not parse decodes to 0.
// Every field of an integer value indexes the value itself.
template <EncodableInteger T>
class IntValueEncoder final : public ValueEncoder<T> {
 public:
  base::Result<T> Decode(std::string_view bytes) const override { return DecodeInt(bytes); }
  base::Result<std::string> Encode(const T& value) const override { return EncodeInt(value); }
  base::Result<std::string> EncodeField(const T& value, std::string_view) const override {
    return EncodeInt(value);
  }

  static std::string EncodeInt(T value);
  static T DecodeInt(std::string_view bytes);

 private:
  static T Saturate(double v);
};

template <EncodableInteger T>
std::string IntValueEncoder<T>::EncodeInt(T value) {
  if constexpr (std::is_unsigned_v<T>) {
    std::string out(sizeof(T), '\0');
    for (size_t i = 0; i < sizeof(T); ++i) {
      out[sizeof(T) - 1 - i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i));
    }
    return out;
  } else {
    char buf[24];
    const int base = sizeof(T) == 8 ? 16 : 10;
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, base);
    return std::string(buf, end);
  }
}

template <EncodableInteger T>
T IntValueEncoder<T>::DecodeInt(std::string_view bytes) {
  if constexpr (std::is_unsigned_v<T>) {
    if (bytes.size() != sizeof(T)) return 0;
    uint64_t v = 0;
    for (char c : bytes) v = (v << 8) | static_cast<uint8_t>(c);
    return static_cast<T>(v);
  } else if constexpr (sizeof(T) == 8) {
    bool negative = false;
    if (!bytes.empty() && (bytes.front() == '+' || bytes.front() == '-')) {
      negative = bytes.front() == '-';
      bytes.remove_prefix(1);
    }
    uint64_t magnitude = 0;
    const char* last = bytes.data() + bytes.size();
    auto [end, ec] = std::from_chars(bytes.data(), last, magnitude, 16);
    if (bytes.empty() || ec != std::errc() || end != last) return 0;
    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (magnitude > kMaxPositive + (negative ? 1 : 0)) return 0;
    return negative ? static_cast<T>(uint64_t{0} - magnitude) : static_cast<T>(magnitude);
  } else {
    // A decimal integer, else a number with a fraction; either saturated to T's range.
    const char* first = bytes.data();
    const char* last = bytes.data() + bytes.size();
    if (first == last) return 0;
    int64_t whole = 0;
    if (auto [end, ec] = std::from_chars(first, last, whole); ec == std::errc() && end == last) {
      return Saturate(static_cast<double>(whole));
    }
    double real = 0;
    if (auto [end, ec] = std::from_chars(first, last, real); ec == std::errc() && end == last) {
      return Saturate(real);
    }
    return 0;
  }
}

template <EncodableInteger T>
T IntValueEncoder<T>::Saturate(double v) {
  if (v != v) return 0;  // NaN
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace tarsk::kvstore

#endif  // TARSK_KVSTORE_VALUE_ENCODER_H_
