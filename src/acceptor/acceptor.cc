#include "acceptor/acceptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "absl/container/flat_hash_map.h"
#include "absl/random/random.h"
#include "absl/time/clock.h"
#include "base/files.h"
#include "guard/refusal_log.h"
#include "iputils/iputils.h"
#include "metrics/metrics.h"
#include "remotelogs/remotelogs.h"

namespace tarsk::acceptor {

namespace {

enum Reason { kAllow, kPerAddress, kFull, kDescriptors, kReasons };
constexpr const char* kReasonNames[kReasons] = {"allow", "per_address", "full", "descriptors"};

// How long the loop leaves the listen queue alone when it is out of
// descriptors and has none in reserve either.
constexpr int kPauseMillis = 100;

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

// The caller's address; an IPv4 caller on a dual-stack socket counts as IPv4.
guard::Address AddressOf(const sockaddr_storage& peer) {
  guard::Address address;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    address.v4 = true;
    std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    return address;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
  std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
    std::memset(address.bytes.data() + 4, 0, 12);
    address.v4 = true;
  }
  return address;
}

// Closes a refused connection with a reset: nothing of it lingers here.
void CloseAtOnce(int fd) {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  close(fd);
}

// The kernel's lifelong id of the socket behind `fd`; 0 when `fd` is no
// socket (any more). Descriptor numbers are reused as soon as they are
// closed; this id never is.
uint64_t Cookie(int fd) {
  uint64_t cookie = 0;
  socklen_t len = sizeof(cookie);
  if (getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) != 0) return 0;
  return cookie;
}

// Milliseconds since the socket last received data.
uint32_t IdleMillis(int fd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_last_data_recv;
}

}  // namespace

uint64_t RaiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  return limit.rlim_cur;
}

// Everything the accept thread owns. Only that thread touches the table; the
// counters are atomics so that Stats may read them from anywhere.
class Acceptor::Loop {
 public:
  Loop(Options options, int listen_fd, size_t max_connections)
      : options_(std::move(options)),
        listen_fd_(listen_fd),
        max_connections_(max_connections),
        refusals_({.sink = LogSink()}) {
    if (metrics::Registry* registry = options_.metrics) {
      for (int r = 0; r < kReasons; ++r) {
        refused_metric_[r] = &registry->GetCounter(
            "tarsk_index_connections_refused_total",
            "Connections to the index port closed when accepted, by reason",
            {{"reason", kReasonNames[r]}});
      }
      accepted_metric_ = &registry->GetCounter("tarsk_index_connections_accepted_total",
                                               "Connections the index port admitted");
      evicted_metric_ = &registry->GetCounter(
          "tarsk_index_connections_evicted_total",
          "Open connections closed to make room for a new one at the overall bound");
      open_metric_ = &registry->GetGauge("tarsk_index_connections",
                                         "Connections open on the index port");
      registry
          ->GetGauge("tarsk_index_connections_limit",
                     "The bound on open connections in force (limits.maxConnections, or less "
                     "when the open-files limit leaves room for fewer)")
          .Set(static_cast<double>(max_connections_));
    }
  }

  ~Loop() {
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    if (reserve_fd_ >= 0) close(reserve_fd_);
  }

  base::Error Init() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0 || reserve_fd_ < 0) {
      return base::Error::New("accept loop: " + base::files::ErrnoText(errno));
    }
    if (!Watch(wake_fd_, EPOLLIN, &wake_tag_) || !Watch(listen_fd_, EPOLLIN, &listen_tag_)) {
      return base::Error::New("accept loop: epoll: " + base::files::ErrnoText(errno));
    }
    return {};
  }

  void Run(const Handoff& handoff) {
    handoff_ = &handoff;
    epoll_event events[8];
    absl::Time next_sweep = absl::Now() + kSweepInterval;
    while (true) {
      const absl::Duration until_sweep = next_sweep - absl::Now();
      int timeout = static_cast<int>(std::max<int64_t>(absl::ToInt64Milliseconds(until_sweep), 0));
      if (!listening_) timeout = std::min(timeout, kPauseMillis);
      const int n = epoll_wait(epoll_fd_, events, 8, timeout);
      if (n < 0 && errno != EINTR) {
        Log("accept loop: epoll_wait: " + base::files::ErrnoText(errno));
        return;
      }
      if (!listening_) Resume();
      if (absl::Now() >= next_sweep) {
        Sweep();
        next_sweep = absl::Now() + kSweepInterval;
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == &wake_tag_) return;
        if (events[i].data.ptr == &listen_tag_) AcceptAll();
      }
    }
  }

  void Wake() {
    const uint64_t one = 1;
    // Only a full counter fails, and it still wakes the loop.
    (void)!write(wake_fd_, &one, sizeof(one));
  }

  Stats stats() const {
    return Stats{.open = open_.load(std::memory_order_relaxed),
                 .accepted = accepted_.load(std::memory_order_relaxed),
                 .refused_allow = refused_[kAllow].load(std::memory_order_relaxed),
                 .refused_per_address = refused_[kPerAddress].load(std::memory_order_relaxed),
                 .refused_full = refused_[kFull].load(std::memory_order_relaxed),
                 .refused_descriptors = refused_[kDescriptors].load(std::memory_order_relaxed),
                 .evicted = evicted_.load(std::memory_order_relaxed)};
  }

 private:
  // A connection handed on: the receiver's descriptor, which is only ever
  // read from here (its socket's id tells whether it still is that
  // connection), and the caller it counts for.
  struct Conn {
    int fd;
    uint64_t cookie;
    std::string key;
  };

  // How often the table is checked for connections the receiver has ended.
  static constexpr absl::Duration kSweepInterval = absl::Seconds(1);
  // At a bound, the table is checked first, at most this often.
  static constexpr absl::Duration kRecheckInterval = absl::Milliseconds(50);

  std::function<void(const std::string&)> LogSink() const {
    if (options_.log) return options_.log;
    return [](const std::string& line) { remotelogs::Println("SERVER", line); };
  }
  void Log(const std::string& line) const { LogSink()(line); }

  bool Watch(int fd, uint32_t events, void* tag) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = tag;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0;
  }

  void AcceptAll() {
    while (true) {
      sockaddr_storage peer{};
      socklen_t len = sizeof(peer);
      const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        Admit(fd, peer);
        continue;
      }
      switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
          continue;
        case EAGAIN:
          return;
        case EMFILE:
        case ENFILE:
          if (!Shed()) return;
          continue;
        default:
          LogOverall(kOtherLine, "accept on the index port: " + base::files::ErrnoText(errno));
          Pause();
          return;
      }
    }
  }

  // Out of descriptors: the reserve makes room to take the waiting connection
  // off the queue and close it. False when there was nothing to take (accept
  // fails for want of a descriptor before it looks at the queue) or even
  // that failed (the loop then pauses).
  bool Shed() {
    const int cause = errno;
    int fd = -1;
    if (reserve_fd_ >= 0) {
      close(reserve_fd_);
      fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        Count(kDescriptors);
        CloseAtOnce(fd);
      }
      reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (fd >= 0) {
      LogOverall(kDescriptors, "out of descriptors (" + base::files::ErrnoText(cause) +
                                   "): closing new connections until some are free");
    }
    if (reserve_fd_ < 0) Pause();
    return fd >= 0 && reserve_fd_ >= 0;
  }

  // Leaves the listen queue alone for a moment, so that a loop with no
  // descriptor to spare does not spin on it.
  void Pause() {
    epoll_event event{};
    event.data.ptr = &listen_tag_;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &event) == 0) listening_ = false;
  }
  void Resume() {
    if (reserve_fd_ < 0) reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &listen_tag_;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &event) == 0) listening_ = true;
  }

  void Admit(int fd, const sockaddr_storage& peer) {
    const guard::Address address = AddressOf(peer);
    const std::string key = guard::CallerKey(address, options_.ipv6_prefix_length);
    if (!options_.allow.empty() &&
        std::none_of(options_.allow.begin(), options_.allow.end(),
                     [&](const guard::Cidr& cidr) { return cidr.Contains(address); })) {
      Count(kAllow);
      CloseAtOnce(fd);
      refusals_.Refused(key, [&] {
        return "connection from " + key + " refused: the address is not in 'allow'";
      });
      return;
    }
    size_t theirs = Theirs(key);
    if (theirs >= options_.connections_per_address && Recheck()) theirs = Theirs(key);
    if (theirs >= options_.connections_per_address) {
      Count(kPerAddress);
      CloseAtOnce(fd);
      refusals_.Refused(key, [&] {
        return "connection from " + key + " refused: " + std::to_string(theirs) +
               " of its connections are open ('limits.connectionsPerAddress')";
      });
      return;
    }
    if (conns_.size() >= max_connections_) (void)Recheck();
    // Making room may end a connection of this same caller.
    if (conns_.size() >= max_connections_ && !MakeRoom()) {
      Count(kFull);
      CloseAtOnce(fd);
      LogOverall(kFull, "connection from " + key + " refused: " +
                            std::to_string(conns_.size()) +
                            " connections are open, none idle ('limits.maxConnections')");
      return;
    }
    const uint64_t cookie = Cookie(fd);
    ++per_caller_[key];
    conns_.push_back(Conn{fd, cookie, key});
    Counted();
    accepted_.fetch_add(1, std::memory_order_relaxed);
    if (accepted_metric_ != nullptr) accepted_metric_->Inc();
    (*handoff_)(fd, listen_fd_);
  }

  size_t Theirs(const std::string& key) const {
    const auto found = per_caller_.find(key);
    return found == per_caller_.end() ? 0 : found->second;
  }

  // Drops the connections the receiver has ended since the last look.
  void Sweep() {
    for (size_t i = 0; i < conns_.size();) {
      if (Cookie(conns_[i].fd) == conns_[i].cookie) {
        ++i;
      } else {
        Forget(i);
      }
    }
    last_sweep_ = absl::Now();
  }
  // A bound is reached: the table is checked first, unless it just was.
  // Whether it was checked.
  bool Recheck() {
    if (absl::Now() - last_sweep_ < kRecheckInterval) return false;
    Sweep();
    return true;
  }

  // At the overall bound: ends the connection that has received nothing for
  // longest among a sample of the open ones. False when every one of them
  // received something within min_idle_to_evict: the port is busy, not idle,
  // and the newcomer is the one refused.
  bool MakeRoom() {
    const size_t sample = std::min(conns_.size(), std::max<size_t>(options_.eviction_sample, 1));
    const bool whole = sample == conns_.size();
    size_t idlest = conns_.size();
    uint32_t longest = 0;
    for (size_t i = 0; i < sample && !conns_.empty(); ++i) {
      const size_t at = whole ? i : absl::Uniform<size_t>(random_, 0, conns_.size());
      if (at >= conns_.size()) break;
      const uint32_t idle = IdleMillis(conns_[at].fd);
      if (idlest == conns_.size() || idle > longest) {
        idlest = at;
        longest = idle;
      }
    }
    if (idlest == conns_.size() || absl::Milliseconds(longest) < options_.min_idle_to_evict) {
      return false;
    }
    // A descriptor of our own makes sure the socket ended is that
    // connection's, whatever the receiver does with its descriptor meanwhile.
    const int own = fcntl(conns_[idlest].fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    const bool same = Cookie(own) == conns_[idlest].cookie;
    // The receiver sees the connection end and lets go of its descriptor.
    if (same) shutdown(own, SHUT_RDWR);
    close(own);
    const std::string key = conns_[idlest].key;
    Forget(idlest);
    if (!same) return true;  // it had ended already: room was there
    evicted_.fetch_add(1, std::memory_order_relaxed);
    if (evicted_metric_ != nullptr) evicted_metric_->Inc();
    LogOverall(kEvictedLine, "closed a connection of " + key + " idle for " +
                                 std::to_string(longest / 1000) +
                                 " s to make room ('limits.maxConnections')");
    return true;
  }

  void Forget(size_t i) {
    if (auto it = per_caller_.find(conns_[i].key); it != per_caller_.end() && --it->second == 0) {
      per_caller_.erase(it);
    }
    if (i + 1 != conns_.size()) conns_[i] = std::move(conns_.back());
    conns_.pop_back();
    Counted();
  }

  void Counted() {
    open_.store(conns_.size(), std::memory_order_relaxed);
    if (open_metric_ != nullptr) open_metric_->Set(static_cast<double>(conns_.size()));
  }

  void Count(Reason reason) {
    refused_[reason].fetch_add(1, std::memory_order_relaxed);
    if (refused_metric_[reason] != nullptr) refused_metric_[reason]->Inc();
  }

  // Lines about the port as a whole: at most one a minute of each kind, with
  // how many went unlogged.
  static constexpr int kEvictedLine = kReasons;
  static constexpr int kOtherLine = kReasons + 1;
  void LogOverall(int kind, const std::string& line) {
    Overall& o = overall_[kind];
    const absl::Time now = absl::Now();
    if (now - o.logged < guard::kRefusalLogInterval) {
      ++o.unlogged;
      return;
    }
    std::string text = line;
    if (o.unlogged > 0) {
      text += " (" + std::to_string(o.unlogged) + " more since the last line)";
    }
    o.logged = now;
    o.unlogged = 0;
    Log(text);
  }

  const Options options_;
  const int listen_fd_;
  const size_t max_connections_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  int reserve_fd_ = -1;
  bool listening_ = true;
  char wake_tag_ = 0;
  char listen_tag_ = 0;
  const Handoff* handoff_ = nullptr;
  std::vector<Conn> conns_;
  absl::Time last_sweep_ = absl::InfinitePast();
  absl::flat_hash_map<std::string, size_t> per_caller_;
  absl::BitGen random_;
  guard::RefusalLog refusals_;
  struct Overall {
    absl::Time logged = absl::InfinitePast();
    uint64_t unlogged = 0;
  };
  Overall overall_[kReasons + 2];

  std::atomic<size_t> open_{0};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> evicted_{0};
  std::atomic<uint64_t> refused_[kReasons] = {};
  metrics::Counter* refused_metric_[kReasons] = {};
  metrics::Counter* accepted_metric_ = nullptr;
  metrics::Counter* evicted_metric_ = nullptr;
  metrics::Gauge* open_metric_ = nullptr;
};

base::Result<std::unique_ptr<Acceptor>> Acceptor::Listen(Options options) {
  const int port = options.port;
  if (port < 0 || port > 65535) return base::Error::New("invalid port " + std::to_string(port));
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!iputils::ToSockAddr(options.host, port, &addr, &len)) {
    return base::Error::New("bind: invalid address");
  }
  const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New("socket: " + base::files::ErrnoText(errno));
  const int one = 1;
  const int zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Accepted sockets inherit it: calls are small and latency-bound.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, SOMAXCONN) != 0) {
    const int cause = errno;
    close(fd);
    return base::Error::New("bind: " + base::files::ErrnoText(cause));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  const int bound_port = ntohs(bound.ss_family == AF_INET6
                                   ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  rlimit limit{};
  size_t max_connections = options.max_connections;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const size_t used = OpenDescriptors() + options.reserved_descriptors;
    const size_t room = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    if (room < max_connections) {
      max_connections = std::max<size_t>(room, 1);
      std::function<void(const std::string&)> log = options.log;
      const std::string line =
          "'limits.maxConnections' " + std::to_string(options.max_connections) +
          " lowered to " + std::to_string(max_connections) + ": the open-files limit is " +
          std::to_string(limit.rlim_cur);
      if (log) {
        log(line);
      } else {
        remotelogs::Println("SERVER", line);
      }
    }
  }
  auto loop = std::make_unique<Loop>(std::move(options), fd, max_connections);
  if (base::Error err = loop->Init(); !err.ok()) {
    close(fd);
    return err;
  }
  return std::unique_ptr<Acceptor>(new Acceptor(fd, bound_port, max_connections, std::move(loop)));
}

Acceptor::Acceptor(int listen_fd, int port, size_t max_connections, std::unique_ptr<Loop> loop)
    : listen_fd_(listen_fd), port_(port), max_connections_(max_connections), loop_(std::move(loop)) {}

Acceptor::~Acceptor() {
  Stop();
  loop_.reset();
  close(listen_fd_);
}

void Acceptor::Start(Handoff handoff) {
  thread_ = std::thread([this, handoff = std::move(handoff)] { loop_->Run(handoff); });
}

void Acceptor::Stop() {
  if (stopped_.exchange(true)) return;
  loop_->Wake();
  if (thread_.joinable()) thread_.join();
  // No new connection reaches the queue; those waiting in it are refused.
  shutdown(listen_fd_, SHUT_RDWR);
}

Acceptor::Stats Acceptor::stats() const { return loop_->stats(); }

}  // namespace tarsk::acceptor
