// The index service end to end: a real gRPC server on 127.0.0.1 and edge
// nodes at 127.0.0.2 and up that accept connections on ports 80 and 443.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <set>

#include "absl/synchronization/notification.h"

#include "consts/consts.h"
#include "fasttime/fasttime.h"
#include "nodes/server.h"
#include "nodestatus/manager.h"
#include "service_index.grpc.pb.h"
#include "services/index_service.h"
#include "stores/key_store_manager.h"
#include "test_support/grpc_raw.h"
#include "test_support/listener.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

// Declared by hand at global scope, so that it names the function inside gRPC core; in a namespace
// it would be a different function and fail to link. It tells which compression the peer's side of
// a call used.
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);

namespace tarsk::services {
namespace {

// An edge node: something accepting on <ip>:80 and <ip>:443.
struct EdgeNode {
  // Binds both ports at once. Either can fail, for instance without the right to use ports below
  // 1024, so a test has to check ok() before it relies on the node.
  explicit EdgeNode(const std::string& ip)
      : ip(ip), http(std::make_unique<test_support::Listener>(ip, 80)),
        https(std::make_unique<test_support::Listener>(ip, 443)) {}
  bool ok() const { return http->ok() && https->ok(); }
  std::string ip;
  std::unique_ptr<test_support::Listener> http, https;
};

// Gives each test a real server on its own port, with a registry, a data directory and a client
// stub of its own. Members are destroyed in reverse order, so the temporary directory outlives
// what was built on it, and the registry outlives the server, which holds only a raw pointer to
// it.
class IndexServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    consts::IsDebug = false;
    // Brings the clock that Later() reads up to the present, so that expiry times are counted from
    // now.
    fasttime::Refresh();
    registry_ = std::make_unique<nodestatus::Manager>(
        nodestatus::ManagerOptions{.cache_file = dir_.Sub("node-status.cache")});
    // Port 0 lets the kernel choose a free port, which port() returns once Start has succeeded, so
    // parallel runs do not collide.
    server_ = std::make_unique<nodes::Server>(nodes::ServerOptions{
        .data_dir = dir_.path() + "/data/", .port = 0, .host = "127.0.0.1",
        .registry = registry_.get()});
    base::Error err = server_->Start();
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, which needs
    // server_ to be set already.
    ASSERT_TRUE(err.ok()) << err.message();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                   grpc::InsecureChannelCredentials());
    stub_ = index_pb::IndexService::NewStub(channel_);
  }
  void TearDown() override {
    server_->Shutdown();
    server_.reset();
  }

  grpc::Status Register(uint64_t id, uint64_t group, const std::string& ip) {
    // A ClientContext serves a single call, so each helper makes a fresh one.
    grpc::ClientContext ctx;
    index_pb::RegisterNodeRequest req;
    req.set_nodeid(id);
    req.set_nodegroupid(group);
    req.set_nodeip(ip);
    index_pb::RegisterNodeResponse resp;
    return stub_->registerNode(&ctx, req, &resp);
  }
  grpc::Status Write(uint64_t id, const std::string& hash, uint64_t expiresAt) {
    grpc::ClientContext ctx;
    index_pb::WriteKeyRequest req;
    req.set_nodeid(id);
    req.set_hash(hash);
    req.set_expiresat(expiresAt);
    index_pb::WriteKeyResponse resp;
    return stub_->writeKey(&ctx, req, &resp);
  }
  // Without a status pointer, a failed call fails the test. A caller that expects an error passes
  // a pointer and checks the status itself. A hash without a usable holder is not an error: the
  // call is OK and isok is false.
  index_pb::ReadKeyResponse Read(uint64_t id, uint64_t group, const std::string& hash,
                                 grpc::Status* status = nullptr) {
    grpc::ClientContext ctx;
    index_pb::ReadKeyRequest req;
    req.set_nodeid(id);
    req.set_nodegroupid(group);
    req.set_hash(hash);
    index_pb::ReadKeyResponse resp;
    grpc::Status s = stub_->readKey(&ctx, req, &resp);
    if (status) *status = s;
    EXPECT_TRUE(status || s.ok()) << s.error_message();
    return resp;
  }
  // Waits until reads see a holder for `hash` (writes are applied later).
  bool WaitFound(uint64_t asker, uint64_t group, const std::string& hash) {
    // The asker must not be the sole holder of the hash, since a node is never pointed to itself
    // and the wait would then run out.
    return test_support::WaitUntil([&] { return Read(asker, group, hash).isok(); });
  }
  // An hour is far longer than a test runs, so entries written with this do not expire midway.
  uint64_t Later() { return static_cast<uint64_t>(fasttime::UnixNow()) + 3600; }

  test_support::TempDir dir_;
  std::unique_ptr<nodestatus::Manager> registry_;
  std::unique_ptr<nodes::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<index_pb::IndexService::Stub> stub_;
};

TEST_F(IndexServiceTest, ValidationTextsAndOrder) {
  // Rows that break several rules show which check comes first: the id, then the expiry, then the
  // hash. For example, id 1 with an empty hash and expiry 0 reports the expiry.
  struct Case {
    uint64_t id;
    std::string hash;
    uint64_t expires;
    std::string want;
  } writes[] = {
      {0, "", 0, kInvalidIds},
      {1, "", 0, kInvalidExpiresAt},
      {1, "", 5, kInvalidHash},
      {0, "h", 5, kInvalidIds},
  };
  for (const Case& c : writes) {
    grpc::Status s = Write(c.id, c.hash, c.expires);
    // Refused values carry UNKNOWN, so a client can tell one rule from another only by the text,
    // which is why it is compared in full.
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(s.error_message(), c.want);
  }
  grpc::Status s = Register(0, 1, "127.0.0.2");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), kInvalidNodeId);

  Read(0, 0, "", &s);
  EXPECT_EQ(s.error_message(), kInvalidIds);
  // Group 0 is valid: with id 1 the call gets past the id check and fails on the empty hash
  // instead.
  Read(1, 0, "", &s);
  EXPECT_EQ(s.error_message(), kInvalidHash);

  grpc::ClientContext ctx;
  index_pb::DeleteKeyRequest del;
  del.set_nodeid(1);
  index_pb::DeleteKeyResponse del_resp;
  EXPECT_EQ(stub_->deleteKey(&ctx, del, &del_resp).error_message(), kInvalidHash);
  // The first context is used up, while the request can be sent again and still holds node id 1.
  grpc::ClientContext ctx2;
  del.set_hash("never-written");  // deleting what is not there succeeds
  EXPECT_TRUE(stub_->deleteKey(&ctx2, del, &del_resp).ok());
}

TEST_F(IndexServiceTest, ReadsPickLiveHoldersOfTheGroup) {
  EdgeNode a("127.0.0.2"), b("127.0.0.3"), c("127.0.0.4"), other("127.0.0.5");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && other.ok()) << "binding 127.0.0.x:80/443 needs root";
  ASSERT_TRUE(Register(1, 7, a.ip).ok());
  ASSERT_TRUE(Register(2, 7, b.ip).ok());
  ASSERT_TRUE(Register(3, 7, c.ip).ok());
  ASSERT_TRUE(Register(4, 9, other.ip).ok());

  for (uint64_t n : {1, 2, 3}) ASSERT_TRUE(Write(n, "three", Later()).ok());
  ASSERT_TRUE(Write(1, "own", Later()).ok());
  ASSERT_TRUE(Write(4, "elsewhere", Later()).ok());
  // The write accepts an expiry that has already passed; it is the read that must not offer such a
  // holder.
  ASSERT_TRUE(Write(2, "expired", static_cast<uint64_t>(fasttime::UnixNow()) - 1).ok());
  // Writes return before they are applied. Waiting for "elsewhere" as well keeps the negative read
  // of it below from passing merely because it is not stored yet. Node 5, the asker, is not
  // registered: reading does not require that.
  ASSERT_TRUE(WaitFound(5, 7, "three"));
  ASSERT_TRUE(WaitFound(5, 9, "elsewhere"));

  EXPECT_FALSE(Read(1, 7, "own").isok());         // never the asker itself
  EXPECT_FALSE(Read(1, 7, "elsewhere").isok());   // holder in another group
  EXPECT_FALSE(Read(1, 7, "expired").isok());
  std::set<std::string> ips;
  // The pick among the three holders is random, so this reads until each has turned up, at most
  // 200 times. With even odds, the chance of missing one of them is about 3 * (2/3)^200, which is
  // next to nothing.
  for (int i = 0; i < 200 && ips.size() < 3; ++i) ips.insert(Read(9, 7, "three").nodeip());
  EXPECT_EQ(ips, (std::set<std::string>{a.ip, b.ip, c.ip}));

  // A holder whose 443 stops accepting is unhealthy after one pass.
  c.https->Close();
  // Runs a check pass directly, so the test need not wait for one. Port 80 of node 3 is still
  // open, so the failing check shows that a node needs both ports.
  registry_->RunTest();
  EXPECT_FALSE(registry_->Check(3, 7));
  ips.clear();
  // No early exit here, since the point is what never turns up. If node 3 were still picked a
  // third of the time, 100 reads would miss it with odds of only (2/3)^100.
  for (int i = 0; i < 100; ++i) ips.insert(Read(9, 7, "three").nodeip());
  EXPECT_EQ(ips, (std::set<std::string>{a.ip, b.ip}));
  EXPECT_TRUE(registry_->Check(1, 7));
}

TEST_F(IndexServiceTest, WriteKeysStopsAtTheFirstInvalidElement) {
  // Nothing listens at this address in this test. A newly registered node can still be handed out,
  // so the read below finds it.
  ASSERT_TRUE(Register(1, 0, "127.0.0.2").ok());
  grpc::ClientContext ctx;
  index_pb::WriteKeysRequest req;
  auto* good = req.add_requests();
  good->set_nodeid(1);
  good->set_hash("first");
  good->set_expiresat(Later());
  // The expiry stays at 0, which makes this element invalid. The third one is valid by itself, so
  // if it were stored, the server would have gone on past the error.
  auto* bad = req.add_requests();
  bad->set_nodeid(1);
  bad->set_hash("second");
  auto* after = req.add_requests();
  after->set_nodeid(1);
  after->set_hash("third");
  after->set_expiresat(Later());
  index_pb::WriteKeysResponse resp;
  grpc::Status s = stub_->writeKeys(&ctx, req, &resp);
  EXPECT_EQ(s.error_message(), kInvalidExpiresAt);
  EXPECT_TRUE(WaitFound(2, 0, "first"));  // queued before the bad one: stored
  EXPECT_FALSE(Read(2, 0, "third").isok());

  grpc::ClientContext empty_ctx;
  index_pb::WriteKeysRequest empty;
  // With no element to refuse, an empty batch succeeds.
  EXPECT_TRUE(stub_->writeKeys(&empty_ctx, empty, &resp).ok());
}

TEST_F(IndexServiceTest, RegisterTakesThePeerAddressForAnInvalidIP) {
  // The server runs in this process, so its log goes to the same stderr. The capture starts before
  // the first registration, or the counts below would come out short.
  testing::internal::CaptureStderr();
  for (const char* not_an_ip : {"edge.example.com", "127.0.0.9:80", ""}) {
    ASSERT_TRUE(Register(11, 3, not_an_ip).ok());
    EXPECT_EQ(registry_->Find(11).first, "127.0.0.1") << not_an_ip;
  }
  ASSERT_TRUE(Register(12, 3, "2001:db8::12").ok());
  EXPECT_EQ(registry_->Find(12).first, "2001:db8::12");
  ASSERT_TRUE(Register(12, 4, "2001:db8::12").ok());  // new group: logged again
  std::string log = testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    // Moving on by one after each hit is needed, or the same match would be found again forever.
    for (size_t pos = 0; (pos = log.find(needle, pos)) != std::string::npos; ++pos) ++n;
    return n;
  };
  // Three registrations that end in the same id, group and address log one line, not three.
  EXPECT_EQ(count("[INDEX_SERVICE]register node id: 11, group id: 3, ip: 127.0.0.1"), 1u);
  EXPECT_EQ(count("[INDEX_SERVICE]register node id: 12, group id: 3, ip: 2001:db8::12"), 1u);
  EXPECT_EQ(count("[INDEX_SERVICE]register node id: 12, group id: 4, ip: 2001:db8::12"), 1u);
}

// The generated stub takes its paths from the same definition as the server, so a renamed method
// or package would go unnoticed through it. Paths spelled out here catch that. The names are
// case-sensitive, and the package on the wire is index, although the C++ namespace is index_pb.
TEST_F(IndexServiceTest, WireNamesAreExact) {
  auto call = [&](const std::string& method) {
    index_pb::RegisterNodeRequest req;
    req.set_nodeid(21);
    req.set_nodeip("127.0.0.2");
    return test_support::RawUnaryCall(channel_, method, req.SerializeAsString());
  };
  EXPECT_TRUE(call("/index.IndexService/registerNode").ok());
  EXPECT_EQ(call("/index.IndexService/RegisterNode").error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(call("/index_pb.IndexService/registerNode").error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(IndexServiceTest, APortInUseIsReportedWithItsReason) {
  // The second server gets its own data directory, so that the port is the only thing it shares
  // with the running one besides the registry.
  nodes::Server second({.data_dir = dir_.path() + "/data2/", .port = server_->port(),
                        .host = "127.0.0.1", .registry = registry_.get()});
  base::Error err = second.Start();
  EXPECT_EQ(err.message(), "listen tcp :" + std::to_string(server_->port()) +
                               ": bind: address already in use");
}

TEST_F(IndexServiceTest, GzipRequestsGetGzipResponses) {
  ASSERT_TRUE(Register(31, 0, "127.0.0.2").ok());
  // A long run of one byte shrinks well. gRPC sends a message uncompressed when compressing would
  // not make it smaller.
  const std::string hash(4096, 'z');
  {
    grpc::ClientContext ctx;
    ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    index_pb::WriteKeyRequest req;
    req.set_nodeid(31);
    req.set_hash(hash);
    req.set_expiresat(Later());
    index_pb::WriteKeyResponse resp;
    EXPECT_TRUE(stub_->writeKey(&ctx, req, &resp).ok());
    // The write response has no content worth compressing, so this checks the encoding the server
    // announced for the call, not a saving in size.
    EXPECT_EQ(grpc_call_test_only_get_compression_algorithm(ctx.c_call()), GRPC_COMPRESS_GZIP);
  }
  ASSERT_TRUE(WaitFound(32, 0, hash));
  // The uncompressed read comes after the gzip one on the same channel, which shows that the
  // server follows each request and does not keep compressing once asked.
  for (bool gzip : {true, false}) {
    grpc::ClientContext ctx;
    if (gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    index_pb::ReadKeyRequest req;
    req.set_nodeid(32);
    req.set_hash(hash);
    index_pb::ReadKeyResponse resp;
    ASSERT_TRUE(stub_->readKey(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.nodeip(), "127.0.0.2");
    EXPECT_EQ(grpc_call_test_only_get_compression_algorithm(ctx.c_call()),
              gzip ? GRPC_COMPRESS_GZIP : GRPC_COMPRESS_NONE);
  }
}

TEST_F(IndexServiceTest, RequestsThatDoNotDecodeGetInternal) {
  // Sends the bytes as given; the stub would serialize a message object instead.
  auto call = [&](const std::string& method, const std::string& bytes) {
    return test_support::RawUnaryCall(channel_, "/index.IndexService/" + method, bytes);
  };
  // Field 2 is the hash (the IP for registerNode); 0xFF is never UTF-8.
  const std::string bad_text("\x12\x01\xff", 3);
  // Each of these bytes has its top bit set, which in a protobuf varint means that more follows.
  // The input ends before the first tag does, so not one field can be read.
  const std::string garbage("\xff\xff\xff\xff", 4);
  const std::string utf8 = "decode request failed: string field 'index.";
  const std::string garbled = "decode request failed: bytes do not decode as index.";
  // For writeKeys, the two leading bytes announce field 1 with a length of 3, which is the size of
  // bad_text. The bad string thus sits inside a nested element, and the message names that
  // element's type, WriteKeyRequest, not the outer one.
  struct Case {
    std::string method, bytes, message;
  } cases[] = {
      {"registerNode", bad_text, utf8 + "RegisterNodeRequest.nodeIP' holds invalid UTF-8"},
      {"writeKey", bad_text, utf8 + "WriteKeyRequest.hash' holds invalid UTF-8"},
      {"writeKeys", "\x0a\x03" + bad_text, utf8 + "WriteKeyRequest.hash' holds invalid UTF-8"},
      {"readKey", bad_text, utf8 + "ReadKeyRequest.hash' holds invalid UTF-8"},
      {"deleteKey", bad_text, utf8 + "DeleteKeyRequest.hash' holds invalid UTF-8"},
      {"registerNode", garbage, garbled + "RegisterNodeRequest"},
      {"writeKey", garbage, garbled + "WriteKeyRequest"},
      {"writeKeys", garbage, garbled + "WriteKeysRequest"},
      {"readKey", garbage, garbled + "ReadKeyRequest"},
      {"deleteKey", garbage, garbled + "DeleteKeyRequest"},
  };
  for (const Case& c : cases) {
    grpc::Status status = call(c.method, c.bytes);
    // INTERNAL sets a request that cannot be decoded apart from one that decodes but breaks a
    // rule, which gets UNKNOWN.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << c.method;
    EXPECT_EQ(status.error_message(), c.message) << c.method;
  }
  EXPECT_TRUE(call("writeKey", "").error_code() == grpc::StatusCode::UNKNOWN);  // decodes: all zero
}

}  // namespace
}  // namespace tarsk::services
