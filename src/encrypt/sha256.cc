/*
 * Wraps one digest context, which the constructor starts, Update feeds and HexDigest finishes.
 */
#include "encrypt/sha256.h"

#include <openssl/evp.h>

#include "absl/strings/escaping.h"

namespace tarsk::encrypt {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(std::string_view piece) { EVP_DigestUpdate(ctx_, piece.data(), piece.size()); }

std::string Sha256::HexDigest() {
  // Sized for the library's largest digest; SHA-256 fills 32 bytes, hence 64 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_, digest, &size);
  return absl::BytesToHexString(absl::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace tarsk::encrypt
