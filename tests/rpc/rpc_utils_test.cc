/*
 * Checks how call errors are built and classified, and how a sliding window of call results is
 * summed up as a success percentage and a cost figure. The window tests feed in calls one by one
 * and look at the figures just before and after the point where they should change.
 */
#include "rpc/rpc_utils.h"

#include <gtest/gtest.h>

#include "rpc/call_stat.h"

namespace tarsk::rpc {
namespace {

// Of the codes tried, only unavailable and cancelled count as connection errors; an expired
// deadline does not. Wrapping keeps the code. Text is consulted only when the error carries no
// status.
TEST(IsConnErrorTest, Classifies) {
  struct Case {
    const char* name;
    base::Error err;
    bool conn;
  };
  const Case cases[] = {
      {"ok", base::Error(), false},
      {"unavailable", StatusError(kCodeUnavailable, "connection refused"), true},
      {"cancelled", StatusError(kCodeCancelled, "context canceled"), true},
      {"deadline exceeded", StatusError(kCodeDeadlineExceeded, "slow"), false},
      {"permission denied", StatusError(kCodePermissionDenied, "invalid token"), false},
      {"wrapped unavailable",
       base::Error::Wrap("load config failed: ", StatusError(kCodeUnavailable, "x")), true},
      {"plain text naming a cancel", base::Error::New("rpc error: code = Canceled desc = x"), true},
      {"plain text", base::Error::New("connection refused"), false},
      // A status other than the two wins over the text.
      {"status with cancel text", StatusError(2, "code = Canceled"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsConnError(c.err), c.conn) << c.name;
}

TEST(StatusErrorTest, TextAndCode) {
  base::Error err = StatusError(kCodePermissionDenied, "invalid token");
  EXPECT_EQ(err.message(), "rpc error: code = PermissionDenied desc = invalid token");
  EXPECT_EQ(StatusCode(base::Error::Wrap("x: ", err)), kCodePermissionDenied);
  // The code travels with the error object and is not parsed back out of the text, so an error
  // rebuilt from the same message has none.
  EXPECT_EQ(StatusCode(base::Error::New(err.message())), std::nullopt);
  EXPECT_TRUE(StatusError(kCodeOK, "").ok());
}

TEST(CallStatTest, HalfWindowCountsAsFullSuccess) {
  CallStat stat(10);
  for (int i = 0; i < 5; ++i) stat.Add(false, 1);
  // Five calls are half of ten, still too few to judge, so five failures read as 100 percent at
  // cost 0. The sixth tips it over and the real figures appear.
  EXPECT_EQ(stat.Sum(), std::make_pair(100.0, 0.0));
  stat.Add(false, 1);
  EXPECT_EQ(stat.Sum(), std::make_pair(0.0, 1.0));
}

TEST(CallStatTest, OnlyTheWindowCounts) {
  CallStat stat(10);
  stat.Add(false, 100);  // falls out with the eleventh call
  // The even values of i succeed, so 5 of the 10 calls left in the window give 50 percent. The
  // cost figure is exactly 2 only if the first call, with its 100, has dropped out.
  for (int i = 0; i < 10; ++i) stat.Add(i % 2 == 0, 2);
  EXPECT_EQ(stat.Sum(), std::make_pair(50.0, 2.0));
}

// The jump from 100 to 0 between the fifth and the sixth failure is the mark of a window of ten,
// as in the half-window test.
TEST(CallStatTest, NonPositiveSizeMeansTen) {
  for (int size : {0, -3}) {
    CallStat stat(size);
    for (int i = 0; i < 5; ++i) stat.Add(false, 1);
    EXPECT_EQ(stat.Sum().first, 100.0) << size;
    stat.Add(false, 1);
    EXPECT_EQ(stat.Sum().first, 0.0) << size;
  }
}

}  // namespace
}  // namespace tarsk::rpc
