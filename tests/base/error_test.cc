/*
 * Pins down the error value and the value-or-error holder built on it. A default-constructed Error
 * stands for success, and wrapping a failure puts text in front of its message while keeping it
 * reachable as the cause. Matching goes by identity along the chain of causes, so two errors with
 * equal text stay distinct.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tarsk::base {
namespace {

TEST(ErrorTest, OkAndMessages) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  // Wrapping success stays success, so a caller can wrap without checking first.
  EXPECT_TRUE(Error::Wrap("prefix: ", ok).ok());

  Error e = Error::New("boom");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "boom");
  EXPECT_TRUE(e.cause().ok());
}

TEST(ErrorTest, SentinelsSurviveWrapping) {
  const Error sentinel = Error::New("not found");
  const Error other = Error::New("not found");  // same text, other identity
  Error wrapped = Error::Wrap("outer: ", Error::Wrap("table 'keys' closed: ", sentinel));
  EXPECT_EQ(wrapped.message(), "outer: table 'keys' closed: not found");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(other));
  EXPECT_TRUE(wrapped.cause().cause().Is(sentinel));
  EXPECT_TRUE(Error::WithCause("custom text", sentinel).Is(sentinel));
  // The chain of causes ends in an ok Error, yet that end must not count as a match, or each
  // failure would match success.
  EXPECT_FALSE(wrapped.Is(Error()));
  EXPECT_TRUE(Error().Is(Error()));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(v.error().ok());
  Result<int> e = Error::New("bad");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "bad");
}

TEST(ResultTest, AnOkErrorNeverMakesAResultWithoutValueOrError) {
  // Debug builds stop at the mistake; release builds hold an error instead.
  EXPECT_DEBUG_DEATH(
      {
        Result<int> r = Error();
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.error().ok());
        EXPECT_NE(r.error().message(), "");
      },
      "ok Error");
}

}  // namespace
}  // namespace tarsk::base
