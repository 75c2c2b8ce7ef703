// The node's connection settings for the control plane, kept in
// configs/api_index.yaml: which API nodes to call and the node's identifier and
// secret. The file uses flat dotted keys ("rpc.endpoints" is one top-level key):
//
//   rpc.endpoints: [https://api1.example:8003, https://api2.example:8003]
//   rpc.disableUpdate: false
//   nodeId: "...."
//   secret: "...."
//
// The secret is the key of every request token; nothing in the program prints
// it, and errors about the file never quote its values.
//
// Thread-safety: APIConfig is a plain value; the functions keep no state except
// the process-wide configuration directory, which is safe to set and read from
// any thread.
#ifndef TARSK_CONFIGS_API_CONFIG_H_
#define TARSK_CONFIGS_API_CONFIG_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarsk::configs {

inline constexpr std::string_view kAPIConfigFile = "api_index.yaml";

struct APIConfig {
  std::vector<std::string> RPCEndpoints;  // "rpc.endpoints": API node URLs, in order
  bool RPCDisableUpdate = false;          // "rpc.disableUpdate": carried, not acted on
  std::string NodeId;                     // "nodeId": sent in clear with every call
  std::string Secret;                     // "secret": token key, never sent or printed

  // Validity checks, first failure wins: "no valid 'rpc.endpoints'",
  // "'nodeId' required", "'secret' required". Endpoint URLs are checked only
  // when connections are built.
  base::Error Init() const;

  // Writes the record as YAML (endpoints in flow style) to `path`, creating or
  // truncating it. A file created here is readable and writable by its owner only;
  // an existing file keeps its permissions.
  base::Error WriteFile(const std::string& path) const;
};

// Decodes a YAML document, the content of the file at `path`. Keys other
// than the four above are ignored; a document that is not a mapping, values
// of the wrong shape, and a key given twice ("<path>: key '<key>' is given
// twice", which also Is(settingsfile::KeyError())) are errors.
base::Result<APIConfig> ParseAPIConfig(std::string_view yaml,
                                       std::string_view path = kAPIConfigFile);

// Reads and validates `configs_dir` + "/api_index.yaml". Errors:
// "no config file 'api_index.yaml' found" when it does not exist; read, YAML
// and ParseAPIConfig errors unchanged; "init error: " + the Init() message.
base::Result<APIConfig> LoadAPIConfig(const std::string& configs_dir);

// The process-wide configuration directory that the shared control-plane client
// reads from. Empty until set; the node sets it from its root directory at start.
void SetConfigDir(std::string dir);
std::string ConfigDir();

// What to tell the operator when users other than the file's owner may read
// or change `path`, the file that holds the node's secret; nothing when only
// its owner may (or it cannot be looked at).
std::optional<std::string> SecretFileExposed(const std::string& path);

}  // namespace tarsk::configs

#endif  // TARSK_CONFIGS_API_CONFIG_H_
