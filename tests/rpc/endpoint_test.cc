/*
 * Checks two separate functions: one that turns an endpoint URL into a TLS flag and a dial target,
 * and one that picks a connection, by index, from a list of connection states. Both run through
 * tables of cases. The picking cases swap the random source for a constant, so that the result is
 * predictable, and the fixture clears that source again after the test.
 */
#include "rpc/endpoint.h"

#include <gtest/gtest.h>

#include "base/rands.h"

namespace tarsk::rpc {
namespace {

// The target keeps only host and port: user info, path, query and fragment are dropped, and IPv6
// brackets stay. The scheme matches in upper or lower case. A missing port stays missing; it is
// not filled in from the scheme.
TEST(ParseEndpointTest, Accepts) {
  struct Case {
    const char* url;
    bool tls;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8001", false, "127.0.0.1:8001"},
      {"https://api.example:8003/path?q=1#f", true, "api.example:8003"},
      {"HTTPS://api.example:8003", true, "api.example:8003"},
      {"Http://user:pw@host:1", false, "host:1"},
      {"https://api.example", true, "api.example"},
      {"http://[::1]:8001/", false, "[::1]:8001"},
  };
  for (const Case& c : cases) {
    auto endpoint = ParseEndpoint(c.url);
    // Asserted, not expected, because the next two checks dereference the result.
    ASSERT_TRUE(endpoint.ok()) << c.url << ": " << endpoint.error().message();
    EXPECT_EQ(endpoint->tls, c.tls) << c.url;
    EXPECT_EQ(endpoint->target, c.target) << c.url;
  }
}

TEST(ParseEndpointTest, Refuses) {
  struct Case {
    const char* url;
    const char* error;  // full text, or empty to only require the prefix
  };
  const Case cases[] = {
      {"ftp://host:21", "parse endpoint failed: invalid scheme 'ftp'"},
      {"localhost:8001", "parse endpoint failed: invalid scheme 'localhost'"},
      {"127.0.0.1:8001", ""},
      {"", ""},
      {"http://", ""},
      {"http:host", ""},
      {"http://host:port", ""},
      {"http://ho st:1", ""},
  };
  for (const Case& c : cases) {
    auto endpoint = ParseEndpoint(c.url);
    ASSERT_FALSE(endpoint.ok()) << c.url;
    const std::string& message = endpoint.error().message();
    if (*c.error != '\0') {
      EXPECT_EQ(message, c.error);
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(message.rfind("parse endpoint failed: ", 0), 0u) << message;
    }
  }
}

class ChooseConnTest : public ::testing::Test {
 protected:
  // The source outlives the test body, so without this the last constant would stay in force for
  // later tests in the process.
  void TearDown() override { base::rands::SetSourceForTesting(nullptr); }
};

TEST_F(ChooseConnTest, PrefersReadyOrIdleThenConnectingThenFailing) {
  using S = ConnState;
  struct Case {
    const char* name;
    std::vector<S> states;
    uint64_t random;  // the k-th member of the chosen group is picked
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"none", {}, 0, std::nullopt},
      {"single failing one is still used", {S::kTransientFailure}, 0, 0},
      {"ready over failing", {S::kTransientFailure, S::kReady}, 0, 1},
      {"ready over failing, any draw", {S::kTransientFailure, S::kReady}, 1, 1},
      {"idle counts as ready", {S::kReady, S::kIdle}, 1, 1},
      {"connecting over failing", {S::kTransientFailure, S::kConnecting}, 0, 1},
      {"failing over shut down", {S::kShutdown, S::kTransientFailure}, 0, 1},
      {"all shut down: any", {S::kShutdown, S::kShutdown, S::kShutdown}, 2, 2},
      {"second member of group", {S::kIdle, S::kConnecting, S::kReady}, 1, 2},
  };
  for (const Case& c : cases) {
    // The draw counts within the preferred group, but the result is an index into the whole list.
    // For idle, connecting, ready and a draw of 1, the group is the indexes 0 and 2, so 2 is
    // wanted. A draw of 1 on a group of one must still give that member.
    base::rands::SetSourceForTesting([r = c.random] { return r; });
    EXPECT_EQ(ChooseConn(c.states), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarsk::rpc
