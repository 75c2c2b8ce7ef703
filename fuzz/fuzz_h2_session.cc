// tarsk-index-bench's HTTP/2 client reading what a server sends: any bytes,
// cut into reads at input-chosen points. Frames split anywhere must read as
// when they come whole, and what the client writes back must stay well
// formed: frames of at most 16384 bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bench/h2_frames.h"
#include "bench/h2_session.h"

namespace {

using tarsk::bench::h2::Session;

Session Started() {
  Session s;
  // A request larger than the first windows, so that the server's window
  // frames have something to open.
  s.StartCall("b", std::make_shared<const std::string>(100000, 'm'));
  return s;
}

void CheckOutput(const Session& s) {
  std::string_view out = s.Output();
  out.remove_prefix(tarsk::bench::h2::kPreface.size());
  while (auto h = tarsk::bench::h2::ParseFrameHeader(out)) {
    if (h->length > tarsk::bench::h2::kMaxFramePayload) __builtin_trap();
    if (out.size() < tarsk::bench::h2::kFrameHeaderBytes + h->length) __builtin_trap();
    out.remove_prefix(tarsk::bench::h2::kFrameHeaderBytes + h->length);
  }
  if (!out.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte places two cuts; the rest is what the server sends.
  const uint8_t cuts = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t first = stream.size() * (cuts & 15) / 16;
  const size_t second = first + (stream.size() - first) * (cuts >> 4) / 16;

  Session whole = Started();
  const bool whole_ok = whole.Feed(stream).ok();
  Session pieces = Started();
  bool pieces_ok = true;
  for (std::string_view piece : {stream.substr(0, first), stream.substr(first, second - first),
                                 stream.substr(second)}) {
    pieces_ok = pieces.Feed(piece).ok();
    if (!pieces_ok) break;
  }
  if (whole_ok != pieces_ok) __builtin_trap();
  if (whole.Output() != pieces.Output()) __builtin_trap();
  const Session::Call& a = whole.call();
  const Session::Call& b = pieces.call();
  if (a.answered != b.answered || a.ended != b.ended || a.reset != b.reset || a.sent != b.sent) {
    __builtin_trap();
  }
  CheckOutput(whole);
  return 0;
}
