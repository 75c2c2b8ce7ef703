/*
 * Checks how a node's status is put into its outgoing form: VersionToLong packs a dotted version
 * into 32 bits, and NodeStatus::ToJSON writes the struct as one JSON object or returns an error.
 * Key order is checked on the parsed document, while number formatting is checked on the raw text,
 * because parsing would hide how a number was written.
 */
#include "nodes/node_status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace tarsk::nodes {
namespace {

TEST(VersionToLongTest, Codes) {
  struct Case {
    const char* version;
    uint32_t code;
  };
  // A code of 0 marks a version that is not accepted: a part above 255, a fifth part, a leading
  // zero, an empty part or anything but digits. The largest version, four times 255, uses all 32
  // bits.
  const Case cases[] = {
      {"1.0.1", 16777472},
      {"1.2", 16908288},
      {"1", 16777216},
      {"1.2.3.4", 16909060},
      {"255.255.255.255", 4294967295u},
      {"1.2.3-beta", 0},
      {"1.256", 0},
      {"1.2.3.4.5", 0},
      {"01.2", 0},
      {"", 0},
      {"1..2", 0},
      {"a.b", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionToLong(c.version), c.code) << c.version;
}

// Pins the full key list and its order, so a field added to, dropped from or moved within the JSON
// has to be changed here as well.
TEST(NodeStatusTest, EveryKeyInOrder) {
  NodeStatus status;
  status.BuildVersion = "1.0.1";
  status.CPUUsage = 0.25;
  // The quote must be escaped in the output, or the document would not parse below.
  status.Hostname = "h\"1";
  status.IsActive = true;
  auto json = status.ToJSON();
  ASSERT_TRUE(json.ok());

  const std::vector<std::string> keys = {"buildVersion",
                                         "buildVersionCode",
                                         "configVersion",
                                         "os",
                                         "arch",
                                         "hostname",
                                         "hostIP",
                                         "cpuUsage",
                                         "cpuLogicalCount",
                                         "cpuPhysicalCount",
                                         "memoryUsage",
                                         "memoryTotal",
                                         "diskUsage",
                                         "diskMaxUsage",
                                         "diskMaxUsagePartition",
                                         "diskTotal",
                                         "diskWritingSpeedMB",
                                         "updatedAt",
                                         "timestamp",
                                         "load1m",
                                         "load5m",
                                         "load15m",
                                         "connectionCount",
                                         "exePath",
                                         "apiSuccessPercent",
                                         "apiAvgCostSeconds",
                                         "trafficInBytes",
                                         "trafficOutBytes",
                                         "cacheTotalDiskSize",
                                         "cacheTotalMemorySize",
                                         "localFirewallName",
                                         "isActive",
                                         "error"};
  // ordered_json keeps the keys as they stand in the text; plain nlohmann::json would sort them
  // and the comparison would say nothing about order.
  auto doc = nlohmann::ordered_json::parse(*json);
  std::vector<std::string> got;
  for (const auto& [key, value] : doc.items()) got.push_back(key);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(doc["hostname"], "h\"1");
  // Zero floats are written like integers, others in shortest form.
  EXPECT_NE(json->find(R"("cpuUsage":0.25,)"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("memoryUsage":0,)"), std::string::npos) << *json;
  // The closing brace in the pattern also fixes these two as the last keys.
  EXPECT_NE(json->find(R"("isActive":true,"error":""})"), std::string::npos) << *json;
}

// JSON has no form for NaN, so ToJSON() fails as a whole and names the offending key in its
// message.
TEST(NodeStatusTest, NaNCannotBeWritten) {
  NodeStatus status;
  status.Load5m = std::nan("");
  auto json = status.ToJSON();
  ASSERT_FALSE(json.ok());
  EXPECT_NE(json.error().message().find("load5m"), std::string::npos);
}

}  // namespace
}  // namespace tarsk::nodes
