/*
 * Turns a Unix time plus a zone offset into text, driven by one-letter codes. The local functions
 * go through FormatLocal, which asks localtime_r for the offset and abbreviation and then calls
 * FormatZoned. There Break computes the calendar fields once, FormatFast handles a few whole
 * formats, and FormatByLetters handles the rest one character at a time. The two paths have to
 * give the same text, so a change to how a letter prints must be made in both.
 */
#include "base/timeutil.h"

#include <time.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace tarsk::base::timeutil {
namespace {

// Indexed by Fields::weekday, so Sunday has to stay first. 'D' and 'r' print the first three
// letters.
constexpr const char* kWeekdayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
// Days before the first of each month in a common year.
constexpr int kDaysBeforeMonth[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// C++ division truncates toward zero, which would put times before 1970 in the wrong day. Rounding
// down gives -1 / 86400 = -1, so Unix second -1 falls on the previous day at 23:59:59.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date. Computing the calendar
// ourselves instead of reading struct tm lets FormatZoned show any zone offset,
// not only the machine's.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February are counted as months 10 and 11 of the year before, with March as month
  // 0.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // The fraction gives the days from 1 March to the start of the month. For May it is (153 * 2 +
  // 2) / 5 = 61, the length of March plus April.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so
  // the latter date gives 0.
  return era * 146097 + doe - 719468;
}

// 0 = Sunday; 1970-01-01 was a Thursday.
int WeekdayOfDays(int64_t days) { return static_cast<int>(((days % 7) + 7 + 4) % 7); }

// One point in time broken down for display, filled by Break and only read afterwards. zone
// borrows the text of the ZonedTime, which must stay alive until formatting is done.
struct Fields {
  int64_t unix_seconds;
  int64_t year;
  int month;    // 1-12
  int day;      // 1-31
  int hour;     // 0-23
  int minute;   // 0-59
  int second;   // 0-59
  int weekday;  // 0 = Sunday
  int yday;     // 0-365
  int micros;
  int offset;
  std::string_view zone;
};

// Adds the offset first and then reads clock and calendar from the shifted value as if it were
// UTC. unix_seconds keeps the unshifted value, which 'U' prints.
Fields Break(const ZonedTime& t) {
  Fields f{};
  f.unix_seconds = t.unix_seconds;
  f.micros = t.microseconds;
  f.offset = t.offset_seconds;
  f.zone = t.zone;
  int64_t local;
  // Close to the ends of the int64 range the sum may not fit, and signed overflow is undefined;
  // the clock and date then come from the unshifted time.
  if (__builtin_add_overflow(t.unix_seconds, static_cast<int64_t>(t.offset_seconds), &local)) {
    local = t.unix_seconds;
  }
  const int64_t days = FloorDiv(local, 86400);
  // Because days was rounded down, this is 0 to 86399 for negative times too, which the three
  // fields below depend on.
  const int64_t sod = local - days * 86400;
  f.hour = static_cast<int>(sod / 3600);
  f.minute = static_cast<int>(sod % 3600 / 60);
  f.second = static_cast<int>(sod % 60);
  f.weekday = WeekdayOfDays(days);

  // Inverse of DaysFromCivil, years counted from March so leap days come last.
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era. On
  // the last day, doe = 146096, this is (146096 - 100 + 4 - 1) / 365 = 399; without the final term
  // it would be 400, a year too many.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Reverses the month formula of DaysFromCivil: day 61 after 1 March gives (5 * 61 + 2) / 153 =
  // 2, which is May, and day 60 gives 1, which is April.
  const int64_t mp = (5 * doy + 2) / 153;
  f.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  f.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  f.year = yoe + era * 400 + (f.month <= 2);
  // The table is for common years, so the leap day is added from March on: 1 March 2024 gives 59 +
  // 1 - 1 + 1 = 60.
  f.yday = kDaysBeforeMonth[f.month - 1] + f.day - 1 + (f.month > 2 && IsLeap(f.year));
  return f;
}

void AppendInt(std::string* out, int64_t v) {
  // The longest int64 text is a sign and 19 digits, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, r.ptr);
}

// Zero-padded to at least `width` digits; a minus sign comes before the padding.
void AppendPadded(std::string* out, int64_t v, int width) {
  if (v < 0) out->push_back('-');
  // Negating as unsigned is defined even for INT64_MIN, whose magnitude no int64 can hold.
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), magnitude);
  for (int n = static_cast<int>(r.ptr - buf); n < width; ++n) out->push_back('0');
  out->append(buf, r.ptr);
}

void Append2(std::string* out, int v) {
  // Values outside two digits, such as an offset of 100 hours, would give wrong characters here
  // and take the general path.
  if (v >= 0 && v < 100) {
    out->push_back(static_cast<char>('0' + v / 10));
    out->push_back(static_cast<char>('0' + v % 10));
  } else {
    AppendPadded(out, v, 2);
  }
}

void AppendOffset(std::string* out, int offset, bool colon) {
  out->push_back(offset < 0 ? '-' : '+');
  // The sign is already written, so hours and minutes come from the absolute value: -12600 gives
  // -03:30. Widening first lets the lowest int be negated.
  const int64_t abs = std::llabs(static_cast<int64_t>(offset));
  Append2(out, static_cast<int>(abs / 3600));
  if (colon) out->push_back(':');
  Append2(out, static_cast<int>(abs % 3600 / 60));
}

void AppendHMS(std::string* out, const Fields& f) {
  Append2(out, f.hour);
  out->push_back(':');
  Append2(out, f.minute);
  out->push_back(':');
  Append2(out, f.second);
}

int IsoWeek(const Fields& f) {
  // A year has 53 ISO weeks when it ends on a Thursday or the year before
  // ended on a Wednesday (then this one, a leap year, ends on a Friday).
  auto weeks_in = [](int64_t year) {
    const int dec31 = WeekdayOfDays(DaysFromCivil(year, 12, 31));
    const int prev_dec31 = WeekdayOfDays(DaysFromCivil(year - 1, 12, 31));
    return dec31 == 4 || prev_dec31 == 3 ? 53 : 52;
  };
  const int iso_weekday = f.weekday == 0 ? 7 : f.weekday;
  // 1 January 2021 was a Friday: (0 + 1 - 5 + 10) / 7 = 0, so it belongs to the last week of 2020,
  // which is week 53.
  const int week = (f.yday + 1 - iso_weekday + 10) / 7;
  if (week < 1) return weeks_in(f.year - 1);
  // Late December may already lie in week 1 of the next year: 31 December 2024, a Tuesday, gives
  // 374 / 7 = 53, but 2024 has 52 weeks.
  if (week > weeks_in(f.year)) return 1;
  return week;
}

// Characters without a case are copied by the default branch, so giving a new letter a meaning
// changes formats that use it as plain text.
void AppendLetter(std::string* out, char letter, const Fields& f) {
  switch (letter) {
    case 'd': Append2(out, f.day); break;
    case 'j': AppendInt(out, f.day); break;
    case 'D': out->append(kWeekdayNames[f.weekday], 3); break;
    case 'l': out->append(kWeekdayNames[f.weekday]); break;
    case 'N': AppendInt(out, f.weekday == 0 ? 7 : f.weekday); break;
    case 'w': AppendInt(out, f.weekday); break;
    case 'z': AppendInt(out, f.yday); break;
    case 'W': AppendInt(out, IsoWeek(f)); break;
    case 'F': out->append(kMonthNames[f.month - 1]); break;
    case 'M': out->append(kMonthNames[f.month - 1], 3); break;
    case 'm': Append2(out, f.month); break;
    case 'n': AppendInt(out, f.month); break;
    case 't': AppendInt(out, DaysInMonth(f.year, f.month)); break;
    case 'Y': AppendInt(out, f.year); break;
    // The remainder keeps a negative year's sign, so the absolute value is taken: year -5 prints
    // 05.
    case 'y': Append2(out, static_cast<int>(std::llabs(f.year % 100))); break;
    case 'a': out->append(f.hour < 12 ? "am" : "pm"); break;
    case 'A': out->append(f.hour < 12 ? "AM" : "PM"); break;
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    case 'g': AppendInt(out, f.hour % 12 == 0 ? 12 : f.hour % 12); break;
    case 'h': Append2(out, f.hour % 12 == 0 ? 12 : f.hour % 12); break;
    case 'G': AppendInt(out, f.hour); break;
    case 'H': Append2(out, f.hour); break;
    case 'i': Append2(out, f.minute); break;
    case 's': Append2(out, f.second); break;
    case 'u': AppendInt(out, f.micros); break;
    case 'v': AppendInt(out, f.micros / 1000); break;
    case 'O': AppendOffset(out, f.offset, false); break;
    case 'P': AppendOffset(out, f.offset, true); break;
    case 'T': out->append(f.zone); break;
    case 'Z': AppendInt(out, f.offset); break;
    case 'c':
      AppendPadded(out, f.year, 4);
      out->push_back('-');
      Append2(out, f.month);
      out->push_back('-');
      Append2(out, f.day);
      out->push_back('T');
      AppendHMS(out, f);
      if (f.offset == 0) {
        out->push_back('Z');
      } else {
        AppendOffset(out, f.offset, true);
      }
      break;
    case 'r':
      out->append(kWeekdayNames[f.weekday], 3);
      out->append(", ");
      AppendInt(out, f.day);
      out->push_back(' ');
      out->append(kMonthNames[f.month - 1], 3);
      out->push_back(' ');
      AppendPadded(out, f.year, 4);
      out->push_back(' ');
      AppendHMS(out, f);
      out->push_back(' ');
      AppendOffset(out, f.offset, false);
      break;
    case 'U': AppendInt(out, f.unix_seconds); break;
    default: out->push_back(letter); break;
  }
}

// Every format letter is ASCII and every byte of a multi-byte UTF-8 character
// is >= 0x80, so copying bytes that are not letters copies whole characters.
std::string FormatByLetters(std::string_view format, const Fields& f) {
  std::string out;
  // Only a capacity hint; a single 'c' grows well past four characters.
  out.reserve(format.size() * 4);
  for (char c : format) AppendLetter(&out, c, f);
  return out;
}

// The date "Y" + sep + "m" + sep + "d" (sep may be empty).
void AppendDate(std::string* out, const Fields& f, std::string_view sep) {
  // The year is not padded, to match what 'Y' prints in the letter scan.
  AppendInt(out, f.year);
  out->append(sep);
  Append2(out, f.month);
  out->append(sep);
  Append2(out, f.day);
}

// The formats that run on hot paths (the run-log prefix on every line, the
// clock cache every 200 ms). Returns false for any other format.
bool FormatFast(std::string_view format, const Fields& f, std::string* out) {
  if (format == "Y/m/d H:i:s " || format == "Y/m/d H:i:s" || format == "Y-m-d H:i:s") {
    AppendDate(out, f, format[1] == '/' ? "/" : "-");
    out->push_back(' ');
    AppendHMS(out, f);
    // Of the three formats only the one with the trailing space has 12 characters.
    if (format.size() == 12) out->push_back(' ');
  } else if (format == "Ymd") {
    AppendDate(out, f, "");
  } else if (format == "Y-m-d") {
    AppendDate(out, f, "-");
  } else if (format == "Hi") {
    Append2(out, f.hour);
    Append2(out, f.minute);
  } else if (format == "His") {
    Append2(out, f.hour);
    Append2(out, f.minute);
    Append2(out, f.second);
  } else if (format == "Y") {
    AppendInt(out, f.year);
  } else if (format == "Ym") {
    AppendInt(out, f.year);
    Append2(out, f.month);
  } else {
    return false;
  }
  return true;
}

std::string FormatLocal(std::string_view format, int64_t unix_seconds, int32_t micros) {
  // These UTC defaults stay in force when localtime_r fails, for example when the year does not
  // fit in struct tm.
  ZonedTime zt{unix_seconds, micros, 0, "UTC"};
  // Copied at once: tm_zone points into the C library's zone data, which a
  // concurrent tzset may replace.
  char zone[16] = "UTC";
  struct tm tm;
  const time_t tt = static_cast<time_t>(unix_seconds);
  if (localtime_r(&tt, &tm) != nullptr) {
    zt.offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
    size_t n = 0;
    if (tm.tm_zone != nullptr) {
      // Stops at 15 characters; a longer abbreviation is cut.
      for (; n + 1 < sizeof(zone) && tm.tm_zone[n] != '\0'; ++n) zone[n] = tm.tm_zone[n];
    }
    // The view points into a local buffer, which is enough because FormatZoned returns a string of
    // its own.
    zt.zone = std::string_view(zone, n);
  }
  return FormatZoned(format, zt);
}

}  // namespace

std::string FormatZoned(std::string_view format, const ZonedTime& t) {
  const Fields f = Break(t);
  std::string out;
  if (FormatFast(format, f, &out)) return out;
  return FormatByLetters(format, f);
}

std::string Format(std::string_view format) {
  return Format(format, std::chrono::system_clock::now());
}

std::string Format(std::string_view format, std::chrono::system_clock::time_point t) {
  using std::chrono::floor;
  // Rounding down keeps the microseconds in 0 to 999999 before 1970: one microsecond before the
  // epoch becomes second -1 and 999999.
  const auto us = floor<std::chrono::microseconds>(t.time_since_epoch()).count();
  const int64_t seconds = FloorDiv(us, 1000000);
  return FormatLocal(format, seconds, static_cast<int32_t>(us - seconds * 1000000));
}

std::string FormatTime(std::string_view format, int64_t unix_seconds) {
  return FormatLocal(format, unix_seconds, 0);
}

}  // namespace tarsk::base::timeutil
