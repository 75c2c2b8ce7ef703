#include "guard/refusal_log.h"

#include "absl/time/clock.h"
#include "guard/cidr.h"

namespace tarsk::guard {

RefusalLog::RefusalLog(Options options)
    : now_(options.now ? std::move(options.now) : [] { return absl::Now(); }),
      sink_(std::move(options.sink)),
      table_(options.max_addresses) {}

void RefusalLog::Refused(std::string_view caller, const std::function<std::string()>& line) {
  const absl::Time now = now_();
  uint64_t unlogged = 0;
  {
    absl::MutexLock lock(&mu_);
    bool added = false;
    Entry& entry = table_.Touch(caller, Entry{now, 0}, &added);
    if (!added) {
      if (now - entry.logged < kRefusalLogInterval) {
        ++entry.unlogged;
        return;
      }
      unlogged = entry.unlogged;
      entry = Entry{now, 0};
    }
  }
  if (!sink_) return;
  std::string text = line();
  if (unlogged > 0) {
    const std::string from = IsPrefixKey(caller) ? std::string(caller) : "this address";
    text += " (and " + std::to_string(unlogged) + " more from " + from + " since the last line)";
  }
  sink_(text);
}

}  // namespace tarsk::guard
