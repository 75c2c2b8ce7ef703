// Control-plane endpoint URLs ("https://api.example:8003/ignored?path") and the
// choice of a connection among several by connectivity state.
//
// Thread-safety: stateless; safe from any thread.
#ifndef TARSK_RPC_ENDPOINT_H_
#define TARSK_RPC_ENDPOINT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarsk::rpc {

struct Endpoint {
  bool tls = false;    // https
  std::string target;  // host or host:port, as given ([v6] kept in brackets)
};

// Parses an endpoint URL. The scheme is case-insensitive; only http (plaintext)
// and https (TLS) are accepted. User info, path, query and fragment are dropped.
// Errors: "parse endpoint failed: " + "invalid scheme '<scheme>'" or the URL
// problem (no scheme, no host, bad port).
base::Result<Endpoint> ParseEndpoint(std::string_view url);

// Connectivity states, as gRPC reports them.
enum class ConnState { kIdle, kConnecting, kReady, kTransientFailure, kShutdown };

// Which of `states.size()` connections a call should use: the only one whatever
// its state; else one picked at random among the ready or idle ones, failing
// that among the connecting ones, failing that among those in transient failure,
// and when all are shut down among all. Nothing for an empty list. Random picks
// use base::rands::Int.
std::optional<size_t> ChooseConn(const std::vector<ConnState>& states);

}  // namespace tarsk::rpc

#endif  // TARSK_RPC_ENDPOINT_H_
