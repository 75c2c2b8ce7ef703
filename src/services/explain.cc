/*
 * Explain replays a read's decision for one hash: it runs the read rule over each stored holder
 * and keeps the verdict beside the registry's view of that node. ExplanationJSON flattens the
 * result and counts the candidates, and FormatExplanation builds the terminal text from that JSON,
 * not from the struct. The JSON keys and the word "candidate" therefore tie the functions
 * together, and changing one means changing the others. All of them are stateless, and the ages
 * shown are measured from the one clock value stored in the Explanation.
 */
#include "services/explain.h"

#include <sstream>

#include "base/timeutil.h"
#include "fasttime/fasttime.h"
#include "services/index_service.h"
#include "stores/key_store_manager.h"
#include "stores/read_rule.h"

namespace tarsk::services {

namespace {

using Json = nlohmann::json;

// These words are more than display text: ExplanationJSON counts and FormatExplanation searches by
// comparing with "candidate", so rewording that one breaks both.
std::string VerdictText(stores::HolderVerdict verdict) {
  switch (verdict) {
    case stores::HolderVerdict::kCandidate:
      return "candidate";
    case stores::HolderVerdict::kSelf:
      return "self";
    case stores::HolderVerdict::kExpired:
      return "expired";
    case stores::HolderVerdict::kUnknown:
      return "unknown";
    case stores::HolderVerdict::kOtherGroup:
      return "other group";
    case stores::HolderVerdict::kUnhealthy:
      return "unhealthy";
  }
  // Reached only by a value outside the listed enumerators. Leaving out a default case lets the
  // compiler warn when a new verdict is not handled.
  return "unknown";
}

}  // namespace

base::Result<Explanation> Explain(const stores::KeyStoreManager& store,
                                  const nodestatus::Manager& registry, const std::string& hash,
                                  uint64_t nodeId, uint64_t group) {
  // Node before hash, the same order as in ReadKeyAsync, so a request with both wrong gets the
  // same text here as from the read.
  if (nodeId == 0) return base::Error::New(kInvalidIds);
  if (hash.empty()) return base::Error::New(kInvalidHash);
  Explanation out{
      .hash = hash, .nodeId = nodeId, .group = group, .now = fasttime::UnixNow(), .holders = {}};
  // The read's own holders and its own rule, judged by one clock.
  const stores::ReadRule rule(nodeId, group, &registry, static_cast<uint64_t>(out.now));
  base::Result<std::vector<stores::Holder>> holders = store.Holders(hash, rule.now());
  if (!holders.ok()) return holders.error();
  for (const stores::Holder& holder : *holders) {
    out.holders.push_back(HolderVerdict{.nodeId = holder.nodeId,
                                        .expiresAt = holder.expiresAt,
                                        .node = registry.Describe(holder.nodeId),
                                        .verdict = VerdictText(rule.Judge(holder))});
  }
  // A hash without holders is a success with an empty list, not an error.
  return out;
}

Json ExplanationJSON(const Explanation& e) {
  Json holders = Json::array();
  size_t candidates = 0;
  for (const HolderVerdict& h : e.holders) {
    Json holder = {{"nodeId", h.nodeId},
                   {"expiresAt", h.expiresAt},
                   {"verdict", h.verdict},
                   {"registered", h.node.known}};
    // These keys exist only for a registered node, so a consumer must test "registered" or supply
    // defaults.
    if (h.node.known) {
      holder["group"] = h.node.NodeGroupId;
      holder["ip"] = h.node.IP;
      holder["healthy"] = h.node.IsOk;
      holder["registeredSecondsAgo"] = e.now - h.node.UpdatedAt;
      // A node not yet checked gets JSON null instead of a huge age counted from zero. With now =
      // 1000, CheckedAt = 940 gives 60 and CheckedAt = 0 gives null.
      holder["checkedSecondsAgo"] = h.node.CheckedAt > 0 ? Json(e.now - h.node.CheckedAt) : Json();
    }
    if (h.verdict == "candidate") ++candidates;
    holders.push_back(std::move(holder));
  }
  return {{"hash", e.hash},   {"nodeId", e.nodeId},     {"group", e.group},
          {"now", e.now},     {"holders", std::move(holders)}, {"candidates", candidates}};
}

// Missing keys fall back to the defaults given to value(), but a key holding the wrong type, or an
// argument that is not an object, makes value() throw.
std::string FormatExplanation(const Json& e) {
  std::ostringstream out;
  const Json holders = e.value("holders", Json::array());
  out << "readKey of '" << e.value("hash", "") << "' by node " << e.value("nodeId", uint64_t{0})
      << " of group " << e.value("group", uint64_t{0}) << ": ";
  const size_t candidates = e.value("candidates", size_t{0});
  if (candidates == 0) {
    out << "not found";
  } else if (candidates == 1) {
    // The header needs the address of the single candidate, which may stand anywhere among skipped
    // holders.
    for (const Json& h : holders) {
      if (h.value("verdict", "") == "candidate") {
        out << "found: " << h.value("ip", "") << " (node " << h.value("nodeId", uint64_t{0})
            << ", the only candidate)";
      }
    }
  } else {
    out << "found: one of " << candidates << " candidates, picked at random";
  }
  out << "\n";
  // Separates "nothing stored" from "stored but all skipped", since the header says "not found"
  // for both.
  if (holders.empty()) out << "  no holder of this hash is stored\n";
  for (const Json& h : holders) {
    const uint64_t expires = h.value("expiresAt", uint64_t{0});
    out << "  node " << h.value("nodeId", uint64_t{0}) << ": " << h.value("verdict", "") << "\n"
        << "    holds it until "
        << base::timeutil::FormatTime("Y-m-d H:i:s", static_cast<int64_t>(expires)) << " ("
        << expires << ")\n";
    if (!h.value("registered", false)) {
      out << "    not registered\n";
      continue;
    }
    // Fetched as Json because the value may be null, and asking value() for an integer would throw
    // on that.
    const Json checked = h.value("checkedSecondsAgo", Json());
    out << "    registered in group " << h.value("group", uint64_t{0}) << " at "
        << h.value("ip", "") << ", " << (h.value("healthy", false) ? "healthy" : "unhealthy")
        << ", last registration " << h.value("registeredSecondsAgo", int64_t{0})
        << "s ago, last health check "
        << (checked.is_number() ? std::to_string(checked.get<int64_t>()) + "s ago" : "not yet")
        << "\n";
  }
  return out.str();
}

}  // namespace tarsk::services
