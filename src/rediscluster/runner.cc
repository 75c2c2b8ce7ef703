#include "rediscluster/runner.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "rediscluster/classify.h"
#include "rediscluster/text.h"
#include "rediscluster/wire.h"

namespace tarsk::rediscluster::internal {

using base::Error;
using base::Result;

namespace {

struct Pending {
  explicit Pending(size_t i) : index(i) {}

  size_t index;       // into the commands of the Run
  int attempts = 0;
  std::string ask;    // when set: ASKING, then the command, at this node
  std::string last;   // why the last attempt did not count
};

// What a group holds until its lease is asked for; every group asks before
// anything reads it.
const Error& NotLentError() {
  static const Error* const kNotLent = new Error(Error::New("redis cluster: no connection lent"));
  return *kNotLent;
}

absl::Duration Backoff(int round) {
  return std::min(absl::Milliseconds(50) * (1 << std::min(round, 5)), absl::Milliseconds(500));
}

}  // namespace

std::vector<Result<Reply>> Runner::Run(std::span<const Command> commands) {
  std::vector<Result<Reply>> results(commands.size(), Result<Reply>(Reply{}));
  std::vector<Pending> pending;
  pending.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].args.empty()) {
      results[i] = Error::New("redis cluster: empty command");
    } else {
      pending.emplace_back(i);
    }
  }
  int backoffs = 0;
  while (!pending.empty()) {
    std::shared_ptr<const SlotMap> map = router_.Map();
    std::vector<Pending> again;
    bool reload = false, wait = false;
    {
      // Requests to each node are written before any reply is read, so a
      // batch costs about one round trip however many masters it spans.
      // Leases are taken in address order: two batches that both span the
      // same full pools then cannot each hold what the other waits for.
      struct Group {
        std::vector<Pending*> items;
        Result<Lease> conn = NotLentError();
        size_t next = 0;  // first item whose reply is not read yet
      };
      std::map<std::string, Group> groups;
      for (Pending& p : pending) {
        ++p.attempts;
        const Command& c = commands[p.index];
        std::string target = p.ask;
        if (target.empty()) target = map->Route(SlotOfCommand(c));
        if (target.empty()) {
          p.last = "no master known";
          reload = wait = true;
          again.push_back(std::move(p));
          continue;
        }
        groups[target].items.push_back(&p);
      }
      BlockSigpipe();
      for (auto& [address, group] : groups) {
        group.conn = pools_.Lend(address);
        if (!group.conn.ok()) continue;
        redisContext* ctx = group.conn->get();
        for (Pending* p : group.items) {
          if (!p->ask.empty()) Append(ctx, {"ASKING"});
          Append(ctx, commands[p->index].args);
        }
        if (!Flush(ctx)) {
          group.conn->Break();
          group.conn = Error::New(Cat({address, ": ", ContextError(ctx)}));
        }
      }
      for (auto& [address, group] : groups) {
        if (group.conn.ok()) {
          redisContext* ctx = group.conn->get();
          // Slots with a command sent again. A cluster can get over
          // CLUSTERDOWN or LOADING between two commands of a pipeline, and
          // run a later command of the slot after refusing an earlier one:
          // the later one then goes again too, after it, so that the last
          // run of each keeps their order (a write, then a delete of the
          // same key, must not end as the write).
          std::set<uint16_t> held;
          for (; group.next < group.items.size(); ++group.next) {
            Pending& p = *group.items[group.next];
            const bool asking = !p.ask.empty();
            p.ask.clear();
            if (asking) {
              // Its own answer tells nothing the command's answer will not.
              if (!ReadReply(ctx).ok()) break;
            }
            Result<RawReply> reply = ReadReply(ctx);
            if (!reply.ok()) break;
            const Verdict verdict = Classify(reply->get(), address);
            const uint16_t slot = SlotOfCommand(commands[p.index]);
            switch (verdict.kind) {
              case Verdict::Kind::kFinal:
                if (held.count(slot) != 0) {
                  p.last = Cat({address, ": sent again after an earlier command of its slot"});
                  again.push_back(std::move(p));
                } else {
                  results[p.index] = Convert(reply->get());
                }
                continue;
              case Verdict::Kind::kMoved:
                metrics_.Moved();
                router_.ApplyMoved(verdict.slot, verdict.address);
                held.insert(slot);
                reload = true;
                break;
              case Verdict::Kind::kAsk:
                // Run's one exception to slot order: this key has moved on,
                // and later commands on keys of the slot that have not run
                // first.
                metrics_.Asked();
                router_.SawAsk(verdict.slot);
                p.ask = verdict.address;
                break;
              case Verdict::Kind::kTransient:
                metrics_.Refused();
                held.insert(slot);
                reload = wait = true;
                break;
            }
            p.last = Cat({address, ": ", verdict.text});
            again.push_back(std::move(p));
          }
          if (group.next == group.items.size()) continue;
          group.conn->Break();
          group.conn = Error::New(Cat({address, ": ", ContextError(ctx)}));
        }
        // Without a connection none of the rest has an answer; whether the
        // server ran them is unknown, and they are sent again like the rest.
        for (; group.next < group.items.size(); ++group.next) {
          Pending& p = *group.items[group.next];
          p.ask.clear();
          p.last = group.conn.error().message();
          again.push_back(std::move(p));
        }
        reload = wait = true;
      }
    }
    pending.clear();
    for (Pending& p : again) {
      if (p.attempts < options_.max_attempts) {
        pending.push_back(std::move(p));
        continue;
      }
      const Command& c = commands[p.index];
      results[p.index] = Error::WithCause(Cat({c.args[0], ": no answer after ",
                                               std::to_string(p.attempts), " attempts; last: ",
                                               p.last}),
                                          UnavailableError());
    }
    if (pending.empty()) break;
    // Each node's answers arrive in the order sent, but the groups are
    // visited one after another, so `again` is sorted back into the order
    // given: commands of one slot keep their order in the next round.
    std::sort(pending.begin(), pending.end(),
              [](const Pending& a, const Pending& b) { return a.index < b.index; });
    // A failed reload keeps the old map; the commands go again within their
    // attempts and carry the last failure they saw.
    if (reload) (void)router_.RefreshAfter(map->generation);
    if (wait) absl::SleepFor(Backoff(backoffs++));
  }
  return results;
}

}  // namespace tarsk::rediscluster::internal
