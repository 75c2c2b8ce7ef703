// Inflates a request that arrived compressed, never holding more of its
// output than the request size limit: gRPC's own decompression inflates a
// whole message before it compares it with the limit, so that a few hundred
// kilobytes of gzip become hundreds of megabytes before anything refuses them.
#ifndef TARSK_SERVICES_REQUEST_INFLATE_H_
#define TARSK_SERVICES_REQUEST_INFLATE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/types/span.h"
#include "base/error.h"

namespace tarsk::services {

// The message encodings of gRPC that inflate: "deflate" (zlib's format) and
// "gzip".
enum class Compression { kDeflate, kGzip };

// The message whose compressed bytes are `pieces`, in order. Errors: one
// that Is(InflatedTooLarge()) as soon as the output would pass `limit` bytes;
// "corrupt ... data" when the bytes are not a whole stream of `compression`.
base::Result<std::string> InflateRequest(absl::Span<const std::string_view> pieces,
                                         Compression compression, size_t limit);
const base::Error& InflatedTooLarge();

}  // namespace tarsk::services

#endif  // TARSK_SERVICES_REQUEST_INFLATE_H_
