// RPCClient: the node's gRPC client of the control plane.
//
// One long-lived connection per configured API node, created idle and dialled on
// first use. Each call picks a connection by connectivity state (ready or idle
// first, then connecting, then failing; random within a group), so a failing API
// node is avoided while another one works. Every connection carries the default
// call options: messages of up to 512 MiB both ways, gzip compression, and a
// keepalive ping after 30 s without activity while calls are in flight.
//
// Every call needs a context from Context(), which carries the node id and a
// fresh request token (rpc/token.h) as metadata; take one per call.
//
// Thread-safety: all methods may be called from any thread; calls run outside
// the client's lock, so any number of them may be in flight at once.
#ifndef TARSK_RPC_RPC_CLIENT_H_
#define TARSK_RPC_RPC_CLIENT_H_

#include <grpcpp/client_context.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/error.h"
#include "configs/api_config.h"
#include "configs/index_node_config.h"
#include "rpc/endpoint.h"
#include "rpc/shared_rpc.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace pb {
class FindCurrentIndexNodeConfigRequest;
class FindCurrentIndexNodeConfigResponse;
class UpdateIndexNodeStatusRequest;
class RPCSuccess;
class CreateNodeValueRequest;
class CreateNodeLogsRequest;
class CreateNodeLogsResponse;
}  // namespace pb

namespace tarsk::rpc {

// Full gRPC method paths of the calls the node makes.
inline constexpr const char* kMethodFindCurrentIndexNodeConfig =
    "/pb.IndexNodeService/findCurrentIndexNodeConfig";
inline constexpr const char* kMethodUpdateIndexNodeStatus =
    "/pb.IndexNodeService/updateIndexNodeStatus";
inline constexpr const char* kMethodCreateNodeValue = "/pb.NodeValueService/createNodeValue";
inline constexpr const char* kMethodCreateNodeLogs = "/pb.NodeLogService/createNodeLogs";
inline constexpr const char* kMethodPing = "/pb.PingService/ping";

class RPCClient {
 public:
  // Call errors are those of Invoke().
  class IndexNodeStub {
   public:
    base::Error FindCurrentIndexNodeConfig(grpc::ClientContext* context,
                                           const pb::FindCurrentIndexNodeConfigRequest& request,
                                           pb::FindCurrentIndexNodeConfigResponse* reply);
    base::Error UpdateIndexNodeStatus(grpc::ClientContext* context,
                                      const pb::UpdateIndexNodeStatusRequest& request,
                                      pb::RPCSuccess* reply);

   private:
    friend class RPCClient;
    explicit IndexNodeStub(RPCClient* client) : client_(client) {}
    RPCClient* client_;
  };

  class NodeValueStub {
   public:
    base::Error CreateNodeValue(grpc::ClientContext* context,
                                const pb::CreateNodeValueRequest& request, pb::RPCSuccess* reply);

   private:
    friend class RPCClient;
    explicit NodeValueStub(RPCClient* client) : client_(client) {}
    RPCClient* client_;
  };

  class NodeLogStub {
   public:
    base::Error CreateNodeLogs(grpc::ClientContext* context,
                               const pb::CreateNodeLogsRequest& request,
                               pb::CreateNodeLogsResponse* reply);

   private:
    friend class RPCClient;
    explicit NodeLogStub(RPCClient* client) : client_(client) {}
    RPCClient* client_;
  };

  // A client with connections to config.RPCEndpoints. Errors are those of
  // building the connections: "parse endpoint failed: ..." for a bad URL or a
  // scheme other than http/https, "[RPC]no available endpoints" for an empty list.
  static base::Result<std::unique_ptr<RPCClient>> New(configs::APIConfig config);

  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // Stubs of the control-plane services whose calls go through this client.
  IndexNodeStub& IndexNodeRPC() { return index_node_; }
  NodeValueStub& NodeValueRPC() { return node_value_; }
  NodeLogStub& NodeLogRPC() { return node_log_; }

  // A fresh context for one call, without deadline, with the metadata
  // "nodeid" = the node id and "token" = a token stamped now. Never fails: if the
  // token cannot be made, the error goes to the console and the context carries
  // no metadata (the control plane will then refuse the call).
  std::unique_ptr<grpc::ClientContext> Context() const;

  // One unary call of `method` (a full path such as kMethodPing) on a picked
  // connection. Errors: "could not get available grpc connection" when the list
  // is empty or closed; otherwise the call's status (rpc/rpc_utils.h).
  base::Error Invoke(grpc::ClientContext* context, const std::string& method,
                     const google::protobuf::Message& request, google::protobuf::Message* reply);

  // True when at least one of `endpoints` answers a ping, each tried at once on a
  // temporary connection of its own (no deadline). False for an empty list.
  bool TestEndpoints(const std::vector<std::string>& endpoints) const;

  // Rebuilds the connections from `config`; on error the current ones stay.
  // Replaced connections close once their calls in flight have ended.
  base::Error UpdateConfig(configs::APIConfig config);

  // Closes every connection of the list; the list keeps its entries, each in
  // the SHUTDOWN state, so later calls fail with no connection available.
  void Close();

  // The state of every connection of the list, in endpoint order.
  std::vector<ConnState> ConnStates() const;

  // The configuration in use.
  std::shared_ptr<const configs::APIConfig> config() const;

 private:
  explicit RPCClient(configs::APIConfig config);
  // Builds one idle connection per endpoint of `config`.
  static base::Result<std::vector<std::shared_ptr<grpc::Channel>>> BuildConns(
      const configs::APIConfig& config);
  std::shared_ptr<grpc::Channel> pickConn();

  mutable absl::Mutex mu_;
  std::shared_ptr<const configs::APIConfig> config_ ABSL_GUARDED_BY(mu_);
  // A closed connection stays listed as nullptr: gRPC closes a channel when
  // its last holder lets go (calls in flight hold their own reference).
  std::vector<std::shared_ptr<grpc::Channel>> conns_ ABSL_GUARDED_BY(mu_);

  IndexNodeStub index_node_{this};
  NodeValueStub node_value_{this};
  NodeLogStub node_log_{this};
};

// Fetches the node's own configuration record with the client's context.
// Errors: the call's error; "invalid 'configJSON'" for an empty record; the
// decoding error of configs::ParseIndexNodeConfig.
base::Result<configs::IndexNodeConfig> FindCurrentIndexNodeConfig(RPCClient& client);

}  // namespace tarsk::rpc

#endif  // TARSK_RPC_RPC_CLIENT_H_
