// Date formatting with the program's one-letter format codes.
//
// Each letter below is replaced by its value for the given time; every other
// character (including letters not listed, punctuation and non-ASCII text) is
// copied unchanged. There is no escape character.
//
//   d  day of month, 01-31          j  day of month, 1-31
//   D  weekday, Mon-Sun             l  weekday, Monday-Sunday
//   N  weekday, 1 (Mon) - 7 (Sun)   w  weekday, 0 (Sun) - 6 (Sat)
//   z  day of year from 0           W  ISO 8601 week number, unpadded
//   F  month, January-December      M  month, Jan-Dec
//   m  month, 01-12                 n  month, 1-12
//   t  days in the month            Y  year, unpadded
//   y  year, last two digits        a  am / pm         A  AM / PM
//   g  hour 1-12                    h  hour 01-12
//   G  hour 0-23                    H  hour 00-23
//   i  minutes 00-59                s  seconds 00-59
//   u  microseconds, unpadded       v  milliseconds, unpadded
//   O  offset, +0800                P  offset, +08:00
//   T  zone abbreviation            Z  offset in seconds
//   c  2024-05-06T07:05:09+08:00 ("Z" instead of the offset when it is zero)
//   r  Mon, 6 May 2024 07:05:09 +0800
//   U  Unix seconds
//
// "Y", "Hi", "Ym", "His", "Ymd", "Y-m-d", "Y-m-d H:i:s", "Y/m/d H:i:s" and
// "Y/m/d H:i:s " (the run-log prefix) skip the letter scan; results are the same.
//
// Thread-safety: all functions are safe to call concurrently; they keep no state
// of their own (the C library's zone data is read through localtime_r).
#ifndef TARSK_BASE_TIMEUTIL_H_
#define TARSK_BASE_TIMEUTIL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarsk::base::timeutil {

// Formats the current time in the local time zone.
std::string Format(std::string_view format);

// Formats `t` in the local time zone, with microsecond precision.
std::string Format(std::string_view format, std::chrono::system_clock::time_point t);

// Formats the Unix time `unix_seconds` in the local time zone; "u" and "v" give 0.
std::string FormatTime(std::string_view format, int64_t unix_seconds);

// A point in time together with the zone it is to be shown in.
struct ZonedTime {
  int64_t unix_seconds = 0;
  int32_t microseconds = 0;    // within the second, 0 to 999999
  int32_t offset_seconds = 0;  // east of UTC
  std::string_view zone;       // abbreviation printed by "T"
};

// Formats `t` in the zone it carries, whatever the machine's zone is. The local
// functions above are this one fed with localtime_r's offset and abbreviation.
std::string FormatZoned(std::string_view format, const ZonedTime& t);

}  // namespace tarsk::base::timeutil

#endif  // TARSK_BASE_TIMEUTIL_H_
