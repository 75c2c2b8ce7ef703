/*
 * Walks a table's records through queries, in key order or by an index field, and checks exactly
 * which items reach the callback and in what order. A Recorder passes itself to FindAll as the
 * callback, so its lists show visited items, whatever the answer to them was. Queries come from
 * the table or from a transaction; in the second case the walk also finishes that transaction,
 * committing on success and discarding its writes on an error. The tests with tables of cases pair
 * a function that builds the query with the expected keys, and use a fresh query and Recorder for
 * each case.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvstore/errors.h"
#include "kvstore/fixture.h"
#include "kvstore/table.h"

namespace tarsk::kvstore {
namespace {

using testing::ScriptedEncoder;
using testing::StoreTest;
using testing::U64;

using Q = Query<uint64_t>;
using Visit = std::function<base::Result<bool>(Tx<uint64_t>&, Item<uint64_t>&)>;

// Records every item handed to the callback, which answers with `answer`.
struct Recorder {
  // The three lists grow together, so index i in each of them belongs to the same visited item.
  std::vector<std::string> keys;
  std::vector<uint64_t> values;
  std::vector<std::string> field_keys;
  // True counts the item and goes on, false ends the walk without an error, and an error ends it
  // unless it is the skip error.
  std::function<base::Result<bool>(const Item<uint64_t>&)> answer = [](const Item<uint64_t>&) {
    return base::Result<bool>(true);
  };

  base::Error Run(Q& query) {
    // The item is recorded before the answer is asked for, so skipped items and the item that
    // stops the walk are listed too.
    return query.FindAll([this](Tx<uint64_t>&, Item<uint64_t>& item) -> base::Result<bool> {
      keys.push_back(item.Key);
      values.push_back(item.Value);
      field_keys.emplace_back(item.FieldKey);
      return answer(item);
    });
  }
};

class QueryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    uint64_t value = 1;
    // Gives a=1, ab=2, b=3, c=4. Later checks are worked out from these numbers, and none is 0, so
    // a zero value means that no record was read.
    for (const char* key : {"a", "ab", "b", "c"}) ASSERT_TRUE(table_->Set(key, value++).ok());
  }
};

TEST_F(QueryTest, KeyWalks) {
  // Two of the answers below capture this by reference, so it has to stay in scope until the loop
  // has run.
  const base::Error skip = SkipItemError();
  struct Case {
    const char* name;
    std::function<void(Q&)> build;
    std::function<base::Result<bool>(const Item<uint64_t>&)> answer;
    std::vector<std::string> visited;
  };
  auto yes = [](const Item<uint64_t>&) { return base::Result<bool>(true); };
  // An offset is exclusive: ascending walks start after it, descending ones list only what sorts
  // before it. With a prefix set, the offset is appended to the prefix: Prefix("a").Offset("b")
  // stands at "ab", so nothing is left going up and only "a" going down. A limit counts accepted
  // items, so with every item skipped a limit of 1 is never reached and all four keys are visited.
  const Case cases[] = {
      {"everything", [](Q&) {}, yes, {"a", "ab", "b", "c"}},
      {"prefix", [](Q& q) { q.Prefix("a"); }, yes, {"a", "ab"}},
      {"offset skips the offset key", [](Q& q) { q.Offset("ab"); }, yes, {"b", "c"}},
      {"offset of a missing key", [](Q& q) { q.Offset("aa"); }, yes, {"ab", "b", "c"}},
      {"offset descending ends before it", [](Q& q) { q.Offset("ab").Desc(); }, yes, {"a"}},
      {"descending", [](Q& q) { q.Desc(); }, yes, {"c", "b", "ab", "a"}},
      {"prefix descending", [](Q& q) { q.Prefix("a").Desc(); }, yes, {"ab", "a"}},
      {"offset follows the prefix", [](Q& q) { q.Prefix("a").Offset("b"); }, yes, {}},
      {"offset after prefix", [](Q& q) { q.Prefix("a").Offset(""); }, yes, {"a", "ab"}},
      {"prefix with offset inside", [](Q& q) { q.Prefix("a").Offset("b").Desc(); }, yes, {"a"}},
      {"limit 0 walks nothing", [](Q& q) { q.Limit(0); }, yes, {}},
      {"negative limit walks all", [](Q& q) { q.Limit(-5); }, yes, {"a", "ab", "b", "c"}},
      {"limit 2", [](Q& q) { q.Limit(2); }, yes, {"a", "ab"}},
      {"limit 2 after offset", [](Q& q) { q.Offset("a").Limit(2); }, yes, {"ab", "b"}},
      {"limit 1 descending", [](Q& q) { q.Desc().Limit(1); }, yes, {"c"}},
      {"skipped items are not counted",
       [](Q& q) { q.Limit(1); },
       [&](const Item<uint64_t>&) { return base::Result<bool>(skip); },
       {"a", "ab", "b", "c"}},
      {"wrapped skip works too",
       [](Q& q) { q.Limit(1); },
       [&](const Item<uint64_t>& item) {
         // The skip error is recognised inside a wrapping error. "a" therefore does not use up the
         // limit of 1, and "ab" is accepted and fills it.
         return item.Key == "a" ? base::Result<bool>(base::Error::Wrap("later: ", skip))
                                : base::Result<bool>(true);
       },
       {"a", "ab"}},
      {"false stops at once",
       [](Q&) {},
       [](const Item<uint64_t>&) { return base::Result<bool>(false); },
       {"a"}},
      {"false after the limit counted one",
       [](Q& q) { q.Limit(3); },
       [](const Item<uint64_t>& item) { return base::Result<bool>(item.Key != "ab"); },
       {"a", "ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Q query = table_->Query();
    c.build(query);
    Recorder recorder;
    recorder.answer = c.answer;
    // Skipping items or stopping early with false is not a failure, so FindAll reports success in
    // these cases as well.
    EXPECT_TRUE(recorder.Run(query).ok());
    EXPECT_EQ(recorder.keys, c.visited);
  }
}

TEST_F(QueryTest, ItemsCarryValuesUnlessKeysOnly) {
  Recorder all, keys_only;
  Q query = table_->Query();
  ASSERT_TRUE(all.Run(query).ok());
  EXPECT_EQ(all.values, (std::vector<uint64_t>{1, 2, 3, 4}));
  Q keys_query = table_->Query();
  keys_query.KeysOnly();
  ASSERT_TRUE(keys_only.Run(keys_query).ok());
  EXPECT_EQ(keys_only.keys, (std::vector<std::string>{"a", "ab", "b", "c"}));
  // KeysOnly leaves the value at 0, while the keys are the same as in a full walk.
  EXPECT_EQ(keys_only.values, (std::vector<uint64_t>{0, 0, 0, 0}));
}

TEST_F(QueryTest, CallbackErrorsComeBackUnchanged) {
  const base::Error stop = base::Error::New("stop here");
  Recorder recorder;
  // This is not the skip error, so the walk ends on the first item and hands it back without
  // adding any text of its own.
  recorder.answer = [&](const Item<uint64_t>&) { return base::Result<bool>(stop); };
  Q query = table_->Query();
  base::Error err = recorder.Run(query);
  EXPECT_TRUE(err.Is(stop));
  EXPECT_EQ(err.message(), "stop here");
  EXPECT_EQ(recorder.keys.size(), 1u);

  // Built without a table or a transaction, so FindAll has nothing to read from and says so in its
  // error.
  Q orphan;
  EXPECT_EQ(
      orphan.FindAll([](Tx<uint64_t>&, Item<uint64_t>&) -> base::Result<bool> { return true; })
          .message(),
      "current query require 'table' or 'tx'");
}

TEST_F(QueryTest, WritesInQueries) {
  // A read query hands out a read-only transaction.
  base::Error refused;
  base::Error err = table_->Query().Limit(1).FindAll(
      [&](Tx<uint64_t>& tx, Item<uint64_t>& item) -> base::Result<bool> {
        // Kept in an outer variable instead of being returned, so the refused write does not end
        // the walk and both results can be checked.
        refused = tx.Set(item.Key + "-copy", item.Value);
        return true;
      });
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(refused.message(), "can not set value in readonly transaction");
  EXPECT_FALSE(*table_->Exist("a-copy"));

  // ForUpdate commits what the callback wrote once the walk ends.
  err = table_->Query().ForUpdate().Prefix("a").FindAll(
      [&](Tx<uint64_t>& tx, Item<uint64_t>& item) -> base::Result<bool> {
        // The new keys begin with "x", outside the prefix "a", so the walk does not meet its own
        // output. Values 1 and 2 become 10 and 20.
        if (base::Error e = tx.Set("x" + item.Key, item.Value * 10); !e.ok()) return e;
        if (base::Error e = tx.Delete(item.Key); !e.ok()) return e;
        return true;
      });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(*table_->Get("xa"), 10u);
  EXPECT_EQ(*table_->Get("xab"), 20u);
  EXPECT_FALSE(*table_->Exist("a"));

  // A failing walk discards them.
  const base::Error failure = base::Error::New("no");
  // "a" and "ab" were deleted above, so the first item is "b" and "yb" is the one key written
  // before the failure.
  err = table_->Query().ForUpdate().FindAll(
      [&](Tx<uint64_t>& tx, Item<uint64_t>& item) -> base::Result<bool> {
        EXPECT_TRUE(tx.Set("y" + item.Key, 1).ok());
        return failure;
      });
  EXPECT_TRUE(err.Is(failure));
  EXPECT_FALSE(*table_->Exist("yb"));
}

TEST_F(QueryTest, ExceptionsBecomeErrorsAndDiscardWrites) {
  // The exception does not leave FindAll; its text is appended to "execute query failed: ", unlike
  // returned errors, which keep their message.
  base::Error err = table_->Query().ForUpdate().FindAll(
      [&](Tx<uint64_t>& tx, Item<uint64_t>&) -> base::Result<bool> {
        EXPECT_TRUE(tx.Set("written", 1).ok());
        throw std::runtime_error("boom");
      });
  EXPECT_EQ(err.message(), "execute query failed: boom");
  EXPECT_FALSE(*table_->Exist("written"));

  auto tx = NewTx(table_.get(), false);
  ASSERT_TRUE(tx->Set("also-written", 1).ok());
  // The callback throws after the transaction already holds a write. The walk discards that write
  // and finishes the transaction, so the later Set is refused.
  err = tx->Query().FindAll([](Tx<uint64_t>&, Item<uint64_t>&) -> base::Result<bool> {
    throw std::runtime_error("bang");
  });
  EXPECT_EQ(err.message(), "execute query failed: bang");
  EXPECT_FALSE(*table_->Exist("also-written"));
  EXPECT_TRUE(tx->Set("late", 1).Is(TxFinishedError()));
}

TEST_F(QueryTest, QueryInTransactionSeesItsWritesAndFinishesIt) {
  auto tx = NewTx(table_.get(), false);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Set("aa", 9).ok());
  ASSERT_TRUE(tx->Delete("ab").ok());
  ASSERT_TRUE(tx->Set("b", 7).ok());  // outside the prefix
  Recorder recorder;
  Q query = tx->Query();
  // The walk sees stored records and pending writes as one: "a" is stored, "aa" is pending, and
  // "ab" is hidden by the pending delete.
  query.Prefix("a");
  ASSERT_TRUE(recorder.Run(query).ok());
  EXPECT_EQ(recorder.keys, (std::vector<std::string>{"a", "aa"}));
  EXPECT_EQ(recorder.values, (std::vector<uint64_t>{1, 9}));

  // The walk committed the transaction.
  EXPECT_EQ(*table_->Get("aa"), 9u);
  EXPECT_FALSE(*table_->Exist("ab"));
  // The commit covers the whole transaction, including writes that the query's prefix left out.
  EXPECT_EQ(*table_->Get("b"), 7u);
  EXPECT_TRUE(tx->Set("late", 1).Is(TxFinishedError()));

  Recorder descending;
  auto tx2 = NewTx(table_.get(), false);
  ASSERT_TRUE(tx2->Set("bb", 1).ok());
  Q reverse = tx2->Query();
  reverse.Prefix("b").Desc();
  ASSERT_TRUE(descending.Run(reverse).ok());
  // A key sorts before longer keys that begin with it, so going down "bb" comes ahead of "b".
  EXPECT_EQ(descending.keys, (std::vector<std::string>{"bb", "b"}));
}

class FieldQueryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The field is added before the records, so each Set below has f1 to index. The digit in each
    // key equals its value, which makes the expected orders easy to read.
    ASSERT_TRUE(table_->AddField("f1").ok());
    ASSERT_TRUE(table_->Set("k1", 1).ok());
    ASSERT_TRUE(table_->Set("k5", 5).ok());
    ASSERT_TRUE(table_->Set("k9", 9).ok());
  }
};

TEST_F(FieldQueryTest, FieldWalks) {
  struct Case {
    const char* name;
    std::function<void(Q&)> build;
    std::vector<std::string> visited;
  };
  // Here Offset takes an encoded field value, not a record key. FieldLte leaves out its own
  // operand: with 5 only k1 remains, and after 2 then 9 the bound is 9, giving k1 and k5. The
  // values 1, 5 and 9 share the first seven bytes of their encoding, so that prefix matches all
  // three, while the full encoding of 9 matches k9 alone. A field that was not added gives an
  // empty walk, not an error.
  const Case cases[] = {
      {"ascending", [](Q& q) { q.FieldAsc("f1"); }, {"k1", "k5", "k9"}},
      {"descending", [](Q& q) { q.FieldDesc("f1").Desc(); }, {"k9", "k5", "k1"}},
      {"lte is exclusive", [](Q& q) { q.FieldAsc("f1").FieldLte("f1", 5); }, {"k1"}},
      {"last lte wins",
       [](Q& q) { q.FieldAsc("f1").FieldLte("f1", 2).FieldLte("f1", 9); },
       {"k1", "k5"}},
      {"lte descending", [](Q& q) { q.FieldDesc("f1").Desc().FieldLte("f1", 9); }, {"k5", "k1"}},
      {"lte ignored after a descending offset",
       [](Q& q) { q.FieldDesc("f1").Desc().Offset(U64(9)).FieldLte("f1", 5); },
       {"k5", "k1"}},
      {"offset value starts there and skips it",
       [](Q& q) { q.FieldAsc("f1").Offset(U64(5)); },
       {"k9"}},
      {"offset value that is not there",
       [](Q& q) { q.FieldAsc("f1").Offset(U64(4)); },
       {"k5", "k9"}},
      {"limit", [](Q& q) { q.FieldAsc("f1").Limit(2); }, {"k1", "k5"}},
      {"limit 0", [](Q& q) { q.FieldAsc("f1").Limit(0); }, {}},
      {"field prefix", [](Q& q) { q.FieldPrefix("f1", U64(5).substr(0, 7)); }, {"k1", "k5", "k9"}},
      {"field prefix of one value", [](Q& q) { q.FieldPrefix("f1", U64(9)); }, {"k9"}},
      {"unknown field", [](Q& q) { q.FieldAsc("f2"); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Q query = table_->Query();
    c.build(query);
    Recorder recorder;
    ASSERT_TRUE(recorder.Run(query).ok());
    EXPECT_EQ(recorder.keys, c.visited);
  }
}

TEST_F(FieldQueryTest, ItemsCarryValuesAndIndexKeys) {
  Recorder recorder;
  Q query = table_->Query();
  query.FieldAsc("f1");
  ASSERT_TRUE(recorder.Run(query).ok());
  EXPECT_EQ(recorder.values, (std::vector<uint64_t>{1, 5, 9}));
  EXPECT_EQ(recorder.field_keys[1], table_->ComposeFieldKey("k5", "f1", U64(5)));
}

TEST_F(FieldQueryTest, PagesResumeFromTheLastFieldKey) {
  std::vector<std::string> pages;
  std::string resume;
  // Three pages carry a record and the fourth is empty and ends the loop. The bound of five stops
  // a resume key that does not advance from looping for ever.
  for (int page = 0; page < 5; ++page) {
    Q query = table_->Query();
    query.FieldAsc("f1").Limit(1);
    if (!resume.empty()) query.FieldOffset(resume);
    Recorder recorder;
    ASSERT_TRUE(recorder.Run(query).ok());
    if (recorder.keys.empty()) break;
    pages.push_back(recorder.keys[0]);
    // The index key holds both the field value and the record key, so it marks one exact entry
    // even where several records share a value.
    resume = recorder.field_keys[0];
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"k1", "k5", "k9"}));
}

TEST_F(FieldQueryTest, EntriesWithoutRecordsArePassedOver) {
  ASSERT_TRUE(table_->DeleteRange("k1", "k2").ok());  // the index entry of k1 stays
  Recorder recorder;
  Q query = table_->Query();
  // An entry passed over must not count towards the limit, or this walk would end before it
  // reached k5.
  query.FieldAsc("f1").Limit(1);
  ASSERT_TRUE(recorder.Run(query).ok());
  EXPECT_EQ(recorder.keys, std::vector<std::string>{"k5"});

  Recorder keys_only;  // does not read records, so it still sees the entry
  Q keys_query = table_->Query();
  keys_query.FieldAsc("f1").KeysOnly().Limit(1);
  ASSERT_TRUE(keys_only.Run(keys_query).ok());
  EXPECT_EQ(keys_only.keys, std::vector<std::string>{"k1"});
}

TEST_F(FieldQueryTest, KeyWalkOverTheIndexArea) {
  Recorder recorder;
  Q query = table_->Query();
  // Without a field or prefix, this moves the key walk from the records to the index entries, of
  // which there is one per record.
  query.ForField();
  ASSERT_TRUE(recorder.Run(query).ok());
  ASSERT_EQ(recorder.keys.size(), 3u);
  const std::string area = table_->FieldKey("");  // NS "F$"
  // Item keys are relative to the area being walked, so the area's own prefix is cut from the
  // composed key before comparing.
  EXPECT_EQ(recorder.keys[0], table_->ComposeFieldKey("k1", "f1", U64(1)).substr(area.size()));
  EXPECT_EQ(recorder.values, (std::vector<uint64_t>{0, 0, 0}));
}

TEST_F(FieldQueryTest, WritesDuringAWalkOverABatch) {
  // The batch already holds a write, so the walk iterates over it while the
  // callback keeps writing; every item must still come out whole.
  auto tx = NewTx(table_.get(), false);
  ASSERT_TRUE(tx->Set("k3", 3).ok());
  Q query = tx->Query();
  query.FieldAsc("f1");
  std::vector<std::string> decoded;
  auto visit = [&](Tx<uint64_t>& walk_tx, Item<uint64_t>& item) -> base::Result<bool> {
    // Value 0 sorts before every entry the walk has yet to reach.
    for (int i = 0; i < 50; ++i) {
      // Each of the four visited items adds 50 records, so the batch grows by 200 sets in the
      // middle of the walk.
      if (base::Error e = walk_tx.Set("w" + item.Key + std::to_string(i), 0); !e.ok()) return e;
    }
    // Decoded only after the writes: a FieldKey pointing into batch memory that those writes had
    // moved would show up here as a failed or wrong decode.
    auto parts = table_->DecodeFieldKey("f1", item.FieldKey);
    if (!parts.ok()) return parts.error();
    decoded.emplace_back(parts->key);
    return true;
  };
  base::Error err = query.FindAll(visit);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(decoded, (std::vector<std::string>{"k1", "k3", "k5", "k9"}));
  // "w", "k9" and "49" make the last key written for the last item, so the walk's final writes
  // were committed too.
  EXPECT_TRUE(*table_->Exist("wk949"));
}

TEST_F(FieldQueryTest, ResumingAtAGoneEntrySkipsNothingElse) {
  // Every record indexes an empty field value; the walk resumes from the key of
  // an entry that no longer exists, so the first entry it meets must be kept.
  auto encoder = std::make_shared<ScriptedEncoder>();
  encoder->field = [](uint64_t, std::string_view) -> base::Result<std::string> {
    return std::string();
  };
  auto table = *NewTable<uint64_t>("t8", encoder);
  db_->AddTable(table);
  ASSERT_TRUE(table->AddField("f1").ok());
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(table->Set(key, 1).ok());
  Recorder recorder;
  Q query = table->Query();
  // Equal field values leave the record key to decide the order: "a", then the absent "aa", then
  // "b". The walk lands on "b", which is not the offset itself and so must not be skipped as if it
  // were.
  query.FieldAsc("f1").FieldOffset(table->ComposeFieldKey("aa", "f1", ""));
  ASSERT_TRUE(recorder.Run(query).ok());
  EXPECT_EQ(recorder.keys, (std::vector<std::string>{"b", "c"}));
}

TEST_F(FieldQueryTest, OperandThatCannotBeEncoded) {
  auto encoder = std::make_shared<ScriptedEncoder>();
  encoder->field = [](uint64_t, std::string_view name) -> base::Result<std::string> {
    return base::Error::New("no field " + std::string(name));
  };
  auto table = *NewTable<uint64_t>("t9", encoder);
  db_->AddTable(table);
  // The table is empty, so the error comes from encoding the operand, not from a record. The
  // builder calls are chained and return no error, so it surfaces in FindAll.
  base::Error err = table->Query().FieldAsc("f1").FieldLte("g", 1).FindAll(
      [](Tx<uint64_t>&, Item<uint64_t>&) -> base::Result<bool> { return true; });
  EXPECT_EQ(err.message(), "encode field 'g' value failed: no field g");
}

}  // namespace
}  // namespace tarsk::kvstore
