// What the crash driver knows of the entries it wrote: an append-only file of
// events, one line each ("W 2 <hash>": holder 2's entry of <hash> was seen
// readable), replayed into the state every hash must be in after a crash.
//
// Each hash is written by one holder and never written again, so the state of
// a hash is the state of its one entry. Events:
//   W  written and seen readable: must be readable after any later crash
//   D  deleted and seen gone: must stay gone
//   U  sent but never seen either way before the node went away: may be
//      either; the next verification resolves it into W or D
//   G  lost in a shared-store failover (measured, then no longer expected)
//
// Thread-safety: Ledger is a plain value; LedgerWriter may be shared.
#ifndef TARSK_TOOLS_CRASH_LEDGER_H_
#define TARSK_TOOLS_CRASH_LEDGER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/error.h"

namespace tarsk::crash {

enum class State : char { kWritten = 'W', kDeleted = 'D', kUncertain = 'U', kGone = 'G' };

struct Entry {
  uint64_t holder = 0;
  State state = State::kUncertain;
};

class Ledger {
 public:
  // The replayed file; a missing file is an empty ledger. A line that is not
  // an event is an error naming the file and line, since a verification over
  // a misread ledger would prove nothing.
  static base::Result<Ledger> Load(const std::string& path);
  // Replays one line's text (without the line end) into the state.
  base::Error ApplyLine(std::string_view line);
  void Apply(State state, const std::string& hash, uint64_t holder);

  // Hash -> its last state.
  const std::unordered_map<std::string, Entry>& entries() const { return entries_; }

 private:
  std::unordered_map<std::string, Entry> entries_;
};

// The line of one event, line end included.
std::string EventLine(State state, std::string_view hash, uint64_t holder);

class LedgerWriter {
 public:
  LedgerWriter() = default;
  ~LedgerWriter();
  LedgerWriter(const LedgerWriter&) = delete;
  LedgerWriter& operator=(const LedgerWriter&) = delete;

  // Appends to `path`, creating it when missing.
  base::Error Open(const std::string& path);
  void Append(State state, std::string_view hash, uint64_t holder);
  // Writes everything appended so far out to the file.
  base::Error Close();

 private:
  absl::Mutex mu_;
  std::FILE* file_ ABSL_GUARDED_BY(mu_) = nullptr;
  std::string path_;
};

}  // namespace tarsk::crash

#endif  // TARSK_TOOLS_CRASH_LEDGER_H_
