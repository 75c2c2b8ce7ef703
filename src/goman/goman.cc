/*
 * Runs background work on threads, lists what is running and keeps escaped exceptions from ending
 * the process. New and Spawn hand their task to RunListed, which enters it in tasks_, runs it
 * through Guard and takes it out again; List copies that table. Guard passes a caught exception to
 * Report, which calls the installed reporter or, without one, writes to the log. StopSignal stands
 * apart from the registry, as a flag under its own mutex.
 */
#include "goman/goman.h"

#include <exception>
#include <thread>

#include "base/logs.h"
#include "consts/consts.h"

namespace tarsk::goman {

namespace {

absl::Mutex reporter_mu(absl::kConstInit);
FailureReporter& Reporter() ABSL_EXCLUSIVE_LOCKS_REQUIRED(reporter_mu) {
  // Never freed, so that detached threads can still use it while the process exits.
  static auto* reporter = new FailureReporter();
  return *reporter;
}

void Report(std::string_view task, std::string_view what) {
  FailureReporter reporter;
  {
    // The reporter is copied out and called after the lock is released, so a slow one does not
    // block SetFailureReporter, and one that calls it does not deadlock.
    absl::MutexLock lock(&reporter_mu);
    reporter = Reporter();
  }
  if (reporter) {
    reporter(task, what);
    return;
  }
  base::logs::Emit("[GOMAN]task '" + std::string(task) + "' failed: " + std::string(what));
}

// "file.cc#123": where a task without a name of its own was started.
std::string PositionName(std::string_view file, int line) {
  const size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return std::string(file) + "#" + std::to_string(line);
}

}  // namespace

void SetFailureReporter(FailureReporter reporter) {
  absl::MutexLock lock(&reporter_mu);
  Reporter() = std::move(reporter);
}

bool Guard(std::string_view task, absl::FunctionRef<void()> fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    Report(task, e.what());
  } catch (...) {
    Report(task, "an exception of unknown type");
  }
  return false;
}

void TaskRegistry::RunListed(const std::function<void()>& task, std::string file, int line) {
  uint64_t id;
  {
    absl::MutexLock lock(&mu_);
    id = ++id_counter_;
    tasks_[id] = Instance{id, std::chrono::system_clock::now(), file, line};
  }
  // mu_ is not held while the task runs, so the task may itself start tasks or call List. Guard
  // catches what the task throws, so the erase below still happens.
  Guard(PositionName(file, line), task);
  absl::MutexLock lock(&mu_);
  tasks_.erase(id);
}

bool TaskRegistry::New(std::function<void()> task, std::source_location where) {
  if (!consts::IsMain) return false;
  // The detached thread uses this registry until the task ends, so the registry must outlive it.
  std::thread([this, task = std::move(task), file = std::string(where.file_name()),
               line = static_cast<int>(where.line())]() mutable {
    RunListed(task, std::move(file), line);
  }).detach();
  return true;
}

std::thread TaskRegistry::Spawn(std::function<void()> task, std::source_location where) {
  return std::thread([this, task = std::move(task), file = std::string(where.file_name()),
                      line = static_cast<int>(where.line())]() mutable {
    RunListed(task, std::move(file), line);
  });
}

std::vector<Instance> TaskRegistry::List() const {
  absl::MutexLock lock(&mu_);
  std::vector<Instance> out;
  out.reserve(tasks_.size());
  for (const auto& [id, instance] : tasks_) out.push_back(instance);
  return out;
}

TaskRegistry& Registry() {
  static TaskRegistry* registry = new TaskRegistry();
  return *registry;
}

void StopSignal::Stop() {
  absl::MutexLock lock(&mu_);
  stopped_ = true;
}

bool StopSignal::stopped() const {
  absl::MutexLock lock(&mu_);
  return stopped_;
}

bool StopSignal::WaitFor(absl::Duration timeout) const {
  absl::MutexLock lock(&mu_);
  // The condition is checked before any waiting, so an earlier Stop returns at once, and a later
  // one wakes the waiter when it releases mu_.
  mu_.AwaitWithTimeout(absl::Condition(&stopped_), timeout);
  return stopped_;
}

}  // namespace tarsk::goman
