/*
 * Checks the textual handling of addresses: which strings count as an IP, how a gRPC peer string
 * is reduced to one, and when brackets are added.
 */
#include "iputils/iputils.h"

#include <gtest/gtest.h>

#include "configutils/configutils.h"

namespace tarsk::iputils {
namespace {

TEST(IpUtilsTest, IsValid) {
  for (const char* ok : {"192.0.2.1", "0.0.0.0", "255.255.255.255", "2001:db8::1", "::1", "::",
                         "::ffff:192.0.2.1", "2001:DB8:0:0:0:0:0:1"}) {
    EXPECT_TRUE(IsValid(ok)) << ok;
  }
  for (const char* bad : {"", " 192.0.2.1", "192.0.2.1 ", "192.0.2.1:80", "[2001:db8::1]",
                          "fe80::1%eth0", "01.2.3.4", "256.1.1.1", "1.2.3", "1.2.3.4.5",
                          "1..2.3", "example.com", "2001:db8:::1", "1.2.3.4\n"}) {
    EXPECT_FALSE(IsValid(bad)) << bad;
  }
  // The explicit length keeps the bytes after the NUL in view; a check that stopped at the NUL
  // would see a valid "::1".
  EXPECT_FALSE(IsValid(std::string_view("::1\0junk", 9)));
  EXPECT_FALSE(IsValid(std::string_view("1.2.3.4\0", 8)));
}

// IPv4-mapped peers come back as plain IPv4, and IPv6 in its shortest lower-case form, so one host
// has one spelling. Peers without an IP give nullopt.
TEST(IpUtilsTest, PeerIPOfACall) {
  struct Case {
    const char* peer;
    std::optional<std::string> want;
  } cases[] = {
      {"ipv4:127.0.0.2:5123", "127.0.0.2"},
      {"ipv6:[::ffff:127.0.0.1]:80", "127.0.0.1"},
      {"ipv6:%5B::ffff:192.0.2.5%5D:80", "192.0.2.5"},
      {"ipv6:[::1]:443", "::1"},
      {"ipv6:[2001:DB8:0:0:0:0:0:1]:1", "2001:db8::1"},
      {"ipv6:[2001:db8:0:0:1:0:0:1]:1", "2001:db8::1:0:0:1"},
      {"unix:/tmp/sock", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerIP(c.peer), c.want) << c.peer;
}

// Quoting twice adds no second pair of brackets.
TEST(ConfigUtilsTest, QuoteIP) {
  EXPECT_EQ(configutils::QuoteIP("2001:db8::1"), "[2001:db8::1]");
  EXPECT_EQ(configutils::QuoteIP("[2001:db8::1]"), "[2001:db8::1]");
  EXPECT_EQ(configutils::QuoteIP("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(configutils::QuoteIP(""), "");
}

}  // namespace
}  // namespace tarsk::iputils
