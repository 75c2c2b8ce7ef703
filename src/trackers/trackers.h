// Named duration measurements, each label averaged over its last five runs.
//
// Thread-safety: all methods may be called from any thread.
#ifndef TARSK_TRACKERS_TRACKERS_H_
#define TARSK_TRACKERS_TRACKERS_H_

#include <chrono>
#include <deque>
#include <map>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace tarsk::trackers {

class Manager {
 public:
  static constexpr size_t kKeep = 5;

  // Appends a duration in milliseconds; the oldest beyond kKeep is dropped.
  void Add(const std::string& label, double milliseconds);
  // Label → arithmetic mean of its kept values.
  std::map<std::string, double> Labels() const;

 private:
  mutable absl::Mutex mu_;
  std::map<std::string, std::deque<double>> values_ ABSL_GUARDED_BY(mu_);
};

// The process-wide manager, never destroyed.
Manager& SharedManager();

// Measures from construction to End(), which adds the elapsed time to a manager.
class Tracker {
 public:
  explicit Tracker(std::string label, Manager* manager = &SharedManager());
  void End();

 private:
  std::string label_;
  Manager* manager_;
  std::chrono::steady_clock::time_point start_;
};

inline Tracker Begin(std::string label) { return Tracker(std::move(label)); }

}  // namespace tarsk::trackers

#endif  // TARSK_TRACKERS_TRACKERS_H_
