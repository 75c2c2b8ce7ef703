/*
 * Runs four gRPC services on the loopback address and turns what they receive into JSON lines for
 * a sink. Each handler first goes through Authorize, which either fills in the caller's identity
 * or emits a denied line and returns the refusal; an accepted call then emits its own content. The
 * services share one State, where the options are constant and a mutex guards the sink and the
 * batch counter. Start checks the options, builds the state and services on the heap and registers
 * them with the server, which uses them until Shutdown has drained it.
 */
#include "devcp/control_plane.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "iputils/iputils.h"
#include "pb/service_index_node.grpc.pb.h"
#include "pb/service_node_log.grpc.pb.h"
#include "pb/service_node_value.grpc.pb.h"
#include "pb/service_ping.grpc.pb.h"
#include "rpc/token.h"

namespace tarsk::devcp {
namespace {

using Json = nlohmann::ordered_json;

// An indent of -1 keeps the document on one line. The replace handler substitutes U+FFFD for
// invalid UTF-8, where the default one would throw out of the handler that is emitting.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A string_ref is a view without a guaranteed terminating null, so the copy goes by its length.
std::string Text(const grpc::string_ref& ref) { return std::string(ref.data(), ref.size()); }

// A JSON text as a document, or the text itself when it does not parse.
Json Document(const std::string& text) {
  // With exceptions off, a failed parse yields a discarded value. Empty text fails too and ends up
  // as an empty JSON string, while "5" becomes the number 5.
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return doc.is_discarded() ? Json(text) : doc;
}

// Handlers call this from several server threads at once. options_ is const and so read without
// the lock; the sink and the counter are touched only under mu_.
class State {
 public:
  State(Options options, Sink sink) : options_(std::move(options)), sink_(std::move(sink)) {}

  // The caller's identity when its metadata holds this node's id and a token
  // made with this node's secret; otherwise a refusal, reported as a line.
  grpc::Status Authorize(grpc::ServerContext* context, const char* method, Json* caller) {
    // gRPC metadata keys are lower case on the wire, hence "nodeid" here although the refusal text
    // spells it 'nodeId'.
    const auto& md = context->client_metadata();
    auto id = md.find("nodeid");
    auto token = md.find("token");
    std::string reason;
    if (id == md.end() || token == md.end()) {
      reason = "missing 'nodeId' or 'token'";
    } else if (Text(id->second) != options_.node_id) {
      reason = "unknown node";
    } else {
      // The id has already matched, so the token is parsed with this node's own id and secret. A
      // token that parses must also have the expected type, user id 0 and a positive timestamp;
      // either failure gives the same reason. *caller is written only on success.
      base::Result<rpc::TokenRecord> record =
          rpc::ParseToken(options_.secret, options_.node_id, Text(token->second));
      if (!record.ok()) {
        reason = "invalid token";
      } else if (record->type != rpc::kTokenType || record->userId != 0 || record->timestamp <= 0) {
        reason = "invalid token";
      } else {
        *caller = Json{{"nodeId", Text(id->second)}, {"tokenTimestamp", record->timestamp}};
        return grpc::Status::OK;
      }
    }
    Emit(Json{{"kind", "denied"}, {"method", method}, {"reason", reason}});
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, reason);
  }

  // The sink runs with mu_ held, so a slow sink holds up every other Emit and NextBatch. A sink
  // that led back into Emit would deadlock, as absl::Mutex is not reentrant.
  void Emit(const Json& line) {
    absl::MutexLock lock(&mu_);
    sink_(Dump(line));
  }

  int NextBatch() {
    absl::MutexLock lock(&mu_);
    return ++batches_;
  }

  const Options& options() const { return options_; }

 private:
  const Options options_;
  absl::Mutex mu_;
  Sink sink_ ABSL_GUARDED_BY(mu_);
  int batches_ ABSL_GUARDED_BY(mu_) = 0;
};

class IndexNodeService final : public pb::IndexNodeService::Service {
 public:
  explicit IndexNodeService(State* state) : state_(state) {}

  grpc::Status findCurrentIndexNodeConfig(grpc::ServerContext* context,
                                          const pb::FindCurrentIndexNodeConfigRequest*,
                                          pb::FindCurrentIndexNodeConfigResponse* reply) override {
    Json caller;
    grpc::Status st =
        state_->Authorize(context, "/pb.IndexNodeService/findCurrentIndexNodeConfig", &caller);
    if (!st.ok()) return st;
    // With empty_config the field stays unset, which the client reads as an empty string in a
    // successful reply. The config line is emitted either way and does not include the
    // configuration.
    if (!state_->options().empty_config) {
      reply->set_configjson(configs::IndexNodeConfigJSON(state_->options().config));
    }
    state_->Emit(Json{{"kind", "config"}, {"caller", caller}});
    return grpc::Status::OK;
  }

  grpc::Status updateIndexNodeStatus(grpc::ServerContext* context,
                                     const pb::UpdateIndexNodeStatusRequest* request,
                                     pb::RPCSuccess*) override {
    Json caller;
    grpc::Status st =
        state_->Authorize(context, "/pb.IndexNodeService/updateIndexNodeStatus", &caller);
    if (!st.ok()) return st;
    state_->Emit(Json{{"kind", "status"},
                      {"caller", caller},
                      {"indexNodeId", request->indexnodeid()},
                      {"status", Document(request->statusjson())}});
    return grpc::Status::OK;
  }

 private:
  State* state_;
};

class NodeValueService final : public pb::NodeValueService::Service {
 public:
  explicit NodeValueService(State* state) : state_(state) {}

  grpc::Status createNodeValue(grpc::ServerContext* context,
                               const pb::CreateNodeValueRequest* request,
                               pb::RPCSuccess*) override {
    Json caller;
    grpc::Status st = state_->Authorize(context, "/pb.NodeValueService/createNodeValue", &caller);
    if (!st.ok()) return st;
    // Only the value is parsed as JSON; item and createdAt are passed on as received.
    state_->Emit(Json{{"kind", "value"},
                      {"caller", caller},
                      {"item", request->item()},
                      {"createdAt", request->createdat()},
                      {"value", Document(request->valuejson())}});
    return grpc::Status::OK;
  }

 private:
  State* state_;
};

class NodeLogService final : public pb::NodeLogService::Service {
 public:
  explicit NodeLogService(State* state) : state_(state) {}

  grpc::Status createNodeLogs(grpc::ServerContext* context,
                              const pb::CreateNodeLogsRequest* request,
                              pb::CreateNodeLogsResponse*) override {
    Json caller;
    grpc::Status st = state_->Authorize(context, "/pb.NodeLogService/createNodeLogs", &caller);
    if (!st.ok()) return st;
    // Drawn once per accepted call, so all records of an upload share it and a refused call uses
    // up no number. An upload without records takes a number but emits no line. The lock is
    // released between records, so lines of concurrent uploads can alternate, and the batch tells
    // them apart.
    int batch = state_->NextBatch();
    for (const pb::NodeLog& log : request->nodelogs()) {
      Json record{{"id", log.id()},
                  {"role", log.role()},
                  {"tag", log.tag()},
                  {"description", log.description()},
                  {"level", log.level()},
                  {"nodeId", log.nodeid()},
                  {"createdAt", log.createdat()},
                  {"count", log.count()},
                  {"serverId", log.serverid()},
                  {"isFixed", log.isfixed()},
                  {"originId", log.originid()},
                  {"isRead", log.isread()},
                  {"paramsJSON", log.paramsjson()},
                  {"type", log.type()}};
      state_->Emit(Json{{"kind", "log"}, {"caller", caller}, {"batch", batch}, {"record", record}});
    }
    return grpc::Status::OK;
  }

 private:
  State* state_;
};

class PingService final : public pb::PingService::Service {
 public:
  explicit PingService(State* state) : state_(state) {}

  grpc::Status ping(grpc::ServerContext* context, const pb::PingRequest*,
                    pb::PingResponse* reply) override {
    Json caller;
    grpc::Status st = state_->Authorize(context, "/pb.PingService/ping", &caller);
    if (!st.ok()) return st;
    reply->set_result("ok");
    state_->Emit(Json{{"kind", "ping"}, {"caller", caller}});
    return grpc::Status::OK;
  }

 private:
  State* state_;
};

}  // namespace

// Member order matters. The services take the address of state, so it is declared first, and since
// destruction runs in reverse, the server goes before the services it calls. Those addresses must
// not change, so the object stays in place on the heap and only the pointer to it moves.
struct ControlPlane::Impl {
  Impl(Options options, Sink sink)
      : state(std::move(options), std::move(sink)),
        index_node(&state),
        node_value(&state),
        node_log(&state),
        ping(&state) {}

  State state;
  IndexNodeService index_node;
  NodeValueService node_value;
  NodeLogService node_log;
  PingService ping;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

ControlPlane::ControlPlane(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Works after an explicit Shutdown as well, because the second call finds no server and does
// nothing.
ControlPlane::~ControlPlane() { Shutdown(); }

base::Result<std::unique_ptr<ControlPlane>> ControlPlane::Start(Options options, Sink sink) {
  if (options.node_id.empty()) return base::Error::New("'nodeId' required");
  if (options.secret.empty()) return base::Error::New("'secret' required");
  if (options.port < 0 || options.port > 65535) return base::Error::New("invalid 'port'");
  const std::string address = "127.0.0.1:" + std::to_string(options.port);

  auto impl = std::make_unique<Impl>(std::move(options), std::move(sink));
  grpc::ServerBuilder builder;
  // Without this gRPC would share a port already in use instead of refusing it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // gRPC stores the bound port through this pointer during BuildAndStart, so impl must already be
  // at its final address. If 0 was requested, the stored value is the port the system picked;
  // after a failed bind it is 0.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &impl->port);
  builder.RegisterService(&impl->index_node);
  builder.RegisterService(&impl->node_value);
  builder.RegisterService(&impl->node_log);
  builder.RegisterService(&impl->ping);
  impl->server = builder.BuildAndStart();
  // options was moved from above, but moving the struct merely copies its int port, so the message
  // can still use it.
  if (impl->server == nullptr || impl->port == 0) {
    return base::Error::New("listen on '" + address +
                            "' failed: " + iputils::BindFailure("127.0.0.1", options.port));
  }
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<ControlPlane>(new ControlPlane(std::move(impl)));
}

int ControlPlane::port() const { return impl_->port; }

void ControlPlane::Shutdown() {
  if (impl_->server != nullptr) {
    // Calls still in flight after a moment are cancelled rather than waited for.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    // Returns once the shutdown has completed and the handlers have finished, so the server can
    // then be destroyed. Impl itself stays, so port() still answers afterwards.
    impl_->server->Wait();
    impl_->server.reset();
  }
}

}  // namespace tarsk::devcp
