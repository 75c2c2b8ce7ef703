// One unary gRPC call with request bytes as given, for tests of what a server
// does with any bytes on any method path.
#ifndef TARSK_TESTS_TEST_SUPPORT_GRPC_RAW_H_
#define TARSK_TESTS_TEST_SUPPORT_GRPC_RAW_H_

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "absl/synchronization/notification.h"

namespace tarsk::test_support {

// Calls `method` ("/package.Service/method") with `bytes`; the reply's bytes
// go to `reply` when the call succeeds and `reply` is given.
inline grpc::Status RawUnaryCall(const std::shared_ptr<grpc::Channel>& channel,
                                 const std::string& method, const std::string& bytes,
                                 std::string* reply = nullptr) {
  grpc::GenericStub generic(channel);
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request(&slice, 1), response;
  grpc::ClientContext ctx;
  grpc::Status status;
  absl::Notification done;
  generic.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response,
                    [&](grpc::Status s) {
                      status = std::move(s);
                      done.Notify();
                    });
  done.WaitForNotification();
  if (reply != nullptr && status.ok()) {
    grpc::Slice out;
    if (response.DumpToSingleSlice(&out).ok()) {
      reply->assign(reinterpret_cast<const char*>(out.begin()), out.size());
    }
  }
  return status;
}

}  // namespace tarsk::test_support

#endif  // TARSK_TESTS_TEST_SUPPORT_GRPC_RAW_H_
