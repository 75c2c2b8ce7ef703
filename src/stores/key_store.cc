#include "stores/key_store.h"

#include <vector>

#include "base/logs.h"
#include "base/rands.h"
#include "consts/consts.h"
#include "fasttime/fasttime.h"
#include "kvstore/store.h"
#include "kvstore/table.h"
#include "nodestatus/manager.h"

namespace tarsk::stores {

namespace {

constexpr std::string_view kDBName = "keys";
constexpr std::string_view kTableName = "keys";
constexpr int kDefaultPurgeCount = 50;

uint64_t NodeIdOf(std::string_view key) {
  uint64_t id = 0;
  for (size_t i = key.size() - 8; i < key.size(); ++i) {
    id = (id << 8) | static_cast<unsigned char>(key[i]);
  }
  return id;
}

}  // namespace

KeyStore::KeyStore(std::string dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)) {}

KeyStore::~KeyStore() = default;

base::Error KeyStore::Open() {
  auto store = kvstore::OpenStoreDir(dir_, name_);
  if (!store.ok()) return store.error();
  rawStore_ = *store;
  auto db = rawStore_->NewDB(kDBName);
  if (!db.ok()) return db.error();
  auto table = kvstore::NewTable<uint64_t>(
      kTableName, std::make_shared<kvstore::IntValueEncoder<uint64_t>>());
  if (!table.ok()) return table.error();
  (*db)->AddTable(*table);
  keyTable_ = *table;
  return {};
}

base::Error KeyStore::SetKey(std::string_view key, uint64_t expiresAt) {
  return keyTable_->Set(key, expiresAt);
}

base::Error KeyStore::DeleteKey(std::string_view key) { return keyTable_->Delete(key); }

std::pair<uint64_t, base::Error> KeyStore::GetKey(std::string_view hash, uint64_t nodeId,
                                                  uint64_t nodeGroupId,
                                                  const nodestatus::Manager* registry) const {
  const uint64_t now = static_cast<uint64_t>(fasttime::UnixNow());
  // Most hashes have a handful of holders; keep them on the stack.
  uint64_t inline_found[8];
  std::vector<uint64_t> more;
  size_t count = 0;
  base::Error err = keyTable_->Query().Prefix(std::string(hash)).FindAll(
      [&](kvstore::Tx<uint64_t>&, kvstore::Item<uint64_t>& item) -> base::Result<bool> {
        // Records of a longer hash that merely begins with this one are not
        // holders of this object.
        if (item.Key.size() != hash.size() + 8) return true;
        const uint64_t candidate = NodeIdOf(item.Key);
        if (candidate == nodeId || item.Value <= now) return true;
        if (registry == nullptr || !registry->Check(candidate, nodeGroupId)) return true;
        if (count < std::size(inline_found)) {
          inline_found[count] = candidate;
        } else {
          more.push_back(candidate);
        }
        ++count;
        return true;
      });
  auto at = [&](size_t i) {
    return i < std::size(inline_found) ? inline_found[i] : more[i - std::size(inline_found)];
  };
  if (count == 0) return {0, err};
  if (count == 1) return {at(0), {}};
  return {at(static_cast<size_t>(base::rands::Int(0, static_cast<int64_t>(count) - 1))), {}};
}

base::Error KeyStore::PurgeExpiredKeys(int count) {
  if (count <= 0) count = kDefaultPurgeCount;
  const uint64_t now = static_cast<uint64_t>(fasttime::UnixNow());
  std::vector<std::string> expired;
  bool visited = false;
  base::Error err = keyTable_->Query().Offset(purgeStartKey_).Limit(count).FindAll(
      [&](kvstore::Tx<uint64_t>&, kvstore::Item<uint64_t>& item) -> base::Result<bool> {
        visited = true;
        if (item.Value < now) expired.push_back(item.Key);
        purgeStartKey_ = std::move(item.Key);
        return true;
      });
  if (!err.ok()) return err;
  if (!visited) purgeStartKey_.clear();
  if (expired.empty()) return {};
  if (consts::IsDebug.load(std::memory_order_relaxed)) {
    base::logs::Println("[KEY_STORE]delete expired " + std::to_string(expired.size()) + " keys");
  }
  for (const std::string& key : expired) {
    if (base::Error del = keyTable_->Delete(key); !del.ok()) return del;
  }
  return {};
}

base::Error KeyStore::Close() {
  if (!rawStore_) return {};
  return rawStore_->Close();
}

bool KeyStore::IsClosed() const {
  // The store closes its tables before it marks itself closed; failures in
  // that gap are part of the shutdown too.
  return rawStore_ && (rawStore_->IsClosed() || (keyTable_ && keyTable_->IsClosed()));
}

}  // namespace tarsk::stores
