// The monitor value queue: CPU, memory and load samples taken by the status
// reporter, sent one call each to the control plane by a single sender task.
//
// Producers never wait: a full queue (1024 samples) drops the new sample. The
// sender starts when the event "start" is raised in the node process (the node
// raises it once it has its configuration) and ends when the queue is closed.
//
// Thread-safety: Add, Close and Size may be called from any thread at any time;
// Loop/Start are meant for one sender thread.
#ifndef TARSK_MONITOR_VALUE_QUEUE_H_
#define TARSK_MONITOR_VALUE_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/error.h"
#include "rpc/shared_rpc.h"

namespace tarsk::monitor {

struct ItemValue {
  std::string Item;       // "cpu", "memory" or "load"
  std::string ValueJSON;  // the sample as a JSON object, keys sorted
  int64_t CreatedAt = 0;  // Unix seconds when queued
};

using Number = std::variant<int64_t, uint64_t, double>;
// Ordered by key, which is the order the JSON object is written in.
using Sample = std::map<std::string, Number>;

// The sample as a compact JSON object; fails on NaN or infinite values.
base::Result<std::string> SampleJSON(const Sample& sample);

class ValueQueue {
 public:
  static constexpr size_t kCapacity = 1024;

  explicit ValueQueue(size_t capacity = kCapacity);
  ValueQueue(const ValueQueue&) = delete;
  ValueQueue& operator=(const ValueQueue&) = delete;

  // Queues `value` stamped with the current time, or drops it when the queue is
  // full or closed. A sample that cannot be written as JSON is dropped with a
  // node log error "marshal value error: ..." (tag "MONITOR_QUEUE").
  void Add(std::string_view item, const Sample& value);

  // Sends samples in queue order, one createNodeValue call each, until the queue
  // is closed. A failed call drops its sample and is reported (console only when
  // the control plane is unreachable, else node log error, tag "MONITOR").
  // Returns an error only when `client` gives none.
  base::Error Loop(const rpc::ClientProvider& client);

  // Loop, with its error logged (tag "MONITOR_QUEUE").
  void Start(const rpc::ClientProvider& client);

  // Ends Loop once it has finished the call in hand; later samples are dropped.
  void Close();

  size_t Size() const;

  // Takes the oldest sample without waiting; for inspection in tests.
  std::optional<ItemValue> TryTake();

 private:
  // Waits for a sample; nothing once closed.
  std::optional<ItemValue> Take();

  const size_t capacity_;
  mutable absl::Mutex mu_;
  std::deque<ItemValue> items_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

// The process-wide queue.
ValueQueue& SharedValueQueue();

// In the node process (consts::IsMain): on the first "start" event, runs the
// shared queue's sender with rpc::SharedRPC as a registered task; "quit" and
// "terminated" close the shared queue. Does nothing in other processes. Called
// once at process start.
void SubscribeStart();

}  // namespace tarsk::monitor

#endif  // TARSK_MONITOR_VALUE_QUEUE_H_
