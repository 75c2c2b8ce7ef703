/*
 * Carries registrations between the registry and the shared store. They wait in a map by node
 * until the publishing thread, a health pass or a flush sends them; a pass then loads the stored
 * set and hands it to a merge callback. One lock admits a single exchange at a time, and the other
 * guards the queue but is released during store calls, so queueing does not wait on the store.
 */
#include "nodestatus/publisher.h"

#include <utility>

#include "goman/goman.h"
#include "remotelogs/remotelogs.h"

namespace tarsk::nodestatus {

void Publisher::Share(std::shared_ptr<SharedRegistrations> shared) {
  absl::MutexLock lock(&mu_);
  shared_ = std::move(shared);
}

void Publisher::Queue(const Registration& registration) {
  absl::MutexLock lock(&mu_);
  if (shared_ != nullptr) pending_[registration.Id] = registration;
}

bool Publisher::Publish() {
  absl::MutexLock sync(&sync_mu_);
  std::shared_ptr<SharedRegistrations> shared;
  std::vector<Registration> out;
  {
    absl::MutexLock lock(&mu_);
    shared = shared_;
    out.reserve(pending_.size());
    for (auto& [id, r] : pending_) out.push_back(std::move(r));
    pending_.clear();
  }
  if (shared == nullptr || out.empty()) return true;
  if (base::Error err = shared->Publish(out); !err.ok()) {
    remotelogs::Error("NODE_STATUS", "publish registrations failed: " + err.message());
    // Kept for the next attempt, unless the node registered again since.
    absl::MutexLock lock(&mu_);
    // try_emplace leaves a newer entry alone: if stamp 100 was refused while 105 was queued, 105
    // stays and 100 is dropped.
    for (Registration& r : out) pending_.try_emplace(r.Id, std::move(r));
    return false;
  }
  return true;
}

void Publisher::Sync(int64_t forget_before,
                     const std::function<void(const std::vector<Registration>&)>& merge) {
  // Called before sync_mu_ is taken, since Publish locks it itself and absl::Mutex is not
  // reentrant. A refusal does not prevent the load.
  Publish();
  absl::MutexLock sync(&sync_mu_);
  std::shared_ptr<SharedRegistrations> shared;
  {
    absl::MutexLock lock(&mu_);
    shared = shared_;
  }
  if (shared == nullptr) return;
  base::Result<std::vector<Registration>> in = shared->Load(forget_before);
  if (!in.ok()) {
    remotelogs::Error("NODE_STATUS", "load shared registrations failed: " + in.error().message());
    return;
  }
  // mu_ must not be held here: the merge takes the registry's lock, under which Add calls Queue,
  // so the opposite order could deadlock.
  merge(*in);
}

void Publisher::Start() {
  {
    absl::MutexLock lock(&mu_);
    if (shared_ == nullptr) return;
  }
  // Registrations go out as they come, not at the next pass, so that the
  // other index nodes' next pass finds them.
  thread_ = goman::Spawn([this] {
    while (true) {
      {
        absl::MutexLock lock(&mu_);
        mu_.Await(absl::Condition(
            +[](Publisher* p) ABSL_EXCLUSIVE_LOCKS_REQUIRED(p->mu_) {
              return p->stopping_ || !p->pending_.empty();
            },
            this));
        if (stopping_) return;
      }
      // A store that refuses is tried again a second later, not at once.
      bool published = false;
      goman::Guard("registry publish", [&] { published = Publish(); });
      if (!published) {
        absl::MutexLock lock(&mu_);
        if (mu_.AwaitWithTimeout(absl::Condition(&stopping_), absl::Seconds(1))) return;
      }
    }
  });
}

void Publisher::Stop() {
  {
    absl::MutexLock lock(&mu_);
    // Releasing the mutex makes waiting conditions be evaluated again, so no explicit wake-up is
    // needed.
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarsk::nodestatus
