// A fresh store in a fresh temporary directory, with helpers to look at the
// raw keys the engine holds.
#ifndef TARSK_TESTS_KVSTORE_FIXTURE_H_
#define TARSK_TESTS_KVSTORE_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvstore/store.h"
#include "kvstore/table.h"

namespace tarsk::kvstore::testing {

// Bytes from a list of numbers, for byte-exact expectations.
inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

inline std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvstore-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
};

// A store "s" with DB "db1" and an open uint64 table "t1".
class StoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto store = OpenStoreDir(dir_, "s");
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
    auto db = store_->NewDB("db1");
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
    table_ = AddTable("t1");
  }
  void TearDown() override {
    if (store_ != nullptr) EXPECT_TRUE(store_->Close().ok());
    store_.reset();
    TempDirTest::TearDown();
  }

  std::shared_ptr<Table<uint64_t>> AddTable(std::string_view name) {
    auto table = NewTable<uint64_t>(name, std::make_shared<IntValueEncoder<uint64_t>>());
    EXPECT_TRUE(table.ok());
    db_->AddTable(*table);
    return *table;
  }

  // Every raw key of the store, in order.
  std::vector<std::string> RawKeys() {
    std::vector<std::string> keys;
    auto it = store_->NewIterator({});
    EXPECT_TRUE(it.ok());
    for (bool valid = it->SeekToFirst(); valid; valid = it->Next()) keys.emplace_back(it->key());
    return keys;
  }

  // The raw keys of `table`'s index on `field`.
  std::vector<std::string> IndexKeys(const Table<uint64_t>& table, std::string_view field) {
    const std::string prefix = table.FieldKey(field) + "$";
    std::vector<std::string> keys;
    for (const std::string& key : RawKeys()) {
      if (key.compare(0, prefix.size(), prefix) == 0) keys.push_back(key);
    }
    return keys;
  }

  std::shared_ptr<Store> store_;
  DB* db_ = nullptr;
  std::shared_ptr<Table<uint64_t>> table_;
};

inline std::string U64(uint64_t v) { return IntValueEncoder<uint64_t>::EncodeInt(v); }

// The uint64 encoder with scripted behaviour, to see how tables and queries
// meet an encoder that fails or indexes oddly: decoding fails with
// `decode_error` while it is set, and index entries come from `field` when it
// is set (the value's own bytes otherwise). Set both before the table is used
// from more than one thread.
class ScriptedEncoder : public ValueEncoder<uint64_t> {
 public:
  base::Error decode_error;
  std::function<base::Result<std::string>(uint64_t value, std::string_view field)> field;

  base::Result<uint64_t> Decode(std::string_view bytes) const override {
    if (!decode_error.ok()) return decode_error;
    return IntValueEncoder<uint64_t>::DecodeInt(bytes);
  }
  base::Result<std::string> Encode(const uint64_t& v) const override {
    return IntValueEncoder<uint64_t>::EncodeInt(v);
  }
  base::Result<std::string> EncodeField(const uint64_t& v, std::string_view name) const override {
    if (field) return field(v, name);
    return IntValueEncoder<uint64_t>::EncodeInt(v);
  }
};

}  // namespace tarsk::kvstore::testing

#endif  // TARSK_TESTS_KVSTORE_FIXTURE_H_
