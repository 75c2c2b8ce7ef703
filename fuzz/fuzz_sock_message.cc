// The control socket's reading side: bytes as a peer may send them, cut into
// reads at input-chosen points, through the message splitter and the command
// decoder. Every decoded command must survive its own wire form unchanged,
// since replies and forwarded commands are written with Encode.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/sock.h"

namespace {

using tarsk::nodes::Command;
using tarsk::nodes::MessageSplitter;

void CheckRoundTrip(std::string_view line) {
  auto decoded = Command::Decode(line);
  if (!decoded.ok()) return;
  auto again = Command::Decode(decoded->Encode());
  if (!again.ok() || again->Code != decoded->Code || again->Params != decoded->Params) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte places up to three cuts; the rest is the stream.
  const uint8_t cuts = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<size_t> ends;
  size_t at = 0;
  at += (stream.size() - at) * (cuts & 7) / 8;
  ends.push_back(at);
  at += (stream.size() - at) * ((cuts >> 3) & 7) / 8;
  ends.push_back(at);
  at += (stream.size() - at) * (cuts >> 6) / 4;
  ends.push_back(at);
  ends.push_back(stream.size());

  // What the splitter must hand out: every newline-terminated piece, in order.
  std::vector<std::string_view> expected;
  size_t start = 0;
  for (size_t nl; (nl = stream.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    expected.push_back(stream.substr(start, nl - start));
  }

  MessageSplitter splitter;
  size_t got = 0;
  bool dropped = false;
  size_t from = 0;
  for (size_t end : ends) {
    const bool kept = splitter.Append(stream.substr(from, end - from), [&](std::string_view m) {
      if (got >= expected.size() || m != expected[got]) __builtin_trap();
      ++got;
      CheckRoundTrip(m);
    });
    from = end;
    if (!kept) {
      dropped = true;
      break;
    }
  }
  if (!dropped && (got != expected.size() || splitter.buffered() != stream.size() - start)) {
    __builtin_trap();
  }
  return 0;
}
