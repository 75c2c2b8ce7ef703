// Why a readKey with given arguments answers what it answers: every stored
// holder of the hash with its expiry, what the registry knows of it, and the
// verdict the read path reaches for it. It only reads; nothing changes.
//
// Thread-safety: stateless functions over thread-safe parts.
#ifndef TARSK_SERVICES_EXPLAIN_H_
#define TARSK_SERVICES_EXPLAIN_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "nodestatus/manager.h"

namespace tarsk::stores {
class KeyStoreManager;
}

namespace tarsk::services {

struct HolderVerdict {
  uint64_t nodeId = 0;
  uint64_t expiresAt = 0;
  nodestatus::NodeView node;
  // "candidate", or why the read skips it: "self", "expired", "unknown",
  // "other group", "unhealthy" (stores::ReadRule's verdict, the read's own).
  std::string verdict;
};

struct Explanation {
  std::string hash;
  uint64_t nodeId = 0;
  uint64_t group = 0;
  int64_t now = 0;  // the clock the verdicts were judged by, Unix seconds
  std::vector<HolderVerdict> holders;
};

// Errors: the read's own validation texts ("invalid 'clusterId' or 'nodeId'
// or 'serverId'", "invalid 'hash'"), or the store's.
base::Result<Explanation> Explain(const stores::KeyStoreManager& store,
                                  const nodestatus::Manager& registry, const std::string& hash,
                                  uint64_t nodeId, uint64_t group);

nlohmann::json ExplanationJSON(const Explanation& explanation);
// Readable lines for a terminal, from the JSON form.
std::string FormatExplanation(const nlohmann::json& explanation);

}  // namespace tarsk::services

#endif  // TARSK_SERVICES_EXPLAIN_H_
