#include "bench/h2_frames.h"

namespace tarsk::bench::h2 {

void AppendFrameHeader(std::string* out, const FrameHeader& header) {
  const uint32_t stream = header.stream & 0x7fffffffu;
  const char bytes[kFrameHeaderBytes] = {
      static_cast<char>((header.length >> 16) & 0xff),
      static_cast<char>((header.length >> 8) & 0xff),
      static_cast<char>(header.length & 0xff),
      static_cast<char>(header.type),
      static_cast<char>(header.flags),
      static_cast<char>((stream >> 24) & 0xff),
      static_cast<char>((stream >> 16) & 0xff),
      static_cast<char>((stream >> 8) & 0xff),
      static_cast<char>(stream & 0xff),
  };
  out->append(bytes, sizeof(bytes));
}

void AppendFrame(std::string* out, uint8_t type, uint8_t flags, uint32_t stream,
                 std::string_view payload) {
  AppendFrameHeader(out, {.length = static_cast<uint32_t>(payload.size()),
                          .type = type,
                          .flags = flags,
                          .stream = stream});
  out->append(payload);
}

std::optional<FrameHeader> ParseFrameHeader(std::string_view bytes) {
  if (bytes.size() < kFrameHeaderBytes) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  return FrameHeader{
      .length = byte(0) << 16 | byte(1) << 8 | byte(2),
      .type = static_cast<uint8_t>(byte(3)),
      .flags = static_cast<uint8_t>(byte(4)),
      .stream = (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffffu,
  };
}

void AppendHpackInteger(std::string* out, uint8_t pattern, int prefix_bits, uint64_t value) {
  const uint64_t prefix_max = (uint64_t{1} << prefix_bits) - 1;
  if (value < prefix_max) {
    out->push_back(static_cast<char>(pattern | value));
    return;
  }
  out->push_back(static_cast<char>(pattern | prefix_max));
  value -= prefix_max;
  while (value >= 0x80) {
    out->push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

namespace {

// A string literal without Huffman coding: H bit clear, 7-bit length prefix.
void AppendString(std::string* out, std::string_view text) {
  AppendHpackInteger(out, 0x00, 7, text.size());
  out->append(text);
}

}  // namespace

void AppendLiteralField(std::string* out, std::string_view name, std::string_view value) {
  // 0000 then a name index of 0: the name follows as a literal.
  out->push_back(0x00);
  AppendString(out, name);
  AppendString(out, value);
}

std::string RequestHeaderBlock(std::string_view path, std::string_view authority, bool gzip) {
  std::string block;
  AppendLiteralField(&block, ":method", "POST");
  AppendLiteralField(&block, ":scheme", "http");
  AppendLiteralField(&block, ":path", path);
  AppendLiteralField(&block, ":authority", authority);
  AppendLiteralField(&block, "content-type", "application/grpc");
  AppendLiteralField(&block, "te", "trailers");
  if (gzip) AppendLiteralField(&block, "grpc-encoding", "gzip");
  return block;
}

std::string GrpcMessage(std::string_view payload, bool compressed) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.reserve(kGrpcPrefixBytes + payload.size());
  out.push_back(compressed ? 1 : 0);
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(payload);
  return out;
}

}  // namespace tarsk::bench::h2
