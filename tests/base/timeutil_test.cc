#include "base/timeutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::base::timeutil {
namespace {

// The instant whose wall-clock reading is the given date and time in a zone
// `offset` seconds east of UTC.
ZonedTime At(int year, int month, int day, int hour, int minute, int second, int offset = 0,
             std::string_view zone = "UTC", int micros = 0) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return ZonedTime{static_cast<int64_t>(timegm(&tm)) - offset, micros, offset, zone};
}

// Monday 6 May 2024, 07:05:09.123456 at +08:00.
const ZonedTime kMay6 = At(2024, 5, 6, 7, 5, 9, 8 * 3600, "CST", 123456);

struct FormatCase {
  const char* what;
  ZonedTime time;
  const char* format;
  const char* want;
};

TEST(TimeutilTest, FormatsEveryLetter) {
  const ZonedTime midnight = At(2024, 5, 6, 0, 0, 0);
  const ZonedTime sunday = At(2024, 5, 5, 12, 0, 0);
  const ZonedTime newfoundland = At(2024, 5, 6, 19, 30, 0, -(3 * 3600 + 30 * 60), "NDT");
  const FormatCase cases[] = {
      {"day", kMay6, "d|j|z|t", "06|6|126|31"},
      {"weekday", kMay6, "D|l|N|w", "Mon|Monday|1|1"},
      {"month", kMay6, "F|M|m|n", "May|May|05|5"},
      {"year", kMay6, "Y|y", "2024|24"},
      {"time", kMay6, "a|A|g|h|G|H|i|s", "am|AM|7|07|7|07|05|09"},
      {"sub-second", kMay6, "u|v", "123456|123"},
      {"iso week", kMay6, "W", "19"},
      {"zone east", kMay6, "O|P|T|Z", "+0800|+08:00|CST|28800"},
      {"rfc 3339 east", kMay6, "c", "2024-05-06T07:05:09+08:00"},
      {"rfc 2822 east", kMay6, "r", "Mon, 6 May 2024 07:05:09 +0800"},
      {"unix seconds", kMay6, "U", "1714950309"},
      {"zone west", newfoundland, "O|P|Z", "-0330|-03:30|-12600"},
      {"rfc 3339 west", newfoundland, "c", "2024-05-06T19:30:00-03:30"},
      {"rfc 2822 west", newfoundland, "r", "Mon, 6 May 2024 19:30:00 -0330"},
      {"rfc 3339 utc", midnight, "c|O", "2024-05-06T00:00:00Z|+0000"},
      {"debug line", kMay6, "Y-m-d H:i:s", "2024-05-06 07:05:09"},
      {"run-log prefix", kMay6, "Y/m/d H:i:s ", "2024/05/06 07:05:09 "},
      {"midnight", midnight, "H:i:s|G|g|h|a", "00:00:00|0|12|12|am"},
      {"noon", sunday, "G|g|h|a|A", "12|12|12|pm|PM"},
      {"afternoon", At(2024, 5, 6, 13, 0, 0), "g|h|a", "1|01|pm"},
      {"sunday", sunday, "N|w|D|l", "7|0|Sun|Sunday"},
      {"leap february", At(2024, 2, 10, 0, 0, 0), "t", "29"},
      {"common february", At(2023, 2, 10, 0, 0, 0), "t", "28"},
      {"century february", At(1900, 2, 10, 0, 0, 0), "t", "28"},
      {"leap day of year", At(2024, 12, 31, 0, 0, 0), "z", "365"},
      {"not letters", kMay6, "L-中Y", "L-中2024"},
      {"no escape", kMay6, "\\Y", "\\2024"},
      {"empty", kMay6, "", ""},
      {"offset crosses year", At(2025, 1, 1, 4, 0, 0, 8 * 3600), "Y-m-d H|z", "2025-01-01 04|0"},
      {"before 1970", ZonedTime{-1, 0, 0, "UTC"}, "Y-m-d H:i:s|D|U", "1969-12-31 23:59:59|Wed|-1"},
      {"small year", At(999, 3, 1, 0, 0, 0), "Y|y|c", "999|99|0999-03-01T00:00:00Z"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(FormatZoned(c.format, c.time), c.want) << c.what << ": '" << c.format << "'";
  }
}

TEST(TimeutilTest, IsoWeekAtYearBoundaries) {
  struct {
    int year, month, day;
    const char* want;
  } cases[] = {
      {2021, 1, 1, "53"},    // Friday, last week of 2020
      {2020, 12, 31, "53"},  // 2020 ends on a Thursday
      {2024, 12, 30, "1"},   // Monday of 2025's first week
      {2026, 1, 1, "1"},     // Thursday: first week of its own year
      {2023, 1, 1, "52"},    // Sunday, last week of 2022
      {2016, 1, 3, "53"},    // 2015 ends on a Thursday
      {2008, 12, 29, "1"},
      {2010, 1, 3, "53"},  // 2009 ends on a Thursday
      {2027, 1, 1, "53"},
      {2004, 12, 31, "53"},  // leap year that starts on a Thursday ends on a Friday
      {2005, 1, 2, "53"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatZoned("W", At(c.year, c.month, c.day, 12, 0, 0)), c.want)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

// The formats with a fast path must agree with the general letter scan. A
// trailing "L" (not a letter of the table) sends the same format through the
// scan; it is then cut off again.
TEST(TimeutilTest, FastPathsMatchLetterScan) {
  const ZonedTime times[] = {
      kMay6,
      At(2024, 1, 1, 0, 0, 0),
      At(1999, 12, 31, 23, 59, 59, -5 * 3600, "EST"),
      At(2024, 2, 29, 12, 34, 56, 5 * 3600 + 45 * 60, "NPT"),
      At(999, 1, 9, 9, 9, 9),
      ZonedTime{-86401, 0, 0, "UTC"},
  };
  const char* formats[] = {"Y",     "Hi",          "Ym",          "His",         "Ymd",
                           "Y-m-d", "Y-m-d H:i:s", "Y/m/d H:i:s", "Y/m/d H:i:s "};
  for (const ZonedTime& t : times) {
    for (std::string_view format : formats) {
      std::string scanned = FormatZoned(std::string(format) + "L", t);
      ASSERT_EQ(scanned.back(), 'L');
      scanned.pop_back();
      EXPECT_EQ(FormatZoned(format, t), scanned) << "'" << format << "' at " << t.unix_seconds;
    }
  }
}

// Switches the process's time zone for one test. POSIX zone strings need no
// zone database, so the results do not depend on the machine.
class LocalZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, UsesLocalOffsetAndAbbreviation) {
  // Standard time at -05:00 ("AAA"), summer time at -04:00 ("BBB") from the
  // second Sunday of March to the first Sunday of November.
  UseZone("AAA+5BBB,M3.2.0,M11.1.0");
  const int64_t winter = At(2024, 1, 15, 12, 0, 0).unix_seconds;
  const int64_t summer = At(2024, 7, 15, 12, 0, 0).unix_seconds;
  EXPECT_EQ(FormatTime("Y-m-d H:i:s T O Z", winter), "2024-01-15 07:00:00 AAA -0500 -18000");
  EXPECT_EQ(FormatTime("Y-m-d H:i:s T O Z", summer), "2024-07-15 08:00:00 BBB -0400 -14400");
  EXPECT_EQ(FormatTime("U u", summer), std::to_string(summer) + " 0");

  UseZone("XST-8");
  EXPECT_EQ(FormatTime("Y/m/d H:i:s ", kMay6.unix_seconds), "2024/05/06 07:05:09 ");
  EXPECT_EQ(FormatTime("c T", kMay6.unix_seconds), "2024-05-06T07:05:09+08:00 XST");
}

TEST_F(LocalZoneTest, TimePointKeepsMicroseconds) {
  UseZone("UTC0");
  using std::chrono::microseconds;
  using std::chrono::seconds;
  const std::chrono::system_clock::time_point t(seconds(kMay6.unix_seconds) + microseconds(4567));
  EXPECT_EQ(Format("H:i:s u v", t), "23:05:09 4567 4");
  // Just before the epoch the sub-second part still counts up within its second.
  const std::chrono::system_clock::time_point before_epoch(microseconds(-1));
  EXPECT_EQ(Format("Y-m-d H:i:s u v", before_epoch), "1969-12-31 23:59:59 999999 999");
}

TEST(TimeutilTest, CurrentTimeIsNow) {
  const int64_t before = time(nullptr);
  const int64_t formatted = std::stoll(Format("U"));
  const int64_t after = time(nullptr);
  EXPECT_LE(before, formatted);
  EXPECT_LE(formatted, after);
}

}  // namespace
}  // namespace tarsk::base::timeutil
