/*
 * Pins down how typed tables behave on the key-value store: the exact bytes of record and index
 * keys, the rules for names and lengths, and what transactions show, hide and refuse. Many tests
 * drive the fixture's table_, which is already attached to a db and a store, and then compare its
 * answers with the raw keys found in that store. Records live under $db$table$K$, index entries
 * under $db$table$F$field$, and a normal write keeps the two in step inside one transaction. The
 * closing test covers the integer encodings that tables use for their values.
 */
#include "kvstore/table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kvstore/errors.h"
#include "kvstore/fixture.h"

namespace tarsk::kvstore {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ScriptedEncoder;
using testing::StoreTest;
using testing::U64;

using TableTest = StoreTest;

// The expected key reads $keys$keys$K$abc, where 0x24 is the dollar sign and db and table happen
// to share a name. These bytes are the stored format, so changing the layout would leave records
// already written out of reach of later lookups.
TEST_F(TableTest, RecordKeyIsByteExact) {
  // The key store's own layout: DB keys, table keys.
  auto keys_db = store_->NewDB("keys");
  ASSERT_TRUE(keys_db.ok());
  auto table = NewTable<uint64_t>("keys", std::make_shared<IntValueEncoder<uint64_t>>());
  ASSERT_TRUE(table.ok());
  (*keys_db)->AddTable(*table);
  ASSERT_TRUE((*table)->Set("abc", 1700000000).ok());

  const std::string key = Bytes({0x24, 0x6B, 0x65, 0x79, 0x73, 0x24, 0x6B, 0x65, 0x79, 0x73, 0x24,
                                 0x4B, 0x24, 0x61, 0x62, 0x63});
  EXPECT_EQ(Hex((*table)->FullKey("abc")), Hex(key));
  auto stored = store_->Get(key);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  // 1700000000 is 0x6553F100, stored as eight big-endian bytes with leading zeros.
  EXPECT_EQ(Hex(stored->value()), Hex(Bytes({0x00, 0x00, 0x00, 0x00, 0x65, 0x53, 0xF1, 0x00})));
  // One key in the whole store: making a db or a table writes nothing by itself, and a table
  // without fields adds no index entry.
  EXPECT_EQ(RawKeys(), std::vector<std::string>{key});
}

TEST_F(TableTest, FieldIndexKeyIsByteExactAndDecodes) {
  ASSERT_TRUE(table_->AddField("f1").ok());
  ASSERT_TRUE(table_->Set("abc", 1700000000).ok());

  // Spelled out, this is $db1$t1$F$f1$, the eight bytes of the field value, two zero bytes, the
  // record key abc, and a two-byte big-endian length of the field value (00 08). With the value
  // ahead of the record key, entries of one field sort by value first and by key second.
  const std::string index_key =
      Bytes({0x24, 0x64, 0x62, 0x31, 0x24, 0x74, 0x31, 0x24, 0x46, 0x24, 0x66, 0x31, 0x24, 0x00,
             0x00, 0x00, 0x00, 0x65, 0x53, 0xF1, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x00, 0x08});
  EXPECT_EQ(Hex(table_->ComposeFieldKey("abc", "f1", U64(1700000000))), Hex(index_key));
  ASSERT_EQ(IndexKeys(*table_, "f1"), std::vector<std::string>{index_key});
  auto stored = store_->Get(index_key);
  ASSERT_TRUE(stored.ok());
  // An index entry carries everything in its key, so the stored value stays empty.
  EXPECT_EQ(stored->value(), "");

  // The field value here itself starts with zero bytes, so looking for the 00 00 separator would
  // split the key in the wrong place. The length at the very end is what tells where the value
  // stops and the record key starts.
  auto parts = table_->DecodeFieldKey("f1", index_key);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(Hex(parts->field_value), Hex(U64(1700000000)));
  EXPECT_EQ(parts->key, "abc");
}

// The trailing length comes from stored bytes, so decoding has to check it against the bytes
// really present before cutting the key apart. A bad length must give an error, not a read outside
// the string.
TEST_F(TableTest, DecodeFieldKeyNeverReadsPastTheKey) {
  // The prefix ends with the field name and has no closing dollar sign, which is why the cases
  // below add one themselves.
  const std::string prefix = table_->FieldKey("f1");  // n bytes
  struct Case {
    const char* name;
    std::string key;
    bool ok;
    std::string value;
    std::string record_key;
  };
  // After the prefix and its dollar sign at least four bytes are needed: two for the separator and
  // two for the length. In the case one past the end, four bytes (v, 00, 00, k) stand before the
  // length, but a length of 3 plus the separator needs five, so it is refused. With vvv the same
  // length needs exactly the five bytes present, which leaves an empty record key, and that is
  // valid.
  const Case cases[] = {
      {"empty", "", false, "", ""},
      {"one byte short of the minimum", prefix + "$" + Bytes({0, 0, 0}), false, "", ""},
      {"minimum: empty value and key", prefix + "$" + Bytes({0, 0, 0, 0}), true, "", ""},
      {"length claims the whole world",
       prefix + "$" + "v" + Bytes({0, 0}) + "k" + Bytes({0xFF, 0xFF}), false, "", ""},
      {"length one past the end", prefix + "$" + "v" + Bytes({0, 0}) + "k" + Bytes({0x00, 0x03}),
       false, "", ""},
      {"length leaves an empty key", prefix + "$" + "vvv" + Bytes({0, 0, 0x00, 0x03}), true, "vvv",
       ""},
      {"regular", table_->ComposeFieldKey("key", "f1", "value"), true, "value", "key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = table_->DecodeFieldKey("f1", c.key);
    ASSERT_EQ(parts.ok(), c.ok);
    if (!c.ok) {
      // Every malformed key gives the same text, whichever check it failed.
      EXPECT_EQ(parts.error().message(), "invalid field key");
      continue;
    }
    EXPECT_EQ(parts->field_value, c.value);
    EXPECT_EQ(parts->key, c.record_key);
  }
}

TEST_F(TableTest, NamesAreChecked) {
  auto encoder = std::make_shared<IntValueEncoder<uint64_t>>();
  EXPECT_TRUE(NewTable<uint64_t>("keys", encoder).ok());
  // The dollar sign separates the parts of a stored key, so a name holding one would make keys
  // ambiguous. Empty names, blanks and slashes are refused as well.
  for (const char* bad : {"k$", "", "a b", "a/b"}) {
    auto table = NewTable<uint64_t>(bad, encoder);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().message(), "invalid table name '" + std::string(bad) + "'");
  }
  EXPECT_EQ(table_->AddField("f$").message(), "invalid field name 'f$'");
  // The list is refused because of its middle name, and f2, which follows the bad one, is not
  // added. The check of field_names below proves that, and also that f1 is listed once.
  EXPECT_EQ(table_->AddFields({"f1", "", "f2"}).message(), "invalid field name ''");
  EXPECT_TRUE(table_->AddField("f1").ok());  // again: no change
  EXPECT_EQ(table_->raw().field_names(), std::vector<std::string>{"f1"});
}

// Only writes have to refuse a long key. No record can exist under such a key, so reading it is an
// ordinary miss and deleting it has nothing to do.
TEST_F(TableTest, KeyLengthLimitAppliesToWritesOnly) {
  // The limit is inclusive: a key of exactly kMaxKeyLength bytes is stored and read back, and one
  // byte more is refused.
  const std::string longest(kMaxKeyLength, 'k');
  const std::string too_long(kMaxKeyLength + 1, 'k');
  EXPECT_TRUE(table_->Set(longest, 1).ok());
  EXPECT_EQ(*table_->Get(longest), 1u);

  using Write = std::function<base::Error()>;
  // Each way to write is listed, since a path that skipped the check would let in a key the others
  // refuse. A new write method belongs in this list.
  const std::pair<const char*, Write> writes[] = {
      {"Set", [&] { return table_->Set(too_long, 1); }},
      {"SetSync", [&] { return table_->SetSync(too_long, 1); }},
      {"Insert", [&] { return table_->Insert(too_long, 1); }},
      {"Tx.Set",
       [&] { return table_->WriteTx([&](Tx<uint64_t>& tx) { return tx.Set(too_long, 1); }); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    base::Error err = write();
    EXPECT_TRUE(err.Is(KeyTooLongError()));
    EXPECT_EQ(err.message(), "too long key");
  }
  EXPECT_TRUE(table_->Get(too_long).error().Is(NotFoundError()));
  EXPECT_TRUE(table_->Delete(too_long).ok());
}

// Set reads the old record, removes the index entry for its value and adds the one for the new
// value. Going from 5 to 7 therefore leaves one entry, and setting 7 again still leaves one.
TEST_F(TableTest, IndexFollowsTheValue) {
  ASSERT_TRUE(table_->AddField("f1").ok());
  auto entries = [&] { return IndexKeys(*table_, "f1"); };
  const std::string at5 = table_->ComposeFieldKey("k", "f1", U64(5));
  const std::string at7 = table_->ComposeFieldKey("k", "f1", U64(7));
  const std::string at9 = table_->ComposeFieldKey("k", "f1", U64(9));

  ASSERT_TRUE(table_->Set("k", 5).ok());
  EXPECT_EQ(entries(), std::vector<std::string>{at5});
  ASSERT_TRUE(table_->Set("k", 7).ok());
  EXPECT_EQ(entries(), std::vector<std::string>{at7});
  ASSERT_TRUE(table_->Set("k", 7).ok());
  EXPECT_EQ(entries(), std::vector<std::string>{at7});
  // Insert trusts the key to be new, so the old entry stays.
  ASSERT_TRUE(table_->Insert("k", 9).ok());
  EXPECT_EQ(entries(), (std::vector<std::string>{at7, at9}));
  EXPECT_EQ(*table_->Get("k"), 9u);

  // Delete works out which index entries to drop from the value stored now, which is 9. It knows
  // nothing of the leftover entry for 7.
  ASSERT_TRUE(table_->Delete("k").ok());
  EXPECT_EQ(entries(), std::vector<std::string>{at7});  // the value 9's entry went with it
  EXPECT_TRUE(table_->Get("k").error().Is(NotFoundError()));

  // Several index updates in one transaction see each other's writes.
  ASSERT_TRUE(table_
                  ->WriteTx([](Tx<uint64_t>& tx) {
                    // The second Set must find the uncommitted 1 to remove its index entry. If it
                    // looked only at committed data, entries for both 1 and 2 would remain.
                    if (auto err = tx.Set("m", 1); !err.ok()) return err;
                    return tx.Set("m", 2);
                  })
                  .ok());
  // The entry for m comes first although m sorts after k, because entries are ordered by value and
  // 2 is below 7.
  EXPECT_EQ(entries(), (std::vector<std::string>{table_->ComposeFieldKey("m", "f1", U64(2)), at7}));
}

// Dropping a field clears its index entries but leaves the records, the other field's entries and
// the field's registration alone. Later writes are therefore indexed under it again.
TEST_F(TableTest, DropFieldRemovesItsEntriesOnly) {
  ASSERT_TRUE(table_->AddFields({"f1", "f2"}).ok());
  ASSERT_TRUE(table_->Set("a", 1).ok());
  ASSERT_TRUE(table_->Set("b", 2).ok());
  ASSERT_TRUE(table_->DropField("f1").ok());
  EXPECT_TRUE(IndexKeys(*table_, "f1").empty());
  EXPECT_EQ(IndexKeys(*table_, "f2").size(), 2u);
  EXPECT_EQ(*table_->Count(), 2);
  ASSERT_TRUE(table_->Set("c", 3).ok());  // still a field, so indexed again
  EXPECT_EQ(IndexKeys(*table_, "f1"),
            std::vector<std::string>{table_->ComposeFieldKey("c", "f1", U64(3))});
}

TEST_F(TableTest, DeleteAndCount) {
  EXPECT_EQ(*table_->Count(), 0);
  EXPECT_TRUE(table_->Delete("missing").ok());
  // An empty key list is a valid request that does nothing.
  EXPECT_TRUE(table_->Delete({}).ok());
  ASSERT_TRUE(table_->Set("a", 1).ok());
  ASSERT_TRUE(table_->Set("b", 2).ok());
  ASSERT_TRUE(table_->Set("c", 3).ok());
  ASSERT_TRUE(table_->Set("\xff", 4).ok());  // beyond the counted range
  // Count gives 3 although four records exist, as the key 0xff sorts past the end of the range it
  // scans. Exist looks the key up directly and still finds it.
  EXPECT_EQ(*table_->Count(), 3);
  EXPECT_TRUE(*table_->Exist("\xff"));

  ASSERT_TRUE(table_->Delete({"a", "c", "missing"}).ok());
  EXPECT_FALSE(*table_->Exist("a"));
  EXPECT_TRUE(*table_->Exist("b"));
  // Only b is left within the counted range. The missing key in the list did not stop a and c from
  // being deleted.
  EXPECT_EQ(*table_->Count(), 1);

  // With no keys there is no transaction, so even an unattached table answers ok.
  auto loose = NewTable<uint64_t>("loose", std::make_shared<IntValueEncoder<uint64_t>>());
  EXPECT_TRUE((*loose)->Delete({}).ok());
  EXPECT_EQ((*loose)->Delete("x").message(), "the table has not been added to a db");
}

// The range includes its start and excludes its end, so a, ab and b go while c stays. The values
// are not read on the way, so the index entries are not removed: all four remain, three of them
// for records that are gone.
TEST_F(TableTest, DeleteRangeLeavesIndexEntries) {
  ASSERT_TRUE(table_->AddField("f1").ok());
  for (const char* key : {"a", "ab", "b", "c"}) ASSERT_TRUE(table_->Set(key, 1).ok());
  ASSERT_TRUE(table_->DeleteRange("a", "c").ok());
  for (const char* key : {"a", "ab", "b"}) EXPECT_FALSE(*table_->Exist(key)) << key;
  EXPECT_TRUE(*table_->Exist("c"));
  EXPECT_EQ(IndexKeys(*table_, "f1").size(), 4u);

  // Ranges that hold nothing delete nothing, and the store keeps taking writes.
  for (const auto& [start, end] : {std::pair{"d", "c"}, std::pair{"c", "c"}}) {
    EXPECT_TRUE(table_->DeleteRange(start, end).ok()) << start << ".." << end;
    EXPECT_TRUE(*table_->Exist("c"));
    EXPECT_TRUE(table_->Set("e", 5).ok());
    EXPECT_EQ(*table_->Get("e"), 5u);
  }
}

// Truncate removes both records and index entries of one table, yet keeps the field registered.
// The second table has the same record key, so only the table part of the stored key tells the two
// records apart.
TEST_F(TableTest, TruncateEmptiesOnlyThisTable) {
  auto other = AddTable("t2");
  auto same_prefix = AddTable("t1x");  // "$db1$t1x$" must not fall into "$db1$t1$"
  ASSERT_TRUE(table_->AddField("f1").ok());
  ASSERT_TRUE(table_->Set("a", 1).ok());
  ASSERT_TRUE(other->Set("a", 1).ok());
  ASSERT_TRUE(same_prefix->Set("a", 1).ok());
  ASSERT_TRUE(table_->Truncate().ok());
  EXPECT_EQ(*table_->Count(), 0);
  EXPECT_TRUE(IndexKeys(*table_, "f1").empty());
  EXPECT_EQ(*other->Count(), 1);
  EXPECT_EQ(*same_prefix->Count(), 1);
  EXPECT_EQ(table_->raw().field_names(), std::vector<std::string>{"f1"});
}

TEST_F(TableTest, ClosedTableRefusesWithExactText) {
  auto keys = AddTable("keys");
  ASSERT_TRUE(keys->Set("a", 1).ok());
  // This transaction is opened before the table closes, so the Tx entries below show that closing
  // also stops work already under way.
  auto tx = NewTx(keys.get(), false);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(keys->Close().ok());

  auto noop = [](Tx<uint64_t>&) { return base::Error(); };
  auto visit = [](Tx<uint64_t>&, Item<uint64_t>&) -> base::Result<bool> { return true; };
  using Op = std::function<base::Error()>;
  // Reads, writes, both transaction kinds, queries and the open transaction must all give the same
  // error. The text names the table, while Is still matches the plain TableClosedError inside it.
  const std::pair<const char*, Op> ops[] = {
      {"Set", [&] { return keys->Set("a", 2); }},
      {"SetSync", [&] { return keys->SetSync("a", 2); }},
      {"Insert", [&] { return keys->Insert("b", 2); }},
      {"Get", [&] { return keys->Get("a").error(); }},
      {"Exist", [&] { return keys->Exist("a").error(); }},
      {"Delete", [&] { return keys->Delete("a"); }},
      {"DeleteRange", [&] { return keys->DeleteRange("a", "b"); }},
      {"Truncate", [&] { return keys->Truncate(); }},
      {"WriteTx", [&] { return keys->WriteTx(noop); }},
      {"WriteTxSync", [&] { return keys->WriteTxSync(noop); }},
      {"ReadTx", [&] { return keys->ReadTx(noop); }},
      {"Query", [&] { return keys->Query().FindAll(visit); }},
      {"Tx.Get", [&] { return tx->Get("a").error(); }},
      {"Tx.Delete", [&] { return tx->Delete("a"); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    base::Error err = op();
    EXPECT_EQ(err.message(), "table 'keys' closed: table closed");
    EXPECT_TRUE(err.Is(TableClosedError()));
  }
  EXPECT_EQ(*keys->Count(), 1);  // still answers
  EXPECT_TRUE(keys->AddField("f1").ok());
}

TEST_F(TableTest, FailingWriteTxWritesNothing) {
  // The callback's own error has to come back unchanged, in text and in identity, so that callers
  // can test for it with Is.
  const base::Error failure = base::Error::New("changed my mind");
  base::Error err = table_->WriteTx([&](Tx<uint64_t>& tx) {
    EXPECT_TRUE(tx.Set("a", 1).ok());
    EXPECT_TRUE(tx.Set("b", 2).ok());
    EXPECT_EQ(*tx.Get("a"), 1u);  // its own writes are visible inside
    return failure;
  });
  EXPECT_TRUE(err.Is(failure));
  EXPECT_EQ(err.message(), "changed my mind");
  // Both Set calls succeeded inside the callback, so the zero shows that the returned error
  // discarded them together.
  EXPECT_EQ(*table_->Count(), 0);
}

TEST_F(TableTest, TransactionRules) {
  ASSERT_TRUE(table_->Set("a", 1).ok());
  base::Error err = table_->ReadTx([](Tx<uint64_t>& tx) {
    EXPECT_EQ(tx.Set("a", 2).message(), "can not set value in readonly transaction");
    EXPECT_EQ(tx.Insert("a", 2).message(), "can not set value in readonly transaction");
    EXPECT_EQ(tx.Delete("a").message(), "can not delete value in readonly transaction");
    EXPECT_EQ(*tx.Get("a"), 1u);
    return base::Error();
  });
  EXPECT_TRUE(err.ok());

  // A write-only transaction writes and deletes, commits them together, and
  // refuses reads.
  err = table_->WriteOnlyTx([this](Tx<uint64_t>& tx) {
    EXPECT_TRUE(tx.Set("w1", 5).ok());
    EXPECT_TRUE(tx.Set("w2", 6).ok());
    EXPECT_TRUE(tx.Delete("a").ok());
    EXPECT_EQ(tx.Get("w1").error().message(), "can not read in a write-only transaction");
    EXPECT_EQ(tx.raw().NewIterator("", "").error().message(),
              "can not read in a write-only transaction");
    // This read goes through the table and not through the transaction, so it sees committed data
    // only.
    EXPECT_FALSE(*table_->Exist("w1"));  // nothing visible before the commit
    return base::Error();
  });
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(*table_->Get("w1"), 5u);
  EXPECT_EQ(*table_->Get("w2"), 6u);
  EXPECT_FALSE(*table_->Exist("a"));
  // Puts back the record that the write-only transaction deleted.
  ASSERT_TRUE(table_->Set("a", 1).ok());

  // Explicit transactions: nothing is seen before the commit, and a finished
  // transaction refuses further use.
  auto tx = NewTx(table_.get(), false);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Set("b", 2).ok());
  EXPECT_FALSE(*table_->Exist("b"));
  ASSERT_TRUE(tx->CommitSync().ok());
  EXPECT_EQ(*table_->Get("b"), 2u);
  EXPECT_TRUE(tx->Set("c", 3).Is(TxFinishedError()));
  EXPECT_TRUE(tx->Commit().Is(TxFinishedError()));
  // Closing after a commit is harmless, so a caller can close on every path without tracking
  // whether the commit happened.
  EXPECT_TRUE(tx->Close().ok());

  // Closing without a commit throws the pending write away.
  auto discarded = NewTx(table_.get(), false);
  ASSERT_TRUE(discarded->Set("d", 4).ok());
  ASSERT_TRUE(discarded->Close().ok());
  EXPECT_FALSE(*table_->Exist("d"));

  // A transaction needs the whole chain of table, db and store. The table alone fails for want of
  // a db, and once it is added to a db built on a null store, the error moves on to the missing
  // store.
  auto loose = NewTable<uint64_t>("loose", std::make_shared<IntValueEncoder<uint64_t>>());
  EXPECT_EQ(NewTx(loose->get(), false).error().message(), "the table has not been added to a db");
  auto unstored = NewDB(nullptr, "db2");
  ASSERT_TRUE(unstored.ok());
  (*unstored)->AddTable(*loose);
  EXPECT_EQ(NewTx(loose->get(), true).error().message(), "the db has not been added to a store");
}

// The iterator merges pending writes with stored records. From a, c, e in the store, the
// transaction adds b and deletes c, so the walk gives a, b, e, and the same keys in reverse going
// backward.
TEST_F(TableTest, IteratorOverTransactionLaysWritesOverCommittedData) {
  for (const char* key : {"a", "c", "e"}) ASSERT_TRUE(table_->Set(key, 1).ok());
  auto tx = NewTx(table_.get(), false);
  ASSERT_TRUE(tx->Set("b", 2).ok());
  ASSERT_TRUE(tx->Delete("c").ok());
  ASSERT_TRUE(tx->Set("z", 2).ok());  // outside the bounds below
  // The full key of an empty record key is the prefix common to this table's records. Cutting off
  // its length leaves the bare record key.
  const std::string base = table_->FullKey("");
  // The bounds are full stored keys, not record keys. The pending z lies above the upper bound and
  // must stay out even though it exists only in the transaction.
  auto it = tx->NewIterator({table_->FullKey("a"), table_->FullKey("f")});
  ASSERT_TRUE(it.ok());
  std::vector<std::string> forward, backward;
  for (bool v = it->SeekToFirst(); v; v = it->Next())
    forward.emplace_back(it->key().substr(base.size()));
  for (bool v = it->SeekToLast(); v; v = it->Prev())
    backward.emplace_back(it->key().substr(base.size()));
  EXPECT_EQ(forward, (std::vector<std::string>{"a", "b", "e"}));
  EXPECT_EQ(backward, (std::vector<std::string>{"e", "b", "a"}));
  it->Close();
  EXPECT_TRUE(tx->Close().ok());
}

TEST_F(TableTest, EncoderFailuresAreReported) {
  auto encoder = std::make_shared<ScriptedEncoder>();
  auto table = *NewTable<uint64_t>("scripted", encoder);
  db_->AddTable(table);
  ASSERT_TRUE(table->AddField("f1").ok());
  ASSERT_TRUE(table->Set("a", 1).ok());

  const base::Error broken = base::Error::New("broken bytes");
  encoder->decode_error = broken;
  // Set and Delete fail along with Get because, with a field present, they decode the stored value
  // to find the index entries to remove. The wrapper adds its own text but keeps the cause
  // reachable through Is.
  for (base::Error err : {table->Get("a").error(), table->Set("a", 2), table->Delete("a")}) {
    EXPECT_EQ(err.message(), "decode value failed: broken bytes");
    EXPECT_TRUE(err.Is(broken));
  }

  // A stored value that holds nothing reads as zero, and deleting it drops the
  // record although its index entries cannot be computed.
  encoder->decode_error = EmptyValueError();
  EXPECT_EQ(*table->Get("a"), 0u);
  ASSERT_TRUE(table->Delete("a").ok());
  EXPECT_FALSE(*table->Exist("a"));

  encoder->decode_error = base::Error();
  // Now the value encodes but the field cannot be extracted. Set must fail as a whole, since a
  // record stored without its index entry would be missed by lookups on f1.
  encoder->field = [](uint64_t, std::string_view) -> base::Result<std::string> {
    return base::Error::New("no such field");
  };
  EXPECT_EQ(table->Set("b", 1).message(), "no such field");
  EXPECT_FALSE(*table->Exist("b"));
}

TEST_F(TableTest, FieldValueLengthLimit) {
  auto encoder = std::make_shared<ScriptedEncoder>();
  // The field value is as many x characters as the number stored, so the number passed to Set
  // picks the length directly.
  encoder->field = [](uint64_t v, std::string_view) -> base::Result<std::string> {
    return std::string(v, 'x');
  };
  auto table = *NewTable<uint64_t>("wide", encoder);
  db_->AddTable(table);
  ASSERT_TRUE(table->AddField("f1").ok());
  // The limit is inclusive at 8192 bytes. One more is refused before the record is written, and
  // the message gives the actual length.
  EXPECT_TRUE(table->Set("a", kMaxFieldValueLength).ok());
  EXPECT_EQ(table->Set("b", kMaxFieldValueLength + 1).message(), "field value too long: 8193");
  EXPECT_FALSE(*table->Exist("b"));
}

// Unsigned types use fixed-width big-endian bytes, while signed types are written as text: decimal
// for the 8-bit and 32-bit cases here, lowercase hex for 64 bits. The smallest int64 is checked
// because its magnitude does not fit in a positive int64.
TEST(IntValueEncoderTest, EncodingsRoundTrip) {
  EXPECT_EQ(Hex(IntValueEncoder<uint8_t>::EncodeInt(0xAB)), "ab");
  EXPECT_EQ(Hex(IntValueEncoder<uint16_t>::EncodeInt(0x0102)), "01 02");
  EXPECT_EQ(Hex(IntValueEncoder<uint32_t>::EncodeInt(0x01020304)), "01 02 03 04");
  EXPECT_EQ(Hex(IntValueEncoder<uint64_t>::EncodeInt(1700000000)), "00 00 00 00 65 53 f1 00");
  EXPECT_EQ(IntValueEncoder<int8_t>::EncodeInt(-5), "-5");
  EXPECT_EQ(IntValueEncoder<int32_t>::EncodeInt(123456), "123456");
  EXPECT_EQ(IntValueEncoder<int64_t>::EncodeInt(255), "ff");
  EXPECT_EQ(IntValueEncoder<int64_t>::EncodeInt(-255), "-ff");
  EXPECT_EQ(IntValueEncoder<int64_t>::EncodeInt(INT64_MIN), "-8000000000000000");

  struct Case {
    const char* name;
    std::function<int64_t()> decode;
    int64_t want;
  };
  // Unusable input decodes to zero, not to an error. Unsigned types need exactly their own width,
  // so seven bytes for a uint64 give 0, and the bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258. Signed
  // text differs by width: 300 for an int8 stops at 127 and 12.7 drops its fraction, whereas a
  // 64-bit overflow gives 0.
  const Case cases[] = {
      {"u8 exact", [] { return IntValueEncoder<uint8_t>::DecodeInt("\x7f"); }, 0x7f},
      {"u8 too long", [] { return IntValueEncoder<uint8_t>::DecodeInt("ab"); }, 0},
      {"u16 too short", [] { return IntValueEncoder<uint16_t>::DecodeInt("a"); }, 0},
      {"u32 exact",
       [] {
         return IntValueEncoder<uint32_t>::DecodeInt(Bytes({0, 0, 1, 2}));
       },
       258},
      {"u64 seven bytes", [] { return IntValueEncoder<uint64_t>::DecodeInt("1234567"); }, 0},
      {"u64 empty", [] { return IntValueEncoder<uint64_t>::DecodeInt(""); }, 0},
      {"i64 hex", [] { return IntValueEncoder<int64_t>::DecodeInt("-ff"); }, -255},
      {"i64 min", [] { return IntValueEncoder<int64_t>::DecodeInt("-8000000000000000"); },
       INT64_MIN},
      {"i64 overflow", [] { return IntValueEncoder<int64_t>::DecodeInt("8000000000000000"); }, 0},
      {"i64 junk", [] { return IntValueEncoder<int64_t>::DecodeInt("0x10"); }, 0},
      {"i8 saturates", [] { return int64_t{IntValueEncoder<int8_t>::DecodeInt("300")}; }, 127},
      {"i16 fraction", [] { return int64_t{IntValueEncoder<int16_t>::DecodeInt("12.7")}; }, 12},
      {"i32 blank", [] { return int64_t{IntValueEncoder<int32_t>::DecodeInt(" 5")}; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(), c.want);
  }
}

}  // namespace
}  // namespace tarsk::kvstore
