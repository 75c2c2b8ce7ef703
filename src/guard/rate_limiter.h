// A token bucket per caller address: `per_second` calls a second, in bursts
// of up to one second's worth. The table of addresses is bounded; the least
// recently seen are forgotten (and start again with a full bucket).
//
// Thread-safety: Allow may be called from any thread.
#ifndef TARSK_GUARD_RATE_LIMITER_H_
#define TARSK_GUARD_RATE_LIMITER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "guard/lru_table.h"

namespace tarsk::guard {

inline constexpr size_t kDefaultMaxAddresses = 65536;

class RateLimiter {
 public:
  struct Options {
    uint64_t per_second = 0;  // at least 1
    size_t max_addresses = kDefaultMaxAddresses;
    std::function<absl::Time()> now = nullptr;  // empty: absl::Now
  };
  explicit RateLimiter(Options options);

  // Takes a token of `address`'s bucket; false when it is empty.
  bool Allow(std::string_view address);

  // Addresses remembered now.
  size_t Size();

 private:
  struct Bucket {
    double tokens = 0;
    absl::Time refilled;
  };
  // Striped, so that calls from different addresses rarely wait on each
  // other; each stripe holds its share of the bound.
  static constexpr size_t kStripes = 16;
  struct Stripe {
    explicit Stripe(size_t capacity) : table(capacity) {}
    absl::Mutex mu;
    LruTable<Bucket> table ABSL_GUARDED_BY(mu);
  };

  const double rate_;
  const std::function<absl::Time()> now_;
  std::array<std::unique_ptr<Stripe>, kStripes> stripes_;
};

}  // namespace tarsk::guard

#endif  // TARSK_GUARD_RATE_LIMITER_H_
