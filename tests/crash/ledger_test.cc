/*
 * Checks the ledger, a text file of events with one line for each. LedgerWriter appends events,
 * and Ledger::Load reads them back into one entry per hash, in which the last event decides the
 * state. A malformed line fails the load and is named by its line number.
 */
#include "crash/ledger.h"

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace tarsk::crash {
namespace {

using test_support::TempDir;

TEST(LedgerTest, TheLastEventOfAHashIsItsState) {
  TempDir dir;
  const std::string path = dir / "ledger";
  {
    LedgerWriter writer;
    ASSERT_TRUE(writer.Open(path).ok());
    // Six events on three hashes: "aa" goes from uncertain to written, "bb" from written to
    // deleted, "cc" from written to gone.
    writer.Append(State::kUncertain, "aa", 1);
    writer.Append(State::kWritten, "bb", 2);
    writer.Append(State::kWritten, "aa", 1);
    writer.Append(State::kDeleted, "bb", 2);
    writer.Append(State::kWritten, "cc", 1);
    writer.Append(State::kGone, "cc", 1);
    ASSERT_TRUE(writer.Close().ok());
  }
  // A second writer appends rather than starting over.
  {
    // Without a call to Close, the event must still be in the file once the writer leaves its
    // scope, since Load follows at once.
    LedgerWriter writer;
    ASSERT_TRUE(writer.Open(path).ok());
    writer.Append(State::kWritten, "dd", 2);
  }
  base::Result<Ledger> ledger = Ledger::Load(path);
  ASSERT_TRUE(ledger.ok()) << ledger.error().message();
  const auto& e = ledger->entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e.at("aa").state, State::kWritten);
  EXPECT_EQ(e.at("bb").state, State::kDeleted);
  EXPECT_EQ(e.at("bb").holder, 2u);
  EXPECT_EQ(e.at("cc").state, State::kGone);
  EXPECT_EQ(e.at("dd").state, State::kWritten);

  // A ledger file that does not exist is no error.
  EXPECT_TRUE(Ledger::Load(dir / "missing").ok());
}

TEST(LedgerTest, ALineThatIsNoEventIsAnErrorWithItsPlace) {
  // Holder 0, an empty hash and a blank line are refused too.
  for (const std::string line : {"X 1 aa", "W 0 aa", "W x aa", "W 1", "W 1 ", "", "W1 aa"}) {
    TempDir dir;
    test_support::WriteFile(dir / "ledger", "W 1 ok\n" + line + "\n");
    base::Result<Ledger> ledger = Ledger::Load(dir / "ledger");
    ASSERT_FALSE(ledger.ok()) << "'" << line << "'";
    EXPECT_NE(ledger.error().message().find("ledger:2: "), std::string::npos)
        << ledger.error().message();
  }
}

}  // namespace
}  // namespace tarsk::crash
