#include "services/request_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "absl/cleanup/cleanup.h"

namespace tarsk::services {

namespace {

// Output grows by this much at a time, so a refused request costs at most the
// limit and one step.
constexpr size_t kStep = 64 * 1024;

}  // namespace

const base::Error& InflatedTooLarge() {
  static const base::Error* const kError =
      new base::Error(base::Error::New("request too large once inflated"));
  return *kError;
}

base::Result<std::string> InflateRequest(absl::Span<const std::string_view> pieces,
                                         Compression compression, size_t limit) {
  const std::string kind = compression == Compression::kGzip ? "gzip" : "deflate";
  const auto too_large = [limit] {
    return base::Error::WithCause(
        "request larger than " + std::to_string(limit) + " bytes once inflated",
        InflatedTooLarge());
  };
  const auto corrupt = [&kind] { return base::Error::New("corrupt " + kind + " data"); };
  z_stream stream{};
  // 15: the largest window; +16 reads the gzip wrapper instead of zlib's.
  if (inflateInit2(&stream, compression == Compression::kGzip ? 15 + 16 : 15) != Z_OK) {
    return base::Error::New("inflate " + kind + ": out of memory");
  }
  absl::Cleanup end = [&stream] { inflateEnd(&stream); };
  std::string out;
  size_t used = 0;  // bytes of `out` written
  size_t next = 0;  // the next piece of input
  while (true) {
    if (stream.avail_in == 0 && next < pieces.size()) {
      const std::string_view in = pieces[next++];
      // Pieces are slices of one message, each far below 4 GiB.
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      stream.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
      continue;
    }
    if (stream.avail_out == 0) {
      // Room for one byte past the limit tells a message of exactly the
      // limit from a larger one.
      if (used > limit) return too_large();
      const size_t grow = std::min(kStep, limit + 1 - used);
      out.resize(used + grow);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      stream.avail_out = static_cast<uInt>(grow);
    }
    const uInt room = stream.avail_out;
    const int status = inflate(&stream, Z_NO_FLUSH);
    used += room - stream.avail_out;
    if (used > limit) return too_large();
    if (status == Z_STREAM_END) break;
    if (status == Z_OK) continue;
    if (status != Z_BUF_ERROR) return corrupt();
    // No progress was possible: it wants room (made above) or input; when
    // the input is all taken, the stream ended early.
    if (stream.avail_out != 0 && next == pieces.size()) return corrupt();
  }
  // A message is one stream: bytes after its end are not part of it.
  if (stream.avail_in != 0) return corrupt();
  for (; next < pieces.size(); ++next) {
    if (!pieces[next].empty()) return corrupt();
  }
  out.resize(used);
  return out;
}

}  // namespace tarsk::services
