/*
 * Dials real loopback listeners to check that DialTCP succeeds only for a numeric address with a
 * port where something listens.
 */
#include "iputils/dial.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/listener.h"

namespace tarsk::iputils {
namespace {

TEST(DialTCPTest, RealConnections) {
  // Port 0 lets the system pick a free one.
  test_support::Listener v4("127.0.0.1", 0);
  ASSERT_TRUE(v4.ok());
  EXPECT_TRUE(DialTCP("127.0.0.1:" + std::to_string(v4.port()), absl::Seconds(1)));
  // Brackets hold an IPv6 address only, and an IPv6 address needs them.
  EXPECT_FALSE(DialTCP("[127.0.0.1]:" + std::to_string(v4.port()), absl::Seconds(1)));
  test_support::Listener v6("::1", 0);
  // Skipped on hosts without IPv6 loopback.
  if (v6.ok()) {
    EXPECT_TRUE(DialTCP("[::1]:" + std::to_string(v6.port()), absl::Seconds(1)));
    EXPECT_FALSE(DialTCP("::1:" + std::to_string(v6.port()), absl::Seconds(1)));
  }
  // Read before Close, so the dial aims at a port that was just in use.
  const int closed = v4.port();
  v4.Close();
  EXPECT_FALSE(DialTCP("127.0.0.1:" + std::to_string(closed), absl::Seconds(1)));
  EXPECT_FALSE(DialTCP("example.com:80", absl::Seconds(1)));  // never resolves names
  EXPECT_FALSE(DialTCP("127.0.0.1", absl::Seconds(1)));
}

}  // namespace
}  // namespace tarsk::iputils
