/*
 * Checks the verdict on a node cache file, reached from its present text, its earlier text and a
 * list of registrations. An unchanged file is old, a file that holds every earlier and every
 * registered node is new, and everything else tried here is broken, with a reason. The second test
 * covers the text form from which a registration is parsed.
 */
#include "crash/cache_check.h"

#include <gtest/gtest.h>

namespace tarsk::crash {
namespace {

// Builds one entry of the cache object, with the id both as the key and as a field. Callers add
// the braces and commas.
std::string Member(uint64_t id, uint64_t group, const std::string& ip) {
  return "\"" + std::to_string(id) + "\":{\"id\":" + std::to_string(id) +
         ",\"nodeGroupId\":" + std::to_string(group) + ",\"ip\":\"" + ip +
         "\",\"isOk\":true,\"updatedAt\":1700000000}";
}

TEST(CacheCheckTest, OnlyTheOldFileOrACompleteNewOnePass) {
  // Node 100001 is only in this earlier file and not among the registrations below. A complete new
  // file must still carry it, which is why "fresh" is broken after "old" but new when there was no
  // earlier file.
  const std::string old = "{" + Member(1, 7, "127.0.0.211") + "," + Member(100001, 8, "127.0.0.211") + "}";
  const std::vector<Registration> life = {
      {1, 7, "127.0.0.211"}, {2, 7, "127.0.0.212"}, {100002, 8, "127.0.0.211"}};
  // Members in the node's order: by name as text.
  const std::string complete = "{" + Member(1, 7, "127.0.0.211") + "," +
                               Member(100001, 8, "127.0.0.211") + "," +
                               Member(100002, 8, "127.0.0.211") + "," + Member(2, 7, "127.0.0.212") + "}";
  const std::string fresh = "{" + Member(1, 7, "127.0.0.211") + "," + Member(100002, 8, "127.0.0.211") +
                            "," + Member(2, 7, "127.0.0.212") + "}";
  // No value means that there is no file, while an empty string is a file without content. The two
  // give different reasons, "gone" and "empty".
  const struct {
    std::string name;
    std::optional<std::string> now, before;
    CacheState want;
    std::string reason;  // part of it
  } cases[] = {
      {"unchanged", old, old, CacheState::kOld, ""},
      {"never written", std::nullopt, std::nullopt, CacheState::kOld, ""},
      {"complete new file", complete, old, CacheState::kNew, ""},
      {"first file of a root", fresh, std::nullopt, CacheState::kNew, ""},
      {"removed", std::nullopt, old, CacheState::kBroken, "gone"},
      {"emptied", "", old, CacheState::kBroken, "empty"},
      {"cut short", complete.substr(0, complete.size() / 2), old, CacheState::kBroken, "parse"},
      {"cut after a member", complete.substr(0, complete.rfind(',')), old, CacheState::kBroken, "parse"},
      {"null", "null", old, CacheState::kBroken, "object"},
      {"lost an old node", fresh, old, CacheState::kBroken, "node 100001 is missing"},
      {"moved address",
       "{" + Member(1, 7, "127.0.0.211") + "," + Member(100001, 8, "127.0.0.211") + "," +
           Member(100002, 8, "127.0.0.211") + "," + Member(2, 7, "127.0.0.9") + "}",
       old, CacheState::kBroken, "node 2 has group 7 at '127.0.0.9'"},
      {"a node nobody registered",
       "{" + Member(1, 7, "127.0.0.211") + "," + Member(100001, 8, "127.0.0.211") + "," +
           Member(100002, 8, "127.0.0.211") + "," + Member(2, 7, "127.0.0.212") + "," +
           Member(5, 7, "127.0.0.212") + "}",
       old, CacheState::kBroken, "node 5 was never registered"},
  };
  for (const auto& c : cases) {
    CacheVerdict v = ClassifyCache(c.now, c.before, life);
    EXPECT_EQ(v.state, c.want) << c.name << ": " << v.reason;
    // An empty expected reason is found in any text, so the rows that pass do not constrain it.
    EXPECT_NE(v.reason.find(c.reason), std::string::npos) << c.name << ": " << v.reason;
  }
}

TEST(CacheCheckTest, RegistrationsAreIdGroupAndAddress) {
  // Only the first two colons separate fields; the rest is the address, colons included. Here that
  // gives id 3, group 0 and "2001:db8::1".
  base::Result<Registration> v6 = ParseRegistration("3:0:2001:db8::1");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->id, 3u);
  EXPECT_EQ(v6->group, 0u);
  EXPECT_EQ(v6->ip, "2001:db8::1");
  // The first has an empty address, and the second has one colon too few.
  for (const char* bad : {"3:0:", "3:127.0.0.1", "x:1:127.0.0.1", ":1:127.0.0.1", ""}) {
    EXPECT_FALSE(ParseRegistration(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tarsk::crash
