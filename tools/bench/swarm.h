// Many client connections to one gRPC port, from one thread over one epoll
// loop (a gRPC channel each would be far too heavy at 20,000): an edge fleet
// whose connections each make one call and then stay open, silent
// connections that never send a byte, and an attacker's large requests.
// Each connection is bound to a loopback source address of its group before
// it connects, so that per-address bounds see as many callers.
//
// Thread-safety: every method may be called from any thread; the counts are
// written by the swarm's own thread and may be read at any time.
#ifndef TARSK_TOOLS_BENCH_SWARM_H_
#define TARSK_TOOLS_BENCH_SWARM_H_

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/error.h"

namespace tarsk::bench {

// What happened to the connections of one group so far.
struct SwarmCounts {
  std::atomic<int64_t> tried{0};        // connection attempts started
  std::atomic<int64_t> not_opened{0};   // this process could not open one (descriptors, address)
  std::atomic<int64_t> refused{0};      // the attempt failed: refused, reset or timed out
  std::atomic<int64_t> established{0};  // the attempt succeeded
  std::atomic<int64_t> open{0};         // established and not closed yet
  // Closed by the node (end of stream, reset, broken pipe) after being
  // established: all of them, and those whose call had not been answered.
  std::atomic<int64_t> closed{0};
  std::atomic<int64_t> closed_before_answer{0};
  std::atomic<int64_t> goaways{0};      // connections the node sent a GOAWAY on
  std::atomic<int64_t> broken{0};       // closed here: the node broke HTTP/2
  std::atomic<int64_t> held_us{0};      // summed lifetime of those the node closed
  // Calls: started, answered with a message, ended by the node without one
  // (an error status or a reset), and unfinished when their connection
  // closed (by the node, or by Close).
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> answered{0};
  std::atomic<int64_t> unanswered{0};
  std::atomic<int64_t> cut{0};
  // Bytes this side meant to send (an attack's every request on the wire,
  // whether it got to start it or not, and its connections' own frames) and
  // those the node's TCP acknowledged.
  std::atomic<int64_t> attempted_bytes{0};
  std::atomic<int64_t> delivered_bytes{0};
  // An attack: requests never started, and when (after the group's start)
  // the last one was done; -1 while some are left.
  std::atomic<int64_t> left{0};
  std::atomic<int64_t> finished_us{-1};
};

class Swarm {
 public:
  // Where the connections go and how many may be opening at once (a fleet's
  // connection is opening until its call ends, the others until they are
  // established): more at once would only overflow the node's accept queue.
  struct Options {
    sockaddr_in target{};
    std::string authority;  // "host:port" of the calls
    int max_opening = 256;
    // Descriptors this process keeps for everything else (the gRPC load
    // beside the swarm): a connection that would take one of them is not
    // opened.
    int reserve_fds = 128;
  };
  static base::Result<std::unique_ptr<Swarm>> Start(const Options& options);
  // Closes every connection.
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  using Group = int;

  // `connections` connections from `sources` in turn, each of which calls
  // `path` once with `message` (a whole gRPC message) and then stays open.
  // Not reopened.
  Group AddFleet(int connections, std::vector<in_addr> sources, std::string path,
                 std::shared_ptr<const std::string> message);

  // `connections` connections from `sources` in turn that never send a byte;
  // one the node closes is opened again `reopen_after` later.
  Group AddSilent(int connections, std::vector<in_addr> sources, absl::Duration reopen_after);

  // Sends `requests` in order (calls of `path`, gzip-compressed when `gzip`)
  // over at most `connections` connections at once from `sources` in turn,
  // a request after the previous one on its connection ended; a connection
  // the node closes takes its request with it and the next one goes on a
  // new connection.
  Group AddAttack(int connections, std::vector<in_addr> sources, std::string path, bool gzip,
                  std::vector<std::shared_ptr<const std::string>> requests);

  // The group's counts; they stay readable after Close and for the swarm's life.
  const SwarmCounts& counts(Group group) const;

  // Closes the group's connections and opens none again; returns once done.
  void Close(Group group);

 private:
  struct State;
  explicit Swarm(std::unique_ptr<State> state);
  // Runs `fn` on the swarm's thread; with `wait`, returns once it ran.
  void Post(std::function<void(State&)> fn, bool wait);
  Group NewCounts();
  SwarmCounts* MutableCounts(Group group);

  std::unique_ptr<State> state_;
  mutable absl::Mutex mu_;
  std::vector<std::function<void(State&)>> commands_ ABSL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<SwarmCounts>> counts_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

// The loopback source address `i` of a set: 127.0.0.2, 127.0.0.3, ...,
// passing over last octets 0 and 255 (Linux routes all of 127/8 to lo).
in_addr LoopbackSource(int i);
std::vector<in_addr> LoopbackSources(int first, int count);

}  // namespace tarsk::bench

#endif  // TARSK_TOOLS_BENCH_SWARM_H_
