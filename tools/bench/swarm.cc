#include "bench/swarm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>

#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/notification.h"
#include "bench/h2_frames.h"
#include "bench/h2_session.h"

namespace tarsk::bench {

namespace {

using SteadyClock = std::chrono::steady_clock;

enum class Kind { kFleet, kSilent, kAttack };

constexpr uint64_t kWakeId = 0;

int64_t MicrosSince(SteadyClock::time_point from) {
  return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - from).count();
}

}  // namespace

in_addr LoopbackSource(int i) {
  // 127.0.0.2 on, 254 usable last octets per third octet.
  const uint32_t third = static_cast<uint32_t>(i + 1) / 254;
  const uint32_t fourth = static_cast<uint32_t>(i + 1) % 254 + 1;
  const uint32_t second = third / 256;
  in_addr a{};
  a.s_addr = htonl(127u << 24 | (second & 0xff) << 16 | (third % 256) << 8 | fourth);
  return a;
}

std::vector<in_addr> LoopbackSources(int first, int count) {
  std::vector<in_addr> out;
  for (int i = 0; i < count; ++i) out.push_back(LoopbackSource(first + i));
  return out;
}

struct Swarm::State {
  struct GroupState {
    Kind kind = Kind::kFleet;
    SwarmCounts* counts = nullptr;
    std::vector<in_addr> sources;
    size_t next_source = 0;
    int want = 0;        // connections to open
    int live = 0;        // connections opening or open
    bool closed = false;
    absl::Duration reopen_after;
    std::string header_block;
    std::shared_ptr<const std::string> message;  // a fleet's one call
    std::deque<std::shared_ptr<const std::string>> requests;  // an attack's
    int max_live = 0;
    SteadyClock::time_point started = SteadyClock::now();
  };
  struct Conn {
    int fd = -1;
    int group = 0;
    bool connecting = true;
    bool opening = true;  // counted in State::opening
    bool goaway_seen = false;
    uint32_t counted_stream = 0;  // the last attack call whose end was counted
    SteadyClock::time_point established;
    std::unique_ptr<h2::Session> session;  // none: a silent connection
  };

  Options options;
  int epoll_fd = -1;
  int wake_fd = -1;
  int fd_limit = 0;
  bool stop = false;
  uint64_t next_id = 1;
  int opening = 0;
  std::map<int, GroupState> groups;
  absl::flat_hash_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::multimap<SteadyClock::time_point, int> reopen_at;  // group ids
  std::vector<char> buf = std::vector<char>(256 * 1024);

  ~State() {
    for (auto& [id, c] : conns) ::close(c->fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Run(Swarm* swarm);
  void OpenOne(int group_id, GroupState& g);
  void OpenWanted();
  void OnEvent(uint64_t id, uint32_t events);
  // Reads, writes and follows the calls until the socket would block; false
  // once the connection is gone.
  bool Service(uint64_t id, Conn& c);
  bool Flush(Conn& c);
  void AfterFeed(Conn& c, GroupState& g);
  void StartNextRequest(Conn& c, GroupState& g);
  void DoneOpening(Conn& c);
  // by_node: the node ended it (counted as closed), else this side did.
  void CloseConn(uint64_t id, bool by_node);
  void MaybeFinished(GroupState& g);
  // A failed attempt of a group that keeps its connections open: tried
  // again a little later, so that a port that refuses does not spin the loop.
  void Retry(int group_id, const GroupState& g) {
    reopen_at.emplace(SteadyClock::now() + absl::ToChronoNanoseconds(std::max(
                                               g.reopen_after, absl::Milliseconds(10))),
                      group_id);
  }
};

void Swarm::State::DoneOpening(Conn& c) {
  if (!c.opening) return;
  c.opening = false;
  --opening;
}

void Swarm::State::OpenWanted() {
  bool progress = true;
  while (progress && opening < options.max_opening) {
    progress = false;
    for (auto& [id, g] : groups) {
      if (g.closed || g.want == 0 || opening >= options.max_opening) continue;
      if (g.kind == Kind::kAttack && (g.requests.empty() || g.live >= g.max_live)) {
        g.want = 0;
        continue;
      }
      --g.want;
      OpenOne(id, g);
      progress = true;
    }
  }
}

void Swarm::State::OpenOne(int group_id, GroupState& g) {
  g.counts->tried.fetch_add(1, std::memory_order_relaxed);
  const in_addr source = g.sources[g.next_source++ % g.sources.size()];
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || fd >= fd_limit - options.reserve_fds) {
    if (fd >= 0) ::close(fd);
    g.counts->not_opened.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int one = 1;
  // The port is picked at connect time, per destination: 100 addresses then
  // give far more than 28,000 connections.
  (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));  // best effort
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // latency only
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr = source;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) {
    ::close(fd);
    g.counts->not_opened.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&options.target),
                           sizeof(options.target));
  if (rc != 0 && errno != EINPROGRESS) {
    const int err = errno;
    ::close(fd);
    if (err == EADDRNOTAVAIL || err == EAGAIN) {
      g.counts->not_opened.fetch_add(1, std::memory_order_relaxed);
    } else {
      g.counts->refused.fetch_add(1, std::memory_order_relaxed);
    }
    if (g.kind != Kind::kFleet && !g.closed) Retry(group_id, g);
    return;
  }
  const uint64_t id = next_id++;
  auto conn = std::make_unique<Conn>();
  conn->fd = fd;
  conn->group = group_id;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    g.counts->not_opened.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ++opening;
  ++g.live;
  conns.emplace(id, std::move(conn));
}

void Swarm::State::OnEvent(uint64_t id, uint32_t events) {
  auto it = conns.find(id);
  if (it == conns.end()) return;  // closed earlier in this round
  Conn& c = *it->second;
  GroupState& g = groups[c.group];
  if (c.connecting) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0 && (events & (EPOLLERR | EPOLLHUP)) != 0) err = ECONNRESET;
    if (err == 0 && (events & EPOLLOUT) == 0) return;  // still connecting
    if (err != 0) {
      g.counts->refused.fetch_add(1, std::memory_order_relaxed);
      DoneOpening(c);
      --g.live;
      ::close(c.fd);
      const int group_id = c.group;
      conns.erase(it);
      if (g.kind != Kind::kFleet && !g.closed) Retry(group_id, g);
      return;
    }
    c.connecting = false;
    c.established = SteadyClock::now();
    g.counts->established.fetch_add(1, std::memory_order_relaxed);
    g.counts->open.fetch_add(1, std::memory_order_relaxed);
    if (g.kind != Kind::kFleet) DoneOpening(c);
    if (g.kind == Kind::kFleet) {
      c.session = std::make_unique<h2::Session>();
      c.session->StartCall(g.header_block, g.message);
      g.counts->calls.fetch_add(1, std::memory_order_relaxed);
    } else if (g.kind == Kind::kAttack) {
      c.session = std::make_unique<h2::Session>();
      StartNextRequest(c, g);
    }
  }
  (void)Service(id, c);  // a closed connection is already gone from `conns`
}

void Swarm::State::StartNextRequest(Conn& c, GroupState& g) {
  if (g.requests.empty()) return;
  std::shared_ptr<const std::string> next = std::move(g.requests.front());
  g.requests.pop_front();
  g.counts->left.store(static_cast<int64_t>(g.requests.size()), std::memory_order_relaxed);
  g.counts->calls.fetch_add(1, std::memory_order_relaxed);
  c.session->StartCall(g.header_block, std::move(next));
}

bool Swarm::State::Flush(Conn& c) {
  while (c.session != nullptr && !c.session->Output().empty()) {
    const std::string_view out = c.session->Output();
    const ssize_t n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.session->Consumed(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // broken pipe, reset: the node closed it
  }
  return true;
}

void Swarm::State::AfterFeed(Conn& c, GroupState& g) {
  h2::Session& s = *c.session;
  if (s.goaway() && !c.goaway_seen) {
    c.goaway_seen = true;
    g.counts->goaways.fetch_add(1, std::memory_order_relaxed);
  }
  const h2::Session::Call& call = s.call();
  if (g.kind == Kind::kFleet) {
    // A fleet connection opens until its one call is over either way.
    if (c.opening && (call.answered || call.ended)) {
      if (call.answered) {
        g.counts->answered.fetch_add(1, std::memory_order_relaxed);
      } else {
        g.counts->unanswered.fetch_add(1, std::memory_order_relaxed);
      }
      DoneOpening(c);
    }
    return;
  }
  if (g.kind == Kind::kAttack && call.stream != 0 && call.ended &&
      c.counted_stream != call.stream) {
    c.counted_stream = call.stream;
    if (call.answered) {
      g.counts->answered.fetch_add(1, std::memory_order_relaxed);
    } else {
      g.counts->unanswered.fetch_add(1, std::memory_order_relaxed);
    }
    if (!s.goaway()) StartNextRequest(c, g);
  }
}

bool Swarm::State::Service(uint64_t id, Conn& c) {
  GroupState& g = groups[c.group];
  bool peer_closed = false;
  while (true) {
    const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      if (c.session == nullptr) continue;  // silent: whatever comes is dropped
      if (base::Error err = c.session->Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
          !err.ok()) {
        g.counts->broken.fetch_add(1, std::memory_order_relaxed);
        CloseConn(id, /*by_node=*/false);
        return false;
      }
      AfterFeed(c, g);
      continue;
    }
    if (n == 0) {
      peer_closed = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    peer_closed = true;  // reset
    break;
  }
  if (!peer_closed && !Flush(c)) peer_closed = true;
  if (peer_closed) {
    CloseConn(id, /*by_node=*/true);
    return false;
  }
  // An attack connection with nothing left to send is closed here; after a
  // GOAWAY it is left for the node to close, which it said it would.
  if (g.kind == Kind::kAttack && !c.session->InCall() && c.session->Output().empty() &&
      g.requests.empty() && !c.session->goaway()) {
    CloseConn(id, /*by_node=*/false);
    return false;
  }
  return true;
}

void Swarm::State::CloseConn(uint64_t id, bool by_node) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = *it->second;
  const int group_id = c.group;
  GroupState& g = groups[group_id];
  SwarmCounts& counts = *g.counts;
  if (!c.connecting) counts.open.fetch_sub(1, std::memory_order_relaxed);
  if (by_node) {
    counts.closed.fetch_add(1, std::memory_order_relaxed);
    counts.held_us.fetch_add(MicrosSince(c.established), std::memory_order_relaxed);
  }
  if (c.session != nullptr) {
    const h2::Session::Call& call = c.session->call();
    if (g.kind == Kind::kFleet && by_node && !call.answered && !call.ended) {
      counts.closed_before_answer.fetch_add(1, std::memory_order_relaxed);
    }
    if (g.kind == Kind::kAttack) {
      if (call.stream != 0 && !call.ended) counts.cut.fetch_add(1, std::memory_order_relaxed);
      counts.attempted_bytes.fetch_add(static_cast<int64_t>(c.session->control_bytes()),
                                       std::memory_order_relaxed);
      // What reached the node's side of the connection, whether or not it
      // read it: on loopback a byte is acknowledged once it is in the node's
      // receive buffer.
      tcp_info info{};
      socklen_t len = sizeof(info);
      if (::getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
        counts.delivered_bytes.fetch_add(static_cast<int64_t>(info.tcpi_bytes_acked),
                                         std::memory_order_relaxed);
      }
    }
  }
  DoneOpening(c);
  --g.live;
  ::close(c.fd);
  conns.erase(it);
  if (g.closed) return;
  if (g.kind == Kind::kSilent && by_node) {
    reopen_at.emplace(SteadyClock::now() + absl::ToChronoNanoseconds(g.reopen_after), group_id);
  } else if (g.kind == Kind::kAttack && !g.requests.empty()) {
    ++g.want;
  }
  MaybeFinished(g);
}

void Swarm::State::MaybeFinished(GroupState& g) {
  if (g.kind != Kind::kAttack || !g.requests.empty() || g.live > 0 ||
      g.counts->finished_us.load(std::memory_order_relaxed) >= 0) {
    return;
  }
  g.counts->finished_us.store(MicrosSince(g.started), std::memory_order_relaxed);
}

void Swarm::State::Run(Swarm* swarm) {
  std::vector<epoll_event> events(1024);
  while (!stop) {
    int timeout_ms = -1;
    if (!reopen_at.empty()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          reopen_at.begin()->first - SteadyClock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(wait.count() + 1, 0));
    }
    const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()),
                               timeout_ms);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeId) {
        uint64_t drained = 0;
        (void)!::read(wake_fd, &drained, sizeof(drained));  // only a wake-up
        std::vector<std::function<void(State&)>> todo;
        {
          absl::MutexLock lock(&swarm->mu_);
          todo.swap(swarm->commands_);
        }
        for (auto& fn : todo) fn(*this);
        continue;
      }
      OnEvent(events[i].data.u64, events[i].events);
    }
    for (auto it = reopen_at.begin(); it != reopen_at.end() && it->first <= SteadyClock::now();) {
      GroupState& g = groups[it->second];
      if (!g.closed) ++g.want;
      it = reopen_at.erase(it);
    }
    OpenWanted();
  }
}

base::Result<std::unique_ptr<Swarm>> Swarm::Start(const Options& options) {
  auto state = std::make_unique<State>();
  state->options = options;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return base::Error::New("getrlimit: " + std::string(std::strerror(errno)));
  }
  state->fd_limit = limit.rlim_cur == RLIM_INFINITY ? (1 << 30) : static_cast<int>(limit.rlim_cur);
  state->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->epoll_fd < 0 || state->wake_fd < 0) {
    return base::Error::New("epoll: " + std::string(std::strerror(errno)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(state->epoll_fd, EPOLL_CTL_ADD, state->wake_fd, &ev) != 0) {
    return base::Error::New("epoll: " + std::string(std::strerror(errno)));
  }
  std::unique_ptr<Swarm> swarm(new Swarm(std::move(state)));
  Swarm* self = swarm.get();
  swarm->thread_ = std::thread([self] { self->state_->Run(self); });
  return swarm;
}

Swarm::Swarm(std::unique_ptr<State> state) : state_(std::move(state)) {}

Swarm::~Swarm() {
  if (thread_.joinable()) {
    Post([](State& s) { s.stop = true; }, /*wait=*/false);
    thread_.join();
  }
}

void Swarm::Post(std::function<void(State&)> fn, bool wait) {
  absl::Notification done;
  {
    absl::MutexLock lock(&mu_);
    if (wait) {
      commands_.push_back([&done, fn = std::move(fn)](State& s) {
        fn(s);
        done.Notify();
      });
    } else {
      commands_.push_back(std::move(fn));
    }
  }
  const uint64_t one = 1;
  (void)!::write(state_->wake_fd, &one, sizeof(one));  // a full counter still wakes the loop
  if (wait) done.WaitForNotification();
}

Swarm::Group Swarm::NewCounts() {
  absl::MutexLock lock(&mu_);
  counts_.push_back(std::make_unique<SwarmCounts>());
  return static_cast<Group>(counts_.size() - 1);
}

const SwarmCounts& Swarm::counts(Group group) const {
  absl::MutexLock lock(&mu_);
  return *counts_[static_cast<size_t>(group)];
}

SwarmCounts* Swarm::MutableCounts(Group group) {
  absl::MutexLock lock(&mu_);
  return counts_[static_cast<size_t>(group)].get();
}

Swarm::Group Swarm::AddFleet(int connections, std::vector<in_addr> sources, std::string path,
                             std::shared_ptr<const std::string> message) {
  const Group id = NewCounts();
  SwarmCounts* counts = MutableCounts(id);
  Post(
      [=, sources = std::move(sources), path = std::move(path),
       message = std::move(message)](State& s) {
        State::GroupState& g = s.groups[id];
        g.kind = Kind::kFleet;
        g.counts = counts;
        g.sources = sources;
        g.want = connections;
        g.header_block = h2::RequestHeaderBlock(path, s.options.authority, /*gzip=*/false);
        g.message = message;
        s.OpenWanted();
      },
      /*wait=*/true);
  return id;
}

Swarm::Group Swarm::AddSilent(int connections, std::vector<in_addr> sources,
                              absl::Duration reopen_after) {
  const Group id = NewCounts();
  SwarmCounts* counts = MutableCounts(id);
  Post(
      [=, sources = std::move(sources)](State& s) {
        State::GroupState& g = s.groups[id];
        g.kind = Kind::kSilent;
        g.counts = counts;
        g.sources = sources;
        g.want = connections;
        g.reopen_after = reopen_after;
        s.OpenWanted();
      },
      /*wait=*/true);
  return id;
}

Swarm::Group Swarm::AddAttack(int connections, std::vector<in_addr> sources, std::string path,
                              bool gzip, std::vector<std::shared_ptr<const std::string>> requests) {
  const Group id = NewCounts();
  SwarmCounts* counts = MutableCounts(id);
  counts->left.store(static_cast<int64_t>(requests.size()));
  Post(
      [=, sources = std::move(sources), path = std::move(path),
       requests = std::move(requests)](State& s) {
        State::GroupState& g = s.groups[id];
        g.kind = Kind::kAttack;
        g.counts = counts;
        g.sources = sources;
        g.max_live = connections;
        g.want = connections;
        g.header_block = h2::RequestHeaderBlock(path, s.options.authority, gzip);
        g.requests.assign(requests.begin(), requests.end());
        for (const auto& r : requests) {
          counts->attempted_bytes.fetch_add(
              static_cast<int64_t>(h2::RequestWireBytes(g.header_block.size(), r->size())),
              std::memory_order_relaxed);
        }
        g.started = SteadyClock::now();
        s.MaybeFinished(g);
        s.OpenWanted();
      },
      /*wait=*/true);
  return id;
}

void Swarm::Close(Group group) {
  Post(
      [group](State& s) {
        State::GroupState& g = s.groups[group];
        g.closed = true;
        g.want = 0;
        std::vector<uint64_t> ids;
        for (const auto& [id, c] : s.conns) {
          if (c->group == group) ids.push_back(id);
        }
        for (uint64_t id : ids) s.CloseConn(id, /*by_node=*/false);
      },
      /*wait=*/true);
}

}  // namespace tarsk::bench
