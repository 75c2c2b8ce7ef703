// The index port under a fleet's and an attacker's load, on a node the bench
// runs itself:
//
// - the fleet: N edge connections from many loopback addresses, each of
//   which makes one readKey call and stays open, and what a normal gRPC load
//   gets beside them and what the node holds for them;
// - the siege: the same normal load from 127.0.0.1, quiet and then beside
//   connections that never send a byte and large requests (uncompressed and
//   gzip bombs) from addresses the node does not allow, runs alternating,
//   and what the siege costs the load's p99 and the node's memory.
//
// The node's configs/security.yaml is written by the bench: who the node
// allows, then the extra lines given (settings the node learns over time;
// a node refuses keys it does not know, so none is written unless asked).
#ifndef TARSK_TOOLS_BENCH_SIEGE_H_
#define TARSK_TOOLS_BENCH_SIEGE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "bench/load.h"

namespace tarsk::bench {

struct SiegeConfig {
  std::string dir;                          // the node's data directory
  std::vector<std::string> security_extra;  // lines appended to its security.yaml
  int addresses = 100;                      // loopback source addresses, 127.0.0.2 on
  int fleet = 20000;                        // the fleet's connections
  int silent = 1000;                        // the siege's connections that never send
  int64_t attack_mib = 1024;                // the attack's requests in all, inflated
  int64_t request_mib = 100;                // one attack request, inflated
  int attack_connections = 4;               // attack requests under way at once
  int pairs = 3;                            // quiet and siege runs, alternating
};

// Each prints its figures, every line with the machine's load average, and
// returns the exit status. They take the load's settings (-c, -d, --warmup,
// --hashes, ...) from `cfg`, whose target they ignore.
int RunFleet(const Config& cfg, const SiegeConfig& sc);
int RunSiege(const Config& cfg, const SiegeConfig& sc);

}  // namespace tarsk::bench

#endif  // TARSK_TOOLS_BENCH_SIEGE_H_
