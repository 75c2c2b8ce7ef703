// A node-local settings file as every loader reads it, whichever way it treats
// unknown keys. A mapping handed back must hold each key once (and, when
// unknown keys are refused, only known ones): the loaders look their keys up
// on it trusting just that.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "settingsfile/settings_file.h"

namespace {

constexpr std::string_view kPath = "configs/fuzz.yaml";
constexpr std::string_view kKnown[] = {"allow", "tls.certFile", "limits.maxConnections",
                                       "metrics.listen"};

void Check(std::string_view text, tarsk::settingsfile::UnknownKeys unknown) {
  tarsk::base::Result<YAML::Node> root = tarsk::settingsfile::Load(kPath, text, kKnown, unknown);
  if (!root.ok()) {
    if (!root.error().message().starts_with(std::string(kPath) + ": ")) __builtin_trap();
    return;
  }
  if (!root->IsMap()) __builtin_trap();
  std::set<std::string> seen;
  for (const auto& entry : *root) {
    if (!entry.first.IsScalar()) {
      if (unknown == tarsk::settingsfile::UnknownKeys::kRefuse) __builtin_trap();
      continue;
    }
    const std::string& key = entry.first.Scalar();
    if (!seen.insert(key).second) __builtin_trap();
    bool known = false;
    for (std::string_view k : kKnown) known = known || k == key;
    if (!known && unknown == tarsk::settingsfile::UnknownKeys::kRefuse) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(text, tarsk::settingsfile::UnknownKeys::kRefuse);
  Check(text, tarsk::settingsfile::UnknownKeys::kIgnore);
  return 0;
}
