/*
 * Prints each node log line at once and keeps a record of it in a process-wide queue until an
 * uploader takes it. Println, Error and Warning differ only in the level they hand to Log, which
 * builds the record before taking the lock, then appends it or counts it as dropped. TryPop and
 * DrainUpTo remove from the front under the same mutex, so records leave oldest first and none is
 * handed out twice.
 */
#include "remotelogs/remotelogs.h"

#include "configs/index_node_config.h"

#include <atomic>
#include <ctime>
#include <deque>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/logs.h"
#include "metrics/metrics.h"

namespace tarsk::remotelogs {
namespace {

// Leaked on purpose: threads may still log while the process exits.
struct Queue {
  absl::Mutex mu;
  std::deque<NodeLog> records ABSL_GUARDED_BY(mu);
};
Queue& GetQueue() {
  static Queue* queue = new Queue;
  return *queue;
}

void Log(std::string_view tag, std::string_view message, std::string_view level,
         std::source_location where) {
  base::logs::Emit("[" + std::string(tag) + "]" + std::string(message), where);
  NodeLog record{
      .role = "index",
      .tag = std::string(tag),
      .description = std::string(message),
      .level = std::string(level),
      .nodeId = configs::CurrentNodeId(),
      .createdAt = static_cast<int64_t>(std::time(nullptr)),
  };
  static metrics::Counter& queued = metrics::Default().GetCounter(
      "tarsk_index_log_lines_queued_total", "Node log lines queued for the control plane");
  static metrics::Counter& dropped = metrics::Default().GetCounter(
      "tarsk_index_log_lines_dropped_total",
      "Node log lines dropped because the upload queue was full");
  Queue& queue = GetQueue();
  absl::MutexLock lock(&queue.mu);
  // With 64 records waiting, the 65th is only counted; the older ones keep their places.
  if (queue.records.size() < kQueueCapacity) {
    queue.records.push_back(std::move(record));
    queued.Inc();
  } else {
    dropped.Inc();
  }
}

}  // namespace

void Println(std::string_view tag, std::string_view message, std::source_location where) {
  Log(tag, message, "info", where);
}

void Error(std::string_view tag, std::string_view message, std::source_location where) {
  // The marker may stand anywhere in the message: "rpc error: code = Unavailable desc = x" is
  // queued as a warning.
  Log(tag, message,
      message.find(kUnavailableMarker) != std::string_view::npos ? "warning" : "error", where);
}

void Warning(std::string_view tag, std::string_view message, std::source_location where) {
  Log(tag, message, "warning", where);
}

std::optional<NodeLog> TryPop() {
  Queue& queue = GetQueue();
  absl::MutexLock lock(&queue.mu);
  if (queue.records.empty()) return std::nullopt;
  // The record must be moved out before pop_front destroys its slot.
  NodeLog record = std::move(queue.records.front());
  queue.records.pop_front();
  return record;
}

std::vector<NodeLog> DrainUpTo(size_t n) {
  Queue& queue = GetQueue();
  absl::MutexLock lock(&queue.mu);
  std::vector<NodeLog> out;
  // Stops at whichever comes first: 3 waiting records and n = 64 give 3. The lock is held
  // throughout, so no line logged meanwhile slips into the batch.
  while (out.size() < n && !queue.records.empty()) {
    out.push_back(std::move(queue.records.front()));
    queue.records.pop_front();
  }
  return out;
}

// A snapshot: other threads may change the count as soon as the lock is released.
size_t QueueSize() {
  Queue& queue = GetQueue();
  absl::MutexLock lock(&queue.mu);
  return queue.records.size();
}

}  // namespace tarsk::remotelogs
