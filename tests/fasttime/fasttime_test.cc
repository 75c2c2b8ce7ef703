/*
 * Pins the cached clock to a fixed instant, checks the values derived from it, then returns to
 * real time.
 */
#include "fasttime/fasttime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tarsk::fasttime {
namespace {

TEST(FastTimeTest, SnapshotFields) {
  // The expected date and hour texts are in UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-05-06 07:08:09.123 UTC
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714979289123LL));
  SetForTesting(t);
  auto now = Now();
  EXPECT_EQ(now->Unix(), 1714979289);
  EXPECT_EQ(UnixNow(), 1714979289);
  EXPECT_EQ(now->UnixMilli(), 1714979289123LL);
  EXPECT_EQ(now->UnixMilliString(), "1714979289123");
  EXPECT_EQ(now->Ymd(), "20240506");
  // 07:08 goes down to the five-minute mark 07:05.
  EXPECT_EQ(now->Round5Hi(), "0705");
  EXPECT_EQ(now->Hour(), 7);
  EXPECT_EQ(now->Format("Y-m-d H:i:s"), "2024-05-06 07:08:09");
  // Nine seconds into the minute, 51 remain: 1714979289 + 51 = 1714979340.
  EXPECT_EQ(now->UnixNextMinute(), 1714979340);

  Refresh();
  EXPECT_GT(UnixNow(), 1714979289);
}

}  // namespace
}  // namespace tarsk::fasttime
