/*
 * Follows monitoring samples from numbers to the control plane: values are turned into JSON, held
 * in a bounded queue and sent by a loop, which runs on a thread here or is started by a node
 * event. Sending is checked against a local control plane that records what it receives.
 */
#include "monitor/value_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "configs/api_config.h"
#include "consts/consts.h"
#include "events/events.h"
#include "goman/goman.h"
#include "monitor/json_number.h"
#include "rpc/rpc_client.h"
#include "test_support/control_plane.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::monitor {
namespace {

using test_support::LocalControlPlane;
using test_support::WaitUntil;

TEST(JSONFloatTest, ShortestRoundTrip) {
  struct Case {
    double value;
    const char* text;
  };
  // The text is the shortest that reads back as the same double, so 0.1 + 0.2 needs all its
  // digits. Very small and very large values switch to an exponent of at least two digits.
  const Case cases[] = {
      {0, "0"},        {100, "100"},    {0.25, "0.25"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-07"}, {1e21, "1e+21"}, {-1.5, "-1.5"}, {16777472, "16777472"},
  };
  for (const Case& c : cases) {
    auto text = JSONFloat(c.value);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(std::stod(*text), c.value);
  }
}

// JSON has no way to write these values, so encoding them must fail.
TEST(JSONFloatTest, NoNaNOrInfinity) {
  EXPECT_EQ(JSONFloat(std::nan("")).error().message(), "unsupported value: NaN");
  EXPECT_EQ(JSONFloat(std::numeric_limits<double>::infinity()).error().message(),
            "unsupported value: +Inf");
  EXPECT_EQ(JSONFloat(-std::numeric_limits<double>::infinity()).error().message(),
            "unsupported value: -Inf");
}

TEST(SampleJSONTest, KeysSortedNumbersTyped) {
  // The largest uint64 would lose digits as a double, so integers have to keep their own type up
  // to the output.
  auto json = SampleJSON({{"used", uint64_t{18446744073709551615u}},
                          {"usage", 0.5},
                          {"total", uint64_t{8}},
                          {"cores", int64_t{-2}}});
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"cores":-2,"total":8,"usage":0.5,"used":18446744073709551615})");
}

TEST(ValueQueueTest, DropsWhenFullOrUnencodable) {
  ValueQueue queue;
  for (int i = 0; i < 1025; ++i) queue.Add("cpu", {{"cores", int64_t{i}}});
  EXPECT_EQ(queue.Size(), ValueQueue::kCapacity);
  // The first sample is still at the front, so a full queue drops the newcomer and keeps the
  // oldest.
  auto first = queue.TryTake();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Item, "cpu");
  EXPECT_EQ(first->ValueJSON, R"({"cores":0})");
  EXPECT_GT(first->CreatedAt, 0);

  ValueQueue other;
  other.Add("load", {{"load1m", std::nan("")}});
  EXPECT_EQ(other.Size(), 0u);
}

TEST(ValueQueueTest, LoopSendsInOrderUntilClosed) {
  LocalControlPlane plane;
  auto client = rpc::RPCClient::New(plane.ClientConfig());
  ASSERT_TRUE(client.ok());
  rpc::RPCClient* raw = client->get();

  ValueQueue queue;
  queue.Add("cpu", {{"cores", int64_t{2}}, {"usage", 0.25}});
  queue.Add("load", {{"load1m", 1.5}, {"load5m", 1.0}, {"load15m", 0.5}});
  // Starting from an error means the later ok() check passes only if Loop ran and returned.
  // Reading it after join keeps the two threads from racing on it.
  base::Error loop_error = base::Error::New("not run");
  std::thread sender([&] { loop_error = queue.Loop([raw] { return base::Result(raw); }); });
  // Waits for both samples before closing, since Close ends the loop and the test makes no claim
  // about samples still queued then.
  ASSERT_TRUE(WaitUntil([&] { return plane.Lines("value").size() == 2; }));
  queue.Close();
  sender.join();
  EXPECT_TRUE(loop_error.ok());

  auto values = plane.Lines("value");
  EXPECT_EQ(values[0]["item"], "cpu");
  EXPECT_EQ(values[0]["value"].dump(), R"({"cores":2,"usage":0.25})");
  EXPECT_GT(values[0]["createdAt"].get<int64_t>(), 0);
  EXPECT_EQ(values[1]["item"], "load");
  EXPECT_EQ(values[1]["value"].dump(), R"({"load15m":0.5,"load1m":1.5,"load5m":1})");
}

TEST(ValueQueueTest, LoopEndsWithTheClientError) {
  ValueQueue queue;
  // The queue is empty, yet Loop returns, so it asks for the client before it waits for any
  // sample.
  base::Error err =
      queue.Loop([] { return base::Result<rpc::RPCClient*>(base::Error::New("no")); });
  EXPECT_EQ(err.message(), "no");
}

// The node raises "start" once it has its configuration; only then does the
// shared queue's sender run, and "quit" ends it.
TEST(ValueQueueTest, SenderStartsOnStartEvent) {
  LocalControlPlane plane;
  test_support::TempDir dir;
  // The event handler takes no client as an argument, so the connection settings are put in the
  // config directory for it to find.
  ASSERT_TRUE(plane.ClientConfig().WriteFile(dir.File("api_index.yaml")).ok());
  configs::SetConfigDir(dir.path());
  consts::IsMain = true;

  SubscribeStart();
  SharedValueQueue().Add("memory", {{"total", uint64_t{4}}, {"usage", 0.5}, {"used", uint64_t{2}}});
  // Still queued, which shows that subscribing alone sends nothing.
  EXPECT_EQ(SharedValueQueue().Size(), 1u);
  events::Notify(events::kStart);
  events::Notify(events::kStart);  // a second "start" must not start a second sender
  ASSERT_TRUE(WaitUntil([&] { return plane.Lines("value").size() == 1; }));
  EXPECT_EQ(plane.Lines("value")[0]["value"].dump(), R"({"total":4,"usage":0.5,"used":2})");

  events::Notify(events::kQuit);
  // Waits until the background task is gone, as the local control plane and the temporary
  // directory are destroyed when the test returns.
  ASSERT_TRUE(WaitUntil([] { return goman::List().empty(); }));
  consts::IsMain = false;
}

}  // namespace
}  // namespace tarsk::monitor
