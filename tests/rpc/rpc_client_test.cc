/*
 * Runs the RPC client against a control plane on loopback and against a port with no listener. It
 * covers token checks, which failures count as connection errors, the choice between endpoints,
 * config updates, closing and the client shared through a config file. Most tests build a client
 * with NewClient and drive it with Ping, then look at the returned error or at the lines the plane
 * recorded.
 */
#include "rpc/rpc_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "configs/api_config.h"
#include "pb/service_ping.pb.h"
#include "rpc/rpc_utils.h"
#include "test_support/control_plane.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::rpc {
namespace {

using test_support::LocalControlPlane;

// A loopback endpoint nobody listens on: a port that was free a moment ago.
std::string DeadEndpoint() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname reads it
  // back. The socket never listens and is closed before the URL is used, so a connection to it is
  // refused.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

base::Error Ping(RPCClient& client, std::chrono::seconds limit = std::chrono::seconds(10)) {
  pb::PingRequest request;
  pb::PingResponse reply;
  auto context = client.Context();
  // Bounds the call, so that an endpoint that does not answer yields an error instead of hanging
  // the test.
  context->set_deadline(std::chrono::system_clock::now() + limit);
  return client.Invoke(context.get(), kMethodPing, request, &reply);
}

// Records a failed build and returns null. ASSERT_TRUE is no option here, because gtest allows it
// only in functions that return void.
std::unique_ptr<RPCClient> NewClient(configs::APIConfig config) {
  auto client = RPCClient::New(std::move(config));
  EXPECT_TRUE(client.ok()) << client.error().message();
  return client.ok() ? std::move(*client) : nullptr;
}

TEST(RPCClientTest, CallsCarryAValidToken) {
  LocalControlPlane plane;
  auto client = NewClient(plane.ClientConfig());
  ASSERT_TRUE(Ping(*client).ok());
  auto pings = plane.Lines("ping");
  // One call must leave one line. The size is asserted because the next line indexes element 0.
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0]["caller"]["nodeId"], LocalControlPlane::kNodeId);
}

// The server is reached and answers, so the refusal must not look like a lost connection. One
// denied line and no ping line show that the request got there but was not served as a ping.
TEST(RPCClientTest, WrongSecretIsRefusedAndIsNoConnError) {
  LocalControlPlane plane;
  auto client = NewClient(plane.ClientConfig("wrong-secret"));
  base::Error err = Ping(*client);
  EXPECT_EQ(StatusCode(err), kCodePermissionDenied) << err.message();
  EXPECT_FALSE(IsConnError(err));
  EXPECT_EQ(plane.Lines("denied").size(), 1u);
  EXPECT_TRUE(plane.Lines("ping").empty());
}

TEST(RPCClientTest, UnreachableIsConnError) {
  configs::APIConfig config;
  // The connection itself fails, so no server gets to judge the node id or the secret set below.
  config.RPCEndpoints = {DeadEndpoint()};
  config.NodeId = "n";
  config.Secret = "s";
  auto client = NewClient(config);
  base::Error err = Ping(*client);
  EXPECT_EQ(StatusCode(err), kCodeUnavailable) << err.message();
  EXPECT_TRUE(IsConnError(err));
}

TEST(RPCClientTest, CallsAvoidAFailingEndpointOnceAnotherIsReady) {
  LocalControlPlane plane;
  configs::APIConfig config = plane.ClientConfig();
  config.RPCEndpoints = {DeadEndpoint(), plane.Endpoint()};
  auto client = NewClient(config);
  // Both start idle, so calls go either way until one is ready and one failed.
  bool saw_ok = false, saw_failure = false;
  // The conditional yields one of the two flags as an lvalue, so each poll sends one ping and
  // marks its outcome. The wait ends once both outcomes have been seen, which means that one
  // connection is ready and the other has failed, as the loop below needs.
  ASSERT_TRUE(test_support::WaitUntil([&] {
    (Ping(*client).ok() ? saw_ok : saw_failure) = true;
    return saw_ok && saw_failure;
  }));
  // A single ping would prove little: if the dead endpoint were still picked half of the time, one
  // call would pass every second run, but twenty in a row would pass about once in a million.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Ping(*client).ok()) << i;
}

// One bad URL fails the whole build although the first in the list is good. The last case succeeds
// without the test starting a server, so building a client does not depend on a reachable
// endpoint.
TEST(RPCClientTest, BuildingConnections) {
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    const char* error;
  };
  const Case cases[] = {
      {"ftp", {"http://a:1", "ftp://a:21"}, "parse endpoint failed: invalid scheme 'ftp'"},
      {"none", {}, "[RPC]no available endpoints"},
      {"capital scheme", {"HTTPS://a:1"}, ""},
  };
  for (const Case& c : cases) {
    configs::APIConfig config;
    config.RPCEndpoints = c.endpoints;
    auto client = RPCClient::New(config);
    if (*c.error == '\0') {
      EXPECT_TRUE(client.ok()) << c.name;
    } else {
      ASSERT_FALSE(client.ok()) << c.name;
      EXPECT_EQ(client.error().message(), c.error);
    }
  }
}

TEST(RPCClientTest, UpdateConfigKeepsConnectionsOnErrorAndCloseClosesThem) {
  LocalControlPlane plane;
  auto client = NewClient(plane.ClientConfig());
  configs::APIConfig bad = plane.ClientConfig();
  bad.RPCEndpoints = {"ftp://x"};
  // The refused update must leave the earlier connections in use, which the ping after it proves.
  EXPECT_FALSE(client->UpdateConfig(bad).ok());
  EXPECT_TRUE(Ping(*client).ok());

  client->Close();
  base::Error err = Ping(*client);
  // This is a plain message, without the "rpc error: code =" prefix that StatusError puts before
  // its text.
  EXPECT_EQ(err.message(), "could not get available grpc connection");
  // Closed, still listed.
  EXPECT_EQ(client->ConnStates(), std::vector<ConnState>{ConnState::kShutdown});
}

TEST(RPCClientTest, TestEndpoints) {
  LocalControlPlane plane;
  auto client = NewClient(plane.ClientConfig());
  // One working endpoint is enough, wherever it stands in the list. A URL that does not parse
  // counts as a failed endpoint, and an empty list has nothing that could work.
  EXPECT_TRUE(client->TestEndpoints({DeadEndpoint(), plane.Endpoint()}));
  EXPECT_FALSE(client->TestEndpoints({DeadEndpoint(), "ftp://x"}));
  EXPECT_FALSE(client->TestEndpoints({}));
}

TEST(RPCClientTest, FetchesTheNodeConfiguration) {
  LocalControlPlane plane({42, true, {"10.0.0.1"}, 8001});
  auto client = NewClient(plane.ClientConfig());
  auto config = FindCurrentIndexNodeConfig(*client);
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(*config, (configs::IndexNodeConfig{42, true, {"10.0.0.1"}, 8001}));
}

TEST(SharedRPCTest, RetriesFromTheFileAfterAFailure) {
  test_support::TempDir dir;
  // Must come before the first SharedRPC call, so that the lookup goes to this directory, which is
  // still empty.
  configs::SetConfigDir(dir.path());
  auto missing = SharedRPC();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no config file 'api_index.yaml' found");

  LocalControlPlane plane;
  ASSERT_TRUE(plane.ClientConfig().WriteFile(dir.File("api_index.yaml")).ok());
  // The earlier failure must not have been kept: now that the file exists, the same call reads it
  // and succeeds.
  auto shared = SharedRPC();
  ASSERT_TRUE(shared.ok()) << shared.error().message();
  EXPECT_TRUE(Ping(**shared).ok());
  // The results hold pointers, so equality here means the same client object, not a second one
  // with equal settings.
  EXPECT_EQ(*SharedRPC(), *shared);
}

}  // namespace
}  // namespace tarsk::rpc
