// The health passes of the registry: each registered node judged by its age
// and by whether its ports 80 and 443 accept a TCP connection.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "configutils/configutils.h"
#include "nodestatus/manager.h"
#include "nodestatus/manager_metrics.h"

namespace tarsk::nodestatus {

void Manager::RunTest() {
  const absl::Time start = absl::Now();
  SyncShared();
  std::vector<std::shared_ptr<Status>> work;
  {
    absl::ReaderMutexLock lock(&mu_);
    work.reserve(m_.size());
    for (const auto& [id, status] : m_) work.push_back(status);
  }
  if (!work.empty()) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
      for (size_t i; (i = next.fetch_add(1)) < work.size();) TestStatus(work[i]);
    };
    const size_t n = std::min(static_cast<size_t>(options_.workers), work.size());
    std::vector<std::thread> threads;
    threads.reserve(n - 1);
    for (size_t i = 1; i < n; ++i) threads.emplace_back(worker);
    worker();
    for (std::thread& t : threads) t.join();
  }
  if (metrics_) {
    metrics_->passes.Inc();
    metrics_->pass_duration.Observe(absl::ToDoubleSeconds(absl::Now() - start));
  }
}

void Manager::TestStatus(const std::shared_ptr<Status>& status) {
  const int64_t now = options_.unix_now();
  int64_t updatedAt;
  std::string ip;
  uint64_t id;
  {
    absl::ReaderMutexLock lock(&mu_);
    updatedAt = status->UpdatedAt;
    ip = status->IP;
    id = status->Id;
  }
  if (updatedAt < now - kForgetAfter) {
    absl::MutexLock lock(&mu_);
    auto it = m_.find(id);
    if (it != m_.end() && it->second == status && status->UpdatedAt == updatedAt) {
      status->IsOk.store(false);
      m_.erase(it);
    }
    return;
  }
  if (updatedAt < now - kMaxSilence) {
    judge(status, updatedAt, false, now);
    return;
  }
  const std::string host = configutils::QuoteIP(ip);
  bool ok = true;
  for (int port : {80, 443}) {
    if (!options_.dialer(host + ":" + std::to_string(port), absl::Seconds(1))) {
      ok = false;
      if (metrics_) metrics_->probe_failures.Inc();
      break;
    }
  }
  judge(status, updatedAt, ok, now);
}

void Manager::judge(const std::shared_ptr<Status>& status, int64_t updatedAt, bool ok,
                    int64_t now) {
  // A verdict applies only to the registration it judged: a node that
  // registered again meanwhile (Add runs under the exclusive lock) is healthy
  // from that registration on, whatever this pass found.
  absl::ReaderMutexLock lock(&mu_);
  if (status->UpdatedAt != updatedAt) return;
  status->CheckedAt.store(now);
  if (status->IsOk.exchange(ok) != ok && metrics_) {
    (ok ? metrics_->became_healthy : metrics_->became_unhealthy).Inc();
  }
}

}  // namespace tarsk::nodestatus
