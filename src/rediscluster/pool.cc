#include "rediscluster/pool.h"

#include <deque>
#include <functional>
#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace tarsk::rediscluster::internal {

using base::Error;
using base::Result;

class Pool {
 public:
  Pool(std::string addr, int limit, std::function<absl::Time()> clock, ClientMetrics& m)
      : address(std::move(addr)), max_open(limit), now(std::move(clock)), metrics(m) {}

  struct Idle {
    Context ctx;
    absl::Time since;
  };

  const std::string address;
  const int max_open;
  // Stamps idle connections; kept here, since a lease may outlive Pools.
  const std::function<absl::Time()> now;
  ClientMetrics& metrics;
  absl::Mutex mu;
  // Oldest first; lent newest first, so that a quiet time lets the
  // connections beyond what the load needs age out.
  std::deque<Idle> idle ABSL_GUARDED_BY(mu);
  int open ABSL_GUARDED_BY(mu) = 0;  // idle and lent together

  bool CanLend() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return !idle.empty() || open < max_open;
  }

  // The newest idle connection fit to be lent, out of `idle`; null when
  // there is none. Those passed over go to `*gone`, to be closed once the
  // lock is let go: the ones idle past `limit`, and any the server has
  // closed (a restart, its idle timeout, CLIENT KILL), which would fail the
  // round they were lent for and cost it an attempt.
  Context TakeIdle(absl::Duration limit, std::vector<Context>* gone)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const absl::Time oldest = now() - limit;
    while (!idle.empty() && idle.front().since < oldest) {
      gone->push_back(std::move(idle.front().ctx));
      idle.pop_front();
      --open;
      metrics.RetiredPooled(ClientMetrics::Retired::kIdle);
    }
    while (!idle.empty()) {
      Context ctx = std::move(idle.back().ctx);
      idle.pop_back();
      if (Usable(ctx.get())) return ctx;
      gone->push_back(std::move(ctx));
      --open;
      metrics.RetiredPooled(ClientMetrics::Retired::kClosedByServer);
    }
    return nullptr;
  }
};

Lease& Lease::operator=(Lease&& other) {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    ctx_ = std::move(other.ctx_);
    broken_ = other.broken_;
  }
  return *this;
}

void Lease::Release() {
  if (pool_ == nullptr || ctx_ == nullptr) return;
  Context drop;  // closed once the lock is let go
  {
    absl::MutexLock lock(&pool_->mu);
    if (broken_ || ctx_->err != 0) {
      --pool_->open;
      drop = std::move(ctx_);
      pool_->metrics.RetiredPooled(ClientMetrics::Retired::kBroken);
    } else {
      pool_->idle.push_back({std::move(ctx_), pool_->now()});
    }
  }
  pool_.reset();
}

Result<Lease> Pools::Lend(const std::string& address) {
  std::shared_ptr<Pool> pool;
  {
    absl::MutexLock lock(&mu_);
    std::shared_ptr<Pool>& slot = pools_[address];
    if (slot == nullptr) {
      slot = std::make_shared<Pool>(address, options_.connections_per_node, now_, metrics_);
    }
    pool = slot;
  }
  Lease lease;
  std::vector<Context> gone;  // closed once the lock is let go
  {
    absl::MutexLock lock(&pool->mu);
    pool->mu.Await(absl::Condition(pool.get(), &Pool::CanLend));
    lease.ctx_ = pool->TakeIdle(options_.idle_limit, &gone);
    if (lease.ctx_ != nullptr) {
      lease.pool_ = std::move(pool);
      return lease;
    }
    ++pool->open;
  }
  Result<Context> opened = Dial(address, options_);
  if (!opened.ok()) {
    metrics_.ConnectFailed(ClientMetrics::Connection::kPooled);
    absl::MutexLock lock(&pool->mu);
    --pool->open;
    return Error::Wrap(address + ": ", opened.error());
  }
  metrics_.Connected(ClientMetrics::Connection::kPooled);
  lease.ctx_ = std::move(opened).value();
  lease.pool_ = std::move(pool);
  return lease;
}

void Pools::Retain(const std::set<std::string>& keep) {
  std::vector<std::shared_ptr<Pool>> dropped;  // freed outside the lock
  absl::MutexLock lock(&mu_);
  for (auto it = pools_.begin(); it != pools_.end();) {
    if (keep.count(it->first) == 0) {
      dropped.push_back(std::move(it->second));
      it = pools_.erase(it);
    } else {
      ++it;
    }
  }
}

Pools::Counts Pools::Count() {
  std::vector<std::shared_ptr<Pool>> pools;
  {
    absl::MutexLock lock(&mu_);
    for (const auto& [address, pool] : pools_) pools.push_back(pool);
  }
  Counts counts;
  for (const std::shared_ptr<Pool>& pool : pools) {
    absl::MutexLock lock(&pool->mu);
    counts.idle += static_cast<int>(pool->idle.size());
    counts.lent += pool->open - static_cast<int>(pool->idle.size());
  }
  return counts;
}

}  // namespace tarsk::rediscluster::internal
