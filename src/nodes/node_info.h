// What `tarsk-index info` tells of a running node: version, process, root,
// configuration in use (the secret never), ports, store and registry sizes.
// The node registers its components here as they come up.
//
// Thread-safety: every function may be called from any thread.
#ifndef TARSK_NODES_NODE_INFO_H_
#define TARSK_NODES_NODE_INFO_H_

#include <nlohmann/json.hpp>
#include <string>

namespace tarsk::stores {
class KeyStoreManager;
}
namespace tarsk::nodestatus {
class Manager;
}
namespace tarsk::acceptor {
class Acceptor;
}

namespace tarsk::nodes {

// Where a node process is in its life.
enum class NodeState { kStarting, kServing, kStopping };
const char* NodeStateName(NodeState state);

void SetNodeState(NodeState state);
NodeState CurrentNodeState();
// What info reads; each stays valid for the life of the process.
void SetInfoStore(const stores::KeyStoreManager* store);
void SetInfoRegistry(const nodestatus::Manager* registry);
void SetInfoIndexPort(int port);
void SetInfoAcceptor(const acceptor::Acceptor* acceptor);
void SetInfoMetricsAddress(std::string address);

// What was set above; nullptr until set.
const stores::KeyStoreManager* InfoStore();
const nodestatus::Manager* InfoRegistry();

// The reply of the control-socket command "nodeInfo": an object with
// "version", "pid", "state", "startedAt", "uptimeSeconds", "root",
// "executable", "configFile", "endpoints", "nodeId" (the secret never),
// "configId" (once the configuration is loaded), "indexPort" (once
// listening), "metrics" (the address, "off" or "unavailable (why)"), "store"
// {"liveDataBytes", "memtableBytes", "estimatedEntries", "queuedOperations"}
// "registry" {"nodes", "healthy", "unhealthy"} (once open) and
// "connections" {"open", "limit", "refused", "evicted"} (once listening), and
// "memory" {"residentBytes", "anonymousBytes", "fileBackedBytes"}.
nlohmann::json NodeInfo();

// The reply as a few aligned lines for a terminal.
std::string FormatNodeInfo(const nlohmann::json& info);

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_NODE_INFO_H_
