#include "stores/read_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nodestatus/manager.h"
#include "test_support/temp_dir.h"

namespace tarsk::stores {
namespace {

constexpr uint64_t kNow = 1700000000;

// Node 2 and 6 healthy in group 7, 3 in group 8, 5 in group 7 but failing its
// check; 4 unknown. The asker is node 1 of group 7.
class ReadRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.Add(2, 7, "192.0.2.2");
    registry_.Add(3, 8, "192.0.2.3");
    registry_.Add(5, 7, "192.0.2.5");
    registry_.Add(6, 7, "192.0.2.6");
    registry_.RunTest();
  }

  test_support::TempDir dir_;
  nodestatus::Manager registry_{{.cache_file = dir_ / "c", .dialer = [](const std::string& a, absl::Duration) {
                                   return a.rfind("192.0.2.5:", 0) != 0;
                                 }}};
  const ReadRule rule_{1, 7, &registry_, kNow};
};

// The first reason wins, in the read's order: the asker, expiry, then the
// registry's own order.
TEST_F(ReadRuleTest, JudgesInTheReadsOrder) {
  struct Case {
    Holder holder;
    HolderVerdict want;
  } cases[] = {
      {{1, kNow + 1}, HolderVerdict::kSelf},     {{1, kNow}, HolderVerdict::kSelf},
      {{2, kNow}, HolderVerdict::kExpired},      {{2, kNow + 1}, HolderVerdict::kCandidate},
      {{4, kNow - 1}, HolderVerdict::kExpired},  {{4, kNow + 1}, HolderVerdict::kUnknown},
      {{3, kNow + 1}, HolderVerdict::kOtherGroup}, {{5, kNow + 1}, HolderVerdict::kUnhealthy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rule_.Judge(c.holder), c.want) << c.holder.nodeId << " until " << c.holder.expiresAt;
  }
  EXPECT_EQ(ReadRule(1, 7, nullptr, kNow).Judge({2, kNow + 1}), HolderVerdict::kUnknown);
}

// The store's error reaches the caller only when no candidate was found; the
// draw indexes the candidates in the order the store gave them.
TEST_F(ReadRuleTest, AnswersWithTheErrorOnlyWithoutACandidate) {
  const base::Error failed = base::Error::New("read failed");
  RandomInt first = [](int64_t lo, int64_t) { return lo; };
  RandomInt last = [](int64_t, int64_t hi) { return hi; };
  struct Case {
    const char* name;
    std::vector<Holder> holders;
    base::Error err;
    RandomInt random;
    uint64_t want;
    bool want_err;
  } cases[] = {
      {"nothing found", {}, failed, first, 0, true},
      {"no candidate found", {{1, kNow + 9}, {2, kNow}}, failed, first, 0, true},
      {"a candidate found before the failure", {{2, kNow + 9}}, failed, first, 2, false},
      {"first of two", {{2, kNow + 9}, {5, kNow + 9}, {6, kNow + 9}}, {}, first, 2, false},
      {"last of two", {{2, kNow + 9}, {5, kNow + 9}, {6, kNow + 9}}, {}, last, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [found, err] = rule_.Answer(c.holders, c.err, c.random);
    EXPECT_EQ(found, c.want);
    EXPECT_EQ(!err.ok(), c.want_err);
    if (c.want_err) EXPECT_TRUE(err.Is(failed));
  }
}

}  // namespace
}  // namespace tarsk::stores
