// The guard driven through a fake call: no gRPC, a clock the test moves.
#include "guard/guard.h"

#include <gtest/gtest.h>

#include <map>

#include "guard/cidr.h"
#include "guard/lru_table.h"
#include "guard/rate_limiter.h"
#include "metrics/metrics.h"

namespace tarsk::guard {
namespace {

struct FakeCall : CallView {
  std::optional<std::string> ip = "192.0.2.5";
  std::vector<std::string> uris;
  mutable int ip_asked = 0, uris_asked = 0;
  std::optional<std::string> PeerIP() const override {
    ++ip_asked;
    return ip;
  }
  std::vector<std::string> PeerURIs() const override {
    ++uris_asked;
    return uris;
  }
};

Settings Allow(std::vector<std::string> cidrs) {
  Settings s;
  for (const std::string& c : cidrs) s.allow.push_back(*ParseCidr(c));
  return s;
}

// A guard on a clock the test moves, logging into `lines`.
class GuardTest : public ::testing::Test {
 protected:
  std::unique_ptr<Guard> Make(Settings settings, size_t max_addresses = kDefaultMaxAddresses) {
    return std::make_unique<Guard>(
        Guard::Options{.settings = std::move(settings),
                       .metrics = &registry_,
                       .now = [this] { return now_; },
                       .max_addresses = max_addresses,
                       .log = [this](const std::string& line) { lines_.push_back(line); }});
  }
  grpc::Status Call(Guard& guard, const FakeCall& call, std::vector<uint64_t> ids = {1},
                    const std::string* register_ip = nullptr) {
    return guard.Check(call, {.method = register_ip ? "registerNode" : "writeKey",
                              .node_ids = ids,
                              .register_ip = register_ip});
  }
  uint64_t Denied(const std::string& reason) {
    return registry_.GetCounter("tarsk_index_denied_total", "", {{"reason", reason}}).Value();
  }

  metrics::Registry registry_;
  absl::Time now_ = absl::FromUnixSeconds(1700000000);
  std::vector<std::string> lines_;
};

TEST(CidrTest, RangesHoldTheirOwnFamilyOnly) {
  struct Case {
    std::string cidr, ip;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // an IPv4 caller on a dual-stack socket
      {"192.0.2.128/25", "192.0.2.200", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.6", false},
      {"10.9.9.9/8", "10.0.0.1", true},  // bits past the prefix are ignored
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", false},
      {"2001:db8::/32", "2001:DB8:0:1::5", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    std::optional<Cidr> cidr = ParseCidr(c.cidr);
    std::optional<Address> ip = ParseAddress(c.ip);
    ASSERT_TRUE(cidr.has_value() && ip.has_value()) << c.cidr << " " << c.ip;
    EXPECT_EQ(cidr->Contains(*ip), c.in) << c.cidr << " " << c.ip;
  }
  for (const char* bad : {"", "/8", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/8/8", "10.0.0.0/+8",
                          "::/129", "10.0.0.0 /8", "host/8", "10.0.0.0/0x8"}) {
    EXPECT_FALSE(ParseCidr(bad).has_value()) << bad;
  }
}

TEST(CidrTest, CallerKeysCountIPv6CallersByPrefix) {
  struct Case {
    std::string ip;
    int prefix;
    std::string key;
  } cases[] = {
      {"192.0.2.7", 64, "192.0.2.7"},
      {"192.0.2.7", 1, "192.0.2.7"},         // the prefix is for IPv6 alone
      {"::ffff:192.0.2.7", 64, "192.0.2.7"},  // an IPv4 caller on a dual-stack socket
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::1", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 128, "2001:db8:1:2:aaaa:bbbb:cccc:dddd"},
      {"::1", 128, "::1"},
      {"2001:db8::1", 1, "::/1"},
      {"fe80::1", 1, "8000::/1"},
      {"2001:db8:1:ffff::1", 57, "2001:db8:1:ff80::/57"},  // a prefix within a group
      {"2001:db8:1:ff7f::1", 57, "2001:db8:1:ff00::/57"},
      {"2001:db8:1:2:3:4:5:ff", 127, "2001:db8:1:2:3:4:5:fe/127"},
  };
  for (const Case& c : cases) {
    std::optional<Address> address = ParseAddress(c.ip);
    ASSERT_TRUE(address.has_value()) << c.ip;
    EXPECT_EQ(CallerKey(*address, c.prefix), c.key) << c.ip << " /" << c.prefix;
  }
}

TEST(LruTableTest, ForgetsTheLeastRecentlyUsed) {
  LruTable<int> table(2);
  bool added = false;
  table.Touch("a", 1, &added) = 10;
  EXPECT_TRUE(added);
  table.Touch("b", 2, &added);
  EXPECT_EQ(table.Touch("a", 0, &added), 10);  // "a" now the most recent
  EXPECT_FALSE(added);
  table.Touch("c", 3, &added);  // "b" makes room
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.contains("a") && table.contains("c"));
  EXPECT_FALSE(table.contains("b"));
  EXPECT_EQ(table.Touch("b", 4, &added), 4);
  EXPECT_TRUE(added);
  EXPECT_FALSE(table.contains("a"));
}

TEST_F(GuardTest, AllowListTakesIPv4AndIPv6Ranges) {
  auto guard = Make(Allow({"192.0.2.0/24", "2001:db8::/32"}));
  FakeCall call;
  struct Case {
    std::optional<std::string> ip;
    bool allowed;
  } cases[] = {{"192.0.2.5", true},   {"192.0.2.255", true},  {"198.51.100.1", false},
               {"2001:db8::9", true}, {"2001:db9::9", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    call.ip = c.ip;
    grpc::Status s = Call(*guard, call);
    EXPECT_EQ(s.ok(), c.allowed) << c.ip.value_or("none") << ": " << s.error_message();
    if (!c.allowed) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(s.error_message(), c.ip.has_value()
                                       ? "refused by 'allow': address " + *c.ip + " is not listed"
                                       : "refused by 'allow': the call has no peer "
                                         "address");
    }
  }
  EXPECT_EQ(Denied("allow"), 3u);
}

TEST_F(GuardTest, RateLimitRefusesPartOfABurstAndRefillsInASecond) {
  auto guard = Make([] {
    Settings s;
    s.calls_per_second_per_address = 5;
    return s;
  }());
  FakeCall call, other;
  other.ip = "192.0.2.6";
  int ok = 0;
  for (int i = 0; i < 8; ++i) {
    grpc::Status s = Call(*guard, call);
    if (s.ok()) {
      ++ok;
      continue;
    }
    EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(s.error_message(),
              "refused by 'limits.callsPerSecondPerAddress': address 192.0.2.5 made more than 5 "
              "calls in a second");
  }
  EXPECT_EQ(ok, 5);  // the burst is one second's worth
  EXPECT_EQ(Denied("rate"), 3u);
  EXPECT_TRUE(Call(*guard, other).ok());  // each address has its own bucket

  now_ += absl::Milliseconds(400);  // two calls' worth
  EXPECT_TRUE(Call(*guard, call).ok());
  EXPECT_TRUE(Call(*guard, call).ok());
  EXPECT_FALSE(Call(*guard, call).ok());
  now_ += absl::Seconds(1);
  ok = 0;
  for (int i = 0; i < 8; ++i) ok += Call(*guard, call).ok();
  EXPECT_EQ(ok, 5);          // full again, never more than a burst
  now_ -= absl::Minutes(5);  // a clock stepping back refills nothing
  EXPECT_FALSE(Call(*guard, call).ok());
}

TEST_F(GuardTest, RateTableStaysBoundedForgettingTheLeastRecentlySeen) {
  RateLimiter limiter({.per_second = 1, .max_addresses = 64, .now = [this] { return now_; }});
  EXPECT_TRUE(limiter.Allow("198.51.100.1"));
  EXPECT_FALSE(limiter.Allow("198.51.100.1"));
  for (int i = 0; i < 10000; ++i) {
    limiter.Allow("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  EXPECT_LE(limiter.Size(), 64u);
  // Forgotten: it comes back with a full bucket.
  EXPECT_TRUE(limiter.Allow("198.51.100.1"));
  // Seen recently: remembered, its bucket empty.
  EXPECT_FALSE(limiter.Allow("198.51.100.1"));
}

TEST_F(GuardTest, IdentityNamesOnlyTheCertificatesNodeIds) {
  Settings settings;
  settings.bind_node_ids = true;
  auto guard = Make(settings);
  struct Case {
    std::vector<std::string> uris;
    std::vector<uint64_t> ids;
    std::optional<uint64_t> refused;  // the id the refusal names
  } cases[] = {
      {{"tarsk://node/7"}, {7}, std::nullopt},
      {{"tarsk://node/7"}, {8}, 8},
      {{"tarsk://node/7", "tarsk://node/9"}, {9, 7, 9}, std::nullopt},
      {{"tarsk://node/7"}, {7, 7, 3, 7}, 3},  // one element of writeKeys is enough
      {{"tarsk://admin"}, {1, 2, 18446744073709551615u}, std::nullopt},
      {{"tarsk://node/7"}, {0}, std::nullopt},  // names nothing: the handler refuses it
      {{}, {7}, 7},
      {{"tarsk://node/07x", "tarsk://node/+7", "tarsk://node/", "https://node/7", "tarsk://node/7/",
        "tarsk://admin/", "TARSK://node/7"},
       {7},
       7},
      {{"tarsk://node/99999999999999999999"}, {7}, 7},  // beyond 64 bits: no id
  };
  for (const Case& c : cases) {
    FakeCall call;
    call.uris = c.uris;
    grpc::Status s = Call(*guard, call, c.ids);
    ASSERT_EQ(s.ok(), !c.refused.has_value()) << ::testing::PrintToString(c.uris);
    if (c.refused) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(s.error_message(),
                "refused by 'identity.bindNodeIds': the client certificate does not name node id " +
                    std::to_string(*c.refused));
    }
    // The rule needs no address; only the log line of a refusal names it.
    EXPECT_EQ(call.ip_asked, c.refused ? 1 : 0);
  }
  EXPECT_EQ(Denied("identity"), 5u);
  ASSERT_EQ(lines_.size(), 1u);  // the same address each time
  EXPECT_EQ(lines_[0],
            "writeKey from 192.0.2.5: refused by 'identity.bindNodeIds': the client certificate "
            "does not name node id 8");
}

// A certificate names a node id in one spelling only: "tarsk://node/007"
// names no node, rather than node 7 under a second URI.
TEST_F(GuardTest, CertificatesNameNodeIdsInPlainDecimalOnly) {
  Settings settings;
  settings.bind_node_ids = true;
  auto guard = Make(settings);
  struct Case {
    std::string uri;
    std::optional<uint64_t> id;  // the id it names; nothing: none
  } cases[] = {
      {"tarsk://node/7", 7},
      {"tarsk://node/10", 10},
      {"tarsk://node/18446744073709551615", 18446744073709551615u},
      {"tarsk://node/007", std::nullopt},
      {"tarsk://node/07", std::nullopt},
      {"tarsk://node/0", std::nullopt},
      {"tarsk://node/00", std::nullopt},
      {"tarsk://node/+7", std::nullopt},
      {"tarsk://node/-7", std::nullopt},
      {"tarsk://node/ 7", std::nullopt},
      {"tarsk://node/7 ", std::nullopt},
      {"tarsk://node/0x7", std::nullopt},
      {"tarsk://node/18446744073709551616", std::nullopt},
      {"tarsk://node/", std::nullopt},
  };
  for (const Case& c : cases) {
    FakeCall call;
    call.uris = {c.uri};
    // Refused URIs are tried with the id they would pass for.
    const uint64_t id = c.id.value_or(7);
    EXPECT_EQ(Call(*guard, call, {id}).ok(), c.id.has_value()) << c.uri;
    EXPECT_FALSE(Call(*guard, call, {id - 1}).ok()) << c.uri;
  }
}

TEST_F(GuardTest, RegistrationOfAnotherAddressIsRefused) {
  Settings settings;
  settings.own_address_only = true;
  auto guard = Make(settings);
  FakeCall call;
  call.ip = "127.0.0.1";
  struct Case {
    std::string node_ip;
    bool allowed;
  } cases[] = {
      {"", true},  // the caller's address, as without the rule
      {"127.0.0.1", true},
      {"::ffff:127.0.0.1", true},  // the same address written otherwise
      {"edge.example.com", true},  // not an address: the handler takes the caller's
      {"127.0.0.2", false},
      {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    grpc::Status s = Call(*guard, call, {1}, &c.node_ip);
    EXPECT_EQ(s.ok(), c.allowed) << c.node_ip;
    if (!c.allowed) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(s.error_message(), "refused by 'register.ownAddressOnly': " + c.node_ip +
                                       " is not the caller's address 127.0.0.1");
    }
  }
  // Only registerNode carries an address to check.
  EXPECT_TRUE(Call(*guard, call, {1}).ok());
  call.ip.reset();
  const std::string other = "127.0.0.2";
  EXPECT_EQ(Call(*guard, call, {1}, &other).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(Denied("own_address"), 3u);
}

TEST_F(GuardTest, RefusalsAreLoggedOnceAMinutePerAddress) {
  auto guard = Make(Allow({"10.0.0.0/8"}));
  FakeCall a, b;
  b.ip = "192.0.2.6";
  for (int i = 0; i < 50; ++i) Call(*guard, a);
  Call(*guard, b);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0],
            "writeKey from 192.0.2.5: refused by 'allow': address 192.0.2.5 is not listed");
  EXPECT_EQ(lines_[1],
            "writeKey from 192.0.2.6: refused by 'allow': address 192.0.2.6 is not listed");
  now_ += absl::Seconds(59);
  Call(*guard, a);
  EXPECT_EQ(lines_.size(), 2u);
  now_ += absl::Seconds(1);
  Call(*guard, a);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[2],
            "writeKey from 192.0.2.5: refused by 'allow': address 192.0.2.5 is not "
            "listed (and 50 more from this address since the last line)");
  EXPECT_EQ(Denied("allow"), 53u);  // counted, logged or not
}

// One IPv6 host is given a whole /64: its addresses count as one caller in
// the rate table and the refusal log, so that it neither escapes its rate
// nor pushes every other caller out of the bounded table.
TEST_F(GuardTest, IPv6CallersCountByTheirPrefix) {
  Settings settings;
  settings.calls_per_second_per_address = 1;
  auto guard = Make(settings, /*max_addresses=*/64);
  FakeCall v4, host;
  EXPECT_TRUE(Call(*guard, v4).ok());
  int ok = 0;
  for (int i = 0; i < 1000; ++i) {
    host.ip = "2001:db8:1:2:" + std::to_string(1000 + i) + "::" + std::to_string(i % 10);
    grpc::Status s = Call(*guard, host);
    ok += s.ok();
    if (!s.ok() && i == 999) {
      EXPECT_EQ(s.error_message(),
                "refused by 'limits.callsPerSecondPerAddress': addresses in 2001:db8:1:2::/64 "
                "made more than 1 calls in a second");
    }
  }
  EXPECT_EQ(ok, 1);  // one bucket for the whole /64
  // Still remembered, its bucket empty: not forgotten to make room.
  EXPECT_FALSE(Call(*guard, v4).ok());
  host.ip = "2001:db8:1:3::1";  // another /64 is another caller
  EXPECT_TRUE(Call(*guard, host).ok());

  // One line for the /64's 999 refusals, one for 192.0.2.5's.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].rfind("writeKey from 2001:db8:1:2:1001::1: ", 0), 0u) << lines_[0];
  now_ += kRefusalLogInterval;
  host.ip = "2001:db8:1:2::7";
  EXPECT_TRUE(Call(*guard, host).ok());  // refilled meanwhile
  EXPECT_FALSE(Call(*guard, host).ok());
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[2],
            "writeKey from 2001:db8:1:2::7: refused by 'limits.callsPerSecondPerAddress': "
            "addresses in 2001:db8:1:2::/64 made more than 1 calls in a second (and 998 more "
            "from 2001:db8:1:2::/64 since the last line)");
}

TEST_F(GuardTest, ManyRefusedAddressesKeepTheLogTableBounded) {
  RefusalLog log({.max_addresses = 16,
                  .now = [this] { return now_; },
                  .sink = [this](const std::string& line) { lines_.push_back(line); }});
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) log.Refused("10.0.0." + std::to_string(i), [] { return "x"; });
  }
  // Forgotten addresses are logged again rather than remembered without end.
  EXPECT_EQ(lines_.size(), 200u);
  lines_.clear();
  for (int i = 0; i < 3; ++i) log.Refused("10.0.0.99", [] { return "x"; });
  EXPECT_EQ(lines_.size(), 0u);  // among the 16 most recent: remembered
}

TEST_F(GuardTest, RulesRunInOrderAndOnlyWhenOn) {
  Settings settings = Allow({"192.0.2.0/24"});
  settings.bind_node_ids = true;
  settings.own_address_only = true;
  settings.calls_per_second_per_address = 1;
  auto guard = Make(settings);
  FakeCall outside;
  outside.ip = "198.51.100.1";
  const std::string elsewhere = "192.0.2.99";
  // Not on the list: refused before its rate or anything else is looked at.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Call(*guard, outside, {1}, &elsewhere).error_message().find("'allow'"), 11u);
  }
  EXPECT_EQ(outside.uris_asked, 0);
  FakeCall inside;
  inside.uris = {"tarsk://node/1"};
  EXPECT_NE(Call(*guard, inside, {1}, &elsewhere).error_message().find("'register.ownAddressOnly'"),
            std::string::npos);
  // Over its rate: refused before its identity is read.
  const int asked = inside.uris_asked;
  EXPECT_EQ(Call(*guard, inside, {2}).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(inside.uris_asked, asked);
  EXPECT_EQ(Denied("allow"), 3u);
  EXPECT_EQ(Denied("rate"), 1u);
  EXPECT_EQ(Denied("identity"), 0u);
  EXPECT_EQ(Denied("own_address"), 1u);
}

}  // namespace
}  // namespace tarsk::guard
