/*
 * Opens real RocksDB stores in a temporary directory and checks naming, locking, engine settings,
 * raw keys, namespaces and shutdown. A store holds a lock file while it is open, so tests that
 * reopen a directory close the first store before that. Closing a store reaches down through its
 * databases to their tables, and the quit event triggers the same close. Some tests change
 * settings shared by the whole process, such as the disk speed level and the quitting flag, and
 * set them again before they end. Others look at the files on disk to see what the engine left
 * there.
 */
#include "kvstore/store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "consts/consts.h"
#include "events/events.h"
#include "fsutils/disk.h"
#include "fsutils/locker.h"
#include "kvstore/errors.h"
#include "kvstore/fixture.h"
#include "kvstore/tuning.h"
#include "mem/mem.h"
#include "rocksdb/db.h"
#include "rocksdb/perf_context.h"
#include "rocksdb/perf_level.h"
#include "rocksdb/table.h"
#include "test_support/wait.h"

namespace tarsk::kvstore {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;
using testing::TempDirTest;

using OpenTest = TempDirTest;

TEST_F(OpenTest, StoreDirectoryAndLockFile) {
  {
    auto store = OpenStoreDir(dir_ + "/", "keys7");
    ASSERT_TRUE(store.ok()) << store.error().message();
    EXPECT_EQ((*store)->Path(), dir_ + "/keys7.store");
    EXPECT_TRUE((*store)->IsNew());
    EXPECT_TRUE(fs::exists(dir_ + "/keys7.store/.fs.lock"));
    EXPECT_TRUE(fs::exists(dir_ + "/keys7.store/CURRENT"));
    // Needed before the second open below, which would otherwise wait for the lock that this store
    // holds.
    ASSERT_TRUE((*store)->Close().ok());
  }
  auto again = OpenStoreDir(dir_, "keys7");  // no trailing "/": the same directory
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->Path(), dir_ + "/keys7.store");
  EXPECT_FALSE((*again)->IsNew());

  // A directory without engine files opens like a new store.
  fs::create_directories(dir_ + "/bare.store");
  auto bare = OpenStoreDir(dir_, "bare");
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  // IsNew tells whether the store directory had to be created, not whether the engine found data
  // in it, so a bare directory is not new.
  EXPECT_FALSE((*bare)->IsNew());
  EXPECT_TRUE(fs::exists(dir_ + "/bare.store/CURRENT"));
}

TEST_F(OpenTest, StoreNamesAreChecked) {
  // The accepted name below shows that dots are allowed, so it is the slash that rules out "..x/".
  for (const char* bad : {"", "a/b", "a$", "a b", "..x/"}) {
    auto store = OpenStoreDir(dir_, bad);
    ASSERT_FALSE(store.ok()) << bad;
    EXPECT_EQ(store.error().message(), "invalid store name '" + std::string(bad) + "'");
  }
  EXPECT_TRUE(OpenStoreDir(dir_, "Az09_.-").ok());
}

TEST_F(OpenTest, FailedOpenLeavesTheStoreUnlocked) {
  fs::create_directories(dir_ + "/broken.store");
  // CURRENT tells RocksDB which manifest to load. This one names a file that does not exist, so
  // the engine cannot open.
  std::ofstream(dir_ + "/broken.store/CURRENT") << "MANIFEST-999999\n";
  auto store = OpenStoreDir(dir_, "broken");
  ASSERT_FALSE(store.ok());
  fsutils::Locker probe(dir_ + "/broken.store/.fs.lock");
  // TryLock has two layers: an error means the attempt itself failed, while a false value means
  // somebody else holds the lock. Both have to be checked.
  auto locked = probe.TryLock();
  ASSERT_TRUE(locked.ok());
  EXPECT_TRUE(*locked);
}

TEST(TuningTest, SizesFollowMemoryDiskAndCeiling) {
  struct WriteBufferCase {
    int64_t gb;
    uint64_t bytes;
  };
  // From 3 GiB on, the size is 2 MiB per GiB of memory, capped at 256 MiB: 16 gives 32 MiB, 127
  // gives 254 MiB, 200 stays at 256 MiB. Below that it is 0, which leaves the engine's default in
  // place.
  for (const WriteBufferCase& c : std::initializer_list<WriteBufferCase>{{1, 0},
                                                                         {2, 0},
                                                                         {3, 6 << 20},
                                                                         {16, 32 << 20},
                                                                         {127, 254 << 20},
                                                                         {128, 256 << 20},
                                                                         {200, 256 << 20}}) {
    EXPECT_EQ(WriteBufferSizeForMemoryGB(c.gb), c.bytes) << c.gb << " GiB";
  }
  // Only levels 1 and 2 ask for a sync per MiB; the 0 at the other levels means that the engine's
  // default is kept.
  const uint64_t by_level[] = {0, 1 << 20, 1 << 20, 0, 0, 0};
  for (int level = 0; level <= 5; ++level) {
    EXPECT_EQ(BytesPerSyncForDiskLevel(level), by_level[level]) << "level " << level;
  }
  EXPECT_EQ(EngineMemoryBudgetForCeiling(0), EngineMemoryBudget{});
  // The cache gets a quarter of the ceiling and the write buffers an eighth, rounded down:
  // 858993459 / 4 = 214748364 and 858993459 / 8 = 107374182. For 110 GiB these shares would be
  // 27.5 and 13.75 GiB, so the caps of 1 GiB and 512 MiB apply.
  EXPECT_EQ(EngineMemoryBudgetForCeiling(858993459),
            (EngineMemoryBudget{.block_cache_bytes = 214748364, .write_buffer_bytes = 107374182}));
  // 128 GiB of RAM: both capped.
  EXPECT_EQ(EngineMemoryBudgetForCeiling(int64_t{110} << 30),
            (EngineMemoryBudget{.block_cache_bytes = uint64_t{1} << 30,
                                .write_buffer_bytes = uint64_t{512} << 20}));
}

TEST_F(OpenTest, EngineIsTunedFromMemoryAndDisk) {
  const EngineMemoryBudget budget = ProcessEngineMemoryBudget();
  EXPECT_EQ(budget, EngineMemoryBudgetForCeiling(mem::MemoryCeilingBytes()));
  ASSERT_GT(budget.block_cache_bytes, 0u);
  uint64_t write_buffer = WriteBufferSizeForMemoryGB(mem::SystemMemoryGB());
  // On a machine with little memory the computed size is 0 and the store keeps RocksDB's default,
  // so that becomes the expected value.
  if (write_buffer == 0) write_buffer = rocksdb::Options().write_buffer_size;

  struct Case {
    fsutils::Speed level;
    uint64_t bytes_per_sync;
  };
  const Case cases[] = {
      {fsutils::kSpeedExtremelyFast, 1 << 20},
      {fsutils::kSpeedFast, 1 << 20},
      {fsutils::kSpeedLow, rocksdb::Options().bytes_per_sync},
      {fsutils::kSpeedExtremelySlow, rocksdb::Options().bytes_per_sync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Has to be set before the open, since the engine's options are chosen at that point. Each
    // level gets a store of its own.
    fsutils::SetDiskSpeedLevel(c.level);
    auto store = OpenStoreDir(dir_, "level" + std::to_string(c.level));
    ASSERT_TRUE(store.ok());
    const rocksdb::Options options = (*store)->RawDB()->GetOptions();
    EXPECT_EQ(options.bytes_per_sync, c.bytes_per_sync);
    EXPECT_EQ(options.write_buffer_size, write_buffer);
    ASSERT_NE(options.write_buffer_manager, nullptr);
    EXPECT_EQ(options.write_buffer_manager->buffer_size(), budget.write_buffer_bytes);
    // RocksDB returns null here when the table factory is not block based, hence the check before
    // the cache is read.
    auto* table_options = options.table_factory->GetOptions<rocksdb::BlockBasedTableOptions>();
    ASSERT_NE(table_options, nullptr);
    EXPECT_EQ(table_options->block_cache->GetCapacity(), budget.block_cache_bytes);
  }
  // The level outlives this test, and the loop leaves it at the slowest setting.
  fsutils::SetDiskSpeedLevel(fsutils::kSpeedLow);
}

// The child opens the same store while the parent holds it: it must find the
// lock taken, wait, and get in only after the parent closed (so it reads what
// the parent wrote last). The child is forked before either process starts the
// engine, and reports through its exit status.
TEST_F(OpenTest, SecondProcessWaitsForTheFirstToClose) {
  // "go" tells the child that the parent holds the store; "report" carries back what the child
  // found when it tried the lock.
  int go[2], report[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(report), 0);
  // Fork copies only the calling thread, so an engine started earlier would reach the child
  // without its background threads.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(go[1]);
    ::close(report[0]);
    char c;
    // Blocks until the parent has the store open. If the parent goes away without writing, the
    // read returns 0 and the child leaves. Each step has its own exit code, from 10 to 14, so the
    // status tells which one failed.
    if (::read(go[0], &c, 1) != 1) ::_exit(10);
    {
      fsutils::Locker probe(dir_ + "/shared.store/.fs.lock");
      auto locked = probe.TryLock();
      // 'B' requires a working attempt that found the lock taken. An error from TryLock is
      // reported as 'F', so it cannot pass for a held lock.
      const char verdict = locked.ok() && !*locked ? 'B' : 'F';
      if (::write(report[1], &verdict, 1) != 1) ::_exit(11);
    }
    // The child waits inside this call until the parent closes its store.
    auto store = OpenStoreDir(dir_, "shared");
    if (!store.ok()) ::_exit(12);
    auto value = (*store)->Get("marker");
    // The parent writes this value only after it has read the verdict, so finding it here proves
    // that the open really waited.
    if (!value.ok() || value->value() != "last words") ::_exit(13);
    value->Close();
    ::_exit((*store)->Close().ok() ? 0 : 14);
  }
  ::close(go[0]);
  ::close(report[1]);

  auto store = OpenStoreDir(dir_, "shared");
  ASSERT_TRUE(store.ok());
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  pollfd ready{report[0], POLLIN, 0};
  // The time limit covers a child that hangs. One that exits early closes its end of the pipe,
  // which also wakes the poll, and the read below then fails its check.
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  char verdict = 0;
  ASSERT_EQ(::read(report[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'B') << "the child found the lock free while the store was open";

  ASSERT_TRUE((*store)->Set("marker", "last words").ok());
  ASSERT_TRUE((*store)->Close().ok());

  int status = 0;
  // Polls without blocking, so a child stuck on the lock is killed and reaped after 30 seconds
  // instead of hanging the test run.
  const bool ended = test_support::WaitUntil(
      [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the child never got the store";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(go[1]);
  ::close(report[0]);
}

TEST_F(StoreTest, RawKeysAndFlush) {
  ASSERT_TRUE(store_->Set("raw", "v").ok());
  auto value = store_->Get("raw");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->value(), "v");
  value->Close();
  ASSERT_TRUE(store_->Delete("raw").ok());
  EXPECT_TRUE(store_->Get("raw").error().Is(NotFoundError()));
  EXPECT_EQ(store_->Get("raw").error().message(), "not found");

  ASSERT_TRUE(store_->Set("raw", "v").ok());
  ASSERT_TRUE(store_->Flush().ok());
  // Starts at 1, so that a property call that left it untouched could not pass for an empty
  // memtable.
  uint64_t in_memory = 1;
  ASSERT_TRUE(store_->RawDB()->GetIntProperty("rocksdb.num-entries-active-mem-table", &in_memory));
  EXPECT_EQ(in_memory, 0u);
  // The active memtable is empty by now, so this read shows that the flushed value can still be
  // found.
  EXPECT_EQ(store_->Get("raw")->value(), "v");
}

// A clean close writes the write buffers out, so the next open has no log to
// replay (a start after a clean stop would otherwise redo all recent writes).
TEST_F(StoreTest, CleanCloseLeavesNothingToReplay) {
  // About 100 kB in total, too little to fill a write buffer, so without a flush at close these
  // records would exist only in the log.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(store_->Set("k" + std::to_string(i), std::string(100, 'v')).ok());
  }
  ASSERT_TRUE(store_->Close().ok());
  uintmax_t logged = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_ + "/s.store")) {
    if (entry.path().extension() == ".log") logged += entry.file_size();
  }
  EXPECT_EQ(logged, 0u);
  auto reopened = OpenStoreDir(dir_, "s");
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  store_ = std::move(*reopened);
  EXPECT_EQ(store_->Get("k999")->value(), std::string(100, 'v'));
}

// Restarts without writes in between must not pile up logs, and a log that
// holds writes (a copy taken while open stands for a kill -9) is replayed.
TEST_F(StoreTest, RestartsKeepOneLogAndReplayTheOneThatHoldsWrites) {
  const auto logs = [](const std::string& path) {
    int count = 0;
    uintmax_t bytes = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
      if (entry.path().extension() != ".log") continue;
      ++count;
      bytes += entry.file_size();
    }
    return std::make_pair(count, bytes);
  };
  ASSERT_TRUE(store_->Set("kept", "v").ok());
  // If each restart left its log behind, several would have gathered after four rounds; one is
  // expected, for the store that is open now.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(store_->Close().ok());
    auto reopened = OpenStoreDir(dir_, "s");
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    store_ = std::move(*reopened);
  }
  EXPECT_EQ(logs(dir_ + "/s.store").first, 1);
  EXPECT_EQ(store_->Get("kept")->value(), "v");

  // Written after the last reopen, so it has reached the log but no table file, whereas "kept" was
  // written out by an earlier close. The copy therefore tests both sources.
  ASSERT_TRUE(store_->Set("logged", "w").ok());
  // The lock file is copied too, but the lock is held on the original, so the copy can be opened
  // while the first store is still open.
  fs::copy(dir_ + "/s.store", dir_ + "/crashed.store", fs::copy_options::recursive);
  EXPECT_GT(logs(dir_ + "/crashed.store").second, 0u);
  auto crashed = OpenStoreDir(dir_, "crashed");
  ASSERT_TRUE(crashed.ok()) << crashed.error().message();
  EXPECT_EQ((*crashed)->Get("logged")->value(), "w");
  EXPECT_EQ((*crashed)->Get("kept")->value(), "v");
  EXPECT_TRUE((*crashed)->Close().ok());
}

// Files carry filters of the key groups they hold. An iterator within one
// group may skip files by them; every other walk must still see every file.
TEST_F(OpenTest, KeyGroupFiltersSkipFilesAndHideNothing) {
  // The group is the four characters after the area: "g/aaaa1" belongs to "aaaa". "g/b" is too
  // short to have a full group and "x" lies outside the area, yet walks must still find both.
  const KeyGroups groups{.area = "g/", .length = 4};
  const std::vector<std::vector<std::string>> files = {
      {"g/aaaa1", "g/aaaa2", "g/aaaaLonger1", "x"},
      {"g/b", "g/bbbb1"},
      {"g/cccc1"},
  };
  {
    auto store = OpenStoreDir(dir_, "s", {.groups = groups});
    ASSERT_TRUE(store.ok()) << store.error().message();
    for (const auto& keys : files) {
      for (const std::string& key : keys) ASSERT_TRUE((*store)->Set(key, "v").ok());
      // One flush per list puts each list into a file of its own, so that there are separate files
      // to skip.
      ASSERT_TRUE((*store)->Flush().ok());
    }

    // A group no file holds: "g/abzz" lies inside the first file's key range,
    // so without its filter the file's data block would be read.
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableCount);
    // RocksDB keeps these counters per thread. Clearing them here leaves only the reads made by
    // the iterator below.
    rocksdb::get_perf_context()->Reset();
    // The upper bound is the group followed by the highest byte, so the range stays within one
    // group, which is what allows files to be skipped.
    auto it = (*store)->NewIterator({.LowerBound = "g/abzz", .UpperBound = "g/abzz\xff"});
    ASSERT_TRUE(it.ok());
    EXPECT_FALSE(it->SeekToFirst());
    it->Close();
    EXPECT_EQ(rocksdb::get_perf_context()->block_read_count, 0u);
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
    ASSERT_TRUE((*store)->Close().ok());
  }

  struct Walk {
    std::string lower, upper, seek;  // seek empty: from the lower bound
    std::vector<std::string> want;
  };
  // Bounds run from lower, included, to upper, excluded: "g/cccc1" sorts after "g/c", so seeking
  // "g/bbbb" below that bound yields "g/bbbb1" alone. The range from "g/b" to "g/b\xff" starts
  // with less than a full group and spans two files' worth of neighbours; looking up a single
  // group there would lose "g/b" or "g/bbbb1".
  const std::vector<Walk> walks = {
      {"g/aaaa", "g/aaaa\xff", "", {"g/aaaa1", "g/aaaa2", "g/aaaaLonger1"}},
      {"g/aaaa2", "g/aaaa\xff", "", {"g/aaaa2", "g/aaaaLonger1"}},
      {"g/aaaa", "", "", {"g/aaaa1", "g/aaaa2", "g/aaaaLonger1", "g/b", "g/bbbb1", "g/cccc1", "x"}},
      {"g/", "g/c", "g/bbbb", {"g/bbbb1"}},
      {"g/aaaa2", "g/cccc\xff", "", {"g/aaaa2", "g/aaaaLonger1", "g/b", "g/bbbb1", "g/cccc1"}},
      {"g/b", "g/b\xff", "", {"g/b", "g/bbbb1"}},
      {"g/cccc", "g/cccc\xff", "", {"g/cccc1"}},
      {"g/zzzz", "g/zzzz\xff", "", {}},
  };
  // Grouped as written, then without groups, then grouped differently: the
  // same keys every time.
  for (const KeyGroups& reopened :
       {groups, KeyGroups{}, KeyGroups{.area = "g/", .length = 2}}) {
    // The files keep the filters they were written with, for groups of four, so the other two
    // settings meet filters that do not match their own grouping.
    auto store = OpenStoreDir(dir_, "s", {.groups = reopened});
    ASSERT_TRUE(store.ok()) << store.error().message();
    for (const Walk& walk : walks) {
      auto it = (*store)->NewIterator({.LowerBound = walk.lower, .UpperBound = walk.upper});
      ASSERT_TRUE(it.ok());
      std::vector<std::string> got;
      for (bool valid = walk.seek.empty() ? it->SeekToFirst() : it->Seek(walk.seek); valid;
           valid = it->Next()) {
        // Copies the key into a string of its own before the iterator moves on.
        got.emplace_back(it->key());
      }
      EXPECT_EQ(got, walk.want) << "[" << walk.lower << ", " << walk.upper << ") length "
                                << reopened.length;
    }
    // Both keys are in group "bbbb", so the group alone cannot tell the present key from the
    // absent one.
    EXPECT_EQ((*store)->Get("g/bbbb1")->value(), "v");
    EXPECT_TRUE((*store)->Get("g/bbbb2").error().Is(NotFoundError()));
    ASSERT_TRUE((*store)->Close().ok());
  }
}

TEST_F(StoreTest, DatabasesAreNamespaces) {
  auto again = store_->NewDB("db1");
  ASSERT_TRUE(again.ok());
  // Asking for an existing name returns the same database object, not an error or a second
  // instance.
  EXPECT_EQ(*again, db_);
  EXPECT_EQ(db_->Namespace(), "$db1$");
  EXPECT_EQ(table_->Namespace(), "$db1$t1$");
  EXPECT_EQ(store_->NewDB("a b").error().message(), "invalid database name 'a b'");

  // "$db1$" and "$db1x$" must not overlap.
  auto neighbour = store_->NewDB("db1x");
  ASSERT_TRUE(neighbour.ok());
  // Same table name and, below, the same key as in db1, so only the database part keeps the
  // records apart. The closing "$" does that: the two prefixes already differ at their fifth
  // character.
  auto other = NewTable<uint64_t>("t1", std::make_shared<IntValueEncoder<uint64_t>>());
  (*neighbour)->AddTable(*other);
  // Written out of order on purpose: Inspect must list "a" before "b", with full keys, and leave
  // out both the neighbour's record and the raw key.
  ASSERT_TRUE(table_->Set("b", 2).ok());
  ASSERT_TRUE(table_->Set("a", 1).ok());
  ASSERT_TRUE((*other)->Set("a", 1).ok());
  ASSERT_TRUE(store_->Set("zz", "outside").ok());

  std::vector<std::string> seen;
  ASSERT_TRUE(
      db_->Inspect([&](std::string_view key, std::string_view) { seen.emplace_back(key); }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{table_->FullKey("a"), table_->FullKey("b")}));

  // Removes the records of this database only; the neighbour's record and the raw key "zz"
  // survive.
  ASSERT_TRUE(db_->Truncate().ok());
  EXPECT_EQ(*table_->Count(), 0);
  EXPECT_EQ(*(*other)->Count(), 1);
  EXPECT_TRUE(store_->Get("zz").ok());
  EXPECT_TRUE(table_->Set("c", 3).ok());  // tables stay open
}

// A table whose Close fails on demand.
class FakeTable : public TableInterface {
 public:
  FakeTable(std::string name, base::Error close_error)
      : name_(std::move(name)), close_error_(std::move(close_error)) {}
  base::Error Close() override {
    // Set before the error is returned, so a failed close still shows up as attempted.
    closed = true;
    return close_error_;
  }
  const std::string& Name() const override { return name_; }
  void SetDB(DB* db) override { this->db = db; }
  void SetNamespace(std::string ns) override { table_namespace = std::move(ns); }

  bool closed = false;
  DB* db = nullptr;
  std::string table_namespace;

 private:
  std::string name_;
  base::Error close_error_;
};

TEST_F(StoreTest, ClosingClosesEverythingAndKeepsTheLastError) {
  const base::Error failure = base::Error::New("cannot close");
  auto replaced = std::make_shared<FakeTable>("dup", failure);
  auto replacement = std::make_shared<FakeTable>("dup", base::Error());
  auto failing = std::make_shared<FakeTable>("zz", failure);
  db_->AddTable(replaced);
  // Same name as the table added before it, so it takes that table's place; the old one stays open
  // and its error must not appear.
  db_->AddTable(replacement);
  db_->AddTable(failing);
  EXPECT_EQ(replaced->table_namespace, "$db1$dup$");
  EXPECT_EQ(replacement->table_namespace, "$db1$dup$");
  EXPECT_EQ(replacement->db, db_);

  // The failing table does not cut the shutdown short: the other tables are closed and the engine
  // is released before its error is returned.
  base::Error err = store_->Close();
  EXPECT_TRUE(err.Is(failure));
  EXPECT_TRUE(store_->IsClosed());
  EXPECT_EQ(store_->RawDB(), nullptr);
  EXPECT_TRUE(replacement->closed);
  EXPECT_TRUE(failing->closed);
  EXPECT_FALSE(replaced->closed);  // no longer in the DB
  EXPECT_TRUE(table_->IsClosed());
  EXPECT_TRUE(store_->Close().ok());  // again: nothing to do
  EXPECT_TRUE(store_->Set("k", "v").Is(StoreClosedError()));
  // A separate locker gets the lock at once, so it was given up even though Close reported an
  // error.
  fsutils::Locker probe(store_->Path() + "/.fs.lock");
  EXPECT_TRUE(*probe.TryLock());
}

TEST_F(StoreTest, CommitAfterCloseIsReported) {
  auto tx = NewTx(table_.get(), false);
  ASSERT_TRUE(tx.ok());
  // Goes into the transaction's batch only, so the closed store is first noticed at Commit.
  ASSERT_TRUE(tx->Set("a", 1).ok());
  ASSERT_TRUE(store_->Close().ok());
  base::Error err = tx->Commit();
  EXPECT_EQ(err.message(), "commit batch failed: store closed");
  // The added text does not hide the cause, so callers can still test for the closed store.
  EXPECT_TRUE(err.Is(StoreClosedError()));
}

// Close runs on the event thread while other tasks still use the store: they
// must get errors, never a closed engine.
TEST_F(StoreTest, CloseWhileOthersUseTheStore) {
  constexpr int kWriters = 2;
  std::atomic<int> done{0};
  // Each writer stores into its own slot, and the slots are read only after the join, so they need
  // no lock.
  std::vector<base::Error> writer_errors(kWriters);
  base::Error reader_error;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Has no end of its own: the thread leaves when a write fails, which is what Close has to
      // bring about.
      for (uint64_t n = 0;; ++n) {
        base::Error err = table_->Set("w" + std::to_string(w) + "-" + std::to_string(n), n);
        if (!err.ok()) {
          writer_errors[w] = err;
          return;
        }
        done.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    while (true) {
      // Reads the range that writer 0 is extending at the same time, so walks and writes overlap
      // when the close comes.
      base::Error err = table_->Query().Prefix("w0").Limit(3).FindAll(
          [](Tx<uint64_t>&, Item<uint64_t>&) -> base::Result<bool> { return true; });
      if (!err.ok()) {
        reader_error = err;
        return;
      }
    }
  });
  // Waits for more than 200 successful writes, so that Close falls into running work and not
  // before the threads have started.
  ASSERT_TRUE(test_support::WaitUntil([&] { return done.load() > 200; }));
  ASSERT_TRUE(store_->Close().ok());
  // Also proves that each thread got its error; one whose calls kept succeeding would block here.
  for (std::thread& t : threads) t.join();
  for (const base::Error& err : writer_errors) {
    // Which error appears depends on timing: a call may find its table already closed, or get past
    // that check and then find the store closed.
    EXPECT_TRUE(err.Is(TableClosedError()) || err.Is(StoreClosedError())) << err.message();
  }
  EXPECT_TRUE(reader_error.Is(TableClosedError()) || reader_error.Is(StoreClosedError()))
      << reader_error.message();
}

TEST_F(OpenTest, QuitEventClosesOpenStores) {
  auto kept = OpenStoreDir(dir_, "kept");
  auto dropped = OpenStoreDir(dir_, "dropped");
  ASSERT_TRUE(kept.ok());
  ASSERT_TRUE(dropped.ok());
  dropped->reset();  // gone before the event: its handler must do nothing
  // The result is checked right after this returns, so the handlers have to finish their work
  // within the call.
  events::Notify(events::kQuit);
  // The flag is shared by the whole process and is cleared so that no later test finds it set.
  consts::IsQuitting = false;
  EXPECT_TRUE((*kept)->IsClosed());
}

}  // namespace
}  // namespace tarsk::kvstore
