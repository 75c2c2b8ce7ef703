/*
 * Judges a node's cache file by comparing its present text with the earlier text and with the
 * registrations made since. ClassifyCache first settles the absent, unchanged and malformed cases,
 * then builds the map of expected nodes and checks it against the parsed one in both directions.
 * ParseRegistration reads one such registration from text. No state is kept between calls.
 */
#include "crash/cache_check.h"

#include <charconv>
#include <map>

#include "nodestatus/manager.h"

namespace tarsk::crash {
namespace {

// The whole text must be digits: "12x" fails, though `*out` then already holds 12.
bool ParseUint(std::string_view text, uint64_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

CacheVerdict Broken(std::string reason) {
  return CacheVerdict{.state = CacheState::kBroken, .reason = std::move(reason)};
}

}  // namespace

base::Result<Registration> ParseRegistration(std::string_view text) {
  Registration r;
  const size_t first = text.find(':');
  const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos || !ParseUint(text.substr(0, first), &r.id) ||
      !ParseUint(text.substr(first + 1, second - first - 1), &r.group) ||
      second + 1 == text.size()) {
    return base::Error::New("expected ID:GROUP:IP, got '" + std::string(text) + "'");
  }
  // Everything after the second colon is kept unchecked, so an IPv6 address survives: "7:2:::1"
  // gives id 7, group 2, IP "::1".
  r.ip = std::string(text.substr(second + 1));
  return r;
}

CacheVerdict ClassifyCache(const std::optional<std::string>& now,
                           const std::optional<std::string>& old,
                           const std::vector<Registration>& registered) {
  if (!now.has_value()) {
    if (!old.has_value()) return CacheVerdict{.state = CacheState::kOld, .reason = {}};
    return Broken("the file is gone");
  }
  // Must come before the empty check: a file that was empty and still is counts as old, not
  // broken.
  if (old.has_value() && *now == *old) return CacheVerdict{.state = CacheState::kOld, .reason = {}};
  if (now->empty()) return Broken("the file is empty");

  nodestatus::ParsedCache parsed = nodestatus::ParseCache(*now);
  if (!parsed.error.empty()) return Broken("the file does not parse: " + parsed.error);
  // The parser takes JSON null for "no nodes", which the node never writes.
  if (now->front() != '{' || now->back() != '}') return Broken("the file is not one JSON object");

  // What a shutdown of this life writes: the old file's nodes, then this
  // life's registrations over them.
  std::map<uint64_t, Registration> want;
  if (old.has_value() && !old->empty()) {
    for (const auto& [id, status] : nodestatus::ParseCache(*old).entries) {
      want[id] = Registration{.id = id, .group = status->NodeGroupId, .ip = status->IP};
    }
  }
  // Assignment replaces, so the last registration of an id wins over earlier ones and over the old
  // file's entry.
  for (const Registration& r : registered) want[r.id] = r;

  std::map<uint64_t, Registration> got;
  for (const auto& [id, status] : parsed.entries) {
    got[id] = Registration{.id = id, .group = status->NodeGroupId, .ip = status->IP};
  }
  for (const auto& [id, r] : want) {
    auto it = got.find(id);
    if (it == got.end()) return Broken("node " + std::to_string(id) + " is missing");
    if (it->second.group != r.group || it->second.ip != r.ip) {
      return Broken("node " + std::to_string(id) + " has group " +
                    std::to_string(it->second.group) + " at '" + it->second.ip + "', not group " +
                    std::to_string(r.group) + " at '" + r.ip + "'");
    }
  }
  // The loop above can't see extra nodes: with 1 and 2 wanted and 1, 2 and 3 found, only this one
  // catches 3.
  for (const auto& [id, r] : got) {
    if (!want.contains(id)) return Broken("node " + std::to_string(id) + " was never registered");
  }
  return CacheVerdict{.state = CacheState::kNew, .reason = {}};
}

std::string_view CacheStateName(CacheState state) {
  switch (state) {
    case CacheState::kOld:
      return "old";
    case CacheState::kNew:
      return "new";
    case CacheState::kBroken:
      return "broken";
  }
  return "broken";
}

}  // namespace tarsk::crash
