// configs/store.yaml under the node's root: how the key store keeps its data.
#ifndef TARSK_STORES_SETTINGS_H_
#define TARSK_STORES_SETTINGS_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "stores/key_store.h"

namespace tarsk::stores {

struct StoreSettings {
  // "local.dropExpiredInCompaction" and "local.periodicCompactionSeconds".
  // A file left alone for an hour is compacted anyway, so expired holders in
  // cold files go too: that keeps them to a small share of the disk while
  // rewriting each file at most once an hour, about 1.4 MB/s of background
  // writes for 100 million entries.
  KeyStoreOptions shards{.drop_expired_in_compaction = true, .periodic_compaction_seconds = 3600};
};

inline constexpr const char* kSettingsFile = "store.yaml";

// Reads <configs_dir>/store.yaml, writing it with the defaults when it is
// missing. Keys it does not know are left for other settings of the file.
// Errors name the file and what is wrong.
base::Result<StoreSettings> LoadSettings(const std::string& configs_dir);

}  // namespace tarsk::stores

#endif  // TARSK_STORES_SETTINGS_H_
