// A rolling window of call outcomes: success share and average duration of the
// last `size` calls.
//
// Thread-safety: all methods may be called from any thread.
#ifndef TARSK_RPC_CALL_STAT_H_
#define TARSK_RPC_CALL_STAT_H_

#include <deque>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace tarsk::rpc {

class CallStat {
 public:
  // A window of `size` calls; 0 or less means 10.
  explicit CallStat(int size);

  // Records one call; the oldest falls out beyond the window.
  void Add(bool ok, double cost_seconds);

  // {success percentage 0..100, average cost in seconds}. With at most half a
  // window of samples (5 of 10) the answer is {100, 0}: too few calls to judge.
  std::pair<double, double> Sum() const;

 private:
  struct Item {
    bool ok;
    double cost_seconds;
  };
  const size_t size_;
  mutable absl::Mutex mu_;
  std::deque<Item> items_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarsk::rpc

#endif  // TARSK_RPC_CALL_STAT_H_
