/*
 * Runs LoadSettings against real files and checks both halves of its contract: which texts become
 * Settings, and what error text a refused one gives. The fixture makes the certificates once for
 * the suite, and Load puts a test's text into configs/security.yaml under that shared root before
 * loading it. Most tests walk a table of cases, so a new rule usually means a new row. The key
 * permission test also depends on who runs it, since some rows need root.
 */
#include "guard/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "guard/certs.h"
#include "test_support/temp_dir.h"

namespace tarsk::guard {
namespace {

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// The cast to unsigned char comes first because tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Two certificate sets of two CAs, made once: "a/" and "b/" under the root.
class SecuritySettingsTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The configs directory has to exist before Load writes into
  // it, and set "b" gets an empty list because the tests use only its server key.
  static void SetUpTestSuite() {
    root_ = new TempDir();
    std::filesystem::create_directories(root_->Sub("configs"));
    // Both results are joined, so a failure of either set leaves text here for SetUp to find.
    certs_error_ =
        new std::string(MakeCerts(root_->Sub("a"), {"1"}) + MakeCerts(root_->Sub("b"), {}));
  }
  static void TearDownTestSuite() {
    delete root_;
    delete certs_error_;
  }
  // A failed ASSERT in SetUp makes gtest skip the test body, so no test goes on to blame the
  // settings for certificates that were never made.
  void SetUp() override { ASSERT_EQ(*certs_error_, ""); }

  // The two directories differ on purpose: the first holds security.yaml, the second is the base
  // for relative file names in it. Tests may call this many times, each call standing for a new
  // start with only the given text.
  base::Result<Settings> Load(const std::string& text) {
    WriteFile(root_->Sub("configs/security.yaml"), text);
    return LoadSettings(root_->Sub("configs"), root_->path());
  }

  // Static because gtest builds a new fixture object for each test, while the directory and
  // certificates must outlive them all. Files one test leaves under the root are therefore still
  // there for the next.
  static TempDir* root_;
  static std::string* certs_error_;
};
TempDir* SecuritySettingsTest::root_ = nullptr;
std::string* SecuritySettingsTest::certs_error_ = nullptr;

TEST_F(SecuritySettingsTest, AMissingFileIsWrittenWithEverythingOff) {
  // A directory of its own, since the shared root may already hold a security.yaml from another
  // test and this one needs it missing.
  TempDir fresh;
  base::Result<Settings> loaded = LoadSettings(fresh.path(), fresh.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_FALSE(loaded->tls.on());
  EXPECT_FALSE(loaded->Guarded());
  EXPECT_EQ(ReadFile(fresh.File("security.yaml")), DefaultText());
  // Every key is in the text, so an operator sees what there is to turn on.
  for (const char* key : {kCertFileKey, kKeyFileKey, kClientCAFileKey, kBindNodeIdsKey, kAllowKey,
                          kOwnAddressOnlyKey, kRateKey, kMaxMessageKey, kIpv6PrefixKey,
                          kMaxConnectionsKey, kConnectionsPerAddressKey, kStreamsPerConnectionKey,
                          kHandshakeKey, kIdleKey, kMemoryKey}) {
    // The newline before and the colon after mean that only a key at the start of a line counts,
    // not a mention inside a comment. It also shows the keys are really set in the text, which is
    // why appending one of them again is refused as a duplicate.
    EXPECT_NE(DefaultText().find(std::string("\n") + key + ": "), std::string::npos) << key;
  }
  // Read back, the written file gives the same.
  base::Result<Settings> again = LoadSettings(fresh.path(), fresh.path());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(again->Guarded() || again->tls.on());
  const Limits defaults;
  // Comparing with a default Limits ties the numbers in the written text to those in the struct:
  // changing a default in one place only fails here.
  EXPECT_EQ(again->limits.max_message_mib, defaults.max_message_mib);
  EXPECT_EQ(again->limits.ipv6_prefix_length, defaults.ipv6_prefix_length);
  EXPECT_EQ(again->limits.max_connections, defaults.max_connections);
  EXPECT_EQ(again->limits.connections_per_address, defaults.connections_per_address);
  EXPECT_EQ(again->limits.streams_per_connection, defaults.streams_per_connection);
  EXPECT_EQ(again->limits.handshake, defaults.handshake);
  EXPECT_EQ(again->limits.idle, defaults.idle);
  EXPECT_EQ(again->limits.memory_mib, defaults.memory_mib);
}

// Each limit takes the whole numbers of its range, both ends included, and
// nothing else; a file that leaves a limit out (every file written before
// the limits were) keeps its default.
TEST_F(SecuritySettingsTest, LimitsTakeTheirRangesAndKeepTheirDefaultsWhenNotGiven) {
  // One row per limit. The getter widens each field to uint64_t, and durations to whole seconds,
  // so one loop can compare them all.
  struct Case {
    const char* key;
    uint64_t min, max;
    std::function<uint64_t(const Limits&)> get;
  } cases[] = {
      {kMaxMessageKey, 1, 2047, [](const Limits& l) { return l.max_message_mib; }},
      {kIpv6PrefixKey, 1, 128, [](const Limits& l) { return l.ipv6_prefix_length; }},
      {kMaxConnectionsKey, 1, 10000000, [](const Limits& l) { return l.max_connections; }},
      {kConnectionsPerAddressKey, 1, 10000000,
       [](const Limits& l) { return l.connections_per_address; }},
      {kStreamsPerConnectionKey, 1, 2147483647,
       [](const Limits& l) { return l.streams_per_connection; }},
      {kHandshakeKey, 1, 300, [](const Limits& l) { return absl::ToInt64Seconds(l.handshake); }},
      {kIdleKey, 0, 30 * 86400, [](const Limits& l) { return absl::ToInt64Seconds(l.idle); }},
      {kMemoryKey, 64, 1048576, [](const Limits& l) { return l.memory_mib; }},
  };
  const Limits defaults;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The empty allow list is given explicitly and must still count as no guard, as must a limit
    // at either end of its range.
    for (uint64_t value : {c.min, c.max}) {
      base::Result<Settings> loaded =
          Load("allow: []\n" + std::string(c.key) + ": " + std::to_string(value) + "\n");
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      EXPECT_EQ(c.get(loaded->limits), value);
      EXPECT_FALSE(loaded->Guarded());
      // Every other limit is as it was.
      for (const Case& other : cases) {
        // Compares pointers, not text, which is enough because both rows come from the same array.
        if (other.key == c.key) continue;
        EXPECT_EQ(other.get(loaded->limits), other.get(defaults)) << other.key;
      }
    }
    // The first entry is one past the range, such as 2048 for a maximum of 2047. The last does not
    // fit in 64 bits, so a parser that wraps or clamps would be caught.
    std::vector<std::string> bad = {std::to_string(c.max + 1), "-1", "1.5", "1e3", "0x10",
                                    "lots", "[1]", "99999999999999999999999"};
    // A minimum of 0 has no lower neighbour: subtracting 1 would wrap to the largest uint64_t. The
    // "-1" above covers that side.
    if (c.min > 0) bad.push_back(std::to_string(c.min - 1));
    // Gives "1 to 2047" for the message size and "0 (never) to 2592000" for the idle time, whose
    // zero has a meaning of its own.
    const std::string range = std::to_string(c.min) + (c.min == 0 ? " (never)" : "") + " to " +
                              std::to_string(c.max);
    for (const std::string& value : bad) {
      base::Result<Settings> loaded = Load(std::string(c.key) + ": " + value + "\n");
      ASSERT_FALSE(loaded.ok()) << value;
      const std::string& message = loaded.error().message();
      // Only the start and the end of the message are fixed, leaving room between them for wording
      // that differs by limit.
      EXPECT_TRUE(message.starts_with(root_->Sub("configs/security.yaml: invalid '") + c.key +
                                      "': expected a whole number"))
          << message;
      EXPECT_TRUE(message.ends_with(", " + range)) << message;
    }
  }
}

TEST_F(SecuritySettingsTest, EverySettingOnWithRelativeFileNames) {
  // Mixes the accepted spellings: relative and absolute file names, quoted and bare list entries,
  // and both "true" and "yes" for a switch.
  base::Result<Settings> loaded = Load(
      "tls.certFile: a/server.pem\n"
      "tls.keyFile: a/server-key.pem\n"
      "tls.clientCAFile: " +
      root_->Sub("a/ca.pem") +
      "\n"
      "identity.bindNodeIds: true\n"
      "allow: [\"10.0.0.0/8\", \"2001:db8::/32\", 192.0.2.7]\n"
      "register.ownAddressOnly: yes\n"
      "limits.callsPerSecondPerAddress: 250\n");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // Relative names are joined to the second argument of LoadSettings, so this is a/server.pem
  // under the root and not under configs. The absolute CA name below comes through unchanged.
  EXPECT_EQ(loaded->tls.cert_file, root_->Sub("a/server.pem"));
  EXPECT_EQ(loaded->tls.key_file, root_->Sub("a/server-key.pem"));
  EXPECT_EQ(loaded->tls.client_ca_file, root_->Sub("a/ca.pem"));
  EXPECT_TRUE(loaded->bind_node_ids);
  ASSERT_EQ(loaded->allow.size(), 3u);
  EXPECT_TRUE(loaded->allow[0].Contains(*ParseAddress("10.200.0.1")));
  EXPECT_TRUE(loaded->allow[1].Contains(*ParseAddress("2001:db8:ff::1")));
  // An address without a prefix length admits that one host: .7 matches and its neighbour .8 does
  // not.
  EXPECT_TRUE(loaded->allow[2].Contains(*ParseAddress("192.0.2.7")));
  EXPECT_FALSE(loaded->allow[2].Contains(*ParseAddress("192.0.2.8")));
  EXPECT_TRUE(loaded->own_address_only);
  EXPECT_EQ(loaded->calls_per_second_per_address, 250u);
  EXPECT_TRUE(loaded->Guarded());
}

// Each bad setting stops the start with the file, the key and the reason.
TEST_F(SecuritySettingsTest, BadSettingsNameFileKeyAndReason) {
  // Absolute forms for the expected messages; the settings texts themselves use relative names.
  const std::string a = root_->Sub("a/"), b = root_->Sub("b/");
  // A matching pair, so that the rows built on it get past the certificate checks and fail on the
  // setting they add.
  const std::string tls = "tls.certFile: a/server.pem\ntls.keyFile: a/server-key.pem\n";
  std::filesystem::create_directories(root_->Sub("a-directory"));
  // Each row breaks one thing. The unknown key rows show that names are case sensitive and must be
  // written flat with dots: a nested "tls:" mapping is refused under the key "tls".
  struct Case {
    std::string text;
    std::string key;     // in quotes in the message
    std::string reason;  // in the message
  } cases[] = {
      {"tls.certFile: a/missing.pem\ntls.keyFile: a/server-key.pem\n", kCertFileKey,
       "cannot read " + a + "missing.pem: no such file or directory"},
      {"tls.certFile: a-directory\ntls.keyFile: a/server-key.pem\n", kCertFileKey,
       "cannot read " + root_->Sub("a-directory") + ": is a directory"},
      {"tls.certFile: a/server.pem\ntls.keyFile: a/missing-key.pem\n", kKeyFileKey,
       "cannot read " + a + "missing-key.pem"},
      {"tls.certFile: a/server.pem\ntls.keyFile: b/server-key.pem\n", kKeyFileKey,
       "the key in " + b + "server-key.pem does not match the certificate in " + a + "server.pem"},
      {"tls.certFile: a/server-key.pem\ntls.keyFile: a/server-key.pem\n", kCertFileKey,
       "holds no PEM certificate"},
      {"tls.certFile: a/server.pem\ntls.keyFile: a/server.pem\n", kKeyFileKey,
       "holds no PEM private key"},
      {"tls.certFile: a/server.pem\n", kCertFileKey, "is set but 'tls.keyFile' is not"},
      {"tls.keyFile: a/server-key.pem\n", kKeyFileKey, "is set but 'tls.certFile' is not"},
      {tls + "tls.clientCAFile: a/none.pem\n", kClientCAFileKey, "cannot read " + a + "none.pem"},
      {tls + "tls.clientCAFile: a/server-key.pem\n", kClientCAFileKey, "holds no PEM certificate"},
      {"tls.clientCAFile: a/ca.pem\n", kClientCAFileKey, "needs 'tls.certFile' and 'tls.keyFile'"},
      {tls + "identity.bindNodeIds: true\n", kBindNodeIdsKey, "needs 'tls.clientCAFile'"},
      {"identity.bindNodeIds: maybe\n", kBindNodeIdsKey, "expected true or false"},
      {"allow: [10.0.0.0/33]\n", kAllowKey, "entry '10.0.0.0/33': expected an IPv4 or IPv6 CIDR"},
      {"allow: [\"2001:db8::/129\"]\n", kAllowKey, "entry '2001:db8::/129'"},
      {"allow: [10.1.2]\n", kAllowKey, "entry '10.1.2'"},
      {"allow: [edge.example.com]\n", kAllowKey, "entry 'edge.example.com'"},
      {"allow: [\"10.0.0.0/-1\"]\n", kAllowKey, "entry '10.0.0.0/-1'"},
      {"allow: 10.0.0.0/8\n", kAllowKey, "expected a list of CIDRs"},
      {"register.ownAddressOnly: 2\n", kOwnAddressOnlyKey, "expected true or false"},
      {"limits.callsPerSecondPerAddress: -5\n", kRateKey, "expected a whole number"},
      {"limits.callsPerSecondPerAddress: 1.5\n", kRateKey, "expected a whole number"},
      {"limits.callsPerSecondPerAddress: lots\n", kRateKey, "expected a whole number"},
      {"tls.certfile: a/server.pem\n", "tls.certfile", "unknown key"},
      {"tls:\n  certFile: a/server.pem\n", "tls", "unknown key"},
      {"limits.maxConnection: 100\n", "limits.maxConnection", "unknown key"},
      // An operator who appends a rule to the file as written finds it refused,
      // not quietly left off.
      {DefaultText() + "allow: [\"10.0.0.0/8\"]\n", kAllowKey, "is given twice"},
      {"identity.bindNodeIds: false\nidentity.bindNodeIds: true\n", kBindNodeIdsKey,
       "is given twice"},
  };
  for (const Case& c : cases) {
    base::Result<Settings> loaded = Load(c.text);
    ASSERT_FALSE(loaded.ok()) << c.text;
    const std::string& message = loaded.error().message();
    EXPECT_TRUE(message.starts_with(root_->Sub("configs/security.yaml: "))) << message;
    // The quotes are part of the search, so 'tls' is not satisfied by a message that only names
    // 'tls.certFile'.
    EXPECT_NE(message.find("'" + c.key + "'"), std::string::npos) << message;
    // The system's error texts differ in letter case between libraries.
    EXPECT_NE(Lower(message).find(Lower(c.reason)), std::string::npos)
        << message << "\nwanted: " << c.reason;
  }
  // A file that is not YAML, or not a mapping, is no set of settings either.
  for (const char* text : {"allow: [10.0.0.0/8\n", "- 10.0.0.0/8\n"}) {
    // The first text never closes its bracket; the second is valid YAML but a sequence. Neither
    // has a key to name, so only the file prefix is checked.
    base::Result<Settings> loaded = Load(text);
    ASSERT_FALSE(loaded.ok()) << text;
    EXPECT_TRUE(loaded.error().message().starts_with(root_->Sub("configs/security.yaml: ")))
        << loaded.error().message();
  }
}

// A server key that other users can read is refused at start, as sshd and
// PostgreSQL refuse one; root may lend its key to the node's group.
TEST_F(SecuritySettingsTest, AKeyOpenToOtherUsersIsRefused) {
  // The effective user is what decides the owner of the files created below.
  const bool root = ::geteuid() == 0;
  // With an owner other than root, the rows refuse any group or other bit, even 0610, which lets
  // nobody else read. With root as owner, group read alone is let through.
  struct Case {
    mode_t mode;
    bool root_owned;
    bool ok;
  } cases[] = {
      {0600, false, true},  {0400, false, true},  {0644, false, false},
      {0604, false, false}, {0640, false, false}, {0660, false, false},
      {0620, false, false}, {0610, false, false},
      // Root may let the group read, and no more.
      {0640, true, true},   {0600, true, true},   {0660, true, false},
      {0644, true, false},  {0641, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Only root makes files of root, or (by chown) of another owner.
    if (c.root_owned && !root) continue;
    // A new name for each row, so a copy left with mode 0400 never has to be overwritten by a user
    // who could not open it for writing.
    const std::string name = "key-" + std::to_string(n++) + ".pem";
    const std::string key = root_->Sub(name);
    // This key matches a/server.pem, which leaves the owner and mode as the only grounds for
    // refusal.
    std::filesystem::copy_file(root_->Sub("a/server-key.pem"), key,
                               std::filesystem::copy_options::overwrite_existing);
    // When run as root the copy would belong to root, and the 0640 row that expects a refusal
    // would be accepted. Giving it to another uid keeps the row true.
    if (root && !c.root_owned) ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    base::Result<Settings> loaded =
        Load("tls.certFile: a/server.pem\ntls.keyFile: " + name + "\n");
    char mode[8];
    // Four octal digits, as the error message prints them: 0640 becomes "0640", which fits the
    // buffer with its terminator.
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(c.mode));
    // Has to be an ASSERT, because the lines below read the error and need the load to have failed
    // when the row says so.
    ASSERT_EQ(loaded.ok(), c.ok) << mode << (c.root_owned ? " root" : "");
    if (!c.ok) {
      EXPECT_EQ(loaded.error().message(),
                root_->Sub("configs/security.yaml") + ": 'tls.keyFile': " + key +
                    " is readable by other users (mode " + mode + "); chmod 600 it");
    }
  }
}

}  // namespace
}  // namespace tarsk::guard
