// The handlers of index.IndexService: validate each request, queue writes and
// deletes on the key store, answer reads through the key store and the edge
// node registry, and register edge nodes.
//
// Handlers never touch the disk: writes and deletes are queued and
// acknowledged at once. A rejected call carries one of the fixed texts below
// with status UNKNOWN. A request whose bytes do not decode as the method's
// message (malformed wire data, invalid UTF-8 in a string field) is answered
// with INTERNAL and a message naming the failure, before any handler runs.
// A request compressed with gzip is answered with a gzip-compressed response.
// The server hands compressed requests over as they came; the service
// inflates them itself, refusing one that inflates past the request size
// limit with RESOURCE_EXHAUSTED as soon as it does.
// With a guard (a rule of security.yaml on), every decoded call is put to it
// before its handler runs, and a refused call is answered with the guard's
// status; without one the request path is as if no rule existed.
//
// Thread-safety: handlers run concurrently on the gRPC server's threads.
#ifndef TARSK_SERVICES_INDEX_SERVICE_H_
#define TARSK_SERVICES_INDEX_SERVICE_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "absl/functional/any_invocable.h"
#include "base/error.h"
#include "service_index.grpc.pb.h"

namespace tarsk::stores {
class KeyStoreManager;
}
namespace tarsk::metrics {
class Registry;
}
namespace tarsk::nodestatus {
class Manager;
}
namespace tarsk::guard {
class Guard;
}

namespace tarsk::services {

inline constexpr char kInvalidNodeId[] = "invalid 'nodeId'";
inline constexpr char kNoPeerIP[] = "could not parse ip from context";
inline constexpr char kInvalidIds[] = "invalid 'clusterId' or 'nodeId' or 'serverId'";
inline constexpr char kInvalidExpiresAt[] = "invalid 'expiresAt'";
inline constexpr char kInvalidHash[] = "invalid 'hash'";

// The largest request, once inflated, unless the server says otherwise.
inline constexpr size_t kDefaultMaxRequestBytes = size_t{512} << 20;

// The service with every method taking its request as raw bytes: gRPC's own
// callback decoding answers a request that does not decode with UNIMPLEMENTED
// and no message, so the service decodes requests itself.
using RawIndexService = index_pb::IndexService::WithRawCallbackMethod_registerNode<
    index_pb::IndexService::WithRawCallbackMethod_writeKey<
        index_pb::IndexService::WithRawCallbackMethod_writeKeys<
            index_pb::IndexService::WithRawCallbackMethod_readKey<
                index_pb::IndexService::WithRawCallbackMethod_deleteKey<
                    index_pb::IndexService::Service>>>>>;

class IndexService final : public RawIndexService {
 public:
  // `metrics`: where calls are counted and timed; nullptr records nothing.
  // `guard`: asked about every call first; nullptr lets every call through.
  // Both outlive the service. `max_request_bytes`: the largest request a
  // compressed one may inflate to.
  IndexService(stores::KeyStoreManager* store, nodestatus::Manager* registry,
               metrics::Registry* metrics = nullptr, guard::Guard* guard = nullptr,
               size_t max_request_bytes = kDefaultMaxRequestBytes);
  ~IndexService() override;

  // The handlers proper, without gRPC; `peer_ip` is the caller's address
  // (nothing when the call has no TCP peer).
  base::Error RegisterNode(const index_pb::RegisterNodeRequest& request,
                           const std::optional<std::string>& peer_ip);
  base::Error WriteKey(const index_pb::WriteKeyRequest& request,
                       const std::optional<std::string>& peer_ip);
  base::Error WriteKeys(const index_pb::WriteKeysRequest& request,
                        const std::optional<std::string>& peer_ip);
  base::Error ReadKey(const index_pb::ReadKeyRequest& request, index_pb::ReadKeyResponse* response,
                      const std::optional<std::string>& peer_ip);
  // ReadKey's answer through `done`: at once on the embedded store, from a
  // thread of the shared store's client once Redis answers.
  using ReadKeyCallback = absl::AnyInvocable<void(base::Error, index_pb::ReadKeyResponse)>;
  void ReadKeyAsync(const index_pb::ReadKeyRequest& request,
                    const std::optional<std::string>& peer_ip, ReadKeyCallback done);
  base::Error DeleteKey(const index_pb::DeleteKeyRequest& request,
                        const std::optional<std::string>& peer_ip);

  // gRPC entry points (wire names registerNode, writeKey, ...).
  grpc::ServerUnaryReactor* registerNode(grpc::CallbackServerContext* context,
                                         const grpc::ByteBuffer* request, grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* writeKey(grpc::CallbackServerContext* context,
                                     const grpc::ByteBuffer* request, grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* writeKeys(grpc::CallbackServerContext* context,
                                      const grpc::ByteBuffer* request, grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* readKey(grpc::CallbackServerContext* context,
                                    const grpc::ByteBuffer* request, grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* deleteKey(grpc::CallbackServerContext* context,
                                      const grpc::ByteBuffer* request, grpc::ByteBuffer* response) override;

 private:
  base::Error writeOne(const index_pb::WriteKeyRequest& request,
                       const std::optional<std::string>& peer_ip);
  using Clock = std::chrono::steady_clock;
  template <typename Resp>
  void Answer(int method, Clock::time_point start, grpc::CallbackServerContext* context,
              grpc::ServerUnaryReactor* reactor, const base::Error& err, const Resp& resp,
              grpc::ByteBuffer* response);
  // Counts and times the call, then finishes it with `status`.
  void Done(int method, Clock::time_point start, int code, grpc::ServerUnaryReactor* reactor,
            const grpc::Status& status);
  // The guard's answer for a decoded call (guard_ set).
  template <typename Req>
  grpc::Status Screen(int method, const grpc::CallbackServerContext& context, const Req& req);
  template <typename Req, typename Resp, typename Handler>
  grpc::ServerUnaryReactor* ServeAsync(int method, grpc::CallbackServerContext* context,
                                       const grpc::ByteBuffer* request,
                                       grpc::ByteBuffer* response, Handler handle);
  template <typename Req, typename Resp, typename Handler>
  grpc::ServerUnaryReactor* Serve(int method, grpc::CallbackServerContext* context,
                                  const grpc::ByteBuffer* request, grpc::ByteBuffer* response,
                                  Handler handle);

  struct Metrics;
  const size_t max_request_bytes_;
  stores::KeyStoreManager* store_;
  nodestatus::Manager* registry_;
  std::unique_ptr<Metrics> metrics_;  // null: nothing recorded
  guard::Guard* guard_;               // null: no rule
};

// The caller's IP address in canonical text form, without the port.
std::optional<std::string> parseNodeIP(const grpc::ServerContextBase& context);

}  // namespace tarsk::services

#endif  // TARSK_SERVICES_INDEX_SERVICE_H_
