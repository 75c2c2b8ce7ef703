/*
 * Pins how the index node configuration is read from JSON and written back, and how the current
 * configuration kept for the whole process behaves. Parsing overlooks letter case, nulls and
 * unknown keys, but one value of the wrong type fails the whole document. The last test starts
 * from the unset state, so nothing that runs earlier in the same process may set a current
 * configuration.
 */
#include "configs/index_node_config.h"

#include <gtest/gtest.h>

namespace tarsk::configs {
namespace {

TEST(IndexNodeConfigTest, Decodes) {
  struct Case {
    const char* name;
    const char* json;
    IndexNodeConfig want;
  };
  // "later key wins" joins two rules: "id" and "Id" name the same field, and of repeated keys the
  // last one counts, so 1 is replaced by 2.
  const Case cases[] = {
      {"all keys",
       R"({"id":42,"isOn":true,"ip":["10.0.0.1","10.0.0.2"],"port":8001})",
       {42, true, {"10.0.0.1", "10.0.0.2"}, 8001}},
      {"keys in any letter case",
       R"({"ID":42,"IsOn":true,"IP":["a"],"PORT":8001})",
       {42, true, {"a"}, 8001}},
      {"missing keys and nulls stay zero", R"({"id":null,"port":7})", {0, false, {}, 7}},
      {"unknown keys ignored", R"({"id":3,"name":"x","clusterId":9})", {3, false, {}, 0}},
      {"later key wins", R"({"id":1,"Id":2})", {2, false, {}, 0}},
      {"empty object", "{}", {}},
  };
  for (const Case& c : cases) {
    auto config = ParseIndexNodeConfig(c.json);
    ASSERT_TRUE(config.ok()) << c.name << ": " << config.error().message();
    EXPECT_EQ(*config, c.want) << c.name;
  }
}

TEST(IndexNodeConfigTest, RefusesWrongShapes) {
  for (const char* json :
       {"", "[]", "not json", R"({"id":"42"})", R"({"port":70000000000})", R"({"port":1.5})",
        R"({"isOn":1})", R"({"ip":"10.0.0.1"})", R"({"ip":[1]})"}) {
    EXPECT_FALSE(ParseIndexNodeConfig(json).ok()) << json;
  }
}

TEST(IndexNodeConfigTest, JSONRoundTrips) {
  IndexNodeConfig config{7, true, {"127.0.0.1"}, 8001};
  // Compared as text, so the key order and the absence of spaces are fixed too.
  EXPECT_EQ(IndexNodeConfigJSON(config), R"({"id":7,"isOn":true,"ip":["127.0.0.1"],"port":8001})");
  EXPECT_EQ(*ParseIndexNodeConfig(IndexNodeConfigJSON(config)), config);
}

TEST(IndexNodeConfigTest, CurrentValues) {
  // Zero is the answer while nothing is set, so these checks must precede the setter.
  EXPECT_EQ(CurrentNodeId(), 0);
  EXPECT_FALSE(CurrentIndexNodeConfig().has_value());
  SetCurrentIndexNodeConfig({42, true, {}, 8001});
  EXPECT_EQ(CurrentNodeId(), 42);
  ASSERT_TRUE(CurrentIndexNodeConfig().has_value());
  EXPECT_EQ(CurrentIndexNodeConfig()->Port, 8001);
}

}  // namespace
}  // namespace tarsk::configs
