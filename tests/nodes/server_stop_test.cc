// A stop of the index server at awkward moments: while it opens its store,
// and while a read waits on a store that does not answer.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "nodes/server.h"
#include "nodestatus/manager.h"
#include "service_index.grpc.pb.h"
#include "stores/shard.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::nodes {
namespace {

using test_support::WaitUntil;

// What the shards of one store share: a gate their Open waits at, and the
// reads held back instead of answered.
struct Stage {
  absl::Notification open_gate;
  std::atomic<bool> opening{false};  // some shard has begun to open
  absl::Mutex mu;
  bool hold_reads ABSL_GUARDED_BY(mu) = false;
  std::vector<stores::Shard::HoldersCallback> held ABSL_GUARDED_BY(mu);
  // Answers every held read (empty), so that the server can end.
  void Release() {
    std::vector<stores::Shard::HoldersCallback> reads;
    {
      absl::MutexLock lock(&mu);
      hold_reads = false;
      reads.swap(held);
    }
    for (auto& done : reads) done({}, base::Error());
  }
};

class StagedShard final : public stores::Shard {
 public:
  explicit StagedShard(Stage* stage) : stage_(stage) {}
  base::Error Open() override {
    stage_->opening.store(true);
    stage_->open_gate.WaitForNotification();
    return {};
  }
  base::Error SetKey(std::string_view, uint64_t) override { return {}; }
  base::Error DeleteKey(std::string_view) override { return {}; }
  void Apply(std::span<const stores::KeyOp* const>,
             const std::function<void(const stores::KeyOp&, const base::Error&)>&) override {}
  base::Error ReadHolders(std::string_view, uint64_t, stores::HolderList* out) const override {
    out->clear();
    return {};
  }
  bool ReadHoldersAtHand(std::string_view hash, uint64_t now, stores::HolderList* out,
                         base::Error* err) const override {
    absl::MutexLock lock(&stage_->mu);
    if (stage_->hold_reads) return false;
    *err = ReadHolders(hash, now, out);
    return true;
  }
  void ReadHoldersAsync(std::string_view, uint64_t, HoldersCallback done) const override {
    absl::MutexLock lock(&stage_->mu);
    stage_->held.push_back(std::move(done));
  }
  base::Error PurgeExpiredKeys(int, stores::PurgeCounts* counts) override {
    if (counts != nullptr) counts->wrapped = true;
    return {};
  }
  base::Error Compact() override { return {}; }
  base::Error Close() override {
    closed_ = true;
    return {};
  }
  bool IsClosed() const override { return closed_; }
  stores::StoreStats Stats() const override { return {}; }

 private:
  Stage* stage_;
  bool closed_ = false;
};

class ServerStopTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> Make() {
    registry_ = std::make_unique<nodestatus::Manager>(
        nodestatus::ManagerOptions{.cache_file = dir_.Sub("node-status.cache")});
    return std::make_unique<Server>(ServerOptions{
        .data_dir = dir_.path() + "/data/",
        .host = "127.0.0.1",
        .registry = registry_.get(),
        .shard_factory = [this](int) { return std::make_unique<StagedShard>(&stage_); },
        .shutdown_bound = absl::Milliseconds(200)});
  }

  test_support::TempDir dir_;
  Stage stage_;
  std::unique_ptr<nodestatus::Manager> registry_;
};

// The stop waits for the start, and the server then never listens: no write
// can be taken after the store was drained.
TEST_F(ServerStopTest, AStopWhileTheStoreOpensLeavesNothingListening) {
  std::unique_ptr<Server> server = Make();
  base::Error started;
  std::thread start([&] { started = server->Start(); });
  ASSERT_TRUE(WaitUntil([&] { return stage_.opening.load(); }));
  absl::Notification drained;
  std::thread stop([&] {
    server->Drain();
    drained.Notify();
  });
  // The stop cannot get ahead of the start.
  EXPECT_FALSE(drained.WaitForNotificationWithTimeout(absl::Milliseconds(100)));
  stage_.open_gate.Notify();
  start.join();
  stop.join();
  EXPECT_TRUE(started.Is(ServerStopping())) << started.message();
  EXPECT_EQ(server->port(), 0);
}

// A read the store never answers does not hold a stop beyond its bound.
TEST_F(ServerStopTest, AReadTheStoreNeverAnswersDoesNotHoldTheStop) {
  stage_.open_gate.Notify();
  std::unique_ptr<Server> server = Make();
  ASSERT_TRUE(server->Start().ok());
  {
    absl::MutexLock lock(&stage_.mu);
    stage_.hold_reads = true;
  }
  auto stub = index_pb::IndexService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  index_pb::ReadKeyRequest request;
  request.set_nodeid(1);
  request.set_hash("h");
  index_pb::ReadKeyResponse response;
  absl::Notification answered;
  stub->async()->readKey(&ctx, &request, &response, [&](grpc::Status) { answered.Notify(); });
  ASSERT_TRUE(WaitUntil([&] {
    absl::MutexLock lock(&stage_.mu);
    return !stage_.held.empty();
  }));
  absl::Notification drained;
  std::thread stop([&] {
    server->Drain();
    drained.Notify();
  });
  EXPECT_TRUE(drained.WaitForNotificationWithTimeout(absl::Seconds(10)));
  stage_.Release();
  stop.join();
  answered.WaitForNotification();
}

}  // namespace
}  // namespace tarsk::nodes
