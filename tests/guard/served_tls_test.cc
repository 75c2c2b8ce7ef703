/*
 * Checks that certificate, key and client CA files can be replaced under a running ServedTls, and
 * that files it cannot use leave the last good ones in place. The tests change the files in live/,
 * which begin as set "a", then call Refresh by hand, since a replacement takes effect only there.
 * They compare what identity_path and client_ca_path hold with the source sets. Log lines are
 * collected in lines_, so what the operator is told is checked too.
 */
#include "guard/served_tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "guard/certs.h"
#include "test_support/temp_dir.h"

namespace tarsk::guard {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;

// The operator's files in dir/live, replaced from the sets "a" and "b".
class ServedTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // MakeCerts returns an empty string on success, so the joined text is empty only if both sets
    // were made. The two sets have different keys, so a file of one does not pair with a file of
    // the other.
    ASSERT_EQ(MakeCerts(dir_ / "a", {}) + MakeCerts(dir_ / "b", {}), "");
    fs::create_directories(dir_ / "live");
    for (const char* name : {"server.pem", "server-key.pem", "ca.pem"}) Replace(name, "a");
  }
  // Renamed over, as an operator replaces a file.
  void Replace(const std::string& name, const std::string& set) {
    // Written beside the target and then renamed within the same directory, so a reader finds the
    // whole old file or the whole new one, never a part.
    fs::copy_file(dir_ / (set + "/" + name), dir_ / ("live/" + name + ".new"),
                  fs::copy_options::overwrite_existing);
    fs::rename(dir_ / ("live/" + name + ".new"), dir_ / ("live/" + name));
  }
  // The log callback holds `this`, so the result must not outlive the fixture; the tests keep it
  // in a local. On failure it returns null, which callers assert against.
  std::unique_ptr<ServedTls> Start() {
    auto served =
        ServedTls::Start({.files = {.cert_file = dir_ / "live/server.pem",
                                    .key_file = dir_ / "live/server-key.pem",
                                    .client_ca_file = dir_ / "live/ca.pem"},
                          .log = [this](const std::string& line) { lines_.push_back(line); }});
    EXPECT_TRUE(served.ok()) << served.error().message();
    return served.ok() ? std::move(*served) : nullptr;
  }
  // The expected content of the served identity file, byte for byte: certificate, a newline, then
  // key.
  std::string Identity(const std::string& set) {
    return ReadFile(dir_ / (set + "/server.pem")) + "\n" +
           ReadFile(dir_ / (set + "/server-key.pem"));
  }
  // Whole seconds, or -1 if the file cannot be examined.
  static int64_t MTime(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
  }

  TempDir dir_;
  std::vector<std::string> lines_;
};

TEST_F(ServedTlsTest, OnlyAMatchingPairIsServed) {
  auto served = Start();
  ASSERT_NE(served, nullptr);
  const std::string identity = served->identity_path();
  EXPECT_EQ(ReadFile(identity), Identity("a"));
  EXPECT_EQ(ReadFile(served->client_ca_path()), ReadFile(dir_ / "a/ca.pem"));
  const int64_t first = MTime(identity);

  // Between the two renames of a rotation the pair does not match.
  Replace("server-key.pem", "b");
  served->Refresh();
  // The second turn meets the same mismatch and must add no line.
  served->Refresh();
  EXPECT_EQ(ReadFile(identity), Identity("a"));
  ASSERT_EQ(lines_.size(), 1u);  // told once, not once a turn
  EXPECT_EQ(lines_[0], "tls: the key in " + dir_ / "live/server-key.pem" +
                           " does not match the certificate in " + dir_ / "live/server.pem" +
                           "; still serving the last good pair");

  Replace("server.pem", "b");
  served->Refresh();
  EXPECT_EQ(served->identity_path(), identity);  // the same path, the new pair
  EXPECT_EQ(ReadFile(identity), Identity("b"));
  // MTime drops fractions, so a swap within the same second must still show a later one: from
  // 1000, at least 1001.
  EXPECT_GT(MTime(identity), first);  // so that a read across the swap is seen
  EXPECT_EQ(lines_.back(), "tls: new connections get the certificate and key read again from " +
                               dir_ / "live/server.pem" + " and " + dir_ / "live/server-key.pem");
}

TEST_F(ServedTlsTest, AFileThatCannotBeUsedLeavesTheLastGoodOne) {
  auto served = Start();
  ASSERT_NE(served, nullptr);
  fs::remove(dir_ / "live/server.pem");
  served->Refresh();
  EXPECT_EQ(ReadFile(served->identity_path()), Identity("a"));
  EXPECT_NE(lines_.back().find("cannot read " + dir_ / "live/server.pem"), std::string::npos)
      << lines_.back();
  // Put back so that the CA bundle is the only unusable file at the next Refresh.
  Replace("server.pem", "a");

  ASSERT_TRUE(test_support::WriteFile(dir_ / "live/ca.pem.new", "not a certificate"));
  fs::rename(dir_ / "live/ca.pem.new", dir_ / "live/ca.pem");
  served->Refresh();
  EXPECT_EQ(ReadFile(served->client_ca_path()), ReadFile(dir_ / "a/ca.pem"));
  EXPECT_EQ(lines_.back(), "tls: " + dir_ / "live/ca.pem" +
                               " holds no PEM certificate; still serving the last good client CA "
                               "bundle");
  // A refused bundle does not block a later good one.
  Replace("ca.pem", "b");
  served->Refresh();
  EXPECT_EQ(ReadFile(served->client_ca_path()), ReadFile(dir_ / "b/ca.pem"));
}

// A rotation is checked as a start is: a new key that other users can read
// is not served.
TEST_F(ServedTlsTest, ARotatedKeyOpenToOtherUsersIsNotServed) {
  auto served = Start();
  ASSERT_NE(served, nullptr);
  const std::string key = dir_ / "live/server-key.pem";
  // Certificate and key both come from "b" and match, so only the key's mode can be the reason for
  // refusal.
  Replace("server.pem", "b");
  fs::copy_file(dir_ / "b/server-key.pem", key + ".new");
  // Widened before the rename, so the key never stands under its live name with the narrower mode.
  fs::permissions(key + ".new", fs::perms::others_read | fs::perms::group_read,
                  fs::perm_options::add);
  fs::rename(key + ".new", key);
  served->Refresh();
  EXPECT_EQ(ReadFile(served->identity_path()), Identity("a"));
  EXPECT_EQ(lines_.back(), "tls: " + key +
                               " is readable by other users (mode 0644); chmod 600 it; still "
                               "serving the last good pair");
  // Only the mode changes, not the content or modification time, and the next Refresh must still
  // take the pair.
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  served->Refresh();
  EXPECT_EQ(ReadFile(served->identity_path()), Identity("b"));
}

// At a start there is no last good pair to fall back on, so a mismatch is an error here rather
// than a log line. The client CA and the log callback are left out.
TEST_F(ServedTlsTest, AStartWithAPairThatDoesNotMatchFails) {
  Replace("server-key.pem", "b");
  auto served = ServedTls::Start(
      {.files = {.cert_file = dir_ / "live/server.pem", .key_file = dir_ / "live/server-key.pem"}});
  ASSERT_FALSE(served.ok());
  EXPECT_NE(served.error().message().find("does not match"), std::string::npos);
}

}  // namespace
}  // namespace tarsk::guard
