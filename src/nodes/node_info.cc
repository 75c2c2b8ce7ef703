/*
 * Keeps one process-wide record of what the node registers while it comes up, and turns it into a
 * status report. Setters fill the record under a mutex; NodeInfo reads it, adds figures from the
 * process, the configuration, the store and the registry, and returns JSON. Parts that are not
 * available yet are left out of that JSON or given a neutral value. FormatNodeInfo renders the
 * JSON as aligned text and reads nothing but its argument, so it works equally on a report
 * received from another process.
 */
#include "nodes/node_info.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>

#include "absl/base/thread_annotations.h"
#include "acceptor/acceptor.h"
#include "absl/synchronization/mutex.h"
#include "base/bootstrap.h"
#include "base/files.h"
#include "base/types.h"
#include "configs/api_config.h"
#include "configs/index_node_config.h"
#include "consts/consts.h"
#include "nodestatus/manager.h"
#include "rpc/rpc_client.h"
#include "rpc/shared_rpc.h"
#include "stores/key_store_manager.h"

namespace tarsk::nodes {
namespace {

using Json = nlohmann::json;

// What info reads, registered by the node as it comes up.
struct InfoSources {
  // Guards every other field here. For the pointers it covers the pointer itself; the objects
  // belong to whoever registered them.
  absl::Mutex mu;
  NodeState state ABSL_GUARDED_BY(mu) = NodeState::kStarting;
  // Unix seconds; 0 means that SetNodeState has not been called yet.
  int64_t started_at ABSL_GUARDED_BY(mu) = 0;
  const stores::KeyStoreManager* store ABSL_GUARDED_BY(mu) = nullptr;
  const nodestatus::Manager* registry ABSL_GUARDED_BY(mu) = nullptr;
  // Negative means not known, and the report then has no indexPort.
  int index_port ABSL_GUARDED_BY(mu) = -1;
  const acceptor::Acceptor* acceptor ABSL_GUARDED_BY(mu) = nullptr;
  std::string metrics ABSL_GUARDED_BY(mu) = "off";
};

InfoSources& Sources() {
  // Never destroyed, so threads that are still running while the process exits can keep using the
  // record and its mutex.
  static InfoSources* sources = new InfoSources;
  return *sources;
}

std::string Bytes(uint64_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char out[32];
  std::snprintf(out, sizeof(out), u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return out;
}

// Shows the two largest fitting units and cuts off the rest: 90061 seconds gives "1d 1h", 3725
// gives "1h 2m" and 45 gives "0m 45s".
std::string Duration(int64_t seconds) {
  char out[48];
  if (seconds >= 86400) {
    std::snprintf(out, sizeof(out), "%lldd %lldh", static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds % 86400 / 3600));
  } else if (seconds >= 3600) {
    std::snprintf(out, sizeof(out), "%lldh %lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60));
  } else {
    std::snprintf(out, sizeof(out), "%lldm %llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return out;
}

}  // namespace

const char* NodeStateName(NodeState state) {
  switch (state) {
    case NodeState::kStarting:
      return "starting";
    case NodeState::kServing:
      return "serving";
    case NodeState::kStopping:
      return "stopping";
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers can
  // warn when a new state is not handled.
  return "unknown";
}

void SetNodeState(NodeState state) {
  InfoSources& sources = Sources();
  absl::MutexLock lock(&sources.mu);
  sources.state = state;
  // Only the first call stamps the start time; later state changes leave it alone, so uptime runs
  // on through serving and stopping.
  if (sources.started_at == 0) sources.started_at = static_cast<int64_t>(std::time(nullptr));
}

NodeState CurrentNodeState() {
  InfoSources& sources = Sources();
  absl::MutexLock lock(&sources.mu);
  return sources.state;
}

// The store is not owned. While the pointer is null, "explain" answers with an error and the
// report has no store section.
void SetInfoStore(const stores::KeyStoreManager* store) {
  InfoSources& sources = Sources();
  absl::MutexLock lock(&sources.mu);
  sources.store = store;
}

void SetInfoRegistry(const nodestatus::Manager* registry) {
  InfoSources& sources = Sources();
  absl::MutexLock lock(&sources.mu);
  sources.registry = registry;
}

// The lock is released on return, so the caller uses the store without it; the store has to stay
// alive for that long.
const stores::KeyStoreManager* InfoStore() {
  InfoSources& sources = Sources();
  absl::MutexLock lock(&sources.mu);
  return sources.store;
}

const nodestatus::Manager* InfoRegistry() {
  InfoSources& sources = Sources();
  absl::MutexLock lock(&sources.mu);
  return sources.registry;
}

void SetInfoIndexPort(int port) {
  InfoSources& sources = Sources();
  absl::MutexLock lock(&sources.mu);
  sources.index_port = port;
}

// NodeInfo queries the acceptor while holding this same mutex. A call here therefore waits for a
// report in progress, and once it returns no report uses the previous acceptor.
void SetInfoAcceptor(const acceptor::Acceptor* acceptor) {
  InfoSources& sources = Sources();
  absl::MutexLock lock(&sources.mu);
  sources.acceptor = acceptor;
}

void SetInfoMetricsAddress(std::string address) {
  InfoSources& sources = Sources();
  absl::MutexLock lock(&sources.mu);
  sources.metrics = std::move(address);
}

Json NodeInfo() {
  Json info = Json::object();
  const stores::KeyStoreManager* store;
  const nodestatus::Manager* registry;
  {
    // This scope ends before the slower work below, so reading /proc and querying the store and
    // registry do not hold up the setters. The two pointers are copied out for that purpose.
    InfoSources& sources = Sources();
    absl::MutexLock lock(&sources.mu);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    info["version"] = std::string(consts::kVersion);
    info["pid"] = ::getpid();
    info["state"] = NodeStateName(sources.state);
    info["startedAt"] = sources.started_at;
    // Taken from the wall clock, so a clock adjustment shifts it; 0 until a start time is stamped.
    info["uptimeSeconds"] = sources.started_at > 0 ? now - sources.started_at : 0;
    if (sources.index_port >= 0) info["indexPort"] = sources.index_port;
    info["metrics"] = sources.metrics;
    store = sources.store;
    registry = sources.registry;
    if (sources.acceptor != nullptr) {
      const acceptor::Acceptor::Stats stats = sources.acceptor->stats();
      info["connections"] = {
          {"open", stats.open},
          {"limit", sources.acceptor->max_connections()},
          {"refused", stats.refused_allow + stats.refused_per_address + stats.refused_full +
                          stats.refused_descriptors},
          {"evicted", stats.evicted}};
    }
  }
  // /proc/self/status reports these sizes in kB, hence the factor: 2048 there becomes 2097152
  // bytes.
  info["memory"] = {
      {"residentBytes", base::files::ProcSelfStatus("VmRSS:") * 1024},
      {"anonymousBytes", base::files::ProcSelfStatus("RssAnon:") * 1024},
      {"fileBackedBytes", base::files::ProcSelfStatus("RssFile:") * 1024}};
  info["root"] = base::bootstrap::Root();
  auto exe = base::bootstrap::ExecutablePath();
  info["executable"] = exe.ok() ? *exe : std::string();
  info["configFile"] = configs::ConfigDir() + "/api_index.yaml";
  // What the node runs with, read from the client built at start: the file
  // may have changed since. The secret is never part of it.
  if (auto client = rpc::SharedRPC(); client.ok()) {
    // Holding the shared pointer keeps this configuration alive while its fields are copied.
    std::shared_ptr<const configs::APIConfig> config = (*client)->config();
    info["endpoints"] = config->RPCEndpoints;
    info["nodeId"] = config->NodeId;
  }
  if (auto config = configs::CurrentIndexNodeConfig()) info["configId"] = config->Id;
  if (store != nullptr) {
    const stores::StoreStats stats = store->Stats();
    info["store"] = {{"liveDataBytes", stats.liveDataBytes},
                     {"memtableBytes", stats.memtableBytes},
                     {"estimatedEntries", stats.estimatedEntries},
                     {"queuedOperations", store->QueueSize()}};
  }
  if (registry != nullptr) {
    // One set of counts feeds all three figures, so they agree with each other: 10 nodes with 7
    // healthy gives 3 unhealthy.
    const nodestatus::Manager::Counts counts = registry->counts();
    info["registry"] = {{"nodes", counts.nodes},
                        {"healthy", counts.healthy},
                        {"unhealthy", counts.nodes - counts.healthy}};
  }
  return info;
}

std::string FormatNodeInfo(const Json& info) {
  std::ostringstream out;
  auto line = [&](const char* name, const std::string& value) {
    char label[24];
    // Pads the label to 14 columns. "control plane" has 13 characters and leaves one space; a
    // label of 14 or more would touch its value, and one over 23 would be cut by the buffer.
    std::snprintf(label, sizeof(label), "%-14s", name);
    out << label << value << "\n";
  };
  // A key that NodeInfo left out, such as indexPort before the port is known, shows as "-".
  auto text = [&](const char* key) {
    auto it = info.find(key);
    return it == info.end() ? std::string("-") : base::types::String(*it);
  };
  line("version", text("version"));
  line("pid", text("pid"));
  line("state", text("state"));
  line("uptime", Duration(info.value("uptimeSeconds", int64_t{0})));
  if (auto m = info.find("memory"); m != info.end()) {
    line("memory", Bytes(m->value("residentBytes", uint64_t{0})) + " resident: " +
                       Bytes(m->value("anonymousBytes", uint64_t{0})) + " its own, " +
                       Bytes(m->value("fileBackedBytes", uint64_t{0})) + " file-backed");
  }
  line("root", text("root"));
  line("config file", text("configFile"));
  std::string endpoints;
  // A report without endpoints yields an empty array, so the loop adds nothing and the line below
  // prints "-".
  for (const Json& e : info.value("endpoints", Json::array())) {
    endpoints += (endpoints.empty() ? "" : ", ") + base::types::String(e);
  }
  line("control plane", endpoints.empty() ? "-" : endpoints);
  line("node id", text("nodeId"));
  line("index port", text("indexPort"));
  line("metrics", text("metrics"));
  // Without an acceptor this line is dropped altogether, unlike the store and edge node lines,
  // which print "-".
  if (auto c = info.find("connections"); c != info.end()) {
    line("connections", std::to_string(c->value("open", uint64_t{0})) + " open of " +
                            std::to_string(c->value("limit", uint64_t{0})) + ", " +
                            std::to_string(c->value("refused", uint64_t{0})) + " refused, " +
                            std::to_string(c->value("evicted", uint64_t{0})) +
                            " closed to make room");
  }
  if (auto store = info.find("store"); store != info.end()) {
    line("store", Bytes(store->value("liveDataBytes", uint64_t{0})) + " on disk, " +
                      Bytes(store->value("memtableBytes", uint64_t{0})) + " in memory, ~" +
                      std::to_string(store->value("estimatedEntries", uint64_t{0})) +
                      " entries, " + std::to_string(store->value("queuedOperations", uint64_t{0})) +
                      " queued");
  } else {
    line("store", "-");
  }
  if (auto registry = info.find("registry"); registry != info.end()) {
    line("edge nodes", std::to_string(registry->value("nodes", uint64_t{0})) + " registered, " +
                           std::to_string(registry->value("healthy", uint64_t{0})) + " healthy, " +
                           std::to_string(registry->value("unhealthy", uint64_t{0})) +
                           " unhealthy");
  } else {
    line("edge nodes", "-");
  }
  return out.str();
}

}  // namespace tarsk::nodes
