// Symmetric cipher methods by name: "raw" (no encryption), "aes-128-cfb",
// "aes-192-cfb" and "aes-256-cfb" (AES in CFB mode with 128-bit feedback, no
// padding, so the output is as long as the input).
//
// An AES method sizes its key to 16, 24 or 32 bytes and its IV to 16 bytes:
// longer texts are cut, shorter ones padded at the end with spaces (0x20). Every
// Encrypt/Decrypt call restarts the stream at the IV, so one key and IV always
// map the same plaintext to the same ciphertext.
//
// Thread-safety: NewMethodInstance may be called from any thread; an instance
// belongs to one thread at a time.
#ifndef TARSK_ENCRYPT_METHOD_H_
#define TARSK_ENCRYPT_METHOD_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarsk::encrypt {

class MethodInterface {
 public:
  virtual ~MethodInterface() = default;
  // Key and IV are byte strings.
  virtual base::Error Init(std::string_view key, std::string_view iv) = 0;
  // Empty input gives empty output. Cipher library failures come back as errors.
  virtual base::Result<std::string> Encrypt(std::string_view src) = 0;
  virtual base::Result<std::string> Decrypt(std::string_view src) = 0;
};

// A fresh instance of the method `name` (compared exactly, so "AES-256-CFB" is
// unknown), initialised with `key` and `iv`. Unknown names give
// "method '" + name + "' not found".
base::Result<std::unique_ptr<MethodInterface>> NewMethodInstance(std::string_view name,
                                                                 std::string_view key,
                                                                 std::string_view iv);

// The error of a failed call into the cipher library: the text of the newest
// fault it queued, or "unknown error" when it queued none. Clears the queue.
base::Error CipherFault();

}  // namespace tarsk::encrypt

#endif  // TARSK_ENCRYPT_METHOD_H_
