/*
 * Checks that the SHA-256 hasher yields the published digest whether a text arrives in one Update
 * or byte by byte.
 */
#include "encrypt/sha256.h"

#include <gtest/gtest.h>

namespace tarsk::encrypt {
namespace {

TEST(Sha256Test, KnownDigestsWholeAndInPieces) {
  // The 56-byte text needs two blocks: with the 0x80 byte and the 8-byte length it makes 65 bytes,
  // one past 64.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Sha256 whole;
    whole.Update(c.text);
    EXPECT_EQ(whole.HexDigest(), c.want);
    Sha256 pieces;
    for (char ch : c.text) pieces.Update(std::string_view(&ch, 1));
    pieces.Update("");
    EXPECT_EQ(pieces.HexDigest(), c.want);
  }
}

}  // namespace
}  // namespace tarsk::encrypt
