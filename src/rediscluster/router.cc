/*
 * Maps keys to hash slots and slots to master addresses, and keeps that mapping current. Readers
 * take the published map as a shared pointer; a full load or a MOVED patch builds a separate map
 * and swaps it in under map_mu_, so a map already handed out is not edited. Full loads run one at
 * a time under refresh_mu_, while patches take only map_mu_. Slots that changed master are
 * reported through the moved option once map_mu_ is released.
 */
#include "rediscluster/router.h"

#include <set>
#include <utility>

#include "rediscluster/text.h"
#include "rediscluster/wire.h"

namespace tarsk::rediscluster {

namespace {

// Entry i is the CRC of the single byte i, worked out bit by bit: for i = 1, seven shifts bring
// the bit to 0x8000 and the eighth yields 0x1021.
constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}
constexpr std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ c) & 0xff]);
  }
  return crc;
}

}  // namespace

uint16_t SlotOf(std::string_view key) {
  const size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const size_t close = key.find('}', open + 1);
    // An empty or unclosed tag does not count, so "{}a" and "{a" are hashed whole, while "{u1}.x"
    // and "{u1}.y" both hash "u1" and share a slot.
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // The mask equals a modulo only while kSlots is a power of two.
  return Crc16(key) & (kSlots - 1);
}

namespace internal {

using base::Error;
using base::Result;

// May append, so call it only on a map not yet published. Entries are never removed or reordered
// here, which keeps the indexes in owner valid.
int16_t SlotMap::IndexOf(const std::string& address) {
  for (size_t i = 0; i < masters.size(); ++i) {
    if (masters[i] == address) return static_cast<int16_t>(i);
  }
  masters.push_back(address);
  return static_cast<int16_t>(masters.size() - 1);
}

std::string SlotMap::Route(uint16_t slot) const {
  if (owner[slot] >= 0) return masters[owner[slot]];
  // Searching owner rather than masters skips a master whose slots have all been patched away.
  for (int16_t o : owner) {
    if (o >= 0) return masters[o];
  }
  return "";
}

uint16_t SlotOfCommand(const Command& command) {
  return command.key_arg < command.args.size() ? SlotOf(command.args[command.key_arg]) : 0;
}

std::shared_ptr<const SlotMap> Router::Map() const {
  absl::ReaderMutexLock lock(&map_mu_);
  return map_;
}

Error Router::Refresh() {
  absl::MutexLock lock(&refresh_mu_);
  return LoadMap();
}

Error Router::RefreshAfter(uint64_t seen_generation) {
  absl::MutexLock lock(&refresh_mu_);
  {
    // Callers queue on refresh_mu_: if two saw generation 4, the first loads 5 and the second
    // finds 5 and returns. This lock must end before LoadMap, which takes map_mu_ itself.
    absl::ReaderMutexLock map_lock(&map_mu_);
    if (map_ != nullptr && map_->generation != seen_generation) return Error();
  }
  return LoadMap();
}

Error Router::LoadMap() {
  std::shared_ptr<const SlotMap> current = Map();
  // Known nodes first: seeds may be gone long after the start.
  std::vector<std::string> candidates;
  std::set<std::string> seen;
  auto add = [&](const std::string& a) {
    if (seen.insert(a).second) candidates.push_back(a);
  };
  if (current != nullptr) {
    for (const std::string& a : current->masters) add(a);
    for (const std::string& a : current->replicas) add(a);
  }
  for (const std::string& a : options_.seeds) add(a);

  std::vector<std::string> failures;
  BlockSigpipe();
  for (const std::string& address : candidates) {
    Result<Lease> conn = pools_.Lend(address);
    if (!conn.ok()) {
      failures.push_back(conn.error().message());
      continue;
    }
    Result<RawReply> reply = Call(conn->get(), {"CLUSTER", "SLOTS"});
    if (!reply.ok()) {
      // Only a failed call breaks the connection; an error reply, handled below, is a complete
      // answer.
      conn->Break();
      failures.push_back(Cat({address, ": ", reply.error().message()}));
      continue;
    }
    const redisReply* r = reply->get();
    if (r->type == REDIS_REPLY_ERROR) {
      failures.push_back(Cat({address, ": ", std::string_view(r->str, r->len)}));
      continue;
    }
    auto map = std::make_shared<SlotMap>();
    map->generation = current == nullptr ? 1 : current->generation + 1;
    std::set<std::string> replicas;
    // Entries: [first, last, [ip, port, id, ...] of the master, then replicas].
    // An empty ip means the node we asked; "?" an endpoint it does not know.
    auto node_address = [&](const redisReply* node) -> std::string {
      if (node->type != REDIS_REPLY_ARRAY || node->elements < 2 ||
          node->element[0]->type != REDIS_REPLY_STRING ||
          node->element[1]->type != REDIS_REPLY_INTEGER) {
        return "";
      }
      std::string ip(node->element[0]->str, node->element[0]->len);
      if (ip == "?") return "";
      if (ip.empty()) ip = HostOf(address);
      // Brackets set an IPv6 address apart from its port: ::1 and 6379 give [::1]:6379.
      if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
      return Cat({ip, ":", std::to_string(node->element[1]->integer)});
    };
    bool any = false;
    if (r->type == REDIS_REPLY_ARRAY) {
      for (size_t i = 0; i < r->elements; ++i) {
        const redisReply* e = r->element[i];
        if (e->type != REDIS_REPLY_ARRAY || e->elements < 3 ||
            e->element[0]->type != REDIS_REPLY_INTEGER ||
            e->element[1]->type != REDIS_REPLY_INTEGER) {
          continue;
        }
        const long long first = e->element[0]->integer, last = e->element[1]->integer;
        const std::string master = node_address(e->element[2]);
        // Both ends are inclusive, and these bounds keep the writes to owner inside the array.
        if (master.empty() || first < 0 || last >= kSlots || first > last) continue;
        const int16_t index = map->IndexOf(master);
        for (long long s = first; s <= last; ++s) map->owner[s] = index;
        any = true;
        for (size_t j = 3; j < e->elements; ++j) {
          std::string replica = node_address(e->element[j]);
          if (!replica.empty()) replicas.insert(std::move(replica));
        }
      }
    }
    if (!any) {
      failures.push_back(Cat({address, ": no slots assigned"}));
      continue;
    }
    map->replicas.assign(replicas.begin(), replicas.end());

    std::set<std::string> keep(map->masters.begin(), map->masters.end());
    keep.insert(replicas.begin(), replicas.end());
    keep.insert(options_.seeds.begin(), options_.seeds.end());
    // A reload finds the slots that moved behind the client's back, which
    // no MOVED may ever show: reads answered from a cache ask nobody.
    std::vector<uint16_t> moved;
    if (current != nullptr) {
      for (int s = 0; s < kSlots; ++s) {
        const int16_t was = current->owner[s], is = map->owner[s];
        // Addresses are compared, not indexes, because the same master may sit at another index in
        // the new map. Slots left without an owner are not reported.
        if (is >= 0 && (was < 0 || current->masters[was] != map->masters[is])) {
          moved.push_back(static_cast<uint16_t>(s));
        }
      }
    }
    {
      absl::MutexLock map_lock(&map_mu_);
      // Empties `map`, so `keep` and `moved` have to be computed before this.
      map_ = std::move(map);
    }
    // Pools of nodes that left the cluster would otherwise linger.
    pools_.Retain(keep);
    // Runs after the new map is published, but with refresh_mu_ still held: the callback must not
    // ask for a reload.
    Moved(moved);
    return Error();
  }
  return Error::WithCause(Cat({current == nullptr ? "no seed answered: " : "no node answered: ",
                               Join(failures, "; ")}),
                          UnavailableError());
}

void Router::ApplyMoved(uint16_t slot, const std::string& address) {
  {
    absl::MutexLock lock(&map_mu_);
    // A pipeline can bring many MOVED answers for one slot; only the first copies the map and
    // reports the slot.
    if (map_ != nullptr && map_->owner[slot] >= 0 &&
        map_->masters[map_->owner[slot]] == address) {
      return;
    }
    // With no map loaded yet, the patch starts from generation 0, and the first full load then
    // becomes 1.
    auto map = map_ == nullptr ? std::make_shared<SlotMap>() : std::make_shared<SlotMap>(*map_);
    map->owner[slot] = map->IndexOf(address);
    map_ = std::move(map);
  }
  // Keys of the slot are read from their new master from now on, and its
  // old one may not report their changes any more.
  const uint16_t moved[] = {slot};
  Moved(moved);
}

// The map stays as it is, since the slot's owner has not changed yet; only the cache is told.
void Router::SawAsk(uint16_t slot) {
  const uint16_t moving[] = {slot};
  Moved(moving);
}

void Router::Moved(std::span<const uint16_t> slots) {
  if (!options_.moved || slots.empty()) return;
  metrics_.ResetCache(ClientMetrics::Reset::kSlotMoved);
  options_.moved(slots);
}

std::vector<std::string> Router::Masters() const {
  std::shared_ptr<const SlotMap> map = Map();
  std::set<std::string> masters;
  if (map != nullptr) {
    // Lists only masters that own a slot. The set also sorts them, which Sender::Read relies on
    // for its binary search.
    for (int16_t o : map->owner) {
      if (o >= 0) masters.insert(map->masters[o]);
    }
  }
  return {masters.begin(), masters.end()};
}

std::string Router::MasterOf(uint16_t slot) const {
  std::shared_ptr<const SlotMap> map = Map();
  // Unlike Route, there is no fallback to another master: an unassigned or out-of-range slot gives
  // an empty string.
  if (map == nullptr || slot >= kSlots || map->owner[slot] < 0) return "";
  return map->masters[map->owner[slot]];
}

}  // namespace internal
}  // namespace tarsk::rediscluster
