// The process-wide control-plane client, for headers that only pass it around
// (no gRPC headers here; include rpc/rpc_client.h to make calls).
//
// Thread-safety: SharedRPC may be called from any thread.
#ifndef TARSK_RPC_SHARED_RPC_H_
#define TARSK_RPC_SHARED_RPC_H_

#include <functional>

#include "base/error.h"

namespace tarsk::rpc {

class RPCClient;

// The shared client, built on first success from configs::ConfigDir() +
// "/api_index.yaml" and then kept for the life of the process. A failure is
// returned and nothing is remembered, so the next call reads the file again.
base::Result<RPCClient*> SharedRPC();

// How background callers obtain a client; SharedRPC in the node, a client of
// their own in tests.
using ClientProvider = std::function<base::Result<RPCClient*>()>;

}  // namespace tarsk::rpc

#endif  // TARSK_RPC_SHARED_RPC_H_
