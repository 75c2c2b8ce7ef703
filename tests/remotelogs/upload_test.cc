/*
 * Drives UploadLogs and StartUploadLoop against a control plane running inside the test. Records
 * pushed to a FakeQueue are handed over by its drain function, sent through the client that
 * Provider() returns, and read back from the control plane's "log" lines. The node id and the
 * consts flags are global to the process, so the fixture resets them around each test.
 */
#include "remotelogs/upload.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "configs/index_node_config.h"
#include "consts/consts.h"
#include "pb/models/model_node_log.pb.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_utils.h"
#include "test_support/control_plane.h"
#include "test_support/wait.h"
#include "trackers/trackers.h"

namespace tarsk::remotelogs {
namespace {

using test_support::LocalControlPlane;

// A node_id of 0 stands for a record made before the node knew its id; the upload is expected to
// fill it in.
pb::NodeLog Record(const std::string& description, const std::string& tag = "NODE",
                   int64_t node_id = 0) {
  pb::NodeLog log;
  log.set_role("index");
  log.set_tag(tag);
  log.set_description(description);
  log.set_level("info");
  log.set_nodeid(node_id);
  log.set_createdat(1700000000);
  return log;
}

// A stand-in for the node log queue.
class FakeQueue {
 public:
  void Push(pb::NodeLog log) {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(std::move(log));
  }
  // The returned function keeps a pointer to this queue, which must outlive it. It removes at most
  // `max` records, oldest first, and leaves the others for the next call.
  DrainFn Drain() {
    return [this](size_t max) {
      std::lock_guard<std::mutex> lock(mu_);
      std::vector<pb::NodeLog> out;
      while (!records_.empty() && out.size() < max) {
        out.push_back(std::move(records_.front()));
        records_.pop_front();
      }
      return out;
    };
  }

 private:
  std::mutex mu_;
  std::deque<pb::NodeLog> records_;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configs::SetCurrentIndexNodeConfig({});  // node id unknown until a test sets one
    auto client = rpc::RPCClient::New(plane_.ClientConfig());
    ASSERT_TRUE(client.ok());
    client_ = std::move(*client);
  }
  // Runs even when an ASSERT ends a test early, so a flag set there cannot leak into the next
  // test.
  void TearDown() override {
    consts::IsQuitting = false;
    consts::IsMain = false;
  }

  // The pointer is borrowed: client_ stays the owner, so the provider must not be used after the
  // fixture is gone.
  rpc::ClientProvider Provider() {
    return [this] { return base::Result<rpc::RPCClient*>(client_.get()); };
  }

  // Descriptions received, by batch.
  std::vector<std::vector<std::string>> Batches() {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : plane_.Lines("log")) {
      // Batch numbers start at 1. A line of batch 2 grows `out` to two entries and lands in
      // out[1]; a batch with no lines before it would show as an empty entry.
      size_t batch = line["batch"].get<size_t>();
      if (out.size() < batch) out.resize(batch);
      out[batch - 1].push_back(line["record"]["description"].get<std::string>());
    }
    return out;
  }

  // Members are destroyed in reverse order, so the client goes before the control plane it talks
  // to.
  LocalControlPlane plane_;
  std::unique_ptr<rpc::RPCClient> client_;
  FakeQueue queue_;
};

TEST_F(UploadTest, DuplicateWindow) {
  configs::SetCurrentIndexNodeConfig({42, true, {}, 0});
  struct Case {
    const char* name;
    std::vector<pb::NodeLog> records;
    std::vector<std::string> sent;
  };
  // Five other messages between the two A's push the first out of the window, so both are sent;
  // with only B between them, the second A is dropped.
  const std::vector<std::string> a_to_f_a = {"A", "B", "C", "D", "E", "F", "A"};
  std::vector<pb::NodeLog> same_message, a_to_f;
  // The tags differ but the description is the same, and one record is expected: the tag does not
  // make a message distinct.
  for (const char* tag : {"NODE", "RPC", "LOG", "KV", "SERVER", "DAEMON", "MONITOR"}) {
    same_message.push_back(Record("disk full", tag));
  }
  for (const std::string& d : a_to_f_a) a_to_f.push_back(Record(d));
  const Case cases[] = {
      {"seven of the same message", same_message, {"disk full"}},
      {"A..F then A: the first A has left the window", a_to_f, a_to_f_a},
      {"within the window", {Record("A"), Record("B"), Record("A")}, {"A", "B"}},
  };
  // The control plane keeps earlier batches, so each case must add exactly one. The second case
  // ends with A and the third still expects its first A to be sent, so the window does not carry
  // over between uploads.
  size_t batch = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const pb::NodeLog& r : c.records) queue_.Push(r);
    ASSERT_TRUE(UploadLogs(queue_.Drain(), Provider()).ok());
    auto batches = Batches();
    ASSERT_EQ(batches.size(), ++batch);
    EXPECT_EQ(batches.back(), c.sent);
  }
}

TEST_F(UploadTest, NodeIdIsFilledInAndFieldsKept) {
  // Queued with node id 0 while the configuration has none; the 42 expected below is therefore
  // filled in at upload time, while the record with id 7 keeps its own.
  queue_.Push(Record("before the configuration"));
  configs::SetCurrentIndexNodeConfig({42, true, {}, 0});
  queue_.Push(Record("own id", "NODE", 7));
  ASSERT_TRUE(UploadLogs(queue_.Drain(), Provider()).ok());
  auto logs = plane_.Lines("log");
  ASSERT_EQ(logs.size(), 2u);
  const auto& first = logs[0]["record"];
  EXPECT_EQ(first["nodeId"], 42);
  EXPECT_EQ(first["role"], "index");
  EXPECT_EQ(first["tag"], "NODE");
  EXPECT_EQ(first["level"], "info");
  EXPECT_EQ(first["createdAt"], 1700000000);
  EXPECT_EQ(first["id"], 0);
  EXPECT_EQ(first["serverId"], 0);
  EXPECT_EQ(logs[1]["record"]["nodeId"], 7);
  EXPECT_EQ(logs[0]["caller"]["nodeId"], LocalControlPlane::kNodeId);
}

TEST_F(UploadTest, NothingIsSent) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  // The order matters: the last case sets node id 42, which would spoil "node id unknown" if it
  // ran earlier.
  const Case cases[] = {
      {"empty queue", [] {}},
      {"node id unknown", [this] { queue_.Push(Record("dropped")); }},
      {"quitting",
       [this] {
         configs::SetCurrentIndexNodeConfig({42, true, {}, 0});
         queue_.Push(Record("discarded"));
         consts::IsQuitting = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_TRUE(UploadLogs(queue_.Drain(), Provider()).ok());
  }
  // Only the flag is cleared; node id 42 stays set, and the upload below needs it.
  consts::IsQuitting = false;
  // The next upload is the first call the control plane sees.
  queue_.Push(Record("sent"));
  ASSERT_TRUE(UploadLogs(queue_.Drain(), Provider()).ok());
  // Neither "dropped" nor "discarded" turns up, so those uploads emptied the queue without
  // sending.
  EXPECT_EQ(Batches(), (std::vector<std::vector<std::string>>{{"sent"}}));
  // No queue wired yet: nothing to send.
  EXPECT_TRUE(UploadLogs(nullptr, Provider()).ok());
}

TEST_F(UploadTest, FailuresAreReturnedAndTheBatchIsLost) {
  configs::SetCurrentIndexNodeConfig({42, true, {}, 0});
  queue_.Push(Record("lost"));
  // The provider fails, and its error must come back with the message unchanged.
  base::Error err = UploadLogs(queue_.Drain(), [] {
    return base::Result<rpc::RPCClient*>(base::Error::New("no config file 'api_index.yaml' found"));
  });
  EXPECT_EQ(err.message(), "no config file 'api_index.yaml' found");

  // Creating a client with a wrong secret succeeds; the refusal shows only when the upload makes
  // its call. `refused` owns the client and has to outlive the lambda that captures `raw`.
  auto refused = rpc::RPCClient::New(plane_.ClientConfig("wrong-secret"));
  ASSERT_TRUE(refused.ok());
  rpc::RPCClient* raw = refused->get();
  queue_.Push(Record("refused"));
  err = UploadLogs(queue_.Drain(), [raw] { return base::Result<rpc::RPCClient*>(raw); });
  EXPECT_EQ(rpc::StatusCode(err), rpc::kCodePermissionDenied);

  queue_.Push(Record("next interval"));
  ASSERT_TRUE(UploadLogs(queue_.Drain(), Provider()).ok());
  // "lost" and "refused" are absent: a failed upload does not put its records back for a retry.
  EXPECT_EQ(Batches(), (std::vector<std::vector<std::string>>{{"next interval"}}));
}

TEST_F(UploadTest, LoopUploadsUnderItsTrackerUntilStopped) {
  configs::SetCurrentIndexNodeConfig({42, true, {}, 0});
  consts::IsMain = true;
  queue_.Push(Record("from the loop"));
  // An interval of 1 ms keeps the test from waiting out the default one.
  auto stop = StartUploadLoop({queue_.Drain(), Provider(), absl::Milliseconds(1)});
  ASSERT_TRUE(test_support::WaitUntil([&] { return plane_.Lines("log").size() == 1; }));
  stop->Stop();
  // The loop uses this fixture's queue and client, so it must have ended before they are
  // destroyed.
  ASSERT_TRUE(test_support::WaitUntil([] { return goman::List().empty(); }));
  EXPECT_EQ(trackers::SharedManager().Labels().count("UPLOAD_REMOTE_LOGS"), 1u);
}

// Uses no fixture, so it sets the flag itself and clears it at the end. The interval follows the
// flag's value at the time of each call.
TEST(UploadIntervalTest, ShorterInDevelopmentBuilds) {
  consts::IsTesting = false;
  EXPECT_EQ(DefaultUploadInterval(), absl::Seconds(60));
  consts::IsTesting = true;
  EXPECT_EQ(DefaultUploadInterval(), absl::Seconds(10));
  consts::IsTesting = false;
}

}  // namespace
}  // namespace tarsk::remotelogs
