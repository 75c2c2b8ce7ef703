#include "bench/h2_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarsk::bench::h2 {
namespace {

std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

TEST(HpackTest, IntegersAsRfc7541Writes) {
  struct Case {
    uint8_t pattern;
    int prefix_bits;
    uint64_t value;
    std::string hex;
  } cases[] = {
      {0x00, 5, 10, "0a"},          // RFC 7541 C.1.1
      {0x00, 5, 1337, "1f9a0a"},    // C.1.2
      {0x00, 8, 42, "2a"},          // C.1.3
      {0x00, 5, 31, "1f00"},        // exactly the prefix's maximum: a zero byte follows
      {0x00, 7, 126, "7e"},
      {0x00, 7, 127, "7f00"},
      {0x00, 7, 128, "7f01"},
      {0x00, 7, 16383 + 127, "7fff7f"},
      {0x00, 7, 16384 + 127, "7f808001"},
      {0x40, 6, 70, "7f07"},        // the pattern's bits kept beside a full prefix
  };
  for (const Case& c : cases) {
    std::string out;
    AppendHpackInteger(&out, c.pattern, c.prefix_bits, c.value);
    EXPECT_EQ(Hex(out), c.hex) << c.value << " in " << c.prefix_bits << " bits";
  }
}

TEST(HpackTest, LiteralFieldsTakeNoIndexAndNoHuffman) {
  std::string out;
  AppendLiteralField(&out, "custom-key", "custom-header");
  EXPECT_EQ(Hex(out), "000a" + Hex("custom-key") + "0d" + Hex("custom-header"));

  // A value of 200 bytes: its length needs a second byte (200 - 127 = 73).
  const std::string value(200, 'v');
  out.clear();
  AppendLiteralField(&out, ":path", value);
  EXPECT_EQ(Hex(out), "0005" + Hex(":path") + "7f49" + Hex(value));
}

// Reads a block of literal-without-indexing fields back, as a server's
// decoder would; fails on anything else.
std::vector<std::pair<std::string, std::string>> DecodeLiterals(std::string_view block) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t pos = 0;
  auto integer = [&](int prefix_bits) {
    const uint64_t max = (1u << prefix_bits) - 1;
    uint64_t v = static_cast<uint8_t>(block[pos++]) & max;
    if (v < max) return v;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<uint8_t>(block[pos++]);
      v += static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
  };
  auto string = [&] {
    EXPECT_EQ(static_cast<uint8_t>(block[pos]) & 0x80, 0) << "Huffman-coded at " << pos;
    const uint64_t len = integer(7);
    std::string s(block.substr(pos, len));
    pos += len;
    return s;
  };
  while (pos < block.size()) {
    EXPECT_EQ(static_cast<uint8_t>(block[pos]), 0x00) << "not a literal with a new name at " << pos;
    ++pos;
    std::string name = string();
    std::string value = string();
    fields.emplace_back(std::move(name), std::move(value));
  }
  return fields;
}

TEST(HpackTest, RequestBlocksCarryWhatAGrpcServerChecks) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields plain = {{":method", "POST"},
                        {":scheme", "http"},
                        {":path", "/index.IndexService/readKey"},
                        {":authority", "127.0.0.1:8100"},
                        {"content-type", "application/grpc"},
                        {"te", "trailers"}};
  Fields gzip = plain;
  gzip.emplace_back("grpc-encoding", "gzip");
  for (const auto& [compressed, want] : {std::pair<bool, Fields>{false, plain}, {true, gzip}}) {
    EXPECT_EQ(DecodeLiterals(RequestHeaderBlock("/index.IndexService/readKey", "127.0.0.1:8100",
                                                compressed)),
              want)
        << "gzip " << compressed;
  }
}

TEST(FrameTest, HeadersRoundTripAtTheirFieldLimits) {
  const FrameHeader cases[] = {
      {.length = 0, .type = kSettings, .flags = 0, .stream = 0},
      {.length = 16384, .type = kData, .flags = kEndStream, .stream = 1},
      {.length = 0xffffff, .type = kHeaders, .flags = kEndHeaders | kEndStream,
       .stream = 0x7fffffff},
      {.length = 0x010203, .type = 0xfa, .flags = 0xff, .stream = 0x01020304},
  };
  for (const FrameHeader& h : cases) {
    std::string out;
    AppendFrameHeader(&out, h);
    ASSERT_EQ(out.size(), kFrameHeaderBytes);
    const std::optional<FrameHeader> back = ParseFrameHeader(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->length, h.length);
    EXPECT_EQ(back->type, h.type);
    EXPECT_EQ(back->flags, h.flags);
    EXPECT_EQ(back->stream, h.stream);
  }
  // The layout itself: 24-bit length, type, flags, 31-bit stream.
  std::string out;
  AppendFrame(&out, kWindowUpdate, 0, 3, std::string("\x00\x01\x00\x00", 4));
  EXPECT_EQ(Hex(out), "000004080000000003" "00010000");
  // The reserved bit of a received stream id is dropped; short input waits.
  EXPECT_EQ(ParseFrameHeader(std::string("\x00\x00\x00\x00\x00\x80\x00\x00\x05", 9))->stream, 5u);
  EXPECT_FALSE(ParseFrameHeader(std::string(8, '\0')).has_value());
}

TEST(FrameTest, GrpcMessagesCarryTheirFlagAndBigEndianLength) {
  const std::string payload(0x011170, 'p');
  const std::string plain = GrpcMessage(payload, false);
  EXPECT_EQ(Hex(plain.substr(0, 5)), "0000011170");
  EXPECT_EQ(plain.substr(5), payload);
  EXPECT_EQ(Hex(GrpcMessage("ab", true)), "0100000002" + Hex("ab"));
}

}  // namespace
}  // namespace tarsk::bench::h2
