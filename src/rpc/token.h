// The request token that proves which node is calling without sending its
// secret: the compact JSON {"timestamp":<unix seconds>,"type":"index","userId":0}
// encrypted with "aes-256-cfb" (key = the secret, IV = the node id, both sized
// as encrypt/method.h describes) and encoded as standard Base64 with padding.
//
// Thread-safety: stateless; safe from any thread.
#ifndef TARSK_RPC_TOKEN_H_
#define TARSK_RPC_TOKEN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarsk::rpc {

// The role this program calls the control plane as.
inline constexpr std::string_view kTokenType = "index";

struct TokenRecord {
  int64_t timestamp = 0;
  std::string type;
  int64_t userId = 0;
};

// The token for a call made at `unix_seconds`.
base::Result<std::string> MakeToken(std::string_view secret, std::string_view node_id,
                                    int64_t unix_seconds);

// Reads a token back; errors when it is not Base64, does not decrypt to a JSON
// object of the token's shape under this secret and node id. The error texts
// never include the token's or the secret's bytes.
base::Result<TokenRecord> ParseToken(std::string_view secret, std::string_view node_id,
                                     std::string_view token);

}  // namespace tarsk::rpc

#endif  // TARSK_RPC_TOKEN_H_
