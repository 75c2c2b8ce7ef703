/*
 * Logs messages through Println and Error and checks both places they end up: the captured console
 * text and the queue of NodeLog records, read back with TryPop and DrainUpTo. The queue outlives a
 * single test, so the fixture empties it before and after each one and puts the node id back to 0.
 */
#include "remotelogs/remotelogs.h"

#include "configs/index_node_config.h"

#include <gtest/gtest.h>

#include <ctime>

#include "test_support/console.h"
#include "test_support/temp_dir.h"

namespace tarsk::remotelogs {
namespace {

using test_support::ConsoleCapture;
using test_support::TempDir;

size_t CountLines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

class RemoteLogsTest : public ::testing::Test {
 protected:
  void SetUp() override { DrainUpTo(kQueueCapacity); }
  void TearDown() override {
    DrainUpTo(kQueueCapacity);
    configs::SetCurrentNodeIdForTesting(0);
  }
  TempDir dir_;
};

TEST_F(RemoteLogsTest, RecordsCarryLevelTagNodeAndTime) {
  ConsoleCapture console(dir_);
  configs::SetCurrentNodeIdForTesting(42);
  const int64_t before = std::time(nullptr);
  Println("NODE", "starting ...");
  // Both this call and the next go through Error, yet this one is expected as a warning and "disk
  // full" as an error.
  Error("RPC", "rpc error: code = Unavailable desc = connection refused");
  Error("KV", "disk full");
  const int64_t after = std::time(nullptr);

  struct Want {
    std::string tag, description, level;
  } wants[] = {
      {"NODE", "starting ...", "info"},
      {"RPC", "rpc error: code = Unavailable desc = connection refused", "warning"},
      {"KV", "disk full", "error"},
  };
  std::vector<NodeLog> records = DrainUpTo(10);
  ASSERT_EQ(records.size(), std::size(wants));
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].role, "index");
    EXPECT_EQ(records[i].tag, wants[i].tag);
    EXPECT_EQ(records[i].description, wants[i].description);
    EXPECT_EQ(records[i].level, wants[i].level) << wants[i].description;
    EXPECT_EQ(records[i].nodeId, 42);
    EXPECT_GE(records[i].createdAt, before);
    EXPECT_LE(records[i].createdAt, after);
  }
  const std::string text = console.Text();
  EXPECT_NE(text.find("[NODE]starting ...\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[KV]disk full\n"), std::string::npos) << text;
  // DrainUpTo(10) asked for more than the three records, so an extra one would already have failed
  // the size check.
  EXPECT_FALSE(TryPop().has_value());
}

TEST_F(RemoteLogsTest, FullQueueDropsTheNewestRecordButStillPrints) {
  ConsoleCapture console(dir_);
  for (size_t i = 0; i <= kQueueCapacity; ++i) Println("NODE", "line " + std::to_string(i));

  EXPECT_EQ(CountLines(console.Text()), kQueueCapacity + 1);
  EXPECT_NE(console.Text().find("[NODE]line 64\n"), std::string::npos);
  ASSERT_EQ(QueueSize(), kQueueCapacity);
  std::optional<NodeLog> first = TryPop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->description, "line 0");
  std::vector<NodeLog> rest = DrainUpTo(1000);
  ASSERT_EQ(rest.size(), kQueueCapacity - 1);
  EXPECT_EQ(rest.back().description, "line 63");
}

}  // namespace
}  // namespace tarsk::remotelogs
