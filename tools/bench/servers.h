// The servers tarsk-index-bench measures, each in a process of its own (the
// bench starts itself as one): the index node on a data directory, and two
// do-nothing servers of the same gRPC stack, one on its synchronous API and
// one on its callback API, which tell the most this machine's stack gives.
#ifndef TARSK_TOOLS_BENCH_SERVERS_H_
#define TARSK_TOOLS_BENCH_SERVERS_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarsk::bench {

// The option that makes the bench a server process: "--child KIND [DIR]",
// KIND "null-sync", "null-callback", "node" or "node-without-metrics".
inline constexpr const char* kChildOption = "--child";

// Runs this process as the server `kind` (on `dir` for a node): prints
// "ready PORT METRICS_PORT" on standard output once it serves, and serves until
// its standard input ends. The exit status. A node takes its store settings
// from DIR/configs/store.yaml and who may call it from DIR/configs/security.yaml
// (each written with the defaults when missing; relative file names under
// DIR), and on
// SIGUSR1 compacts all its shards, then counts
// "tarsk_bench_forced_compactions_total" up by one.
int RunChild(const std::string& kind, const std::string& dir);

// A server process started by this one; it ends when this object goes.
class ChildServer {
 public:
  // Starts this executable as the server `kind` (see RunChild) with
  // `extra_env` ("NAME=value") added, and waits for it to serve.
  static base::Result<std::unique_ptr<ChildServer>> Start(
      const std::string& kind, const std::string& dir,
      const std::vector<std::string>& extra_env = {});
  ~ChildServer();
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  // "127.0.0.1:PORT".
  const std::string& target() const { return target_; }
  pid_t pid() const { return pid_; }
  // Ends the process at once, as a crash would (SIGKILL).
  void Kill();

  // A node's figure from its metrics (one series, e.g.
  // "tarsk_index_queue_depth"); -1 when it cannot be read.
  double Metric(const std::string& series) const;

  // Waits until the node has applied `applied_at_least` queued operations in
  // all, with a progress line.
  void Drain(int64_t applied_at_least) const;

 private:
  ChildServer(pid_t pid, int stdin_fd, std::string target, int metrics_port)
      : pid_(pid), stdin_fd_(stdin_fd), target_(std::move(target)), metrics_port_(metrics_port) {}

  pid_t pid_;
  int stdin_fd_;
  std::string target_;
  int metrics_port_;
};

}  // namespace tarsk::bench

#endif  // TARSK_TOOLS_BENCH_SERVERS_H_
