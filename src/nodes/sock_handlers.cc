#include "nodes/sock_handlers.h"

#include <exception>
#include <optional>
#include <utility>

#include "nodes/sock_support.h"

namespace tarsk::nodes {

using base::Error;

void SockConnState::Fail() {
  conn->Close();
  absl::MutexLock lock(&mu);
  failed = true;
  pending.clear();
}

SockHandlerPool::SockHandlerPool(RunFunc run, ReportFunc report, WakeFunc wake)
    : run_(std::move(run)), report_(std::move(report)), wake_(std::move(wake)) {}

Error SockHandlerPool::Start(int count) {
  {
    absl::MutexLock lock(&mu_);
    stop_ = false;
    ready_.clear();
  }
  try {
    threads_.reserve(count);
    while (threads_.size() < static_cast<size_t>(count)) {
      threads_.emplace_back([this] { Run(); });
    }
    return Error();
  } catch (const std::exception& e) {
    Stop();
    return Error::New("handler threads: " + sock_support::ExceptionText(e));
  }
}

void SockHandlerPool::Stop() {
  {
    absl::MutexLock lock(&mu_);
    stop_ = true;
  }
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  absl::MutexLock lock(&mu_);
  ready_.clear();
}

bool SockHandlerPool::HasWorkLocked() const { return stop_ || !ready_.empty(); }

void SockHandlerPool::Schedule(const std::shared_ptr<SockConnState>& state) {
  try {
    absl::MutexLock lock(&mu_);
    ready_.push_back(state);
    return;
  } catch (const std::exception&) {
  }
  // Nobody would ever run the connection's commands.
  state->Fail();
  {
    absl::MutexLock lock(&state->mu);
    state->running = false;
  }
  report_(Error::New("control socket: queueing a command: out of memory"));
  wake_();
}

void SockHandlerPool::Run() {
  for (;;) {
    std::shared_ptr<SockConnState> state;
    {
      absl::MutexLock lock(&mu_);
      mu_.Await(absl::Condition(this, &SockHandlerPool::HasWorkLocked));
      if (stop_) return;
      state = std::move(ready_.front());
      ready_.pop_front();
    }
    bool wake = false;
    bool failed = false;
    Error failure;
    try {
      std::optional<Command> command;
      {
        absl::MutexLock lock(&state->mu);
        if (!state->pending.empty()) {
          command.emplace(std::move(state->pending.front()));
          state->pending.pop_front();
          // The Listen thread stops reading a connection whose queue is full.
          wake = state->pending.size() + 1 == kMaxQueuedCommands;
        }
      }
      if (command) failure = run_(*command);
      failed = !failure.ok();
    } catch (...) {
      // Even the error could not be made; the connection still has to go.
      failed = true;
    }
    bool requeue = false;
    {
      absl::MutexLock lock(&state->mu);
      state->last_active = absl::Now();
      if (failed) {
        state->failed = true;
        state->pending.clear();
      }
      if (state->failed || state->pending.empty()) {
        state->running = false;
        wake = true;
      } else {
        requeue = true;
      }
    }
    if (failed) {
      // Reported first, so the error is known by the time the client sees the end.
      if (!failure.ok()) report_(failure);
      state->conn->Close();
    }
    // Behind the connections already waiting, so that none is starved.
    if (requeue) Schedule(state);
    if (wake) wake_();
  }
}

}  // namespace tarsk::nodes
