// The clock cache: a snapshot of the clock refreshed every 200 ms in the node
// process, so hot paths (every key look-up, every node health check) read the
// time without a system call. Readers may lag the clock by up to 200 ms.
//
// Thread-safety: all functions may be called from any thread; a snapshot is
// replaced as a whole, so a reader sees either the old or the new one.
#ifndef TARSK_FASTTIME_FASTTIME_H_
#define TARSK_FASTTIME_FASTTIME_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarsk::fasttime {

class FastTime {
 public:
  explicit FastTime(std::chrono::system_clock::time_point t);

  std::chrono::system_clock::time_point rawTime() const { return rawTime_; }
  int64_t Unix() const { return unixTime_; }
  int64_t UnixMilli() const { return unixTimeMilli_; }
  const std::string& UnixMilliString() const { return unixTimeMilliString_; }
  // Local date as "Ymd".
  const std::string& Ymd() const { return ymd_; }
  // Local "Hi" of the start of the current five-minute slot.
  const std::string& Round5Hi() const { return round5Hi_; }
  int Hour() const { return hour_; }
  // The snapshot's time in the date format letters of base/timeutil.h.
  std::string Format(std::string_view format) const;
  // Unix seconds at which the next minute begins.
  int64_t UnixNextMinute() const { return unixTime_ - unixTime_ % 60 + 60; }

 private:
  std::chrono::system_clock::time_point rawTime_;
  int64_t unixTime_;
  int64_t unixTimeMilli_;
  std::string unixTimeMilliString_;
  std::string ymd_;
  std::string round5Hi_;
  int hour_;
};

// The current shared snapshot.
std::shared_ptr<const FastTime> Now();
// The current snapshot's Unix seconds; the cheapest read, for hot paths.
int64_t UnixNow();

// Replaces the shared snapshot with one of the system clock.
void Refresh();
// Replaces the shared snapshot with one of `t`; tests drive time with it.
void SetForTesting(std::chrono::system_clock::time_point t);
inline void SetUnixForTesting(int64_t unix_seconds) {
  SetForTesting(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
}

// Starts the 200 ms refresh task through the task registry (node process only).
void StartRefresher();

}  // namespace tarsk::fasttime

#endif  // TARSK_FASTTIME_FASTTIME_H_
