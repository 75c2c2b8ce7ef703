#include "stores/holder_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsk::stores {
namespace {

constexpr uint64_t kNow = 1000;

std::vector<Holder> Of(uint64_t node) { return {{node, 100}}; }

// A hash is taken on its second miss; this is that second one.
void FillAgain(HolderCache& cache, std::string_view hash, std::span<const Holder> holders,
               uint64_t generation) {
  cache.Fill(hash, holders, generation);
  cache.Fill(hash, holders, generation);
}

// What a reader read before a write must not be cached after it: the write's
// Forget (or a Clear) between the reader's Generation() and its Fill makes the
// Fill a no-op, while a Fill with no write in between is served.
TEST(HolderCacheTest, AFillThatRacedAWriteIsRefused) {
  HolderCache cache(1 << 20);
  HolderList out;
  struct Case {
    const char* name;
    void (*write)(HolderCache&);
  } cases[] = {
      {"forget the hash", [](HolderCache& c) {
         const std::string_view h[] = {"h"};
         c.Forget(h);
       }},
      {"forget another hash", [](HolderCache& c) {
         const std::string_view h[] = {"other"};
         c.Forget(h);
       }},
      {"clear", [](HolderCache& c) { c.Clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = cache.Generation();
    c.write(cache);
    FillAgain(cache, "h", Of(1), before);
    EXPECT_FALSE(cache.Lookup("h", kNow, &out));
  }
  const std::vector<Holder> two = {{1, 100}, {2, 200}};
  cache.Fill("h", two, cache.Generation());
  ASSERT_TRUE(cache.Lookup("h", kNow, &out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].nodeId, 2u);
  EXPECT_EQ(out[1].expiresAt, 200u);
  // A cached empty answer is an answer too: the hash has no holder.
  FillAgain(cache, "none", {}, cache.Generation());
  EXPECT_TRUE(cache.Lookup("none", kNow, &out));
  EXPECT_TRUE(out.empty());
  const std::string_view h[] = {"h"};
  cache.Forget(h);
  EXPECT_FALSE(cache.Lookup("h", kNow, &out));
  EXPECT_EQ(cache.Hits(), 2u);
}

// A hash missed once is not taken, so reads that never come back cost no
// memory; the cache never holds more than its budget, also when every entry
// it holds is read again between fills; a hash read again keeps its place
// while a stream of new ones passes through; an entry too large for the
// budget is not taken.
TEST(HolderCacheTest, TakesHashesReadAgainAndStaysInItsBudget) {
  constexpr size_t kBudget = 64 << 10;
  HolderCache cache(kBudget);
  HolderList out;
  for (int i = 0; i < 1000; ++i) {
    cache.Fill("once-" + std::to_string(i), Of(1), cache.Generation());
  }
  EXPECT_EQ(cache.Bytes(), 0u);

  auto name = [](int i) { return "hash-" + std::to_string(i) + "-0123456789abcdef"; };
  // Everything read again while it is there: it all wants to stay.
  for (int i = 0; i < 2000; ++i) {
    FillAgain(cache, name(i), Of(1), cache.Generation());
    for (int j = 0; j <= i; ++j) cache.Lookup(name(j), kNow, &out);
    ASSERT_LE(cache.Bytes(), kBudget) << i;
  }
  FillAgain(cache, "hot", Of(7), cache.Generation());
  FillAgain(cache, "cold", Of(8), cache.Generation());
  for (int i = 2000; i < 20000; ++i) {
    FillAgain(cache, name(i), Of(1), cache.Generation());
    if (i % 100 == 0) ASSERT_TRUE(cache.Lookup("hot", kNow, &out)) << i;
    ASSERT_LE(cache.Bytes(), kBudget) << i;
  }
  EXPECT_FALSE(cache.Lookup("cold", kNow, &out));
  ASSERT_TRUE(cache.Lookup("hot", kNow, &out));
  EXPECT_EQ(out[0].nodeId, 7u);
  EXPECT_TRUE(cache.Lookup(name(19999), kNow, &out));

  std::vector<Holder> many(kBudget / 8 / sizeof(Holder) + 1, Holder{1, 100});
  FillAgain(cache, "popular", many, cache.Generation());
  EXPECT_FALSE(cache.Lookup("popular", kNow, &out));
}

// Once the store may have dropped records expired by some clock, a reader
// whose clock is behind it (the clock went backwards) gets nothing from the
// cache, also what was filled meanwhile (the drop may not have reached the
// store's reads yet), until its clock has passed the drop again; readers at
// or after it keep theirs.
TEST(HolderCacheTest, AClockBehindADropIsNotAnswered) {
  HolderCache cache(1 << 20);
  HolderList out;
  FillAgain(cache, "h", Of(1), cache.Generation());
  cache.NoteDropped(kNow + 60);
  cache.NoteDropped(kNow + 10);  // an older drop changes nothing
  EXPECT_TRUE(cache.Lookup("h", kNow + 60, &out));
  EXPECT_FALSE(cache.Lookup("h", kNow, &out));
  FillAgain(cache, "g", Of(2), cache.Generation());
  EXPECT_FALSE(cache.Lookup("g", kNow, &out));
  EXPECT_FALSE(cache.Lookup("h", kNow + 59, &out));
  EXPECT_TRUE(cache.Lookup("h", kNow + 60, &out));
  EXPECT_TRUE(cache.Lookup("g", kNow + 60, &out));
  EXPECT_EQ(out[0].nodeId, 2u);
}

}  // namespace
}  // namespace tarsk::stores
