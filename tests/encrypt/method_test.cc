#include "encrypt/method.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "absl/strings/escaping.h"

namespace tarsk::encrypt {
namespace {

constexpr const char* kAESMethods[] = {"aes-128-cfb", "aes-192-cfb", "aes-256-cfb"};

std::string Encrypt(std::string_view name, std::string_view key, std::string_view iv,
                    std::string_view plain) {
  auto method = NewMethodInstance(name, key, iv);
  EXPECT_TRUE(method.ok()) << method.error().message();
  if (!method.ok()) return "";
  auto out = (*method)->Encrypt(plain);
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? *out : "";
}

std::string Hex(const std::string& bytes) {
  return std::string(absl::BytesToHexString(absl::string_view(bytes.data(), bytes.size())));
}

// Expected values made independently with the OpenSSL command line, for (N, L)
// in (128, 16), (192, 24), (256, 32); key "k" and IV "v" padded with spaces:
//   K=$(printf '%-Ls' k | xxd -p -c 64); IV=$(printf '%-16s' v | xxd -p -c 64)
//   printf '%s' 'hello, control plane' | openssl enc -aes-N-cfb -K $K -iv $IV | xxd -p -c 64
TEST(MethodTest, MatchesOpenSSLCommandLine) {
  struct Case {
    const char* method;
    const char* hex;
  };
  const Case cases[] = {
      {"aes-128-cfb", "f67ab99fb4b8a19328b151067b54e142af1c34f2"},
      {"aes-192-cfb", "22eedd2b5828c8ebcb7b191db680036543fed3f0"},
      {"aes-256-cfb", "9c4b26f7508f386092cef2c7ab7c8fe7d1b21db6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Encrypt(c.method, "k", "v", "hello, control plane")), c.hex) << c.method;
  }
}

TEST(MethodTest, KeyAndIVArePaddedWithSpacesOrCut) {
  const std::string plain = "some plaintext longer than one block of sixteen";
  struct Case {
    const char* method;
    size_t key_size;
  };
  for (const Case& c :
       {Case{"aes-128-cfb", 16}, Case{"aes-192-cfb", 24}, Case{"aes-256-cfb", 32}}) {
    const std::string full_key(c.key_size, 'K');
    const std::string full_iv(16, 'I');
    const std::string expected = Encrypt(c.method, full_key, full_iv, plain);
    SCOPED_TRACE(c.method);
    // Longer key and IV are cut to size.
    EXPECT_EQ(Encrypt(c.method, full_key + "extra", full_iv + "extra", plain), expected);
    // Shorter ones are padded with spaces.
    EXPECT_EQ(Encrypt(c.method, "abc", "xy", plain),
              Encrypt(c.method, "abc" + std::string(c.key_size - 3, ' '),
                      "xy" + std::string(14, ' '), plain));
    // Empty ones are all spaces.
    EXPECT_EQ(Encrypt(c.method, "", "", plain),
              Encrypt(c.method, std::string(c.key_size, ' '), std::string(16, ' '), plain));
    // The key size really matters: one more key byte changes the output.
    EXPECT_NE(Encrypt(c.method, full_key.substr(0, c.key_size - 1) + "X", full_iv, plain),
              expected);
  }
}

TEST(MethodTest, RoundTripsForEveryMethod) {
  const std::vector<std::string> inputs = {"", "a", std::string(16, 'b'), std::string(1000, 'c'),
                                           std::string("\0\x01\xff", 3)};
  for (const char* name : {"raw", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb"}) {
    auto method = NewMethodInstance(name, "secret key", "node id");
    ASSERT_TRUE(method.ok()) << name;
    for (const std::string& in : inputs) {
      auto cipher = (*method)->Encrypt(in);
      ASSERT_TRUE(cipher.ok());
      EXPECT_EQ(cipher->size(), in.size()) << name;
      // The stream restarts at the IV on every call.
      EXPECT_EQ(*(*method)->Encrypt(in), *cipher) << name;
      auto plain = (*method)->Decrypt(*cipher);
      ASSERT_TRUE(plain.ok());
      EXPECT_EQ(*plain, in) << name;
    }
  }
}

TEST(MethodTest, AESChangesTheBytes) {
  for (const char* name : kAESMethods) {
    EXPECT_NE(Encrypt(name, "k", "v", "plaintext"), "plaintext") << name;
  }
}

TEST(MethodTest, RawReturnsADistinctCopy) {
  auto method = NewMethodInstance("raw", "", "");
  ASSERT_TRUE(method.ok());
  const std::string in = "unchanged";
  auto out = (*method)->Encrypt(in);
  ASSERT_TRUE(out.ok());
  out->at(0) = 'X';
  EXPECT_EQ(in, "unchanged");
}

TEST(MethodTest, NamesAreComparedExactly) {
  for (const char* name : {"AES-256-CFB", "aes-256-cfb ", "aes-512-cfb", ""}) {
    auto method = NewMethodInstance(name, "k", "v");
    ASSERT_FALSE(method.ok()) << name;
    EXPECT_EQ(method.error().message(), "method '" + std::string(name) + "' not found");
  }
}

TEST(MethodTest, CipherFaultsCarryTheLibrarysTextOrUnknownError) {
  ERR_clear_error();
  EXPECT_EQ(CipherFault().message(), "unknown error");
  ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
  char want[256];
  ERR_error_string_n(ERR_peek_error(), want, sizeof want);
  EXPECT_EQ(CipherFault().message(), want);
  EXPECT_EQ(CipherFault().message(), "unknown error");  // the fault was taken
}

}  // namespace
}  // namespace tarsk::encrypt
