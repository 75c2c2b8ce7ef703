/*
 * Keeps recent durations per label under one lock and hands out their averages; a Tracker notes
 * its start time, and each End() passes the time since then to its manager.
 */
#include "trackers/trackers.h"

#include <numeric>

namespace tarsk::trackers {

void Manager::Add(const std::string& label, double milliseconds) {
  absl::MutexLock lock(&mu_);
  auto& list = values_[label];
  list.push_back(milliseconds);
  // One value is appended per call, so one pop restores the bound: a sixth pushes out the first.
  if (list.size() > kKeep) list.pop_front();
}

std::map<std::string, double> Manager::Labels() const {
  absl::MutexLock lock(&mu_);
  std::map<std::string, double> out;
  for (const auto& [label, list] : values_) {
    if (list.empty()) continue;
    out[label] = std::accumulate(list.begin(), list.end(), 0.0) / static_cast<double>(list.size());
  }
  return out;
}

Manager& SharedManager() {
  static Manager* manager = new Manager();
  return *manager;
}

Tracker::Tracker(std::string label, Manager* manager)
    : label_(std::move(label)), manager_(manager), start_(std::chrono::steady_clock::now()) {}

void Tracker::End() {
  std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start_;
  manager_->Add(label_, elapsed.count());
}

}  // namespace tarsk::trackers
