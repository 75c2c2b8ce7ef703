/*
 * Translates the node's record between JSON and a struct, and holds the current one for the
 * process. Parsing and storing are separate steps: ParseIndexNodeConfig touches no shared state,
 * and a record takes effect only through SetCurrentIndexNodeConfig. The record is guarded by a
 * mutex, while its id is also kept in an atomic that can be read without the lock.
 */
#include "configs/index_node_config.h"

#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>

#include "absl/base/thread_annotations.h"
#include "absl/strings/ascii.h"
#include "absl/synchronization/mutex.h"

namespace tarsk::configs {
namespace {

using base::Error;
using base::Result;
using Json = nlohmann::ordered_json;

Error WrongType(const std::string& key, std::string_view expected) {
  return Error::New("cannot decode '" + key + "': expected " + std::string(expected));
}

// The unsigned test must come first, because is_number_integer is also true for unsigned values
// and reading 2^64-1 as int64_t would change it. For a 32-bit field, 3000000000 exceeds 2147483647
// and is an error. A number with a fraction part, even 5.0, is not an integer here.
template <typename Int>
Error ReadInt(const Json& value, const std::string& key, Int* out) {
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return WrongType(key, "a number within range");
    }
    *out = static_cast<Int>(v);
    return Error();
  }
  if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
      return WrongType(key, "a number within range");
    }
    *out = static_cast<Int>(v);
    return Error();
  }
  return WrongType(key, "an integer");
}

absl::Mutex current_mu;
std::optional<IndexNodeConfig>* current ABSL_GUARDED_BY(current_mu) =
    new std::optional<IndexNodeConfig>();
std::atomic<int64_t> current_node_id{0};

}  // namespace

Result<IndexNodeConfig> ParseIndexNodeConfig(std::string_view json) {
  Json doc = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::New("invalid json for 'IndexNodeConfig'");
  if (!doc.is_object()) return Error::New("invalid json for 'IndexNodeConfig': not an object");

  IndexNodeConfig config;
  // ordered_json keeps the order of the document, which lets "ID" after "id" win.
  for (const auto& [key, value] : doc.items()) {
    // A null is skipped, not stored as zero: after "id": 5, an "ID": null leaves 5 in place.
    if (value.is_null()) continue;
    std::string name = absl::AsciiStrToLower(std::string(key));
    if (name == "id") {
      if (Error err = ReadInt(value, key, &config.Id); !err.ok()) return err;
    } else if (name == "port") {
      if (Error err = ReadInt(value, key, &config.Port); !err.ok()) return err;
    } else if (name == "ison") {
      if (!value.is_boolean()) return WrongType(key, "a boolean");
      config.IsOn = value.get<bool>();
    } else if (name == "ip") {
      if (!value.is_array()) return WrongType(key, "a list of strings");
      std::vector<std::string> ips;
      for (const Json& item : value) {
        if (!item.is_string()) return WrongType(key, "a list of strings");
        ips.push_back(item.get<std::string>());
      }
      // Replaces the list as a whole, so a second matching key doesn't append to the first.
      config.IP = std::move(ips);
    }
  }
  return config;
}

std::string IndexNodeConfigJSON(const IndexNodeConfig& config) {
  Json doc = Json::object();
  doc["id"] = config.Id;
  doc["isOn"] = config.IsOn;
  doc["ip"] = config.IP;
  doc["port"] = config.Port;
  // With the replace handler, invalid UTF-8 in an address becomes U+FFFD; the default handler
  // would throw.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<IndexNodeConfig> CurrentIndexNodeConfig() {
  absl::MutexLock lock(&current_mu);
  return *current;
}

void SetCurrentIndexNodeConfig(const IndexNodeConfig& config) {
  absl::MutexLock lock(&current_mu);
  *current = config;
  // Set while the lock is held, so whoever has got the new record from CurrentIndexNodeConfig also
  // sees its id.
  current_node_id = config.Id;
}

int64_t CurrentNodeId() { return current_node_id.load(); }
// Changes the id alone; the stored record keeps its own.
void SetCurrentNodeIdForTesting(int64_t id) { current_node_id = id; }

}  // namespace tarsk::configs
