// The few pieces of HTTP/2 (RFC 9113) and HPACK (RFC 7541) that a bare gRPC
// client needs: frame headers, request header blocks written as literals
// (no table, no Huffman coding, so nothing to decode on the way back), and
// gRPC's length-prefixed message.
//
// Thread-safety: stateless; safe to call from any thread.
#ifndef TARSK_TOOLS_BENCH_H2_FRAMES_H_
#define TARSK_TOOLS_BENCH_H2_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::bench::h2 {

// What a client sends first on a connection, before its SETTINGS frame.
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline constexpr size_t kFrameHeaderBytes = 9;
// The largest frame payload either side may send until told otherwise; this
// client never tells otherwise, and never sends larger frames itself.
inline constexpr uint32_t kMaxFramePayload = 16384;
// Every flow-control window starts at this size.
inline constexpr int64_t kInitialWindow = 65535;

enum FrameType : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

// Flags; kAck shares its bit with kEndStream (SETTINGS and PING only).
inline constexpr uint8_t kEndStream = 0x1;
inline constexpr uint8_t kAck = 0x1;
inline constexpr uint8_t kEndHeaders = 0x4;
inline constexpr uint8_t kPadded = 0x8;
inline constexpr uint8_t kPriorityFlag = 0x20;

// SETTINGS identifiers this client acts on.
inline constexpr uint16_t kSettingsInitialWindowSize = 0x4;
inline constexpr uint16_t kSettingsMaxFrameSize = 0x5;

// Error code of the RST_STREAM a client sends for a call it gives up.
inline constexpr uint32_t kCancel = 0x8;

struct FrameHeader {
  uint32_t length = 0;  // of the payload, 24 bits
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;  // 31 bits; the reserved bit is dropped
};

// Appends a frame header, then a whole frame.
void AppendFrameHeader(std::string* out, const FrameHeader& header);
void AppendFrame(std::string* out, uint8_t type, uint8_t flags, uint32_t stream,
                 std::string_view payload);

// The header at the start of `bytes`; nothing while fewer than 9 bytes are there.
std::optional<FrameHeader> ParseFrameHeader(std::string_view bytes);

// An HPACK integer (RFC 7541 section 5.1) in a first byte whose top bits are
// `pattern` and whose low `prefix_bits` (1 to 8) start the value.
void AppendHpackInteger(std::string* out, uint8_t pattern, int prefix_bits, uint64_t value);

// One header field as a "literal header field without indexing" with a
// literal name, both strings without Huffman coding (RFC 7541 section 6.2.2),
// so that the server's table is never touched.
void AppendLiteralField(std::string* out, std::string_view name, std::string_view value);

// The request header block of a gRPC call over plaintext: :method POST,
// :scheme http, :path, :authority, content-type application/grpc, te
// trailers, and grpc-encoding gzip when `gzip` (the message is then sent
// compressed).
std::string RequestHeaderBlock(std::string_view path, std::string_view authority, bool gzip);

// A gRPC message: the compressed flag, the length in 4 bytes big-endian, the
// payload.
inline constexpr size_t kGrpcPrefixBytes = 5;
std::string GrpcMessage(std::string_view payload, bool compressed);

}  // namespace tarsk::bench::h2

#endif  // TARSK_TOOLS_BENCH_H2_FRAMES_H_
