// Judges a registry cache file (data/node-status.cache) after a crash: it must
// be the file as it was before the node's life ("old"), or a complete file the
// node wrote at shutdown ("new"): well-formed, every member well-formed, and
// holding exactly the old file's nodes plus the ones registered in this life,
// the latter with the group and address they registered with. Anything else,
// an empty or cut-short file above all, is "broken".
//
// Thread-safety: stateless.
#ifndef TARSK_TOOLS_CRASH_CACHE_CHECK_H_
#define TARSK_TOOLS_CRASH_CACHE_CHECK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarsk::crash {

struct Registration {
  uint64_t id = 0;
  uint64_t group = 0;
  std::string ip;
};

// "ID:GROUP:IP"; the address may hold colons (IPv6).
base::Result<Registration> ParseRegistration(std::string_view text);

enum class CacheState { kOld, kNew, kBroken };

struct CacheVerdict {
  CacheState state = CacheState::kBroken;
  std::string reason;  // why it is broken; empty otherwise
};

// `now` and `old`: the file's content after the crash and before the life
// began, nullopt where there was no file. `registered`: what this life
// registered.
CacheVerdict ClassifyCache(const std::optional<std::string>& now,
                           const std::optional<std::string>& old,
                           const std::vector<Registration>& registered);

std::string_view CacheStateName(CacheState state);

}  // namespace tarsk::crash

#endif  // TARSK_TOOLS_CRASH_CACHE_CHECK_H_
