/*
 * Drives several threads over one shared Impl. Writers take slots from a common schedule, send a
 * write or delete and queue what was acknowledged in pending; readers take it from there, read it
 * back and put it at the end again until the outcome is known, which goes into the ledger.
 * Confirmed writes feed deletable, from which later deletes are drawn, and applied, which probers
 * re-read during failures. Run joins writers and probers before it lets readers drain, then
 * records what is left as uncertain. mu guards the queues and figures; the flags are atomics.
 */
#include "crash/load.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <unordered_set>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "crash/calls.h"
#include "crash/ledger.h"
#include "iputils/iputils.h"
#include "service_index.grpc.pb.h"

namespace tarsk::crash {
namespace {

constexpr auto kCallDeadline = std::chrono::milliseconds(2000);
// How soon an acknowledged operation is first read back, and read again.
constexpr auto kRecheck = std::chrono::milliseconds(20);
// The longest a waiting thread sleeps before it looks at the flags again.
constexpr auto kNap = std::chrono::milliseconds(10);

// An acknowledged operation not yet seen applied. acked_at stays fixed through its rechecks, so
// delays count from the acknowledgement, while due moves on with each one.
struct Pending {
  std::string hash;
  uint64_t holder = 0;
  bool is_delete = false;
  Clock::time_point acked_at;
  Clock::time_point due;
  bool after_mark = false;
};

// One 64-bit draw gives 16 hex digits, so the 32 digits take two draws.
std::string RandomHash(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hash(32, '0');
  uint64_t bits = 0;
  for (size_t i = 0; i < hash.size(); ++i) {
    if (i % 16 == 0) bits = rng();
    hash[i] = kHex[bits & 0xf];
    bits >>= 4;
  }
  return hash;
}

// Callers hold mu and have checked that the call began after the mark.
void NoteError(LoadFigures& f, const grpc::Status& status) {
  ++f.errors_after_mark;
  ++f.error_codes_after_mark[status.error_code()];
  if (f.first_error_after_mark.empty()) f.first_error_after_mark = status.error_message();
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sleeps in slices of at most kNap so that a stop is noticed soon; a time already past returns at
// once.
void SleepUntil(Clock::time_point when, const std::function<bool()>& cut_short) {
  while (!cut_short()) {
    const auto now = Clock::now();
    if (now >= when) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(when - now, kNap));
  }
}

}  // namespace

base::Result<Holder> ParseHolder(std::string_view text) {
  // The first colon splits, so "7:fe80::1" gives id 7 and keeps the address's own colons.
  const size_t colon = text.find(':');
  Holder h;
  if (colon != std::string_view::npos) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + colon, h.id);
    h.ip = std::string(text.substr(colon + 1));
    if (ec == std::errc() && end == text.data() + colon && h.id != 0 && iputils::IsValid(h.ip)) {
      return h;
    }
  }
  return base::Error::New("expected ID:IP with an id above 0, got '" + std::string(text) + "'");
}

struct Load::Impl {
  std::unique_ptr<index_pb::IndexService::Stub> stub;
  LedgerWriter ledger;
  std::atomic<bool> stopping{false};
  std::atomic<bool> down{false};
  std::atomic<bool> writers_done{false};
  std::atomic<int64_t> next_slot{0};
  std::atomic<bool> marked{false};
  std::atomic<int64_t> mark_ns{0};
  // Reading back ends here (after the writers ended).
  std::atomic<int64_t> drain_until_ns{std::numeric_limits<int64_t>::max()};

  absl::Mutex mu;
  std::deque<Pending> pending ABSL_GUARDED_BY(mu);
  std::vector<std::pair<std::string, uint64_t>> deletable ABSL_GUARDED_BY(mu);
  // Entries seen applied in this run, and the ones of them a delete was sent
  // for (no longer read again).
  std::vector<std::pair<std::string, uint64_t>> applied ABSL_GUARDED_BY(mu);
  std::unordered_set<std::string> deleting ABSL_GUARDED_BY(mu);
  LoadFigures figures ABSL_GUARDED_BY(mu);

  bool After(Clock::time_point t) const {
    return marked.load() && t.time_since_epoch().count() >= mark_ns.load();
  }
};

Load::Load(LoadOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

Load::~Load() = default;

void Load::Stop() { impl_->stopping = true; }

void Load::Mark() {
  // The time is stored before the flag: After tests the flag first, so it cannot read a mark_ns
  // that is still unset.
  impl_->mark_ns = Clock::now().time_since_epoch().count();
  impl_->marked = true;
}

base::Result<LoadFigures> Load::Run(const std::function<void()>& on_ready) {
  Impl& st = *impl_;
  base::Result<Ledger> ledger = Ledger::Load(options_.ledger);
  if (!ledger.ok()) return ledger.error();
  if (base::Error err = st.ledger.Open(options_.ledger); !err.ok()) return err;
  std::mt19937_64 seeder(options_.seed);
  {
    absl::MutexLock lock(&st.mu);
    for (const auto& [hash, entry] : ledger->entries()) {
      // Entries in state U may be absent, and D and G are gone, so a delete of those would show
      // nothing.
      if (entry.state == State::kWritten) st.deletable.emplace_back(hash, entry.holder);
    }
    // The ledger's order is a hash map's; sort first so a seed replays.
    std::sort(st.deletable.begin(), st.deletable.end());
    std::shuffle(st.deletable.begin(), st.deletable.end(), seeder);
  }
  std::map<uint64_t, std::string> ip_of;
  for (const Holder& h : options_.holders) ip_of[h.id] = h.ip;

  auto channel = grpc::CreateChannel(options_.target, grpc::InsecureChannelCredentials());
  st.stub = index_pb::IndexService::NewStub(channel);
  for (const Holder& h : options_.holders) {
    grpc::Status status = RegisterNode(*st.stub, h.id, options_.group, h.ip, kCallDeadline);
    if (!status.ok()) {
      return base::Error::New("register holder " + std::to_string(h.id) + ": " +
                              status.error_message());
    }
  }
  // By now the ledger is open and the holders are registered, so whoever waits for readiness can
  // rely on both.
  on_ready();

  const auto start = Clock::now();
  // At 800 a second this is 1.25 ms, so slot 800 is due one second after start.
  const auto interval = std::chrono::duration<double>(1.0 / options_.rate);
  auto stopped = [&st] { return st.stopping.load() || st.down.load(); };
  // UNAVAILABLE counts as the node being gone; other failures, such as a passed deadline, let the
  // load go on.
  auto node_gone = [&](const grpc::Status& status) {
    if (!options_.through_failures && status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      st.down = true;
    }
  };

  auto writer = [&](int index) {
    // Gives each writer its own stream: seed 1 yields 1000004 for writer 0 and 1000005 for writer
    // 1, seed 2 starts at 2000007.
    std::mt19937_64 rng(options_.seed * 1000003 + static_cast<uint64_t>(index) + 1);
    std::uniform_real_distribution<double> unit(0, 1);
    while (!stopped()) {
      // Writers share one schedule, so the rate holds for them together. One that is late finds
      // its slot in the past and sends at once, which catches up after slow calls.
      const int64_t slot = st.next_slot.fetch_add(1);
      SleepUntil(start + std::chrono::duration_cast<Clock::duration>(interval * slot), stopped);
      if (stopped()) return;
      Pending op;
      if (unit(rng) < options_.delete_share) {
        absl::MutexLock lock(&st.mu);
        // With nothing to delete the operation becomes a write, so early on the share of deletes
        // can be lower than asked.
        if (!st.deletable.empty()) {
          std::tie(op.hash, op.holder) = std::move(st.deletable.back());
          st.deletable.pop_back();
          // Entered under the same lock as the pop, before the delete is sent, so that a prober
          // does not take the missing entry for a loss.
          st.deleting.insert(op.hash);
          op.is_delete = true;
        }
      }
      if (!op.is_delete) {
        op.hash = RandomHash(rng);
        // The list must not be empty here; main makes --holder required.
        op.holder = options_.holders[rng() % options_.holders.size()].id;
      }
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
      // Taken before the call, so an operation under way when the mark is set counts as sent
      // before it.
      const auto sent_at = Clock::now();
      grpc::Status status;
      if (op.is_delete) {
        index_pb::DeleteKeyRequest req;
        req.set_nodeid(op.holder);
        req.set_hash(op.hash);
        index_pb::DeleteKeyResponse resp;
        status = st.stub->deleteKey(&ctx, req, &resp);
      } else {
        index_pb::WriteKeyRequest req;
        req.set_nodeid(op.holder);
        req.set_hash(op.hash);
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        req.set_expiresat(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now).count() + options_.ttl_seconds));
        index_pb::WriteKeyResponse resp;
        status = st.stub->writeKey(&ctx, req, &resp);
      }
      absl::MutexLock lock(&st.mu);
      ++st.figures.sent;
      if (status.ok()) {
        ++st.figures.acked;
        op.acked_at = Clock::now();
        op.due = op.acked_at + kRecheck;
        op.after_mark = st.After(sent_at);
        st.pending.push_back(std::move(op));
        continue;
      }
      // It may or may not have been applied: the verification decides.
      ++st.figures.failed;
      ++st.figures.uncertain;
      if (st.After(sent_at)) NoteError(st.figures, status);
      st.ledger.Append(State::kUncertain, op.hash, op.holder);
      node_gone(status);
    }
  };

  auto reader = [&] {
    while (true) {
      Pending op;
      bool idle = false;
      {
        absl::MutexLock lock(&st.mu);
        const auto now = Clock::now();
        // A reader may leave while another still holds a popped operation: that one requeues it if
        // need be and goes round again itself.
        const bool drained = st.writers_done.load() &&
                             (st.pending.empty() ||
                              now.time_since_epoch().count() >= st.drain_until_ns.load());
        if (st.down.load() || drained) return;
        // Operations join at the back with due set kRecheck ahead, so the front is about the
        // earliest and the rest need no look.
        if (st.pending.empty() || st.pending.front().due > now) {
          idle = true;
        } else {
          op = std::move(st.pending.front());
          st.pending.pop_front();
        }
      }
      if (idle) {
        std::this_thread::sleep_for(kNap);
        continue;
      }
      index_pb::ReadKeyResponse resp;
      const auto asked_at = Clock::now();
      grpc::Status status =
          ReadKey(*st.stub, options_.reader, options_.group, op.hash, kCallDeadline, &resp);
      const auto now = Clock::now();
      absl::MutexLock lock(&st.mu);
      LoadFigures& f = st.figures;
      if (!status.ok()) {
        ++f.read_errors;
        if (st.After(asked_at)) NoteError(f, status);
        node_gone(status);
        op.due = now + kRecheck;
        // A failed read tells nothing about the operation. Requeued even when the node is gone, it
        // is still there for the final pass over pending.
        st.pending.push_back(std::move(op));
        continue;
      }
      const bool found = resp.isok();
      const bool right = found && resp.nodeip() == ip_of.at(op.holder);
      const bool seen = op.is_delete ? !found : right;
      if (seen) {
        // The first read comes kRecheck after the acknowledgement, so even an operation applied at
        // once shows 20 ms or more.
        f.max_visible_ms = std::max(f.max_visible_ms, Ms(now - op.acked_at));
        if (op.is_delete) {
          ++f.confirmed_deletes;
          st.ledger.Append(State::kDeleted, op.hash, op.holder);
        } else {
          ++f.confirmed_writes;
          st.ledger.Append(State::kWritten, op.hash, op.holder);
          // Offered for deletion only after it was seen: otherwise a not-found answer could mean a
          // write not yet applied rather than a delete that worked.
          st.deletable.emplace_back(op.hash, op.holder);
          st.applied.emplace_back(op.hash, op.holder);
          if (op.after_mark && f.mark_to_visible_ms < 0) {
            f.mark_to_visible_ms = Ms(now.time_since_epoch() -
                                      std::chrono::nanoseconds(st.mark_ns.load()));
          }
        }
        continue;
      }
      if (found && !right) {
        // One holder per hash: any other address is a wrong answer.
        ++f.wrong_holder;
        ++f.uncertain;
        st.ledger.Append(State::kUncertain, op.hash, op.holder);
        continue;
      }
      if (now - op.acked_at > std::chrono::duration<double>(options_.confirm_limit_seconds)) {
        ++f.never_applied;
        ++f.uncertain;
        st.ledger.Append(State::kUncertain, op.hash, op.holder);
        continue;
      }
      op.due = now + kRecheck;
      st.pending.push_back(std::move(op));
    }
  };

  auto prober = [&](int index) {
    std::mt19937_64 rng(options_.seed ^ (0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(index)));
    while (!stopped()) {
      std::this_thread::sleep_for(kNap);
      std::pair<std::string, uint64_t> entry;
      {
        absl::MutexLock lock(&st.mu);
        if (st.applied.empty()) continue;
        entry = st.applied[rng() % st.applied.size()];
        if (st.deleting.contains(entry.first)) continue;
      }
      index_pb::ReadKeyResponse resp;
      const auto asked_at = Clock::now();
      grpc::Status status =
          ReadKey(*st.stub, options_.reader, options_.group, entry.first, kCallDeadline, &resp);
      if (!st.After(asked_at)) continue;
      absl::MutexLock lock(&st.mu);
      LoadFigures& f = st.figures;
      f.probe_max_ms = std::max(f.probe_max_ms, Ms(Clock::now() - asked_at));
      if (status.ok() && resp.isok() && resp.nodeip() == ip_of.at(entry.second)) {
        ++f.probe_found;
        continue;
      }
      // A delete sent meanwhile is no miss.
      if (st.deleting.contains(entry.first)) continue;
      ++(status.ok() ? f.probe_missing : f.probe_errors);
      // Overwritten at each miss, so the last one stands: misses at 40 and 900 ms leave 900.
      f.probe_last_miss_ms =
          Ms(Clock::now().time_since_epoch() - std::chrono::nanoseconds(st.mark_ns.load()));
    }
  };

  std::vector<std::thread> writers, readers;
  for (int i = 0; i < options_.writers; ++i) writers.emplace_back(writer, i);
  for (int i = 0; i < options_.readers; ++i) readers.emplace_back(reader);
  // Reads that wait on a failing master would leave one prober idle.
  std::vector<std::thread> probers;
  for (int i = 0; options_.through_failures && i < options_.readers; ++i) {
    probers.emplace_back(prober, i);
  }
  const auto limit = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(options_.seconds));
  while (!stopped()) {
    if (options_.seconds > 0 && Clock::now() >= limit) st.stopping = true;
    std::this_thread::sleep_for(kNap);
  }
  // Once the writers are joined pending gets no new operations, just requeued ones, so
  // writers_done with an empty queue means the work is over.
  for (auto& t : writers) t.join();
  for (auto& t : probers) t.join();
  const auto drain = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.drain_seconds));
  // Set before writers_done, since readers look at the limit once they see that flag.
  st.drain_until_ns = (Clock::now() + drain).time_since_epoch().count();
  st.writers_done = true;
  for (auto& t : readers) t.join();

  absl::MutexLock lock(&st.mu);
  for (const Pending& op : st.pending) {
    ++st.figures.uncertain;
    st.ledger.Append(State::kUncertain, op.hash, op.holder);
  }
  st.pending.clear();
  // Write errors of earlier appends surface here, and figures are not returned over an incomplete
  // ledger.
  if (base::Error err = st.ledger.Close(); !err.ok()) return err;
  return st.figures;
}

}  // namespace tarsk::crash
