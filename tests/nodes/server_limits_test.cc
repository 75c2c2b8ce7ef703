// What the index port spends on a caller before any rule is asked: a real
// server on 127.0.0.1 with small limits, driven by gRPC channels and by raw
// sockets that speak as little HTTP/2 as each case needs.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "guard/settings.h"
#include "metrics/metrics.h"
#include "nodes/server.h"
#include "nodestatus/manager.h"
#include "service_index.grpc.pb.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::nodes {
namespace {

using test_support::WaitUntil;

// Runs one server per test with just the limit under test set; the limits a test leaves out keep
// their defaults. registry_ and metrics_ are declared before server_, which holds pointers to
// them, so they are destroyed after it.
class ServerLimitsTest : public ::testing::Test {
 protected:
  void Start(guard::Limits limits) {
    registry_ = std::make_unique<nodestatus::Manager>(
        nodestatus::ManagerOptions{.cache_file = dir_.Sub("node-status.cache")});
    guard::Settings security;
    security.limits = limits;
    server_ = std::make_unique<Server>(ServerOptions{.data_dir = dir_.path() + "/data/",
                                                     .port = 0,
                                                     .host = "127.0.0.1",
                                                     .registry = registry_.get(),
                                                     .metrics = &metrics_,
                                                     .security = security});
    base::Error err = server_->Start();
    ASSERT_TRUE(err.ok()) << err.message();
  }
  void TearDown() override {
    // server_ is still null if a test ends before Start() has created it.
    if (server_) server_->Shutdown();
  }
  // gRPC lets channels with the same target and arguments share a connection. Without the local
  // pool, two stubs could count as one connection and the per-address limit would not be reached.
  std::unique_ptr<index_pb::IndexService::Stub> Stub() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    return index_pb::IndexService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials(),
        args));
  }
  // A TCP connection to the port that says nothing.
  int Silent() {
    // The caller owns the returned descriptor and has to close it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(server_->port()));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    return fd;
  }
  // Reads one series from the scraped text. The result is -1 when the series is absent, which
  // keeps that apart from a real 0.
  double Metric(const std::string& series) {
    const std::string text = metrics_.Scrape();
    // The newline before and the space after force a whole-name match, so tarsk_index_connections
    // does not hit tarsk_index_connections_refused_total. Those two characters are the + 2 below.
    const size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + series.size() + 2));
  }

  test_support::TempDir dir_;
  metrics::Registry metrics_;
  std::unique_ptr<nodestatus::Manager> registry_;
  std::unique_ptr<Server> server_;
};

// Makes one writeKey call; the tests vary the size of the request through the length of the hash.
grpc::Status WriteKey(index_pb::IndexService::Stub& stub, const std::string& hash,
                      grpc_compression_algorithm compression = GRPC_COMPRESS_NONE) {
  grpc::ClientContext ctx;
  ctx.set_compression_algorithm(compression);
  index_pb::WriteKeyRequest request;
  request.set_nodeid(1);
  request.set_hash(hash);
  request.set_expiresat(4102444800);
  index_pb::WriteKeyResponse response;
  return stub.writeKey(&ctx, request, &response);
}

// Reads what the port sends until it closes the connection; false when it
// is still open after `limit`.
bool ClosedWithin(int fd, int limit_ms) {
  char buffer[4096];
  // Counts passes of at most 100 ms each, so limit_ms is an upper bound: 10000 allows 100 passes,
  // and a pass that finds data ends sooner.
  for (int waited = 0; waited < limit_ms; waited += 100) {
    pollfd p{fd, POLLIN, 0};
    // A read of 0 is an orderly close and a negative one an error such as a reset; both count as
    // closed. Data that arrives is read and dropped.
    if (poll(&p, 1, 100) == 1 && read(fd, buffer, sizeof(buffer)) <= 0) return true;
  }
  return false;
}

TEST_F(ServerLimitsTest, AConnectionThatNeverSpeaksIsClosedAfterTheHandshakeTime) {
  Start({.handshake = absl::Seconds(1)});
  const int fd = Silent();
  EXPECT_TRUE(ClosedWithin(fd, 10000));
  close(fd);
  // The gauge may fall slightly after the socket closes, so it is polled and not read once.
  EXPECT_TRUE(WaitUntil([&] { return Metric("tarsk_index_connections") == 0; }));
}

TEST_F(ServerLimitsTest, AnIdleConnectionIsClosedAndItsClientComesBack) {
  Start({.idle = absl::Seconds(1)});
  auto stub = Stub();
  ASSERT_TRUE(WriteKey(*stub, "a").ok());
  EXPECT_EQ(Metric("tarsk_index_connections"), 1);
  EXPECT_TRUE(WaitUntil([&] { return Metric("tarsk_index_connections") == 0; }));
  // The same stub is used again: its channel opens a new connection by itself.
  EXPECT_TRUE(WriteKey(*stub, "b").ok());
}

// The bound is the server's SETTINGS_MAX_CONCURRENT_STREAMS, which clients
// obey by holding further calls back.
TEST_F(ServerLimitsTest, StreamsPerConnectionAreAdvertisedToTheClient) {
  Start({.streams_per_connection = 7});
  const int fd = Silent();
  // The fixed HTTP/2 client opening, followed by a frame header with length 0 and type 4. The
  // explicit size 9 is needed because the header contains zero bytes, at which a plain C string
  // would end.
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                              std::string("\0\0\0\x04\0\0\0\0\0", 9);  // an empty SETTINGS
  ASSERT_EQ(write(fd, preface.data(), preface.size()), static_cast<ssize_t>(preface.size()));
  // The server's first frame is its SETTINGS: 9 bytes of header, then
  // entries of a 2-byte id and a 4-byte value.
  std::string frame;
  char buffer[512];
  // TCP may deliver the frame in pieces, so reading goes on until the 9-byte header and the
  // payload length in its first three bytes are covered. The size test comes first, so those bytes
  // are not read before they exist. The casts keep bytes above 127 from turning negative.
  while (frame.size() < 9 ||
         frame.size() < 9 + ((static_cast<uint8_t>(frame[0]) << 16) |
                             (static_cast<uint8_t>(frame[1]) << 8) | static_cast<uint8_t>(frame[2]))) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    ASSERT_GT(n, 0);
    frame.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  ASSERT_EQ(frame[3], 0x04);
  const size_t length = (static_cast<uint8_t>(frame[1]) << 8) | static_cast<uint8_t>(frame[2]);
  bool found = false;
  // Visits whole entries only: with a payload of 18 bytes, at takes the values 9, 15 and 21.
  for (size_t at = 9; at + 6 <= 9 + length; at += 6) {
    const unsigned id = (static_cast<uint8_t>(frame[at]) << 8) | static_cast<uint8_t>(frame[at + 1]);
    uint32_t value = 0;
    // The value is sent highest byte first, so 0, 0, 0, 7 gives 7.
    for (int i = 2; i < 6; ++i) value = (value << 8) | static_cast<uint8_t>(frame[at + i]);
    if (id == 0x3) {  // SETTINGS_MAX_CONCURRENT_STREAMS
      found = true;
      EXPECT_EQ(value, 7u);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ServerLimitsTest, RequestsAreBoundedAfterDecompression) {
  Start({.max_message_mib = 1});
  auto stub = Stub();
  // 1048576 - 64 = 1048512 bytes, which leaves room within 1 MiB for the other fields and the
  // message encoding.
  const std::string within((1 << 20) - 64, 'h');
  // One repeated letter packs so well that the compressed request is far below the limit; it is
  // the inflated size that gets it refused.
  const std::string beyond(8 << 20, 'h');  // a few KiB of gzip
  EXPECT_TRUE(WriteKey(*stub, within, GRPC_COMPRESS_GZIP).ok());
  EXPECT_TRUE(WriteKey(*stub, within, GRPC_COMPRESS_DEFLATE).ok());
  // The uncompressed request is included to show that it ends with the same status code as the
  // packed ones.
  for (grpc_compression_algorithm compression :
       {GRPC_COMPRESS_GZIP, GRPC_COMPRESS_DEFLATE, GRPC_COMPRESS_NONE}) {
    grpc::Status refused = WriteKey(*stub, beyond, compression);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
        << compression << ": " << refused.error_message();
  }
  grpc::Status gzip = WriteKey(*stub, beyond, GRPC_COMPRESS_GZIP);
  EXPECT_EQ(gzip.error_message(), "decode request failed: request larger than 1048576 bytes once inflated");
  // After the refusals the same client can still make an ordinary compressed call.
  EXPECT_TRUE(WriteKey(*stub, "small", GRPC_COMPRESS_GZIP).ok());
}

TEST_F(ServerLimitsTest, ConnectionsOfOneAddressAreBounded) {
  Start({.connections_per_address = 1});
  auto first = Stub();
  // This call has to succeed before the second stub is used, so that the first connection holds
  // the single place.
  ASSERT_TRUE(WriteKey(*first, "a").ok());
  auto second = Stub();
  EXPECT_EQ(WriteKey(*second, "a").error_code(), grpc::StatusCode::UNAVAILABLE);
  // At least 1, since a gRPC channel may try to connect again and be refused more than once.
  EXPECT_EQ(Metric("tarsk_index_connections_refused_total{reason=\"per_address\"}") >= 1, true);
  // Turning the second connection away leaves the first one working.
  EXPECT_TRUE(WriteKey(*first, "b").ok());
}

}  // namespace
}  // namespace tarsk::nodes
