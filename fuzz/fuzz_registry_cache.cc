// The registry cache file (data/node-status.cache) as recovery reads it. Every
// entry that comes back must be filed under its own id, or the health pass
// could never age it out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nodestatus/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tarsk::nodestatus::ParsedCache parsed = tarsk::nodestatus::ParseCache(text);
  for (const auto& [key, status] : parsed.entries) {
    if (status == nullptr || status->Id != key) __builtin_trap();
  }
  return 0;
}
