// A text-keyed map of dynamic values, used to read JSON objects such as
// control-socket replies and release information.
//
// Thread-safety: a Map is a plain value. Concurrent const calls are safe;
// a Map that one thread modifies must not be used by another at the same time.
#ifndef TARSK_BASE_MAPS_H_
#define TARSK_BASE_MAPS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"

namespace tarsk::base::maps {

using types::Value;

class Map {
 public:
  // An empty map.
  Map();
  // The entries of `object` when it is a JSON object; an empty map otherwise.
  explicit Map(Value object);

  // The entry for `key`, or a null value when there is none. The reference
  // stays valid until the map is modified or destroyed.
  const Value& Get(std::string_view key) const;
  bool Has(std::string_view key) const;

  // The entry as a map when it is an object; nullopt otherwise (missing
  // included). The result is a copy.
  std::optional<Map> GetMap(std::string_view key) const;

  // The entry's elements when it is an array; empty otherwise.
  std::vector<Value> GetSlice(std::string_view key) const;

  // Get(key) through the conversions of types.h: missing entries give 0,
  // false or "", and text is parsed by the same rules.
  int64_t GetInt(std::string_view key) const { return types::Int(Get(key)); }
  int64_t GetInt64(std::string_view key) const { return types::Int64(Get(key)); }
  uint64_t GetUint64(std::string_view key) const { return types::Uint64(Get(key)); }
  double GetFloat64(std::string_view key) const { return types::Float64(Get(key)); }
  bool GetBool(std::string_view key) const { return types::Bool(Get(key)); }
  std::string GetString(std::string_view key) const { return types::String(Get(key)); }

  // Adds or replaces an entry.
  void Set(std::string key, Value value);

  size_t size() const { return object_.size(); }
  bool empty() const { return object_.empty(); }
  // The entries as a JSON object.
  const Value& AsValue() const { return object_; }

 private:
  Value object_;  // always an object
};

namespace internal {
void MergeInto(Map* dst, const Value& src);
void MergeInto(Map* dst, const Map& src);
}  // namespace internal

// A map holding the entries of every argument that is a map (a Map or a JSON
// object), later arguments overwriting earlier ones on equal keys. Arguments
// of other kinds are ignored, so NewMap(obj, 5) == NewMap(obj).
template <typename... Args>
Map NewMap(const Args&... values) {
  Map result;
  (internal::MergeInto(&result, values), ...);
  return result;
}

}  // namespace tarsk::base::maps

#endif  // TARSK_BASE_MAPS_H_
