// The node log facade: operator-facing lines that are printed through the
// console log and queued for upload to the control plane.
//
// Thread-safety: any thread may log at any time; logging never blocks.
#ifndef TARSK_REMOTELOGS_REMOTELOGS_H_
#define TARSK_REMOTELOGS_REMOTELOGS_H_

#include <string_view>

namespace tarsk::remotelogs {

// Prints "[" + tag + "]" + message and queues an "info" record.
void Println(std::string_view tag, std::string_view message);
// The same with level "error" ("warning" for an unreachable control plane).
void Error(std::string_view tag, std::string_view message);

}  // namespace tarsk::remotelogs

#endif  // TARSK_REMOTELOGS_REMOTELOGS_H_
