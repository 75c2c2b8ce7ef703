// The node's own configuration record as the control plane sends it, and the
// process-wide copy that every component reads.
//
// Thread-safety: the setters and getters may be called from any thread. The node
// sets the values once, right after fetching the record and before the tasks
// that read them start.
#ifndef TARSK_CONFIGS_INDEX_NODE_CONFIG_H_
#define TARSK_CONFIGS_INDEX_NODE_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarsk::configs {

struct IndexNodeConfig {
  int64_t Id = 0;               // "id": the node's id in the control plane
  bool IsOn = false;            // "isOn": carried, not acted on
  std::vector<std::string> IP;  // "ip": carried, not acted on
  int32_t Port = 0;             // "port": TCP port of the index service

  bool operator==(const IndexNodeConfig&) const = default;
};

// Decodes the JSON object. Keys match regardless of letter case, unknown keys are
// ignored, missing keys and nulls leave the field zero; a later key overrides an
// earlier one that matches the same field. Malformed JSON, a value of the wrong
// type or a number out of its field's range is an error.
base::Result<IndexNodeConfig> ParseIndexNodeConfig(std::string_view json);

// The JSON object with the four keys, as the control plane writes it.
std::string IndexNodeConfigJSON(const IndexNodeConfig& config);

// The last record loaded; empty until the node has fetched it.
std::optional<IndexNodeConfig> CurrentIndexNodeConfig();
// Stores `config` and makes its Id the CurrentNodeId().
void SetCurrentIndexNodeConfig(const IndexNodeConfig& config);
// Id of the current record; 0 until one is loaded.
int64_t CurrentNodeId();
void SetCurrentNodeIdForTesting(int64_t id);

}  // namespace tarsk::configs

#endif  // TARSK_CONFIGS_INDEX_NODE_CONFIG_H_
