// Process events ("quit", "terminated", "start") with callbacks that parts of
// the node register to shut themselves down cleanly.
//
// Thread-safety: every method may be called from any thread. Callbacks run on
// the notifying thread without the bus lock held, so a callback may register
// further callbacks. Registrations are never removed.
#ifndef TARSK_EVENTS_EVENTS_H_
#define TARSK_EVENTS_EVENTS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace tarsk::events {

inline constexpr std::string_view kQuit = "quit";
inline constexpr std::string_view kTerminated = "terminated";
inline constexpr std::string_view kStart = "start";

using Callback = std::function<void()>;

// Who registered a callback: an object's address, or a key from NewKey().
using Owner = std::variant<uint64_t, const void*>;

class EventBus {
 public:
  EventBus() = default;
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // A fresh owner key; the first is 1.
  uint64_t NewKey();

  // Appends `callback` to the list of `owner` (a fresh key when none) for `event`.
  void OnKey(std::string_view event, std::optional<Owner> owner, Callback callback);

  // Registers `callback` for both "quit" and "terminated", under two fresh owners.
  void OnClose(Callback callback);

  // Runs the callbacks registered for `event` and returns when all have returned:
  // owners in no defined order, one owner's callbacks in registration order.
  // "quit" and "terminated" set consts::IsQuitting first.
  void Notify(std::string_view event);

 private:
  absl::Mutex mu_;
  uint64_t key_counter_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<std::string, std::map<Owner, std::vector<Callback>>, std::less<>> registry_
      ABSL_GUARDED_BY(mu_);
};

// The process-wide bus, created on first use and never destroyed.
EventBus& Bus();

// Shorthands for the process-wide bus.
inline void OnKey(std::string_view event, std::optional<Owner> owner, Callback callback) {
  Bus().OnKey(event, std::move(owner), std::move(callback));
}
inline void OnClose(Callback callback) { Bus().OnClose(std::move(callback)); }
inline void Notify(std::string_view event) { Bus().Notify(event); }

}  // namespace tarsk::events

#endif  // TARSK_EVENTS_EVENTS_H_
