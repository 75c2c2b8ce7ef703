// Lines about refused calls, at most one a minute per caller (its address,
// or for IPv6 its prefix: a CallerKey): a caller refused thousands of times
// a second must not flood the run log or the upload to the control plane.
// Each line says how many refusals of that caller went unlogged since the
// one before. The table of callers is bounded; a caller forgotten to make
// room may be logged again sooner.
//
// Thread-safety: Refused may be called from any thread.
#ifndef TARSK_GUARD_REFUSAL_LOG_H_
#define TARSK_GUARD_REFUSAL_LOG_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "guard/lru_table.h"

namespace tarsk::guard {

inline constexpr absl::Duration kRefusalLogInterval = absl::Minutes(1);

class RefusalLog {
 public:
  struct Options {
    size_t max_addresses = 4096;
    std::function<absl::Time()> now = nullptr;               // empty: absl::Now
    std::function<void(const std::string&)> sink = nullptr;  // where a line goes; empty: nowhere
  };
  explicit RefusalLog(Options options);

  // A call of `caller` (a CallerKey) was refused; `line` is what to log, when
  // it is time to. `line` is built only then.
  void Refused(std::string_view caller, const std::function<std::string()>& line);

 private:
  struct Entry {
    absl::Time logged;
    uint64_t unlogged = 0;
  };
  const std::function<absl::Time()> now_;
  const std::function<void(const std::string&)> sink_;
  absl::Mutex mu_;
  LruTable<Entry> table_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarsk::guard

#endif  // TARSK_GUARD_REFUSAL_LOG_H_
