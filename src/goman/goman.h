// The background task registry: every long-running task of the node is started
// here, so a running node can list where its tasks came from, and command
// processes (consts::IsMain false) start none of them.
//
// Thread-safety: all methods may be called from any thread.
#ifndef TARSK_GOMAN_GOMAN_H_
#define TARSK_GOMAN_GOMAN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace tarsk::goman {

// A running registered task.
struct Instance {
  uint64_t Id = 0;
  std::chrono::system_clock::time_point CreatedTime;
  std::string File;  // source file of the code that started the task
  int Line = 0;
};

class TaskRegistry {
 public:
  TaskRegistry() = default;
  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;

  // Runs `task` on a new detached thread and returns at once, or does nothing
  // at all when consts::IsMain is false. The task is listed from the moment its
  // thread begins until `task` returns. An exception that escapes `task` ends
  // the task, not the process: it is reported (see Guard) under the task's
  // source position. Returns whether a thread was started.
  bool New(std::function<void()> task,
           std::source_location where = std::source_location::current());

  // Snapshots of the running registered tasks, in no defined order.
  std::vector<Instance> List() const;

  // Runs `task` on a new thread that the caller owns and must join: for the
  // workers of a component that stops them itself (key store workers, health
  // passes). Listed like New's tasks, but started whatever consts::IsMain says,
  // since the owning component decides when it runs.
  std::thread Spawn(std::function<void()> task,
                    std::source_location where = std::source_location::current());

 private:
  void RunListed(const std::function<void()>& task, std::string file, int line);

  mutable absl::Mutex mu_;
  uint64_t id_counter_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Instance> tasks_ ABSL_GUARDED_BY(mu_);
};

// The process-wide registry, never destroyed.
TaskRegistry& Registry();

// Where the failure of a task is told: `task` names it, `what` is the text of
// the exception that escaped it. The default writes one line to the console
// log; the node installs its log facade, so that the line reaches the run log
// and the control plane. Install it before tasks start.
using FailureReporter = std::function<void(std::string_view task, std::string_view what)>;
void SetFailureReporter(FailureReporter reporter);

// Runs `fn`; an exception that escapes it is caught and reported as the
// failure of `task` instead of ending the process. Every periodic loop of the
// node runs each of its turns through this, so that a fault in one pass (a
// record it cannot read, a library that throws) costs that pass only and the
// loop runs again at its next tick. False when an exception was caught.
bool Guard(std::string_view task, absl::FunctionRef<void()> fn);

inline bool New(std::function<void()> task,
                std::source_location where = std::source_location::current()) {
  return Registry().New(std::move(task), where);
}
inline std::vector<Instance> List() { return Registry().List(); }
inline std::thread Spawn(std::function<void()> task,
                         std::source_location where = std::source_location::current()) {
  return Registry().Spawn(std::move(task), where);
}

// A one-shot stop flag that periodic background loops wait on instead of
// sleeping, so their owner can end them promptly.
class StopSignal {
 public:
  void Stop();
  bool stopped() const;
  // Waits up to `timeout`; true when stopped, at once or during the wait.
  bool WaitFor(absl::Duration timeout) const;

 private:
  mutable absl::Mutex mu_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace tarsk::goman

#endif  // TARSK_GOMAN_GOMAN_H_
