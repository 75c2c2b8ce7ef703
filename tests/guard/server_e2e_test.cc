// The guard and TLS end to end: a real index server with certificates made
// by scripts/dev-certs.sh, called as edge nodes call it.
#include <grpcpp/grpcpp.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "guard/certs.h"
#include "guard/client_tls.h"
#include "guard/settings.h"
#include "metrics/metrics.h"
#include "nodes/server.h"
#include "nodestatus/manager.h"
#include "service_index.grpc.pb.h"
#include "services/index_service.h"
#include "stores/key_store_manager.h"
#include "test_support/grpc_raw.h"
#include "test_support/listener.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::guard {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::WaitUntil;

constexpr const char* kMethods[] = {"registerNode", "writeKey", "writeKeys", "readKey",
                                    "deleteKey"};

// One call of `method` naming node `id`, with a short deadline.
grpc::Status CallMethod(index_pb::IndexService::Stub& stub, const std::string& method, uint64_t id,
                        const std::string& node_ip = "") {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  const uint64_t later = static_cast<uint64_t>(std::time(nullptr)) + 3600;
  if (method == "registerNode") {
    index_pb::RegisterNodeRequest req;
    req.set_nodeid(id);
    req.set_nodeip(node_ip);
    index_pb::RegisterNodeResponse resp;
    return stub.registerNode(&ctx, req, &resp);
  }
  if (method == "writeKey") {
    index_pb::WriteKeyRequest req;
    req.set_nodeid(id);
    req.set_hash("h");
    req.set_expiresat(later);
    index_pb::WriteKeyResponse resp;
    return stub.writeKey(&ctx, req, &resp);
  }
  if (method == "writeKeys") {
    index_pb::WriteKeysRequest req;
    auto* one = req.add_requests();
    one->set_nodeid(id);
    one->set_hash("h");
    one->set_expiresat(later);
    index_pb::WriteKeysResponse resp;
    return stub.writeKeys(&ctx, req, &resp);
  }
  if (method == "readKey") {
    index_pb::ReadKeyRequest req;
    req.set_nodeid(id);
    req.set_hash("h");
    index_pb::ReadKeyResponse resp;
    return stub.readKey(&ctx, req, &resp);
  }
  index_pb::DeleteKeyRequest req;
  req.set_nodeid(id);
  req.set_hash("h");
  index_pb::DeleteKeyResponse resp;
  return stub.deleteKey(&ctx, req, &resp);
}

class SecureServerTest : public ::testing::Test {
 protected:
  // Two CAs: "a" with edge nodes 1 and 2, "b" with edge node 1.
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    certs_error_ = new std::string(MakeCerts(certs_->Sub("a"), {"1", "2"}) +
                                   MakeCerts(certs_->Sub("b"), {"1"}));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete certs_error_;
  }
  void SetUp() override { ASSERT_EQ(*certs_error_, ""); }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  static std::string Cert(const std::string& set, const std::string& name) {
    return certs_->Sub(set + "/" + name);
  }
  // Server TLS from set "a", with or without client certificates.
  static Settings Tls(bool client_ca, bool bind = false) {
    Settings s;
    s.tls = {.cert_file = Cert("a", "server.pem"), .key_file = Cert("a", "server-key.pem")};
    if (client_ca) s.tls.client_ca_file = Cert("a", "ca.pem");
    s.bind_node_ids = bind;
    return s;
  }
  // A caller trusting `set`'s CA, presenting `who`'s certificate of
  // `who_set` ("" for none).
  static ClientTls As(const std::string& who, const std::string& set = "a",
                      const std::string& who_set = "") {
    ClientTls tls{.ca_file = Cert(set, "ca.pem")};
    if (!who.empty()) {
      const std::string from = who_set.empty() ? set : who_set;
      tls.cert_file = Cert(from, who + ".pem");
      tls.key_file = Cert(from, who + "-key.pem");
    }
    return tls;
  }

  void Start(Settings security, const std::string& host = "127.0.0.1", unsigned refresh = 60) {
    registry_ = std::make_unique<nodestatus::Manager>(
        nodestatus::ManagerOptions{.cache_file = dir_.Sub("node-status.cache")});
    server_ = std::make_unique<nodes::Server>(nodes::ServerOptions{
        .data_dir = dir_.path() + "/data/",
        .port = 0,
        .host = host,
        .registry = registry_.get(),
        .metrics = &metrics_,
        .security = std::move(security),
        .tls_refresh_seconds = refresh,
        .guard_clock = [this] { return absl::FromUnixNanos(now_ns_.load()); }});
    base::Error err = server_->Start();
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // A channel of its own (no connection shared with other stubs).
  std::shared_ptr<grpc::Channel> Channel(const ClientTls& tls,
                                         const std::string& host = "127.0.0.1") {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    base::Result<std::shared_ptr<grpc::Channel>> channel =
        Dial(host + ":" + std::to_string(server_->port()), tls, args);
    EXPECT_TRUE(channel.ok()) << channel.error().message();
    return channel.ok() ? *channel : nullptr;
  }
  std::unique_ptr<index_pb::IndexService::Stub> Stub(const ClientTls& tls,
                                                     const std::string& host = "127.0.0.1") {
    return index_pb::IndexService::NewStub(Channel(tls, host));
  }
  double Metric(const std::string& series) {
    const std::string text = metrics_.Scrape();
    const size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + series.size() + 2));
  }

  static TempDir* certs_;
  static std::string* certs_error_;
  TempDir dir_;
  metrics::Registry metrics_;
  std::atomic<int64_t> now_ns_{absl::ToUnixNanos(absl::FromUnixSeconds(1700000000))};
  std::unique_ptr<nodestatus::Manager> registry_;
  std::unique_ptr<nodes::Server> server_;
};
TempDir* SecureServerTest::certs_ = nullptr;
std::string* SecureServerTest::certs_error_ = nullptr;

TEST_F(SecureServerTest, ATlsPortRefusesPlaintextOnEveryService) {
  Start(Tls(/*client_ca=*/false));
  EXPECT_TRUE(CallMethod(*Stub(As("")), "writeKey", 1).ok());
  grpc::Status plain = CallMethod(*Stub(ClientTls{}), "writeKey", 1);
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::UNAVAILABLE) << plain.error_message();
  // The server's certificate is checked against the CA the caller trusts.
  EXPECT_EQ(CallMethod(*Stub(As("", "b")), "writeKey", 1).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  // Health and reflection share the port, and its TLS.
  std::string reply;
  EXPECT_TRUE(
      test_support::RawUnaryCall(Channel(As("")), "/grpc.health.v1.Health/Check", "", &reply).ok());
  EXPECT_EQ(reply, std::string("\x08\x01", 2));  // SERVING
  EXPECT_EQ(test_support::RawUnaryCall(Channel(ClientTls{}), "/grpc.health.v1.Health/Check", "")
                .error_code(),
            grpc::StatusCode::UNAVAILABLE);
}

TEST_F(SecureServerTest, ClientCertificatesAreRequiredAndVerified) {
  Start(Tls(/*client_ca=*/true));
  struct Case {
    std::string what;
    ClientTls tls;
    bool ok;
  } cases[] = {
      {"plaintext", ClientTls{}, false},
      {"no client certificate", As(""), false},
      {"a certificate of another CA", As("node-1", "a", "b"), false},
      {"an edge node's certificate", As("node-1"), true},
      {"the admin certificate", As("admin"), true},
  };
  for (const Case& c : cases) {
    grpc::Status s = CallMethod(*Stub(c.tls), "readKey", 1);
    EXPECT_EQ(s.ok(), c.ok) << c.what << ": " << s.error_message();
    if (!c.ok) EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << c.what;
  }
}

// A client certificate that is itself a CA could sign certificates naming
// any identity, the admin one too, which the operator's CA would then vouch
// for through it. Such chains are refused at the handshake, whatever the
// CA's own path length allows; an intermediate CA of the operator's that
// names no identity still is one.
TEST_F(SecureServerTest, ClientCertificatesActingAsCAsAreRefused) {
  TempDir issuing;
  ASSERT_EQ(MakeIssuingClientCerts(issuing.path()), "");
  Settings settings = Tls(/*client_ca=*/true, /*bind=*/true);
  settings.tls.client_ca_file = issuing.File("root.pem");
  Start(settings);
  auto as = [&](const std::string& who) {
    return ClientTls{.ca_file = Cert("a", "ca.pem"),
                     .cert_file = issuing.File(who + ".pem"),
                     .key_file = issuing.File(who + "-key.pem")};
  };
  struct Case {
    std::string who;
    uint64_t id;
    bool ok;
  } cases[] = {
      {"node-1", 1, true},
      {"admin", 5, true},
      {"issued-node-3", 3, true},
      {"ca-node-2", 2, false},     // a leaf that is a CA
      {"forged-admin", 5, false},  // signed by node 2's certificate
  };
  for (const Case& c : cases) {
    grpc::Status s = CallMethod(*Stub(as(c.who)), "writeKey", c.id);
    EXPECT_EQ(s.ok(), c.ok) << c.who << ": " << s.error_message();
    if (!c.ok) EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << c.who;
  }
}

TEST_F(SecureServerTest, BoundNodeIdsOverTheFiveMethods) {
  Start(Tls(/*client_ca=*/true, /*bind=*/true));
  auto node1 = Stub(As("node-1"));
  auto admin = Stub(As("admin"));
  for (const char* method : kMethods) {
    EXPECT_TRUE(CallMethod(*node1, method, 1).ok()) << method;  // its own id
    grpc::Status other = CallMethod(*node1, method, 2);
    EXPECT_EQ(other.error_code(), grpc::StatusCode::PERMISSION_DENIED) << method;
    EXPECT_EQ(other.error_message(),
              "refused by 'identity.bindNodeIds': the client certificate does not name node id 2");
    EXPECT_TRUE(CallMethod(*admin, method, 2).ok()) << method;  // any id
    // Invalid requests still get the handlers' own answers.
    EXPECT_EQ(CallMethod(*node1, method, 0).error_code(), grpc::StatusCode::UNKNOWN) << method;
  }
  EXPECT_EQ(Metric("tarsk_index_denied_total{reason=\"identity\"}"), 5);
  EXPECT_EQ(Metric("tarsk_index_requests_total{method=\"readKey\",code=\"PERMISSION_DENIED\"}"), 1);

  // writeKeys naming another id anywhere is refused whole: nothing queued.
  // So far 6 writes and deletes were taken (3 methods, 2 callers).
  stores::KeyStoreManager& store = *server_->store();
  ASSERT_TRUE(WaitUntil([&] { return store.AppliedOps() == 6; }));
  grpc::ClientContext ctx;
  index_pb::WriteKeysRequest req;
  for (uint64_t id : {1, 1, 2, 1}) {
    auto* one = req.add_requests();
    one->set_nodeid(id);
    one->set_hash("batch");
    one->set_expiresat(static_cast<uint64_t>(std::time(nullptr)) + 60);
  }
  index_pb::WriteKeysResponse resp;
  EXPECT_EQ(node1->writeKeys(&ctx, req, &resp).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(store.QueueSize() + store.AppliedOps(), 6u);
  grpc::ClientContext admin_ctx;
  EXPECT_TRUE(admin->writeKeys(&admin_ctx, req, &resp).ok());
  ASSERT_TRUE(WaitUntil([&] { return store.QueueSize() == 0 && store.AppliedOps() >= 10; }));
  EXPECT_EQ(store.AppliedOps(), 10u);
}

TEST_F(SecureServerTest, AllowListTakesIPv4AndIPv6Entries) {
  if (!test_support::Listener("::1", 0).ok()) GTEST_SKIP() << "no IPv6 loopback";
  struct Case {
    std::string allow, allowed_host, refused_host, refused_ip;
  } cases[] = {
      {"127.0.0.0/8", "127.0.0.1", "[::1]", "::1"},
      {"::1/128", "[::1]", "127.0.0.1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.allow = {*ParseCidr(c.allow)};
    Start(settings, "[::]");  // both families on one port
    EXPECT_TRUE(CallMethod(*Stub({}, c.allowed_host), "readKey", 1).ok()) << c.allow;
    // Refused when accepted, before it can send a byte: the caller sees the
    // connection end.
    const double before = Metric("tarsk_index_connections_refused_total{reason=\"allow\"}");
    grpc::Status refused = CallMethod(*Stub({}, c.refused_host), "readKey", 1);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE) << c.allow;
    EXPECT_GT(Metric("tarsk_index_connections_refused_total{reason=\"allow\"}"), before)
        << c.allow;
    server_->Shutdown();
    server_.reset();
  }
}

TEST_F(SecureServerTest, RegistrationOfAnotherAddressIsRefused) {
  Settings settings;
  settings.own_address_only = true;
  Start(settings);
  auto stub = Stub({});
  EXPECT_TRUE(CallMethod(*stub, "registerNode", 1, "").ok());
  EXPECT_TRUE(CallMethod(*stub, "registerNode", 2, "127.0.0.1").ok());
  grpc::Status other = CallMethod(*stub, "registerNode", 3, "192.0.2.9");
  EXPECT_EQ(other.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(other.error_message(),
            "refused by 'register.ownAddressOnly': 192.0.2.9 is not the caller's address "
            "127.0.0.1");
  EXPECT_EQ(registry_->Find(1).first, "127.0.0.1");
  EXPECT_EQ(registry_->Find(2).first, "127.0.0.1");
  EXPECT_EQ(registry_->Find(3).first, "");
}

// The registry hands a node's address to readers and dials it for the
// health check: with the rule on, that is the caller's address as the node
// sees it, however the request wrote it. Without the rule nothing is
// rewritten.
TEST_F(SecureServerTest, OwnAddressRegistrationsAreStoredInCanonicalForm) {
  const bool ipv6 = test_support::Listener("::1", 0).ok();
  struct Case {
    std::string host;  // the caller's side
    std::string node_ip;
    std::string stored;
  } cases[] = {
      {"127.0.0.1", "::FFFF:127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "0:0:0:0:0:ffff:7f00:1", "127.0.0.1"},
      {"[::1]", "0000:0000:0000:0000:0000:0000:0000:0001", "::1"},
  };
  for (bool rule : {true, false}) {
    Settings settings;
    settings.own_address_only = rule;
    Start(settings, ipv6 ? "[::]" : "127.0.0.1");
    uint64_t id = 0;
    for (const Case& c : cases) {
      ++id;
      if (c.host == "[::1]" && !ipv6) continue;
      ASSERT_TRUE(CallMethod(*Stub({}, c.host), "registerNode", id, c.node_ip).ok()) << c.node_ip;
      EXPECT_EQ(registry_->Find(id).first, rule ? c.stored : c.node_ip) << c.node_ip;
    }
    server_->Shutdown();
    server_.reset();
  }
}

TEST_F(SecureServerTest, RateLimitRefusesPartOfABurstUntilASecondLater) {
  Settings settings;
  settings.calls_per_second_per_address = 5;
  Start(settings);
  auto stub = Stub({});
  auto burst = [&] {
    int ok = 0, exhausted = 0;
    for (int i = 0; i < 8; ++i) {
      grpc::Status s = CallMethod(*stub, "writeKey", 1);
      ok += s.ok();
      exhausted += s.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
    }
    return std::make_pair(ok, exhausted);
  };
  EXPECT_EQ(burst(), std::make_pair(5, 3));
  now_ns_ += absl::ToInt64Nanoseconds(absl::Seconds(1));
  EXPECT_EQ(burst(), std::make_pair(5, 3));
  EXPECT_EQ(Metric("tarsk_index_denied_total{reason=\"rate\"}"), 6);
  EXPECT_EQ(Metric("tarsk_index_requests_total{method=\"writeKey\",code=\"RESOURCE_EXHAUSTED\"}"),
            6);
}

TEST_F(SecureServerTest, RotatedFilesServeNewConnectionsWithoutARestart) {
  const std::string cert = dir_.File("server.pem"), key = dir_.File("server-key.pem");
  fs::copy_file(Cert("a", "server.pem"), cert);
  fs::copy_file(Cert("a", "server-key.pem"), key);
  Settings settings;
  settings.tls = {.cert_file = cert, .key_file = key};
  Start(settings, "127.0.0.1", /*refresh=*/1);
  auto before = Stub(As(""));
  ASSERT_TRUE(CallMethod(*before, "readKey", 1).ok());

  // Replaced as an operator would: new files renamed over the old ones, one
  // after the other. While only the key is new, the pair does not match:
  // new connections are still served with the old pair, through several
  // refreshes.
  fs::copy_file(Cert("b", "server-key.pem"), key + ".new");
  fs::copy_file(Cert("b", "server.pem"), cert + ".new");
  fs::rename(key + ".new", key);
  int served = 0;
  EXPECT_FALSE(
      WaitUntil([&] { return !CallMethod(*Stub(As("")), "readKey", 1).ok() || (++served, false); },
                std::chrono::seconds(3)))
      << "refused after " << served << " calls";
  fs::rename(cert + ".new", cert);
  EXPECT_TRUE(WaitUntil([&] { return CallMethod(*Stub(As("", "b")), "readKey", 1).ok(); },
                        std::chrono::seconds(30)));
  EXPECT_EQ(CallMethod(*Stub(As("", "a")), "readKey", 1).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(CallMethod(*before, "readKey", 1).ok());  // its connection stays
}

// A caller that starts a handshake and never finishes it holds nothing past
// limits.handshakeSeconds.
TEST_F(SecureServerTest, ATlsHandshakeLeftUnfinishedIsClosed) {
  Settings settings = Tls(/*client_ca=*/false);
  settings.limits.handshake = absl::Seconds(1);
  Start(settings);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server_->port()));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  // The first bytes of a ClientHello record, and no more.
  ASSERT_EQ(write(fd, "\x16\x03\x01\x02\x00\x01", 6), 6);
  bool closed = false;
  for (int waited = 0; waited < 10000 && !closed; waited += 100) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    closed = poll(&p, 1, 100) == 1 && read(fd, &byte, 1) <= 0;
  }
  close(fd);
  EXPECT_TRUE(closed);
}

TEST_F(SecureServerTest, DefaultsLeaveThePlaintextBehaviourUntouched) {
  TempDir configs;
  base::Result<Settings> defaults = LoadSettings(configs.path(), configs.path());
  ASSERT_TRUE(defaults.ok()) << defaults.error().message();
  Start(*defaults);
  auto stub = Stub({});
  // Any address registers, any id is named, and no rate applies.
  EXPECT_TRUE(CallMethod(*stub, "registerNode", 1, "192.0.2.9").ok());
  EXPECT_EQ(registry_->Find(1).first, "192.0.2.9");
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(CallMethod(*stub, kMethods[1 + i % 4], 1 + i).ok());
  // The handlers' own texts, with status UNKNOWN.
  for (const char* method : kMethods) {
    grpc::Status s = CallMethod(*stub, method, 0);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN) << method;
    EXPECT_EQ(s.error_message(), std::string(method) == "registerNode" ? services::kInvalidNodeId
                                                                       : services::kInvalidIds);
  }
  // Plaintext only, and nothing of the guard in the metrics.
  EXPECT_EQ(CallMethod(*Stub(As("")), "readKey", 1).error_code(), grpc::StatusCode::UNAVAILABLE);
  const std::string scrape = metrics_.Scrape();
  EXPECT_EQ(scrape.find("tarsk_index_denied_total"), std::string::npos);
  EXPECT_EQ(scrape.find("PERMISSION_DENIED"), std::string::npos);
  // RESOURCE_EXHAUSTED is also a request too large once inflated; none was.
  for (size_t at = scrape.find("RESOURCE_EXHAUSTED"); at != std::string::npos;
       at = scrape.find("RESOURCE_EXHAUSTED", at + 1)) {
    EXPECT_EQ(scrape.substr(scrape.find('}', at), 4), "} 0\n");
  }
}

}  // namespace
}  // namespace tarsk::guard
