/*
 * Wraps a JSON object and reads a missing key as a shared null value, so the getters built on Get
 * need no separate presence check.
 */
#include "base/maps.h"

#include <utility>

namespace tarsk::base::maps {

Map::Map() : object_(Value::object()) {}

// The check keeps object_ an object, which the text-keyed operator[] in Set relies on: it throws
// on an array or a number.
Map::Map(Value object) : object_(object.is_object() ? std::move(object) : Value::object()) {}

const Value& Map::Get(std::string_view key) const {
  // Get returns a reference, so the fallback has to outlive the call.
  static const Value kNull;
  auto it = object_.find(key);
  return it == object_.end() ? kNull : *it;
}

bool Map::Has(std::string_view key) const { return object_.find(key) != object_.end(); }

std::optional<Map> Map::GetMap(std::string_view key) const {
  const Value& v = Get(key);
  if (!v.is_object()) return std::nullopt;
  return Map(v);
}

std::vector<Value> Map::GetSlice(std::string_view key) const {
  const Value& v = Get(key);
  if (!v.is_array()) return {};
  return std::vector<Value>(v.begin(), v.end());
}

void Map::Set(std::string key, Value value) { object_[std::move(key)] = std::move(value); }

namespace internal {

void MergeInto(Map* dst, const Value& src) {
  if (!src.is_object()) return;
  for (auto it = src.begin(); it != src.end(); ++it) dst->Set(it.key(), it.value());
}

void MergeInto(Map* dst, const Map& src) { MergeInto(dst, src.AsValue()); }

}  // namespace internal
}  // namespace tarsk::base::maps
