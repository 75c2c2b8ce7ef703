#include "rediscluster/sender.h"

#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "goman/goman.h"
#include "rediscluster/classify.h"
#include "rediscluster/text.h"
#include "rediscluster/tracking.h"
#include "rediscluster/wire.h"

namespace tarsk::rediscluster::internal {

using base::Error;
using base::Result;

namespace {

// After a failed connect, Send leaves a master to Run for this long.
constexpr absl::Duration kReconnectPause = absl::Milliseconds(200);

// Threads that run through Run what Send's shared connections could not answer.
constexpr int kSlowWorkers = 4;

}  // namespace

// One master's connection shared by every Send to it. Whoever finds no
// write under way writes everything queued until the queue is empty, so
// commands queued meanwhile go out together; the reader thread matches the
// answers to `waiting` in order.
struct Sender::Shared {
  struct Waiting {
    Command command;
    Client::Callback done;
    absl::Time sent;
    // Past it, the answer is late: the command fails and the connection
    // goes, since the answers after it could no longer be matched.
    absl::Time deadline;
    // A tracked read is preceded by CLIENT CACHING YES, whose answer comes
    // first: still owed while `caching`, and `tracked` once it said OK.
    bool caching = false;
    bool tracked = false;
  };

  explicit Shared(std::string addr) : address(std::move(addr)) {}

  const std::string address;
  Context ctx;  // null while connecting or after a failed connect
  // Where the master reports changes to keys read through ctx; null
  // without tracking.
  Context tracker;
  // Set under the sender's mu_.
  bool connecting = false;
  absl::Time retry_after;

  absl::Mutex mu;
  std::deque<Waiting> waiting ABSL_GUARDED_BY(mu);
  std::string out ABSL_GUARDED_BY(mu);
  bool writing ABSL_GUARDED_BY(mu) = false;
  bool broken ABSL_GUARDED_BY(mu) = false;

  // When the reader next looks up from the socket: the deadline of the
  // oldest answer owed or, idle, a timeout from now.
  absl::Time NextDeadline(absl::Duration timeout) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return waiting.empty() ? absl::Now() + timeout : waiting.front().deadline;
  }
};

Sender::~Sender() {
  std::vector<std::shared_ptr<Shared>> open;
  {
    absl::MutexLock lock(&mu_);
    closing_ = true;
    for (auto& [address, shared] : shared_) open.push_back(shared);
  }
  // Answers still owed fail now (Slow refuses while closing); the readers
  // see their sockets shut and end.
  for (const std::shared_ptr<Shared>& shared : open) Break(*shared);
  absl::MutexLock lock(&mu_);
  mu_.Await(absl::Condition(
      +[](int* threads) { return *threads == 0; }, &threads_));
}

std::shared_ptr<Sender::Shared> Sender::SharedFor(const std::string& address) {
  {
    absl::MutexLock lock(&mu_);
    if (closing_) return nullptr;
    std::shared_ptr<Shared>& entry = shared_[address];
    if (entry != nullptr) {
      if (entry->connecting) return nullptr;
      if (entry->ctx == nullptr) {
        if (absl::Now() < entry->retry_after) return nullptr;
      } else {
        absl::MutexLock shared_lock(&entry->mu);
        if (!entry->broken) return entry;
      }
    }
    entry = std::make_shared<Shared>(address);
    entry->connecting = true;
  }
  // Connected without the lock: Sends to other masters go on meanwhile, and
  // those to this one go to Run.
  auto shared = std::make_shared<Shared>(address);
  Error err = Open(*shared);
  if (err.ok()) {
    metrics_.Connected(ClientMetrics::Connection::kShared);
    if (shared->tracker != nullptr) metrics_.Connected(ClientMetrics::Connection::kTracking);
  } else {
    metrics_.ConnectFailed(ClientMetrics::Connection::kShared);
  }
  absl::MutexLock lock(&mu_);
  std::shared_ptr<Shared>& entry = shared_[address];
  if (!err.ok() || closing_) {
    entry->connecting = false;
    entry->retry_after = absl::Now() + kReconnectPause;
    return nullptr;
  }
  entry = shared;
  ++threads_;
  goman::Spawn([this, shared] { Read(shared); }).detach();
  if (shared->tracker != nullptr) {
    ++threads_;
    goman::Spawn([this, shared] { Track(shared); }).detach();
  }
  return shared;
}

Error Sender::Open(Shared& shared) {
  Result<Context> ctx = Dial(shared.address, options_);
  if (!ctx.ok()) return ctx.error();
  if (options_.invalidated) {
    Result<Context> tracker = StartTracking(shared.address, options_, ctx->get());
    // A master that refuses tracking (an older server, a user without the
    // right to it) still serves Send, untracked: its answers are not cached.
    // Any other failure is one of the connection, tried again later.
    if (tracker.ok()) {
      shared.tracker = std::move(tracker).value();
    } else if (!tracker.error().Is(TrackingRefused())) {
      return tracker.error();
    }
  }
  shared.ctx = std::move(ctx).value();
  return Error();
}

void Sender::Send(Command command, Client::Callback done) {
  const absl::Time sent = absl::Now();
  if (command.args.empty()) {
    Answer(done, Error::New("redis cluster: empty command"), sent);
    return;
  }
  std::shared_ptr<const SlotMap> map = router_.Map();
  const std::string address = map == nullptr ? "" : map->Route(SlotOfCommand(command));
  std::shared_ptr<Shared> shared = address.empty() ? nullptr : SharedFor(address);
  if (shared == nullptr) {
    Slow(std::move(command), std::move(done), sent);
    return;
  }
  // Only keys meant for a cache are tracked (OPTIN): the master keeps a
  // record of each until it changes.
  const bool track = command.track && shared->tracker != nullptr;
  const std::string wire =
      track ? Format({"CLIENT", "CACHING", "YES"}) + Format(command.args) : Format(command.args);
  bool queued = false, full = false;
  {
    absl::MutexLock lock(&shared->mu);
    // A connection broken a moment ago leaves the command to Run.
    if (!shared->broken && !wire.empty()) {
      full = shared->waiting.size() >= static_cast<size_t>(options_.max_in_flight);
      if (!full) {
        shared->waiting.push_back(
            {std::move(command), std::move(done), sent, sent + options_.timeout, track});
        shared->out += wire;
        if (shared->writing) return;
        shared->writing = true;
        queued = true;
      }
    }
  }
  if (full) {
    Answer(done,
           Error::WithCause(Cat({command.args[0], ": ", address, " owes ",
                                 std::to_string(options_.max_in_flight), " answers already"}),
                            UnavailableError()),
           sent, ClientMetrics::Outcome::kRejected);
    return;
  }
  if (!queued) {
    Slow(std::move(command), std::move(done), sent);
    return;
  }
  BlockSigpipe();
  const int fd = shared->ctx->fd;
  while (true) {
    std::string chunk;
    {
      absl::MutexLock lock(&shared->mu);
      if (shared->out.empty() || shared->broken) {
        shared->writing = false;
        return;
      }
      chunk.swap(shared->out);
    }
    if (!WriteAll(fd, chunk)) {
      Break(*shared);
      return;
    }
  }
}

void Sender::Break(Shared& shared) {
  std::deque<Shared::Waiting> owed;
  bool lost_tracking = false;
  {
    absl::MutexLock lock(&shared.mu);
    if (!shared.broken && shared.ctx != nullptr) ::shutdown(shared.ctx->fd, SHUT_RDWR);
    if (!shared.broken && shared.tracker != nullptr) {
      ::shutdown(shared.tracker->fd, SHUT_RDWR);
      lost_tracking = true;
    }
    shared.broken = true;
    shared.writing = false;
    shared.out.clear();
    owed.swap(shared.waiting);
  }
  // No new read goes through this connection any more, so from here on
  // nothing it tracked is reported.
  if (lost_tracking && options_.reset) {
    metrics_.ResetCache(ClientMetrics::Reset::kTrackingLost);
    options_.reset();
  }
  // Whether the server ran them is unknown: Run sends them again.
  for (Shared::Waiting& w : owed) Slow(std::move(w.command), std::move(w.done), w.sent);
}

void Sender::Read(std::shared_ptr<Shared> shared) {
  BlockSigpipe();
  ReplyStream stream(shared->ctx->fd, 64 * 1024);
  absl::Time deadline;
  {
    absl::MutexLock lock(&shared->mu);
    deadline = shared->NextDeadline(options_.timeout);
  }
  while (true) {
    RawReply reply;
    const ReplyStream::Next next = stream.Read(&reply, deadline);
    if (next == ReplyStream::Next::kEnd) break;
    if (next == ReplyStream::Next::kQuiet) {
      // Idle, or answers late: the oldest ones owed, whose time is up.
      std::deque<Shared::Waiting> late;
      bool idle = false, failed = false;
      {
        absl::MutexLock lock(&shared->mu);
        const absl::Time now = absl::Now();
        while (!shared->waiting.empty() && shared->waiting.front().deadline <= now) {
          late.push_back(std::move(shared->waiting.front()));
          shared->waiting.pop_front();
        }
        idle = shared->waiting.empty() && late.empty();
        failed = shared->broken || !late.empty();
        deadline = shared->NextDeadline(options_.timeout);
      }
      for (Shared::Waiting& w : late) {
        Answer(w.done,
               Error::WithCause(Cat({w.command.args[0], ": no answer after ",
                                     absl::FormatDuration(options_.timeout), " from ",
                                     shared->address}),
                                UnavailableError()),
               w.sent, ClientMetrics::Outcome::kLate);
      }
      // A master that no longer owns a slot (demoted, or gone from the
      // cluster while still up) would keep this thread and its socket for
      // good; a Send racing with this is handed to Run by Break.
      if (idle && !failed) {
        const std::vector<std::string> masters = router_.Masters();
        failed = !std::binary_search(masters.begin(), masters.end(), shared->address);
      }
      if (failed) break;
      continue;
    }
    std::optional<Shared::Waiting> w;
    bool caching = false;
    {
      absl::MutexLock lock(&shared->mu);
      if (!shared->waiting.empty() && shared->waiting.front().caching) {
        Shared::Waiting& front = shared->waiting.front();
        front.caching = false;
        front.tracked = reply->type == REDIS_REPLY_STATUS;
        caching = true;
      } else if (!shared->waiting.empty()) {
        w.emplace(std::move(shared->waiting.front()));
        shared->waiting.pop_front();
        deadline = shared->NextDeadline(options_.timeout);
      }
    }
    if (caching) continue;
    if (!w.has_value()) break;  // an answer nobody asked for: out of step
    const Verdict verdict = Classify(reply.get(), shared->address);
    switch (verdict.kind) {
      case Verdict::Kind::kFinal: {
        Reply converted = Convert(reply.get());
        converted.tracked = w->tracked;
        Answer(w->done, std::move(converted), w->sent);
        break;
      }
      case Verdict::Kind::kMoved:
        metrics_.Moved();
        router_.ApplyMoved(verdict.slot, verdict.address);
        Slow(std::move(w->command), std::move(w->done), w->sent);
        break;
      case Verdict::Kind::kAsk:
        metrics_.Asked();
        router_.SawAsk(verdict.slot);
        Slow(std::move(w->command), std::move(w->done), w->sent);
        break;
      case Verdict::Kind::kTransient:
        metrics_.Refused();
        Slow(std::move(w->command), std::move(w->done), w->sent);
        break;
    }
  }
  Break(*shared);
  absl::MutexLock lock(&mu_);
  // The next Send to this master connects anew; keeping the entry would keep
  // the dead socket open, forever if the address never comes back.
  auto entry = shared_.find(shared->address);
  if (entry != shared_.end() && entry->second == shared) shared_.erase(entry);
  --threads_;
}

void Sender::Track(std::shared_ptr<Shared> shared) {
  ReadReports(shared->tracker.get(), options_, metrics_, [&shared] {
    absl::MutexLock lock(&shared->mu);
    return shared->broken;
  });
  Break(*shared);
  absl::MutexLock lock(&mu_);
  --threads_;
}

void Sender::Slow(Command command, Client::Callback done, absl::Time sent) {
  {
    absl::MutexLock lock(&mu_);
    if (!closing_) {
      slow_.push_back({std::move(command), std::move(done), sent});
      // A few workers, so that commands bound for a healthy master do not
      // all wait behind a batch that waits out a dead one.
      if (slow_workers_ >= kSlowWorkers) return;
      ++slow_workers_;
      ++threads_;
      goman::Spawn([this] {
        while (true) {
          std::vector<SlowCommand> batch;
          {
            absl::MutexLock lock(&mu_);
            if (slow_.empty()) {
              --slow_workers_;
              --threads_;
              return;
            }
            batch.swap(slow_);
          }
          std::vector<Command> commands;
          commands.reserve(batch.size());
          for (SlowCommand& c : batch) commands.push_back(std::move(c.command));
          std::vector<Result<Reply>> results = runner_.Run(commands);
          for (size_t i = 0; i < batch.size(); ++i) {
            Answer(batch[i].done, std::move(results[i]), batch[i].sent);
          }
        }
      }).detach();
      return;
    }
  }
  Answer(done, Error::WithCause("redis cluster: client closed", UnavailableError()), sent);
}

void Sender::Answer(Client::Callback& done, Result<Reply> result, absl::Time sent,
                    ClientMetrics::Outcome outcome) {
  if (metrics_.on()) {
    metrics_.Answered(ClientMetrics::Kind::kSend, outcome);
    metrics_.Took(ClientMetrics::Kind::kSend, absl::Now() - sent);
  }
  done(std::move(result));
}

Sender::Counts Sender::Count() {
  std::vector<std::shared_ptr<Shared>> open;
  {
    absl::MutexLock lock(&mu_);
    for (const auto& [address, shared] : shared_) open.push_back(shared);
  }
  Counts counts;
  for (const std::shared_ptr<Shared>& shared : open) {
    absl::MutexLock lock(&shared->mu);
    if (shared->ctx == nullptr || shared->broken) continue;
    ++counts.connections;
    counts.in_flight += static_cast<int>(shared->waiting.size());
  }
  return counts;
}

}  // namespace tarsk::rediscluster::internal
