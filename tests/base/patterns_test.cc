/*
 * Checks the cache of compiled patterns: equal text yields the same object, different text another
 * one, even when threads race to compile it first. A pattern that does not compile comes back as
 * an error naming it.
 */
#include "base/patterns.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"

namespace tarsk::base::patterns {
namespace {

TEST(PatternsTest, CompilesOncePerText) {
  auto first = Compile(R"(<(\w+)>)");
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto again = Compile(R"(<(\w+)>)");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first->get(), again->get());

  auto other = Compile(R"(<(\w+)>x)");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(first->get(), other->get());

  std::string tag;
  // The first star opens the Result, the second the pointer it holds.
  EXPECT_TRUE(re2::RE2::PartialMatch("a <red> b", **first, &tag));
  EXPECT_EQ(tag, "red");
}

TEST(PatternsTest, InvalidPatternIsAnErrorEveryTime) {
  // The second round shows that a failed attempt leaves nothing behind that later passes for a
  // valid pattern.
  for (int i = 0; i < 2; ++i) {
    auto re = Compile("a(b");
    ASSERT_FALSE(re.ok());
    EXPECT_EQ(re.error().message().rfind("invalid pattern 'a(b': ", 0), 0u) << re.error().message();
  }
}

TEST(PatternsTest, ConcurrentFirstUseSharesOneObject) {
  constexpr int kThreads = 8;
  absl::Notification go;
  std::vector<const re2::RE2*> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holding the threads here until all are started makes their first calls likely to overlap.
      go.WaitForNotification();
      auto re = Compile("concurrent-[0-9]+");
      got[i] = re.ok() ? re->get() : nullptr;
    });
  }
  go.Notify();
  for (auto& t : threads) t.join();
  // Without this check, eight failures would all be null and pass as equal.
  ASSERT_NE(got[0], nullptr);
  for (const re2::RE2* re : got) EXPECT_EQ(re, got[0]);
}

}  // namespace
}  // namespace tarsk::base::patterns
