/*
 * Checks a map wrapper over dynamic values: merging several values into one map, and reading
 * entries back by kind or converted to a requested type. The getters are lenient, so a missing key
 * or an entry of the wrong kind gives an empty or zero result instead of a failure. Has is what
 * tells a missing key from a stored null.
 */
#include "base/maps.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tarsk::base::maps {
namespace {

TEST(MapsTest, NewMapMergesOnlyMaps) {
  // Arguments that are not maps are skipped, and later maps win: b is first 2, then 3.
  Map m = NewMap(Value{{"a", 1}, {"b", 2}}, 5, "text", Value::array({1, 2}),
                 NewMap(Value{{"b", 3}}), Value{{"c", 4}});
  EXPECT_EQ(m.AsValue(), (Value{{"a", 1}, {"b", 3}, {"c", 4}}));
  EXPECT_TRUE(NewMap().empty());
  EXPECT_TRUE(NewMap(nullptr, 1.5).empty());
  EXPECT_TRUE(Map(Value::array({1})).empty());
}

// A control-socket reply as it arrives on the wire.
const Value kReply = Value::parse(R"({
  "pid": 1234, "version": "1.0.1", "ok": "1", "rate": "12.7", "big": 9007199254740993,
  "nested": {"x": 1}, "list": [1, "two"], "nothing": null
})");

TEST(MapsTest, GetMapAndSliceByKind) {
  const Map m(kReply);
  EXPECT_EQ(m.Get("pid"), 1234);
  EXPECT_TRUE(m.Get("missing").is_null());
  EXPECT_TRUE(m.Has("nothing"));
  EXPECT_FALSE(m.Has("missing"));

  std::optional<Map> nested = m.GetMap("nested");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->GetInt("x"), 1);
  for (const char* key : {"list", "pid", "nothing", "missing"}) {
    EXPECT_FALSE(m.GetMap(key).has_value()) << key;
  }

  EXPECT_EQ(m.GetSlice("list"), (std::vector<Value>{1, "two"}));
  for (const char* key : {"nested", "version", "missing"}) {
    EXPECT_TRUE(m.GetSlice(key).empty()) << key;
  }
}

TEST(MapsTest, TypedGettersConvert) {
  const Map m(kReply);
  EXPECT_EQ(m.GetInt("pid"), 1234);
  // The text "12.7" is cut to 12, not rounded to 13.
  EXPECT_EQ(m.GetInt("rate"), 12);
  // This is 2^53 + 1, which a double cannot hold, so the 64-bit getters must not go through
  // floating point.
  EXPECT_EQ(m.GetInt64("big"), 9007199254740993);
  EXPECT_EQ(m.GetUint64("big"), 9007199254740993u);
  EXPECT_DOUBLE_EQ(m.GetFloat64("rate"), 12.7);
  EXPECT_TRUE(m.GetBool("ok"));
  EXPECT_EQ(m.GetString("version"), "1.0.1");
  EXPECT_EQ(m.GetString("pid"), "1234");
  // Missing keys read as zero values.
  EXPECT_EQ(m.GetInt("missing"), 0);
  EXPECT_EQ(m.GetUint64("missing"), 0u);
  EXPECT_FALSE(m.GetBool("missing"));
  EXPECT_EQ(m.GetString("missing"), "");
}

}  // namespace
}  // namespace tarsk::base::maps
