// Conversions of dynamic values to fixed types.
//
// A dynamic value is a JSON value: null, boolean, signed or unsigned 64-bit
// integer, double, text, byte sequence, array or object. Every conversion is
// total; it never fails and never throws:
//
//  - null, arrays and objects give 0 (Bool: false; String: see below);
//    booleans give 1 or 0.
//  - Numbers saturate at the target's range instead of wrapping: 300 gives 127
//    for Int8, any negative value gives 0 for every unsigned target (Uint and
//    Uint64 included), 2^64-1 gives INT64_MAX for Int64. Floating-point values
//    are truncated toward zero first; NaN gives 0.
//  - Text (and a byte sequence, read as text) is first parsed as a decimal
//    integer with an optional sign: within the 32-bit signed range for Int,
//    Int8 to Int32 and Uint to Uint32, within 64 bits for Int64 and Uint64.
//    When that fails it is parsed as a floating-point number (float precision
//    for the first group, double for the second) and converted as above; when
//    that fails too the result is 0. Blanks around the number make it invalid,
//    so " 5" gives 0. Hence Int32("3000000000") == INT32_MAX (via the float
//    parse) and Int("12.7") == 12.
//
// Thread-safety: stateless; safe to call from any thread.
#ifndef TARSK_BASE_TYPES_H_
#define TARSK_BASE_TYPES_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tarsk::base::types {

using Value = nlohmann::json;

// Int and Uint are 64 bits wide; they differ from Int64 and Uint64 only in
// parsing text within the 32-bit range before falling back to float.
int64_t Int(const Value& v);
int8_t Int8(const Value& v);
int16_t Int16(const Value& v);
int32_t Int32(const Value& v);
int64_t Int64(const Value& v);
uint64_t Uint(const Value& v);
uint8_t Uint8(const Value& v);
uint16_t Uint16(const Value& v);
uint32_t Uint32(const Value& v);
uint64_t Uint64(const Value& v);

// Text is parsed as a floating-point number of the target's precision ("inf"
// and "nan" are accepted), 0 when invalid or out of range. Doubles beyond the
// float range give an infinity for Float32.
float Float32(const Value& v);
double Float64(const Value& v);

// A boolean unchanged; anything else is true exactly when Int64(v) > 0, so
// "1" is true and "true" is false.
bool Bool(const Value& v);

// Integers in decimal; floating-point numbers with six decimals, except that
// an all-zero fraction is dropped (2.0 gives "2", 1.5 gives "1.500000"); text
// unchanged; a byte sequence as the text it holds; null as ""; anything else
// as compact JSON ("true", "[1,2]").
std::string String(const Value& v);

}  // namespace tarsk::base::types

#endif  // TARSK_BASE_TYPES_H_
