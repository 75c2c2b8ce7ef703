/*
 * Makes and reads the request token: a small JSON record, encrypted, then base64-encoded.
 * ParseToken undoes the steps of MakeToken in reverse order and must be given the same secret and
 * node id. A failed step returns its error at once, so no half-made token or record reaches the
 * caller.
 */
#include "rpc/token.h"

#include <nlohmann/json.hpp>

#include "absl/strings/escaping.h"
#include "encrypt/method.h"

namespace tarsk::rpc {
namespace {

constexpr std::string_view kMethod = "aes-256-cfb";

}  // namespace

base::Result<std::string> MakeToken(std::string_view secret, std::string_view node_id,
                                    int64_t unix_seconds) {
  // nlohmann::json keeps object keys sorted, which is the order the token needs.
  nlohmann::json record = {{"timestamp", unix_seconds}, {"type", kTokenType}, {"userId", 0}};
  auto method = encrypt::NewMethodInstance(kMethod, secret, node_id);
  if (!method.ok()) return method.error();
  base::Result<std::string> cipher = (*method)->Encrypt(record.dump());
  if (!cipher.ok()) return cipher.error();
  // The cipher bytes are binary, while the token travels as a text metadata value.
  return absl::Base64Escape(*cipher);
}

base::Result<TokenRecord> ParseToken(std::string_view secret, std::string_view node_id,
                                     std::string_view token) {
  std::string cipher;
  if (!absl::Base64Unescape(absl::string_view(token.data(), token.size()), &cipher))
    return base::Error::New("token is not base64");
  auto method = encrypt::NewMethodInstance(kMethod, secret, node_id);
  if (!method.ok()) return method.error();
  base::Result<std::string> plain = (*method)->Decrypt(cipher);
  if (!plain.ok()) return plain.error();

  // A wrong secret can decrypt to arbitrary bytes; with exceptions off, bad JSON comes back as a
  // discarded value and becomes an ordinary error.
  nlohmann::json doc = nlohmann::json::parse(*plain, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || doc.size() != 3) {
    return base::Error::New("token does not decrypt to a token record");
  }
  auto timestamp = doc.find("timestamp");
  auto type = doc.find("type");
  auto user_id = doc.find("userId");
  // Types are checked before get(), which would throw on a string in place of a number; a
  // fractional timestamp is refused as well.
  if (timestamp == doc.end() || !timestamp->is_number_integer() || type == doc.end() ||
      !type->is_string() || user_id == doc.end() || !user_id->is_number_integer()) {
    return base::Error::New("token does not decrypt to a token record");
  }
  TokenRecord record;
  record.timestamp = timestamp->get<int64_t>();
  record.type = type->get<std::string>();
  record.userId = user_id->get<int64_t>();
  return record;
}

}  // namespace tarsk::rpc
