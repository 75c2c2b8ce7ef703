// The node log facade: operator-facing lines that are printed through the
// console log and queued for upload to the control plane.
//
// The queue holds at most kQueueCapacity records; when it is full the newest
// record is dropped (its line is still printed). Records left at exit are lost.
//
// Thread-safety: any thread may log at any time; logging never blocks. The
// queue has many producers and one consumer (the upload loop).
#ifndef TARSK_REMOTELOGS_REMOTELOGS_H_
#define TARSK_REMOTELOGS_REMOTELOGS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::remotelogs {

inline constexpr size_t kQueueCapacity = 64;
// The text a failed control-plane call carries when the service is unreachable.
inline constexpr std::string_view kUnavailableMarker = "code = Unavailable desc";

// One queued line, as the control plane receives it.
struct NodeLog {
  std::string role;  // always "index"
  std::string tag;
  std::string description;  // the message
  std::string level;        // "info", "warning" or "error"
  int64_t nodeId = 0;       // configs::CurrentNodeId() when logged
  int64_t createdAt = 0;    // Unix seconds
};

// Prints "[" + tag + "]" + message and queues an "info" record. `where` is
// the logging code, for the run log's development echo.
void Println(std::string_view tag, std::string_view message,
             std::source_location where = std::source_location::current());
// The same with level "error", or "warning" when the message carries
// kUnavailableMarker.
void Error(std::string_view tag, std::string_view message,
           std::source_location where = std::source_location::current());
// The same with level "warning": something the operator should mend that
// does not stop the node.
void Warning(std::string_view tag, std::string_view message,
             std::source_location where = std::source_location::current());

// Consumer side (the upload loop): the oldest record, if any.
std::optional<NodeLog> TryPop();
// Up to `n` of the oldest records, oldest first.
std::vector<NodeLog> DrainUpTo(size_t n);
// Records waiting.
size_t QueueSize();

}  // namespace tarsk::remotelogs

#endif  // TARSK_REMOTELOGS_REMOTELOGS_H_
