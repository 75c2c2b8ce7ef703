// One shard of the key store: an on-disk store with the table "keys".
//
// Thread-safety: SetKey, DeleteKey and GetKey may run concurrently; the purge
// pass (PurgeExpiredKeys) runs on one thread at a time, since it owns the
// sweep position.
#ifndef TARSK_STORES_KEY_STORE_H_
#define TARSK_STORES_KEY_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tarsk::kvstore {
class Store;
template <typename T>
class Table;
}  // namespace tarsk::kvstore
namespace tarsk::nodestatus {
class Manager;
}

namespace tarsk::stores {

class KeyStore {
 public:
  KeyStore(std::string dir, std::string name);
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  const std::string& name() const { return name_; }

  base::Error Open();
  base::Error SetKey(std::string_view key, uint64_t expiresAt);
  base::Error DeleteKey(std::string_view key);
  // See KeyStoreManager::GetKey.
  std::pair<uint64_t, base::Error> GetKey(std::string_view hash, uint64_t nodeId,
                                          uint64_t nodeGroupId,
                                          const nodestatus::Manager* registry) const;
  // Visits at most `count` entries (50 when count <= 0) after the previous
  // pass's last key and deletes the expired ones.
  base::Error PurgeExpiredKeys(int count);
  base::Error Close();
  bool IsClosed() const;

  // The shard's table, for batched writes; valid after Open.
  kvstore::Table<uint64_t>* table() const { return keyTable_.get(); }

 private:
  std::string dir_;
  std::string name_;
  std::shared_ptr<kvstore::Store> rawStore_;
  std::shared_ptr<kvstore::Table<uint64_t>> keyTable_;
  std::string purgeStartKey_;
};

}  // namespace tarsk::stores

#endif  // TARSK_STORES_KEY_STORE_H_
