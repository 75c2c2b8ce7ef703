// Table writes and prefix reads against the engine used directly, in one run
// on stores opened with the same options (each through OpenStoreDir).
//
//   build/bench/kvstore/kvstore_bench [--benchmark_filter=...]
//
// Keys look like the key store's: a 40-character hash followed by an 8-byte
// node id. The read benchmarks share one table of 1,000,000 records, three per
// hash, so each prefix read returns 3 records.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "benchdata/hashes.h"
#include "kvstore/store.h"
#include "kvstore/table.h"
#include "rocksdb/db.h"

namespace tarsk::kvstore {
namespace {

constexpr int kHashLength = 40;
constexpr int kNodesPerHash = 3;
constexpr int kReadRecords = 1'000'000;
constexpr int kReadHashes = (kReadRecords + kNodesPerHash - 1) / kNodesPerHash;

using U64Table = Table<uint64_t>;

struct Env {
  std::string dir;
  std::shared_ptr<Store> table_store;  // Table.Set
  std::shared_ptr<Store> raw_store;    // raw Put
  std::shared_ptr<Store> read_store;   // both read benchmarks
  std::shared_ptr<U64Table> write_table;
  std::shared_ptr<U64Table> read_table;
};

Env* env = nullptr;

// The hashes every benchmark tool writes and reads, 40 characters long.
std::string Hash(uint64_t n) { return benchdata::HashOf(static_cast<int64_t>(n), kHashLength); }

void PutNodeId(uint64_t node, std::string* key) {
  for (int i = 0; i < 8; ++i) (*key)[kHashLength + i] = static_cast<char>(node >> (56 - 8 * i));
}

std::shared_ptr<U64Table> MakeTable(Store& store) {
  DB* db = *store.NewDB("keys");
  auto table = *NewTable<uint64_t>("keys", std::make_shared<IntValueEncoder<uint64_t>>());
  db->AddTable(table);
  return table;
}

std::shared_ptr<Store> Open(const char* name) {
  auto store = OpenStoreDir(env->dir, name);
  if (!store.ok()) {
    std::fprintf(stderr, "open %s: %s\n", name, store.error().message().c_str());
    std::exit(1);
  }
  return *store;
}

void Setup() {
  env = new Env;
  std::string pattern = (std::filesystem::temp_directory_path() / "kvstore-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
  env->dir = pattern;
  env->table_store = Open("table_set");
  env->raw_store = Open("raw_put");
  env->read_store = Open("read");
  env->write_table = MakeTable(*env->table_store);
  env->read_table = MakeTable(*env->read_store);

  // Load the read table in large transactions, then settle it on disk so both
  // readers see the same file layout.
  std::string key(kHashLength + 8, '\0');
  constexpr int kPerTx = 10'000;
  for (int first = 0; first < kReadRecords; first += kPerTx) {
    base::Error err = env->read_table->WriteTx([&](Tx<uint64_t>& tx) -> base::Error {
      for (int r = first; r < first + kPerTx && r < kReadRecords; ++r) {
        key.replace(0, kHashLength, Hash(r / kNodesPerHash));
        PutNodeId(r % kNodesPerHash + 1, &key);
        if (base::Error e = tx.Insert(key, 1'700'000'000 + r); !e.ok()) return e;
      }
      return {};
    });
    if (!err.ok()) {
      std::fprintf(stderr, "load: %s\n", err.message().c_str());
      std::exit(1);
    }
  }
  if (base::Error err = env->read_store->Flush(); !err.ok()) {
    std::fprintf(stderr, "flush: %s\n", err.message().c_str());
    std::exit(1);
  }
  env->read_store->RawDB()->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
}

void Teardown() {
  // The directory goes next, so a failed close changes nothing.
  (void)env->table_store->Close();
  (void)env->raw_store->Close();
  (void)env->read_store->Close();
  std::error_code ignored;
  std::filesystem::remove_all(env->dir, ignored);
}

// Keys unique across threads and repetitions.
std::atomic<uint64_t> next_writer{0};

void BM_TableSet(benchmark::State& state) {
  std::string key = Hash(next_writer.fetch_add(1) + 1'000'000'000) + std::string(8, '\0');
  uint64_t n = 0;
  for (auto _ : state) {
    PutNodeId(++n, &key);
    base::Error err = env->write_table->Set(key, 1'700'000'000);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawPut(benchmark::State& state) {
  // The same stored bytes a table write produces.
  std::string key = env->write_table->FullKey(Hash(next_writer.fetch_add(1) + 2'000'000'000) +
                                              std::string(8, '\0'));
  const size_t node_at = key.size() - 8;
  const std::string value = IntValueEncoder<uint64_t>::EncodeInt(1'700'000'000);
  rocksdb::DB* db = env->raw_store->RawDB();
  const rocksdb::WriteOptions options;
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    for (int i = 0; i < 8; ++i) key[node_at + i] = static_cast<char>(n >> (56 - 8 * i));
    rocksdb::Status s = db->Put(options, key, value);
    if (!s.ok()) state.SkipWithError(s.ToString().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// A cheap, thread-private sequence of hashes to look up.
struct Picker {
  explicit Picker(int thread) : x(0x243F6A8885A308D3ull + thread) {}
  uint64_t Next() {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return (x >> 33) % kReadHashes;
  }
  uint64_t x;
};

// The hashes are built before timing, as a caller would already hold one.
const std::vector<std::string>& ReadHashes() {
  static const std::vector<std::string>* hashes = [] {
    auto* out = new std::vector<std::string>();
    out->reserve(kReadHashes);
    for (int h = 0; h < kReadHashes; ++h) out->push_back(Hash(h));
    return out;
  }();
  return *hashes;
}

void BM_TablePrefixQuery(benchmark::State& state) {
  const std::vector<std::string>& hashes = ReadHashes();
  Picker picker(state.thread_index());
  int64_t records = 0;
  for (auto _ : state) {
    uint64_t sum = 0;
    base::Error err = env->read_table->Query()
                          .Prefix(hashes[picker.Next()])
                          .FindAll([&](Tx<uint64_t>&, Item<uint64_t>& item) -> base::Result<bool> {
                            sum += item.Value + item.Key.size();
                            ++records;
                            return true;
                          });
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["records_per_query"] =
      benchmark::Counter(static_cast<double>(records) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
}

void BM_RawPrefixIterator(benchmark::State& state) {
  const std::vector<std::string>& hashes = ReadHashes();
  const std::string area = env->read_table->FullKey("");
  rocksdb::DB* db = env->read_store->RawDB();
  Picker picker(state.thread_index());
  int64_t records = 0;
  std::string lower, upper, key;
  for (auto _ : state) {
    const std::string& hash = hashes[picker.Next()];
    lower.assign(area).append(hash);
    upper.assign(lower).push_back('\xff');
    rocksdb::Slice lower_slice(lower), upper_slice(upper);
    rocksdb::ReadOptions options;
    options.iterate_lower_bound = &lower_slice;
    options.iterate_upper_bound = &upper_slice;
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(options));
    uint64_t sum = 0;
    for (it->Seek(lower_slice); it->Valid(); it->Next()) {
      // What a caller needs of each record: its key and its decoded value.
      key.assign(it->key().data() + area.size(), it->key().size() - area.size());
      sum += IntValueEncoder<uint64_t>::DecodeInt(
                 std::string_view(it->value().data(), it->value().size())) +
             key.size();
      ++records;
    }
    if (!it->status().ok()) state.SkipWithError(it->status().ToString().c_str());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["records_per_query"] =
      benchmark::Counter(static_cast<double>(records) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
}

BENCHMARK(BM_TableSet)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_RawPut)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_TablePrefixQuery)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_RawPrefixIterator)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace tarsk::kvstore

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarsk::kvstore::Setup();
  benchmark::RunSpecifiedBenchmarks();
  tarsk::kvstore::Teardown();
  benchmark::Shutdown();
  return 0;
}
