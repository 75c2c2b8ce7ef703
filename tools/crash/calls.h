// The index calls the crash driver makes, each with its own deadline.
//
// Thread-safety: as the stub's, which may be shared.
#ifndef TARSK_TOOLS_CRASH_CALLS_H_
#define TARSK_TOOLS_CRASH_CALLS_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "service_index.grpc.pb.h"

namespace tarsk::crash {

// readKey as node `reader` of `group` asks it.
grpc::Status ReadKey(index_pb::IndexService::Stub& stub, uint64_t reader, uint64_t group,
                     const std::string& hash, std::chrono::milliseconds deadline,
                     index_pb::ReadKeyResponse* response);

grpc::Status RegisterNode(index_pb::IndexService::Stub& stub, uint64_t id, uint64_t group,
                          const std::string& ip, std::chrono::milliseconds deadline);

}  // namespace tarsk::crash

#endif  // TARSK_TOOLS_CRASH_CALLS_H_
