/*
 * Registers the given nodes with the index service, then reads each ledger entry that is not kGone
 * back on a pool of threads and tallies how the answers compare with the recorded states. The
 * workers draw entries through one atomic index and share the figures and the ledger writer under
 * one mutex. Entries are copied out before the writer opens the same path, so corrections appended
 * during the run do not change the list being checked. Mismatches show up only in the figures; an
 * error means that loading, registering, opening or closing failed.
 */
#include "crash/verify.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "absl/synchronization/mutex.h"
#include "crash/calls.h"
#include "crash/ledger.h"
#include "service_index.grpc.pb.h"

namespace tarsk::crash {
namespace {

constexpr auto kCallDeadline = std::chrono::milliseconds(5000);
constexpr int kAttempts = 5;
constexpr auto kRetryAfter = std::chrono::milliseconds(200);
constexpr size_t kExamples = 10;

// Pauses 200 ms after each failed attempt and reports the status of the last one. If all five
// attempts run to the 5 s deadline, one node takes 5 * 5.2 = 26 s.
base::Error Register(index_pb::IndexService::Stub& stub, uint64_t id, uint64_t group,
                     const std::string& ip) {
  grpc::Status status;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    status = RegisterNode(stub, id, group, ip, kCallDeadline);
    if (status.ok()) return base::Error();
    std::this_thread::sleep_for(kRetryAfter);
  }
  return base::Error::New("register node " + std::to_string(id) + ": " + status.error_message());
}

}  // namespace

base::Result<VerifyFigures> Verify(const VerifyOptions& options) {
  base::Result<Ledger> ledger = Ledger::Load(options.ledger);
  if (!ledger.ok()) return ledger.error();
  auto channel = grpc::CreateChannel(options.target, grpc::InsecureChannelCredentials());
  auto stub = index_pb::IndexService::NewStub(channel);
  for (const Holder& h : options.holders) {
    if (base::Error err = Register(*stub, h.id, options.group, h.ip); !err.ok()) return err;
  }
  for (const Registration& r : options.also_register) {
    if (base::Error err = Register(*stub, r.id, r.group, r.ip); !err.ok()) return err;
  }
  // Only options.holders go in, so a found entry whose holder is missing here counts as
  // wrong_holder, even when its id was in also_register.
  std::map<uint64_t, std::string> ip_of;
  for (const Holder& h : options.holders) ip_of[h.id] = h.ip;

  std::vector<std::pair<std::string, Entry>> entries;
  for (const auto& [hash, entry] : ledger->entries()) {
    if (entry.state != State::kGone) entries.emplace_back(hash, entry);
  }

  LedgerWriter writer;
  if (base::Error err = writer.Open(options.ledger); !err.ok()) return err;
  absl::Mutex mu;
  VerifyFigures figures;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each index is handed out once. With 3 entries and 2 workers, indexes 0 to 4 are drawn, and 3
    // and 4 end the loops.
    for (size_t i = next.fetch_add(1); i < entries.size(); i = next.fetch_add(1)) {
      const auto& [hash, entry] = entries[i];
      index_pb::ReadKeyResponse resp;
      grpc::Status status;
      for (int attempt = 0; attempt < kAttempts; ++attempt) {
        status = ReadKey(*stub, options.reader, options.group, hash, kCallDeadline, &resp);
        if (status.ok()) break;
        std::this_thread::sleep_for(kRetryAfter);
      }
      // Taken only after the read and its retries, so that network waits overlap between workers;
      // it then covers the figures and the writer until the iteration ends.
      absl::MutexLock lock(&mu);
      ++figures.checked;
      // A structured binding is captured by name: clang 14 cannot capture it implicitly.
      auto example = [&, &hash = hash](const std::string& what) {
        if (figures.examples.size() < kExamples) figures.examples.push_back(what + " " + hash);
      };
      if (!status.ok()) {
        ++figures.unreadable;
        example("unreadable (" + status.error_message() + ")");
        continue;
      }
      const bool found = resp.isok();
      auto it = ip_of.find(entry.holder);
      // Tested before the state, so a deleted entry found at another address is a wrong holder,
      // not resurrected, and nothing is appended for it.
      if (found && (it == ip_of.end() || resp.nodeip() != it->second)) {
        ++figures.wrong_holder;
        example("wrong holder " + resp.nodeip() + " for");
        continue;
      }
      switch (entry.state) {
        case State::kWritten:
          if (found) {
            ++figures.written_ok;
          } else {
            ++figures.lost;
            example("lost");
            if (options.accept_losses) writer.Append(State::kGone, hash, entry.holder);
          }
          break;
        case State::kDeleted:
          if (!found) {
            ++figures.deleted_ok;
          } else {
            ++figures.resurrected;
            example("resurrected");
            if (options.accept_losses) writer.Append(State::kWritten, hash, entry.holder);
          }
          break;
        case State::kUncertain:
          ++figures.uncertain;
          if (found) ++figures.uncertain_present;
          writer.Append(found ? State::kWritten : State::kDeleted, hash, entry.holder);
          break;
        case State::kGone:
          break;
      }
    }
  };
  std::vector<std::thread> threads;
  // An empty ledger still gets one thread, which exits at once; 16 threads for 3 entries become 3.
  const int n = std::max(1, std::min<int>(options.threads, static_cast<int>(entries.size())));
  for (int i = 0; i < n; ++i) threads.emplace_back(work);
  // The workers hold references to these locals, so they must end before the writer is closed and
  // the figures are returned.
  for (auto& t : threads) t.join();
  if (base::Error err = writer.Close(); !err.ok()) return err;
  return figures;
}

}  // namespace tarsk::crash
