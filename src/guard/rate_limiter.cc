#include "guard/rate_limiter.h"

#include <algorithm>

#include "absl/hash/hash.h"
#include "absl/time/clock.h"

namespace tarsk::guard {

RateLimiter::RateLimiter(Options options)
    : rate_(static_cast<double>(std::max<uint64_t>(options.per_second, 1))),
      now_(options.now ? std::move(options.now) : [] { return absl::Now(); }) {
  const size_t per_stripe = std::max<size_t>(options.max_addresses / kStripes, 1);
  for (auto& stripe : stripes_) stripe = std::make_unique<Stripe>(per_stripe);
}

bool RateLimiter::Allow(std::string_view address) {
  Stripe& stripe = *stripes_[absl::HashOf(address) % kStripes];
  const absl::Time now = now_();
  absl::MutexLock lock(&stripe.mu);
  bool added = false;
  Bucket& bucket = stripe.table.Touch(address, Bucket{rate_, now}, &added);
  if (!added) {
    // A clock that steps back refills nothing.
    const double elapsed = std::max(0.0, absl::ToDoubleSeconds(now - bucket.refilled));
    bucket.tokens = std::min(rate_, bucket.tokens + elapsed * rate_);
    bucket.refilled = std::max(bucket.refilled, now);
  }
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

size_t RateLimiter::Size() {
  size_t n = 0;
  for (auto& stripe : stripes_) {
    absl::MutexLock lock(&stripe->mu);
    n += stripe->table.size();
  }
  return n;
}

}  // namespace tarsk::guard
