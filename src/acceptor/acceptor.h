// The index port's own accept loop, in front of gRPC. It decides which
// connections gRPC gets to see before a byte of them is read, so that what an
// outsider can spend (descriptors, connections) is bounded before any rule of
// a call is asked:
//
//   - a caller outside `allow` is closed when accepted;
//   - open connections are bounded per caller (IPv6 callers by prefix) and in
//     all; at the overall bound a new connection closes the one that has
//     received nothing for longest (among a sample), or is closed itself when
//     every open one is busy;
//   - running out of descriptors never stops the port: a descriptor kept in
//     reserve lets the loop accept and close the waiting connection, so the
//     listen queue keeps moving and the port recovers as soon as descriptors
//     are free again.
//
// Each refusal is counted in tarsk_index_connections_refused_total{reason}
// and logged at most once a minute per caller (per kind, for the overall
// ones).
//
// An admitted connection is handed on (to gRPC) and belongs to the receiver.
// The acceptor keeps no descriptor of its own for it: it remembers the
// receiver's descriptor and the kernel's id of its socket, and counts the
// connection as ended once that descriptor no longer holds that socket
// (checked every second, and at once when a bound is reached).
//
// Thread-safety: Start and Stop may be called from any thread; the loop runs
// on a thread of its own. Stats may be called at any time.
#ifndef TARSK_ACCEPTOR_ACCEPTOR_H_
#define TARSK_ACCEPTOR_ACCEPTOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "guard/cidr.h"

namespace tarsk::metrics {
class Registry;
}

namespace tarsk::acceptor {

struct Options {
  // An IP address, IPv6 with or without brackets; "[::]" takes IPv4 callers
  // too.
  std::string host = "[::]";
  int port = 0;  // 0: chosen by the system
  // Callers' address ranges; empty: every address.
  std::vector<guard::Cidr> allow;
  size_t max_connections = 20000;
  size_t connections_per_address = 256;
  int ipv6_prefix_length = 64;
  // Descriptors kept for everything else the process opens (store files,
  // logs, clients of other services): the overall bound is lowered so that
  // open connections leave these.
  size_t reserved_descriptors = 1024;
  // How many open connections are looked at for the one idle longest when
  // room must be made.
  size_t eviction_sample = 32;
  // A connection that received something more recently than this is busy,
  // not idle: it is never closed to make room.
  absl::Duration min_idle_to_evict = absl::Seconds(1);
  metrics::Registry* metrics = nullptr;              // nullptr: nothing counted
  std::function<void(const std::string&)> log;       // empty: the node log, tag "SERVER"
};

// Takes over an admitted connection: `fd` (non-blocking, close-on-exec) is
// the receiver's from then on; `listen_fd` is the port's socket.
using Handoff = std::function<void(int fd, int listen_fd)>;

class Acceptor {
 public:
  // Binds and listens; nothing is accepted before Start. Errors:
  // "bind: address already in use" and the like, "bind: invalid address".
  static base::Result<std::unique_ptr<Acceptor>> Listen(Options options);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // The bound port.
  int port() const { return port_; }
  // The overall bound in force: the setting, or less when the open-files
  // limit leaves room for fewer.
  size_t max_connections() const { return max_connections_; }

  // Accepts on a thread of its own until Stop, handing each admitted
  // connection to `handoff` (called on that thread). Once only.
  void Start(Handoff handoff);
  // Stops accepting and closes the listening socket. Connections already
  // handed on stay open: they are the receiver's.
  void Stop();

  struct Stats {
    size_t open = 0;  // admitted and not ended yet
    uint64_t accepted = 0;
    uint64_t refused_allow = 0;
    uint64_t refused_per_address = 0;
    uint64_t refused_full = 0;         // at the overall bound with none idle
    uint64_t refused_descriptors = 0;  // out of descriptors
    uint64_t evicted = 0;              // closed to make room
  };
  Stats stats() const;

 private:
  class Loop;
  Acceptor(int listen_fd, int port, size_t max_connections, std::unique_ptr<Loop> loop);

  const int listen_fd_;
  const int port_;
  const size_t max_connections_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

// Raises the open-files soft limit to the hard one; the limit now in force.
// A node serves thousands of connections, two descriptors each; service
// managers start processes at 1024.
uint64_t RaiseOpenFilesLimit();

}  // namespace tarsk::acceptor

#endif  // TARSK_ACCEPTOR_ACCEPTOR_H_
