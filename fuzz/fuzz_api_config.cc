// configs/api_index.yaml as the loader reads it: parsed, then validated.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "configs/api_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = tarsk::configs::ParseAPIConfig(text);
  if (config.ok()) (void)config->Init();
  return 0;
}
