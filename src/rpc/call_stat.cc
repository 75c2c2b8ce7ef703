/*
 * Recomputes both averages from the queued samples at each Sum instead of keeping running totals;
 * one mutex covers the queue.
 */
#include "rpc/call_stat.h"

namespace tarsk::rpc {

CallStat::CallStat(int size) : size_(size <= 0 ? 10 : static_cast<size_t>(size)) {}

void CallStat::Add(bool ok, double cost_seconds) {
  absl::MutexLock lock(&mu_);
  items_.push_back({ok, cost_seconds});
  if (items_.size() > size_) items_.pop_front();
}

std::pair<double, double> CallStat::Sum() const {
  absl::MutexLock lock(&mu_);
  // Integer division: a window of 5 needs 3 samples. An empty queue stops here, before the
  // divisions by n.
  if (items_.size() <= size_ / 2) return {100, 0};
  double ok = 0;
  double cost = 0;
  for (const Item& item : items_) {
    if (item.ok) ++ok;
    cost += item.cost_seconds;
  }
  double n = static_cast<double>(items_.size());
  return {ok * 100 / n, cost / n};
}

}  // namespace tarsk::rpc
