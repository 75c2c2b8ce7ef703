#include "rpc/token.h"

#include <gtest/gtest.h>

namespace tarsk::rpc {
namespace {

// Made independently with the OpenSSL command line (key = secret padded with
// spaces to 32 bytes, IV = node id padded with spaces to 16 bytes):
//   K=$(printf '%-32s' dev-secret | xxd -p -c 64); IV=$(printf '%-16s' node-7 | xxd -p -c 64)
//   printf '%s' '{"timestamp":1700000000,"type":"index","userId":0}' |
//     openssl enc -aes-256-cfb -K $K -iv $IV | base64 -w0
constexpr const char* kVector =
    "QME0xWSgtQ7JSrXgBmidWQLYWjRxvVBzKmotTAgW6CH4N6YFhFNGEjPIYshNZqCj7TE=";
constexpr int64_t kTime = 1700000000;

std::string Token(std::string_view secret, std::string_view node_id, int64_t t = kTime) {
  auto token = MakeToken(secret, node_id, t);
  EXPECT_TRUE(token.ok()) << token.error().message();
  return token.ok() ? *token : "";
}

TEST(TokenTest, MatchesIndependentVector) {
  const std::string token = Token("dev-secret", "node-7");
  EXPECT_EQ(token, kVector);
  // 50 bytes of plaintext for a ten-digit time give 68 Base64 characters.
  EXPECT_EQ(token.size(), 68u);
}

TEST(TokenTest, SecretAndNodeIdAreSizedLikeTheCipher) {
  const std::string secret32 = "0123456789abcdef0123456789abcdef";
  const std::string secret31 = secret32.substr(0, 31);
  const std::string id16 = "0123456789ABCDEF";
  struct Case {
    const char* name;
    std::string secret_a, id_a, secret_b, id_b;
  };
  const Case same[] = {
      {"secret cut at 32", secret32 + "tail", "n", secret32, "n"},
      {"secret of 31 padded", secret31, "n", secret31 + " ", "n"},
      {"short secret padded", "dev-secret", "node-7", "dev-secret" + std::string(22, ' '),
       "node-7"},
      {"node id cut at 16", "s", id16 + "-more", "s", id16},
      {"short node id padded", "s", "node-7", "s", "node-7" + std::string(10, ' ')},
  };
  for (const Case& c : same) {
    EXPECT_EQ(Token(c.secret_a, c.id_a), Token(c.secret_b, c.id_b)) << c.name;
  }
  EXPECT_NE(Token(secret32, "n"), Token(secret31, "n"));
  EXPECT_NE(Token("s", id16), Token("s", id16.substr(0, 15)));
}

TEST(TokenTest, TimeIsPartOfTheToken) {
  EXPECT_EQ(Token("s", "n", kTime), Token("s", "n", kTime));
  EXPECT_NE(Token("s", "n", kTime), Token("s", "n", kTime + 1));
}

TEST(TokenTest, ParsesBackOnlyWithTheRightSecretAndNode) {
  auto record = ParseToken("dev-secret", "node-7", kVector);
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->timestamp, kTime);
  EXPECT_EQ(record->type, "index");
  EXPECT_EQ(record->userId, 0);

  EXPECT_FALSE(ParseToken("other-secret", "node-7", kVector).ok());
  EXPECT_FALSE(ParseToken("dev-secret", "node-8", kVector).ok());
  EXPECT_FALSE(ParseToken("dev-secret", "node-7", "not base64!").ok());
  EXPECT_FALSE(ParseToken("dev-secret", "node-7", "").ok());
}

}  // namespace
}  // namespace tarsk::rpc
