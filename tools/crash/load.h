// The crash driver's load: writes and deletes against a node at a steady
// rate, reads every acknowledged operation back (through readKey, as another
// node of the group) until it is seen applied, and records what it saw in the
// ledger (see ledger.h). It runs until told to stop, until its time is up, or
// until the node goes away (a kill), whichever comes first.
//
// Thread-safety: Run blocks on one thread; Stop and Mark may be called from
// any thread (a signal waiter) while it runs.
#ifndef TARSK_TOOLS_CRASH_LOAD_H_
#define TARSK_TOOLS_CRASH_LOAD_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarsk::crash {

using Clock = std::chrono::steady_clock;

// An edge node that holds entries; it must answer health checks on `ip`.
struct Holder {
  uint64_t id = 0;
  std::string ip;
};

// "ID:IP".
base::Result<Holder> ParseHolder(std::string_view text);

struct LoadOptions {
  std::string target;  // host:port
  std::string ledger;  // events are appended here
  uint64_t group = 1;
  std::vector<Holder> holders;
  uint64_t reader = 999;  // the node id that reads; never a holder
  double rate = 800;      // operations sent a second
  double delete_share = 0.1;
  double seconds = 0;  // 0: no time limit
  // Failed calls do not end the load (a shared store failing over); only
  // Stop or the time limit do.
  bool through_failures = false;
  uint64_t seed = 1;
  int64_t ttl_seconds = 30LL * 86400;
  // After Stop or the time limit: how long acknowledged operations may still
  // be read back before they count as uncertain.
  double drain_seconds = 3;
  // An acknowledged operation not seen applied within this long counts as
  // never applied (and uncertain).
  double confirm_limit_seconds = 20;
  int writers = 4;
  int readers = 2;
};

struct LoadFigures {
  int64_t sent = 0, acked = 0, failed = 0;
  int64_t confirmed_writes = 0, confirmed_deletes = 0;
  // Acknowledged or failed, never seen either way: left to the verification.
  int64_t uncertain = 0;
  int64_t never_applied = 0;  // acknowledged, not seen within the limit
  int64_t wrong_holder = 0;   // a read answered with another holder's address
  int64_t read_errors = 0;
  // Longest time from acknowledgement to seen applied, milliseconds.
  double max_visible_ms = 0;
  // Since Mark: failed calls (and how many of each status code), and the
  // time until a write sent after the mark was seen applied (-1: none was).
  int64_t errors_after_mark = 0;
  std::map<int, int64_t> error_codes_after_mark;
  std::string first_error_after_mark;  // its message
  double mark_to_visible_ms = -1;
  // With through_failures, entries seen applied are read again all along, as
  // edge nodes would; since Mark: found, not found, failed, the time from the
  // mark to the last read that did not find its entry (-1: none), and the
  // longest such read took.
  int64_t probe_found = 0, probe_missing = 0, probe_errors = 0;
  double probe_last_miss_ms = -1;
  double probe_max_ms = 0;
};

class Load {
 public:
  explicit Load(LoadOptions options);
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Registers the holders, calls `on_ready`, and drives the load until it
  // ends. Fails only when the holders cannot be registered or the ledger
  // cannot be read or written.
  base::Result<LoadFigures> Run(const std::function<void()>& on_ready);
  void Stop();
  // Notes this instant: figures after it are counted apart.
  void Mark();

 private:
  struct Impl;
  LoadOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarsk::crash

#endif  // TARSK_TOOLS_CRASH_LOAD_H_
