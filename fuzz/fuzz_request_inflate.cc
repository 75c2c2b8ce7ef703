// The inflater of compressed requests: any bytes from any caller, in any
// split into pieces, must end in a message within the limit or an error,
// never past the limit and never a crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/request_inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto compression = in.ConsumeBool() ? tarsk::services::Compression::kGzip
                                            : tarsk::services::Compression::kDeflate;
  const size_t limit = in.ConsumeIntegralInRange<size_t>(0, 1 << 20);
  std::vector<std::string> pieces;
  while (in.remaining_bytes() > 0) {
    pieces.push_back(in.ConsumeRandomLengthString(4096));
  }
  std::vector<std::string_view> views(pieces.begin(), pieces.end());
  tarsk::base::Result<std::string> out = tarsk::services::InflateRequest(views, compression, limit);
  if (out.ok() && out->size() > limit) __builtin_trap();
  return 0;
}
