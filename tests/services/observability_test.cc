// What operators see of the index service: its metrics, the standard gRPC
// health and reflection services, and explain.
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "absl/cleanup/cleanup.h"
#include "absl/synchronization/notification.h"
#include "fasttime/fasttime.h"
#include "metrics/metrics.h"
#include "nodes/server.h"
#include "nodestatus/manager.h"
#include "service_index.grpc.pb.h"
#include "services/explain.h"
#include "stores/key_store_manager.h"
#include "test_support/grpc_raw.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::services {
namespace {

// The value of one sample line of a scrape, 0 when it is missing.
double Sample(const std::string& scrape, const std::string& series) {
  std::string value;
  // With (?m), ^ and $ match at each line, so a series name cannot match in the middle of a longer
  // one. QuoteMeta keeps the braces and quotes of the labels literal. Returning 0 for a missing
  // line lets a counter that first appears between two scrapes still give the right difference.
  if (!RE2::PartialMatch(scrape, "(?m)^" + RE2::QuoteMeta(series) + " (\\S+)$", &value)) return 0;
  return std::stod(value);
}

// Tests call Start themselves, not through SetUp, so that each can choose the queue size. Raw is
// public because Health, a free function, calls it. The server keeps raw pointers to metrics_ and
// registry_, so both are declared before it and are destroyed after it.
class ObservabilityTest : public ::testing::Test {
 public:
  grpc::Status Raw(const std::string& method, const std::string& bytes,
                   std::string* reply = nullptr) {
    return test_support::RawUnaryCall(channel_, method, bytes, reply);
  }

 protected:
  // A capacity of 0 stands for the server's default, which the metrics test reads back as 4194304.
  void Start(size_t queue_capacity = 0) {
    fasttime::Refresh();
    registry_ = std::make_unique<nodestatus::Manager>(
        nodestatus::ManagerOptions{.cache_file = dir_.Sub("node-status.cache")});
    server_ = std::make_unique<nodes::Server>(nodes::ServerOptions{
        .data_dir = dir_.path() + "/data/", .port = 0, .host = "127.0.0.1",
        .registry = registry_.get(), .metrics = &metrics_, .queue_capacity = queue_capacity});
    ASSERT_TRUE(server_->Start().ok());
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                   grpc::InsecureChannelCredentials());
    stub_ = index_pb::IndexService::NewStub(channel_);
  }
  void TearDown() override {
    // The server is null if a test ended without calling Start.
    if (server_) server_->Shutdown();
    server_.reset();
  }
  grpc::Status WriteKey(uint64_t node, const std::string& hash, uint64_t expires) {
    grpc::ClientContext ctx;
    index_pb::WriteKeyRequest req;
    req.set_nodeid(node);
    req.set_hash(hash);
    req.set_expiresat(expires);
    index_pb::WriteKeyResponse resp;
    return stub_->writeKey(&ctx, req, &resp);
  }
  // The group stays at 0, so only holders in that group can be found. Each call also counts as a
  // request in the metrics, which matters when it is used for polling.
  bool ReadFound(uint64_t node, const std::string& hash) {
    grpc::ClientContext ctx;
    index_pb::ReadKeyRequest req;
    req.set_nodeid(node);
    req.set_hash(hash);
    index_pb::ReadKeyResponse resp;
    EXPECT_TRUE(stub_->readKey(&ctx, req, &resp).ok());
    return resp.isok();
  }
  uint64_t Later() { return static_cast<uint64_t>(fasttime::UnixNow()) + 3600; }

  test_support::TempDir dir_;
  metrics::Registry metrics_;
  std::unique_ptr<nodestatus::Manager> registry_;
  std::unique_ptr<nodes::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<index_pb::IndexService::Stub> stub_;
};

TEST_F(ObservabilityTest, MetricsMoveByExactlyWhatWasSent) {
  Start();
  // Added directly, not through registerNode, so that node 1 can be found as a holder without a
  // registration request showing up in the counters.
  registry_->Add(1, 0, "127.0.0.2");
  // The baseline is taken after setup, so the differences cover only the traffic sent below.
  const std::string before = metrics_.Scrape();

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WriteKey(1, "h" + std::to_string(i), Later()).ok());
  // Counts as a request, but is refused before the queue, so it must not appear among the accepted
  // operations.
  EXPECT_FALSE(WriteKey(0, "h", Later()).ok());  // UNKNOWN: invalid node id
  {
    grpc::ClientContext ctx;
    index_pb::WriteKeysRequest req;
    for (int i = 0; i < 5; ++i) {
      auto* one = req.add_requests();
      one->set_nodeid(1);
      one->set_hash("batch" + std::to_string(i));
      one->set_expiresat(Later());
    }
    index_pb::WriteKeysResponse resp;
    ASSERT_TRUE(stub_->writeKeys(&ctx, req, &resp).ok());
  }
  // A request that does not decode is still counted under its method, with the code the client
  // got.
  EXPECT_EQ(Raw("/index.IndexService/deleteKey", std::string("\x12\x01\xff", 3)).error_code(),
            grpc::StatusCode::INTERNAL);
  // The wait stops at the first hit, so exactly one read is found. The number of misses before it
  // depends on timing, so the checks below work that out from the total.
  ASSERT_TRUE(test_support::WaitUntil([&] { return ReadFound(2, "h0"); }));  // found, once
  const int found_reads = 1;
  EXPECT_FALSE(ReadFound(2, "never-written"));
  // Three single writes and five from the batch make 8; the refused write and the undecodable
  // delete are not queued. Without this wait the scrape could show fewer applied than accepted.
  ASSERT_TRUE(test_support::WaitUntil(
      [&] { return server_->store()->AppliedOps() == 8; }));

  const std::string after = metrics_.Scrape();
  auto delta = [&](const std::string& series) {
    return Sample(after, series) - Sample(before, series);
  };
  EXPECT_EQ(delta("tarsk_index_requests_total{method=\"writeKey\",code=\"OK\"}"), 3);
  EXPECT_EQ(delta("tarsk_index_requests_total{method=\"writeKey\",code=\"UNKNOWN\"}"), 1);
  EXPECT_EQ(delta("tarsk_index_requests_total{method=\"writeKeys\",code=\"OK\"}"), 1);
  EXPECT_EQ(delta("tarsk_index_requests_total{method=\"deleteKey\",code=\"INTERNAL\"}"), 1);
  // A batch is one request and one sample in the histogram, and the sum carries its 5 elements.
  EXPECT_EQ(delta("tarsk_index_write_batch_size_count"), 1);
  EXPECT_EQ(delta("tarsk_index_write_batch_size_sum"), 5);
  EXPECT_EQ(delta("tarsk_index_queue_accepted_total"), 8);
  EXPECT_EQ(delta("tarsk_index_queue_applied_total"), 8);
  EXPECT_EQ(delta("tarsk_index_queue_dropped_total"), 0);
  // This is a fixed setting, not a count of events, so its value is compared directly and not as a
  // difference.
  EXPECT_EQ(Sample(after, "tarsk_index_queue_capacity"), 4194304);
  const double reads = delta("tarsk_index_requests_total{method=\"readKey\",code=\"OK\"}");
  EXPECT_EQ(delta("tarsk_index_reads_total{outcome=\"found\"}"), found_reads);
  // Every read that was not the one hit must be a miss: if polling took 3 reads, the total with
  // the last one is 4, and 3 of them are not_found.
  EXPECT_EQ(delta("tarsk_index_reads_total{outcome=\"not_found\"}"), reads - found_reads);
  EXPECT_EQ(delta("tarsk_index_request_duration_seconds_count{method=\"readKey\"}"), reads);
  EXPECT_EQ(Sample(after, "tarsk_index_edge_nodes{state=\"healthy\"}"), 0)
      << "a registry without metrics of its own is not in this registry";
}

TEST_F(ObservabilityTest, AFullQueueShowsInTheDropCounter) {
  // A queue of one slot cannot keep up with 2000 writes sent in one batch, so some are dropped.
  // How many depends on timing, so the test asks only for more than zero and for a sum that
  // accounts for every element.
  Start(/*queue_capacity=*/1);
  grpc::ClientContext ctx;
  index_pb::WriteKeysRequest req;
  for (int i = 0; i < 2000; ++i) {
    auto* one = req.add_requests();
    one->set_nodeid(1);
    one->set_hash("flood" + std::to_string(i));
    one->set_expiresat(Later());
  }
  index_pb::WriteKeysResponse resp;
  ASSERT_TRUE(stub_->writeKeys(&ctx, req, &resp).ok());  // the caller never hears of drops
  // No wait is needed: each element is accepted or dropped before the call returns. Nor is a
  // baseline, since the metrics belong to this test alone.
  const std::string scrape = metrics_.Scrape();
  const double accepted = Sample(scrape, "tarsk_index_queue_accepted_total");
  const double dropped = Sample(scrape, "tarsk_index_queue_dropped_total");
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(accepted + dropped, 2000);
}

// The standard health service's answer for `service`: its status enum, or
// -1 with the call's code in `code`.
int Health(ObservabilityTest* test, const std::string& service, grpc::StatusCode* code) {
  std::string request;
  if (!service.empty()) {
    // Builds the request by hand: the tag of field 1, one length byte, then the name. One byte
    // holds lengths up to 127; "index.IndexService" takes 18. An empty name sends an empty
    // message, which asks about the server as a whole.
    request = "\x0a" + std::string(1, static_cast<char>(service.size())) + service;
  }
  std::string reply;
  grpc::Status status = test->Raw("/grpc.health.v1.Health/Check", request, &reply);
  *code = status.error_code();
  if (!status.ok()) return -1;
  google::protobuf::UnknownFieldSet fields;
  fields.ParseFromString(reply);
  // Proto3 leaves out a field whose value is 0, so an empty reply means status 0. Otherwise the
  // status is the only field expected, and it comes first.
  return fields.field_count() == 0 ? 0 : static_cast<int>(fields.field(0).varint());
}

TEST_F(ObservabilityTest, HealthFollowsTheServersLife) {
  Start();
  // These values come from the status enum of gRPC's standard health protocol.
  constexpr int kServing = 1, kNotServing = 2;
  grpc::StatusCode code;
  EXPECT_EQ(Health(this, "", &code), kServing);
  EXPECT_EQ(Health(this, "index.IndexService", &code), kServing);
  // A name the server does not know fails the call itself, so there is no status to read and the
  // code has to be checked.
  EXPECT_EQ(Health(this, "no.SuchService", &code), -1);
  EXPECT_EQ(code, grpc::StatusCode::NOT_FOUND);
  server_->SetServing(false);  // what the node's shutdown does first
  // The server still answers calls at this point; only what it says about its health has changed,
  // for the whole and for the service alike.
  EXPECT_EQ(Health(this, "", &code), kNotServing);
  EXPECT_EQ(Health(this, "index.IndexService", &code), kNotServing);
}

TEST_F(ObservabilityTest, ReflectionListsTheService) {
  Start();
  // Reflection is a two-way stream, so it is driven by hand over a completion queue. Each
  // operation is started and then waited for before the next, in the order start, write, read,
  // writes done, finish.
  grpc::GenericStub generic(channel_);
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  auto call = generic.PrepareCall(&ctx, "/grpc.reflection.v1alpha.ServerReflection/"
                                        "ServerReflectionInfo", &cq);
  void* tag;
  bool ok;
  // Takes the next completion and checks that it belongs to the operation just started, which
  // works because only one is pending at a time. It returns whether the operation succeeded; the
  // test asserts that where the following steps need it.
  auto step = [&](void* want) {
    EXPECT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(tag, want);
    return ok;
  };
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(step(reinterpret_cast<void*>(1)));
  const std::string list_services("\x3a\x00", 2);  // list_services: ""
  grpc::Slice slice(list_services);
  grpc::ByteBuffer request(&slice, 1);
  call->Write(request, reinterpret_cast<void*>(2));
  ASSERT_TRUE(step(reinterpret_cast<void*>(2)));
  grpc::ByteBuffer response;
  call->Read(&response, reinterpret_cast<void*>(3));
  ASSERT_TRUE(step(reinterpret_cast<void*>(3)));
  grpc::Slice bytes;
  // A message may arrive in several slices, so they are joined first; a name split between two
  // would be missed.
  ASSERT_TRUE(response.DumpToSingleSlice(&bytes).ok());
  const std::string text(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
  // Protobuf stores strings as plain bytes, so the service names can be searched for in the raw
  // reply without parsing it.
  EXPECT_NE(text.find("index.IndexService"), std::string::npos);
  EXPECT_NE(text.find("grpc.health.v1.Health"), std::string::npos);
  // Tells the server that no more requests will come, so that it can end the stream; Finish
  // completes only when the server has done so.
  call->WritesDone(reinterpret_cast<void*>(4));
  step(reinterpret_cast<void*>(4));
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(5));
  step(reinterpret_cast<void*>(5));
  // gRPC requires a completion queue to be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

TEST(ExplainTest, EveryVerdictOnASmallFixture) {
  constexpr int64_t kNow = 1700000000;
  fasttime::SetUnixForTesting(kNow);
  // Puts the real clock back on every way out, including an ASSERT that returns early, so that
  // later tests do not run at the fixed time.
  const absl::Cleanup real_clock = [] { fasttime::Refresh(); };
  test_support::TempDir dir;
  // The dialer takes the place of real connections, so no network is needed. The colon at the end
  // of the prefix keeps it from matching longer addresses, such as 192.0.2.50.
  nodestatus::Manager registry(
      {.cache_file = dir / "c", .dialer = [](const std::string& address, absl::Duration) {
         return address.rfind("192.0.2.5:", 0) != 0;  // node 5 fails its check
       }});
  // Nodes 1 and 4 are left out on purpose: node 1 is the asker, and node 4 must come out as
  // unknown. Node 3 is the one in a different group.
  registry.Add(2, 7, "192.0.2.2");
  registry.Add(3, 8, "192.0.2.3");
  registry.Add(5, 7, "192.0.2.5");
  registry.Add(6, 7, "192.0.2.6");
  // Must run before Explain: it marks node 5 as unhealthy and records the check time that the text
  // reports.
  registry.RunTest();
  // Purging is off, so that node 2's expired entry is still there to be explained.
  stores::KeyStoreManager store({.dir = dir / "data/", .registry = &registry, .start_purge = false});
  ASSERT_TRUE(store.Open().ok());
  const uint64_t later = kNow + 3600;
  // One holder for each verdict, in order of node id, because the results are compared by
  // position. Node 2 expires at exactly the current second, which fixes the boundary: an expiry
  // equal to now has already passed.
  struct Holder {
    uint64_t node, expires;
    std::string verdict;
  } holders[] = {
      {1, later, "self"},  {2, kNow, "expired"},     {3, later, "other group"},
      {4, later, "unknown"}, {5, later, "unhealthy"}, {6, later, "candidate"},
  };
  for (const Holder& h : holders) {
    ASSERT_TRUE(store.SetKey(stores::EntryKey("obj", h.node), h.expires).ok());
  }
  auto explained = Explain(store, registry, "obj", 1, 7);
  ASSERT_TRUE(explained.ok()) << explained.error().message();
  ASSERT_EQ(explained->holders.size(), std::size(holders));
  for (size_t i = 0; i < std::size(holders); ++i) {
    EXPECT_EQ(explained->holders[i].nodeId, holders[i].node);
    EXPECT_EQ(explained->holders[i].verdict, holders[i].verdict) << holders[i].node;
  }
  // The read itself agrees: the one candidate.
  EXPECT_EQ(store.GetKey("obj", 1, 7).first, 6u);
  const std::string text = FormatExplanation(ExplanationJSON(*explained));
  EXPECT_NE(text.find("readKey of 'obj' by node 1 of group 7: found: 192.0.2.6 (node 6, the only "
                      "candidate)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  node 5: unhealthy\n"), std::string::npos) << text;
  // The clock stands still, so the check and the explanation fall in the same second and the age
  // is exactly 0.
  EXPECT_NE(text.find("last health check 0s ago"), std::string::npos) << text;
  // An empty hash is an error, not an explanation without holders.
  EXPECT_EQ(Explain(store, registry, "", 1, 7).error().message(), "invalid 'hash'");
}

}  // namespace
}  // namespace tarsk::services
