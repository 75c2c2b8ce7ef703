#include "goman/goman.h"

#include <thread>

#include "consts/consts.h"

namespace tarsk::goman {

void TaskRegistry::RunListed(const std::function<void()>& task, std::string file, int line) {
  uint64_t id;
  {
    absl::MutexLock lock(&mu_);
    id = ++id_counter_;
    tasks_[id] = Instance{id, std::chrono::system_clock::now(), std::move(file), line};
  }
  task();
  absl::MutexLock lock(&mu_);
  tasks_.erase(id);
}

bool TaskRegistry::New(std::function<void()> task, std::source_location where) {
  if (!consts::IsMain) return false;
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
  mu_.AwaitWithTimeout(absl::Condition(&stopped_), timeout);
  return stopped_;
}

}  // namespace tarsk::goman
