// The accept loop with a receiver of its own instead of gRPC: real sockets on
// loopback, callers on distinct 127.0.0.x addresses.
#include "acceptor/acceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "test_support/wait.h"

namespace tarsk::acceptor {
namespace {

using test_support::WaitUntil;

// Connected from `source` (a loopback address) to 127.0.0.1:`port`; -1 on
// failure. A socket made beforehand (`fd`) is used when given.
int Connect(int port, const std::string& source = "127.0.0.1", int fd = -1) {
  if (fd < 0) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the port closed the connection (end of stream or a reset) within
// a few seconds.
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return false;
  char byte;
  return read(fd, &byte, 1) <= 0;
}

// Stands in for gRPC: keeps what it is handed, and ends a connection as gRPC
// does (shutdown, then close).
class Receiver {
 public:
  Handoff handoff() {
    return [this](int fd, int) {
      absl::MutexLock lock(&mu_);
      fds_.push_back(fd);
    };
  }
  size_t count() {
    absl::MutexLock lock(&mu_);
    return fds_.size();
  }
  void End(size_t i) {
    absl::MutexLock lock(&mu_);
    shutdown(fds_[i], SHUT_RDWR);
    close(fds_[i]);
    fds_[i] = -1;
  }
  ~Receiver() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

 private:
  absl::Mutex mu_;
  std::vector<int> fds_ ABSL_GUARDED_BY(mu_);
};

class AcceptorTest : public ::testing::Test {
 protected:
  void Start(Options options) {
    options.host = "127.0.0.1";
    options.reserved_descriptors = 0;
    options.log = [this](const std::string& line) {
      absl::MutexLock lock(&mu_);
      lines_.push_back(line);
    };
    auto acceptor = Acceptor::Listen(std::move(options));
    ASSERT_TRUE(acceptor.ok()) << acceptor.error().message();
    acceptor_ = std::move(*acceptor);
    acceptor_->Start(receiver_.handoff());
  }
  void TearDown() override {
    for (int fd : clients_) close(fd);
  }
  int Client(const std::string& source = "127.0.0.1") {
    const int fd = Connect(acceptor_->port(), source);
    if (fd >= 0) clients_.push_back(fd);
    return fd;
  }
  // Whether a logged line holds `text`.
  bool Logged(const std::string& text) {
    absl::MutexLock lock(&mu_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  Receiver receiver_;
  std::unique_ptr<Acceptor> acceptor_;
  std::vector<int> clients_;
  absl::Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

TEST_F(AcceptorTest, CallersOutsideAllowAreClosedBeforeAnythingIsHandedOn) {
  Start({.allow = {*guard::ParseCidr("127.0.0.2/32")}});
  const int refused = Client("127.0.0.1");
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(ClosedByPeer(refused));
  ASSERT_GE(Client("127.0.0.2"), 0);
  ASSERT_TRUE(WaitUntil([&] { return receiver_.count() == 1; }));
  EXPECT_EQ(acceptor_->stats().refused_allow, 1u);
  EXPECT_EQ(acceptor_->stats().open, 1u);
  EXPECT_TRUE(Logged("connection from 127.0.0.1 refused: the address is not in 'allow'"));
}

TEST_F(AcceptorTest, ConnectionsPerAddressAreBoundedAndFreedWhenTheyEnd) {
  Start({.connections_per_address = 2});
  ASSERT_GE(Client("127.0.0.3"), 0);
  ASSERT_GE(Client("127.0.0.3"), 0);
  const int third = Client("127.0.0.3");
  ASSERT_GE(third, 0);
  EXPECT_TRUE(ClosedByPeer(third));
  ASSERT_GE(Client("127.0.0.4"), 0);  // another address is not affected
  ASSERT_TRUE(WaitUntil([&] { return receiver_.count() == 3; }));
  EXPECT_EQ(acceptor_->stats().refused_per_address, 1u);

  // Once the receiver ends one, the address may connect again.
  receiver_.End(0);
  ASSERT_TRUE(WaitUntil([&] { return acceptor_->stats().open == 2; }));
  ASSERT_GE(Client("127.0.0.3"), 0);
  ASSERT_TRUE(WaitUntil([&] { return receiver_.count() == 4; }));
  EXPECT_EQ(acceptor_->stats().refused_per_address, 1u);
}

TEST_F(AcceptorTest, AtTheOverallBoundTheConnectionIdleLongestMakesRoom) {
  Start({.max_connections = 2, .min_idle_to_evict = absl::ZeroDuration()});
  const int idle = Client("127.0.0.5");
  ASSERT_TRUE(WaitUntil([&] { return receiver_.count() == 1; }));
  const int busy = Client("127.0.0.6");
  ASSERT_TRUE(WaitUntil([&] { return receiver_.count() == 2; }));
  ASSERT_EQ(write(busy, "x", 1), 1);
  ASSERT_GE(Client("127.0.0.7"), 0);
  ASSERT_TRUE(WaitUntil([&] { return receiver_.count() == 3; }));
  EXPECT_TRUE(ClosedByPeer(idle));
  const Acceptor::Stats stats = acceptor_->stats();
  EXPECT_EQ(stats.evicted, 1u);
  EXPECT_EQ(stats.open, 2u);
}

// The connection that makes room may be the newcomer's own caller's only
// one: its count goes to zero and back to one.
TEST_F(AcceptorTest, MakingRoomMayEndTheSameCallersConnection) {
  Start({.max_connections = 1, .connections_per_address = 2,
         .min_idle_to_evict = absl::ZeroDuration()});
  int previous = -1;
  for (size_t i = 1; i <= 3; ++i) {
    const int fd = Client("127.0.0.8");
    ASSERT_TRUE(WaitUntil([&] { return receiver_.count() == i; }));
    if (previous >= 0) EXPECT_TRUE(ClosedByPeer(previous));
    previous = fd;
  }
  EXPECT_EQ(acceptor_->stats().evicted, 2u);
  EXPECT_EQ(acceptor_->stats().open, 1u);
  EXPECT_EQ(acceptor_->stats().refused_per_address, 0u);
}

TEST_F(AcceptorTest, AtTheOverallBoundWithNoneIdleTheNewcomerIsRefused) {
  Start({.max_connections = 1, .min_idle_to_evict = absl::Hours(1)});
  ASSERT_GE(Client(), 0);
  ASSERT_TRUE(WaitUntil([&] { return receiver_.count() == 1; }));
  const int late = Client();
  EXPECT_TRUE(ClosedByPeer(late));
  EXPECT_EQ(acceptor_->stats().refused_full, 1u);
  EXPECT_EQ(acceptor_->stats().evicted, 0u);
}

// Out of descriptors, the port keeps taking connections off its queue (and
// closing them) instead of leaving callers to time out, and admits them again
// once descriptors are free.
TEST_F(AcceptorTest, RunningOutOfDescriptorsNeverClosesThePortForGood) {
  Start({});
  // Client sockets are made first: the test process is the one out of
  // descriptors.
  const int starved = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int later = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(later + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);

  ASSERT_EQ(Connect(acceptor_->port(), "127.0.0.1", starved), starved);
  clients_.push_back(starved);
  EXPECT_TRUE(ClosedByPeer(starved));
  EXPECT_EQ(acceptor_->stats().refused_descriptors, 1u);

  for (int fd : hogs) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_EQ(Connect(acceptor_->port(), "127.0.0.1", later), later);
  clients_.push_back(later);
  EXPECT_TRUE(WaitUntil([&] { return receiver_.count() == 1; }));
  EXPECT_TRUE(Logged("out of descriptors (too many open files)"));
}

TEST_F(AcceptorTest, ABoundAboveWhatTheOpenFilesLimitAllowsIsLowered) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Start({.max_connections = 100000});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_LT(acceptor_->max_connections(), 512u);
  EXPECT_GT(acceptor_->max_connections(), 400u);
  EXPECT_TRUE(Logged("'limits.maxConnections' 100000 lowered to"));
}

TEST(AcceptorListenTest, APortInUseIsRefusedWithTheReason) {
  auto first = Acceptor::Listen({.host = "127.0.0.1"});
  ASSERT_TRUE(first.ok());
  auto second = Acceptor::Listen({.host = "127.0.0.1", .port = (*first)->port()});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "bind: address already in use");
}

}  // namespace
}  // namespace tarsk::acceptor
