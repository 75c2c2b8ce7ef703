/*
 * Looks a method name up in a fixed table of factories, builds the object and hands it out only
 * after Init has given it its key and IV. An AES instance keeps just the cipher, the sized key and
 * the sized IV. Both directions go through Run, which makes a new cipher context for each call, so
 * no stream state carries over from one call to the next.
 */
#include "encrypt/method.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>

namespace tarsk::encrypt {
namespace {

using base::Error;
using base::Result;

// The AES block size, which is the same for all three key lengths.
constexpr size_t kIVSize = 16;

// Cut to `size` bytes or pad with spaces up to it.
std::string Sized(std::string_view bytes, size_t size) {
  // For a size of 16, "abc" becomes "abc" and 13 spaces, and a 20-byte text keeps its first 16
  // bytes.
  std::string out(bytes.substr(0, size));
  out.resize(size, ' ');
  return out;
}

// Passes bytes through unchanged and ignores key and IV, so callers need no special case for
// "raw".
class RawMethod : public MethodInterface {
 public:
  Error Init(std::string_view, std::string_view) override { return Error(); }
  Result<std::string> Encrypt(std::string_view src) override { return std::string(src); }
  Result<std::string> Decrypt(std::string_view src) override { return std::string(src); }
};

class AESCFBMethod : public MethodInterface {
 public:
  // `key_size` must be the key length of `cipher` in bytes, as the library is never told how long
  // the key is.
  AESCFBMethod(const EVP_CIPHER* cipher, size_t key_size) : cipher_(cipher), key_size_(key_size) {}

  Error Init(std::string_view key, std::string_view iv) override {
    key_ = Sized(key, key_size_);
    iv_ = Sized(iv, kIVSize);
    return Error();
  }

  Result<std::string> Encrypt(std::string_view src) override { return Run(src, 1); }
  Result<std::string> Decrypt(std::string_view src) override { return Run(src, 0); }

 private:
  Result<std::string> Run(std::string_view src, int encrypt) {
    if (src.empty()) return std::string();
    // EVP lengths are ints; tokens are tiny, but refuse rather than truncate.
    if (src.size() > static_cast<size_t>(INT32_MAX)) return Error::New("input too large");
    // Owned by a unique_ptr so that each early return below frees the context.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (ctx == nullptr) return CipherFault();
    const auto* key = reinterpret_cast<const unsigned char*>(key_.data());
    const auto* iv = reinterpret_cast<const unsigned char*>(iv_.data());
    // Takes bare pointers and reads as many bytes as the cipher needs; Sized in Init makes sure
    // they are there.
    if (EVP_CipherInit_ex(ctx.get(), cipher_, nullptr, key, iv, encrypt) != 1) {
      return CipherFault();
    }
    // Exactly as long as the input is enough, because no padding is added.
    std::string out(src.size(), '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    // CFB is a stream mode: one update covers the whole input, the final call
    // adds nothing.
    if (EVP_CipherUpdate(ctx.get(), dst, &written,
                         reinterpret_cast<const unsigned char*>(src.data()),
                         static_cast<int>(src.size())) != 1) {
      return CipherFault();
    }
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), dst + written, &tail) != 1) {
      return CipherFault();
    }
    // Guards the rule that output and input have equal length; otherwise `out` would hold bytes
    // the cipher didn't write.
    if (static_cast<size_t>(written + tail) != src.size()) {
      return Error::New("cipher output length mismatch");
    }
    return out;
  }

  const EVP_CIPHER* cipher_;
  size_t key_size_;
  std::string key_;
  std::string iv_;
};

using Factory = std::function<std::unique_ptr<MethodInterface>()>;

// std::less<> lets find take a string_view without building a string. The map is made on first
// use, which C++ makes thread-safe, and is never freed.
const std::map<std::string, Factory, std::less<>>& Registry() {
  static const auto* registry = new std::map<std::string, Factory, std::less<>>{
      {"raw", [] { return std::make_unique<RawMethod>(); }},
      {"aes-128-cfb", [] { return std::make_unique<AESCFBMethod>(EVP_aes_128_cfb128(), 16); }},
      {"aes-192-cfb", [] { return std::make_unique<AESCFBMethod>(EVP_aes_192_cfb128(), 24); }},
      {"aes-256-cfb", [] { return std::make_unique<AESCFBMethod>(EVP_aes_256_cfb128(), 32); }},
  };
  return *registry;
}

}  // namespace

Error CipherFault() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New("unknown error");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(buf);
}

Result<std::unique_ptr<MethodInterface>> NewMethodInstance(std::string_view name,
                                                           std::string_view key,
                                                           std::string_view iv) {
  auto it = Registry().find(name);
  if (it == Registry().end()) return Error::New("method '" + std::string(name) + "' not found");
  std::unique_ptr<MethodInterface> method = it->second();
  if (Error err = method->Init(key, iv); !err.ok()) return err;
  return method;
}

}  // namespace tarsk::encrypt
