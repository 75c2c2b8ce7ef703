/*
 * Wraps one blocking unary call of the index stub per function: the arguments fill a request, and
 * the call's gRPC status goes back unchanged, with no retry.
 */
#include "crash/calls.h"

namespace tarsk::crash {

grpc::Status ReadKey(index_pb::IndexService::Stub& stub, uint64_t reader, uint64_t group,
                     const std::string& hash, std::chrono::milliseconds deadline,
                     index_pb::ReadKeyResponse* response) {
  grpc::ClientContext ctx;
  // The deadline is an instant on the system clock, not a span, so it is worked out anew right
  // before the call.
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  index_pb::ReadKeyRequest req;
  req.set_nodeid(reader);
  req.set_nodegroupid(group);
  req.set_hash(hash);
  return stub.readKey(&ctx, req, response);
}

grpc::Status RegisterNode(index_pb::IndexService::Stub& stub, uint64_t id, uint64_t group,
                          const std::string& ip, std::chrono::milliseconds deadline) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  index_pb::RegisterNodeRequest req;
  req.set_nodeid(id);
  req.set_nodegroupid(group);
  req.set_nodeip(ip);
  index_pb::RegisterNodeResponse resp;
  return stub.registerNode(&ctx, req, &resp);
}

}  // namespace tarsk::crash
