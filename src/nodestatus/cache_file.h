// The registry's cache file (data/node-status.cache): a JSON object whose
// members are the registered nodes, named by their id, each holding "id",
// "nodeGroupId", "ip", "isOk" and "updatedAt".
//
// Thread-safety: pure functions of their arguments, except that the reading
// and writing of the file are the caller's to serialise.
#ifndef TARSK_NODESTATUS_CACHE_FILE_H_
#define TARSK_NODESTATUS_CACHE_FILE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "nodestatus/status.h"

namespace tarsk::nodestatus {

// The entries of a cache file's text, keyed by node id, and the first problem
// met (empty when there was none). A text that is not a JSON object yields no
// entries; members of the wrong shape, and members whose "id" is not their own
// name, are skipped and the others kept. JSON null yields nothing and no error.
struct ParsedCache {
  std::vector<std::pair<uint64_t, std::shared_ptr<Status>>> entries;
  std::string error;
};
ParsedCache ParseCache(std::string_view text);

// The cache file's text for `nodes` (each filed under its id), members
// ordered by their name as text, so node 10 precedes node 9. The caller keeps
// the fields from changing meanwhile.
std::string EncodeCache(const std::vector<std::pair<uint64_t, const Status*>>& nodes);

// The text of the cache file at `path`; nothing when it is missing, unreadable
// or empty.
std::optional<std::string> ReadCacheFile(const std::string& path);

// Replaces the cache file at `path` with `text` whole: a crash (or a second
// shutdown) mid-write leaves the previous file.
base::Error WriteCacheFile(const std::string& path, const std::string& text);

}  // namespace tarsk::nodestatus

#endif  // TARSK_NODESTATUS_CACHE_FILE_H_
