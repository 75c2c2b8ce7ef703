/*
 * Stores callbacks by event name and then by owner under one mutex, which also guards the key
 * counter, and runs them from a copy taken under that mutex.
 */
#include "events/events.h"

#include "consts/consts.h"

namespace tarsk::events {

uint64_t EventBus::NewKey() {
  absl::MutexLock lock(&mu_);
  return ++key_counter_;
}

void EventBus::OnKey(std::string_view event, std::optional<Owner> owner, Callback callback) {
  // NewKey takes mu_ itself and absl::Mutex is not reentrant, so the key is drawn before the lock
  // below.
  Owner who = owner.has_value() ? *owner : Owner(NewKey());
  absl::MutexLock lock(&mu_);
  auto it = registry_.find(event);
  if (it == registry_.end()) it = registry_.emplace(std::string(event), decltype(it->second)()).first;
  it->second[who].push_back(std::move(callback));
}

void EventBus::OnClose(Callback callback) {
  OnKey(kQuit, std::nullopt, callback);
  OnKey(kTerminated, std::nullopt, std::move(callback));
}

void EventBus::Notify(std::string_view event) {
  if (event == kQuit || event == kTerminated) consts::IsQuitting = true;
  // A callback registered while these run is not in the copy and waits for the next Notify of its
  // event.
  std::vector<Callback> callbacks;
  {
    absl::MutexLock lock(&mu_);
    auto it = registry_.find(event);
    if (it == registry_.end()) return;
    for (const auto& [owner, list] : it->second) {
      callbacks.insert(callbacks.end(), list.begin(), list.end());
    }
  }
  for (const Callback& cb : callbacks) {
    if (cb) cb();
  }
}

EventBus& Bus() {
  static EventBus* bus = new EventBus();
  return *bus;
}

}  // namespace tarsk::events
