/*
 * Checks InflateRequest by packing known text with zlib and feeding it back, whole or in slices,
 * together with a limit on the inflated size. Compress makes the input and Pieces cuts it into
 * views, so the packed string has to outlive the call that reads them. The tests cover a full
 * round trip, a message one byte over the limit, and input that is not exactly one complete
 * stream; the last two must give errors that callers can tell apart.
 */
#include "services/request_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace tarsk::services {
namespace {

// `text` compressed as gRPC's "gzip" or "deflate" encodings send it.
std::string Compress(const std::string& text, Compression compression) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer; plain 15 gives the
  // zlib wrapper, which is what gRPC means by "deflate".
  const int window = compression == Compression::kGzip ? 15 + 16 : 15;
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is taken after deflateInit2 because it depends on those settings; with that much
  // room a single Z_FINISH call reaches Z_STREAM_END.
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// `bytes` cut into pieces of `size`, as slices of a message arrive.
std::vector<std::string_view> Pieces(const std::string& bytes, size_t size) {
  std::vector<std::string_view> out;
  // The last piece may be shorter, as substr stops at the end. `size` must be above zero, or `at`
  // would not advance.
  for (size_t at = 0; at < bytes.size(); at += size) out.push_back(std::string_view(bytes).substr(at, size));
  return out;
}

TEST(InflateRequestTest, MessagesUpToTheLimitComeOutWholeWhateverTheirPieces) {
  const std::string message(300000, 'x');
  for (Compression compression : {Compression::kGzip, Compression::kDeflate}) {
    const std::string packed = Compress(message, compression);
    for (size_t piece : {size_t{1}, size_t{7}, packed.size()}) {
      base::Result<std::string> out =
          InflateRequest(Pieces(packed, piece), compression, message.size());
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(*out, message);
    }
  }
  // The temporary from Compress lives until the full expression ends, so the views stay valid
  // during the call. A limit of 0 still admits an empty message.
  base::Result<std::string> empty =
      InflateRequest(Pieces(Compress("", Compression::kGzip), 3), Compression::kGzip, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(InflateRequestTest, OneBytePastTheLimitIsRefusedAsTooLarge) {
  // The text is 1048576 bytes and the limit 1048575.
  const std::string packed = Compress(std::string(1 << 20, 'a'), Compression::kGzip);
  base::Result<std::string> out = InflateRequest({packed}, Compression::kGzip, (1 << 20) - 1);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Is(InflatedTooLarge()));
  EXPECT_EQ(out.error().message(), "request larger than 1048575 bytes once inflated");
}

TEST(InflateRequestTest, BytesThatAreNotOneWholeStreamAreCorrupt) {
  const std::string packed = Compress("some request", Compression::kGzip);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Compression compression;
  };
  // The gzip trailer is 8 bytes, so cutting 5 leaves the compressed data whole and only the
  // trailer incomplete.
  const std::vector<Case> cases = {
      {"cut short", {packed.substr(0, packed.size() - 5)}, Compression::kGzip},
      {"bytes after its end", {packed, "junk"}, Compression::kGzip},
      {"another encoding", {packed}, Compression::kDeflate},
      {"not compressed", {"\x0a\x03" "abc"}, Compression::kGzip},
      {"nothing", {}, Compression::kGzip},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> views(c.pieces.begin(), c.pieces.end());
    base::Result<std::string> out = InflateRequest(views, c.compression, 1 << 20);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_FALSE(out.error().Is(InflatedTooLarge())) << c.name;
    EXPECT_NE(out.error().message().find("corrupt"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace tarsk::services
