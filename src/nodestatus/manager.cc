#include "nodestatus/manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/bootstrap.h"
#include "base/files.h"
#include "configutils/configutils.h"
#include "events/events.h"
#include "fasttime/fasttime.h"
#include "metrics/metrics.h"
#include "nlohmann/json.hpp"
#include "remotelogs/remotelogs.h"

namespace tarsk::nodestatus {

namespace {

constexpr std::string_view kTag = "NODE_STATUS_MANAGER";

// Splits "host:port" / "[v6]:port" into a socket address; false for anything
// that is not a literal IP address with a port.
bool ParseAddress(const std::string& address, sockaddr_storage* out, socklen_t* len) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  int port = 0;
  auto [p, ec] = std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
  if (ec != std::errc() || p != address.data() + address.size() || port <= 0 || port > 65535) {
    return false;
  }
  std::memset(out, 0, sizeof(*out));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* sa = reinterpret_cast<sockaddr_in6*>(out);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &sa->sin6_addr) != 1) {
      return false;
    }
    *len = sizeof(sockaddr_in6);
    return true;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(out);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return false;
  *len = sizeof(sockaddr_in);
  return true;
}

std::string EncodeStatus(const Status& s) {
  std::string out = "{\"id\":" + std::to_string(s.Id) +
                    ",\"nodeGroupId\":" + std::to_string(s.NodeGroupId) +
                    ",\"ip\":" + nlohmann::json(s.IP).dump(-1, ' ', false,
                                                            nlohmann::json::error_handler_t::replace) +
                    ",\"isOk\":" + (s.IsOk.load() ? "true" : "false") +
                    ",\"updatedAt\":" + std::to_string(s.UpdatedAt) + "}";
  return out;
}

}  // namespace

bool DialTCP(const std::string& address, absl::Duration timeout) {
  sockaddr_storage addr;
  socklen_t len;
  if (!ParseAddress(address, &addr, &len)) return false;
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    int ms = static_cast<int>(absl::ToInt64Milliseconds(timeout));
    int rc;
    do {
      rc = poll(&pfd, 1, ms);
    } while (rc < 0 && errno == EINTR);
    if (rc == 1) {
      int err = 0;
      socklen_t errlen = sizeof(err);
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) == 0 && err == 0;
    }
  }
  close(fd);
  return ok;
}

// Series resolved once; the node counts by state are read at scrape time.
struct Manager::Metrics {
  Metrics(metrics::Registry& r, Manager* owner)
      : registrations(r.GetCounter("tarsk_index_edge_registrations_total",
                                   "registerNode calls taken into the registry")),
        passes(r.GetCounter("tarsk_index_health_passes_total", "Health passes over the registry")),
        pass_duration(r.GetHistogram("tarsk_index_health_pass_duration_seconds",
                                     "Time one health pass took", metrics::LatencyBuckets())),
        probe_failures(r.GetCounter("tarsk_index_health_probe_failures_total",
                                    "Edge nodes whose port 80 or 443 did not accept in time")),
        became_healthy(r.GetCounter("tarsk_index_edge_state_changes_total",
                                    "Edge nodes judged into another state by a health pass",
                                    {{"to", "healthy"}})),
        became_unhealthy(r.GetCounter("tarsk_index_edge_state_changes_total",
                                      "Edge nodes judged into another state by a health pass",
                                      {{"to", "unhealthy"}})) {
    auto& healthy = r.GetGauge("tarsk_index_edge_nodes", "Registered edge nodes by state",
                               {{"state", "healthy"}});
    auto& unhealthy = r.GetGauge("tarsk_index_edge_nodes", "Registered edge nodes by state",
                                 {{"state", "unhealthy"}});
    collector = r.AddCollector([owner, &healthy, &unhealthy] {
      const Counts counts = owner->counts();
      healthy.Set(static_cast<double>(counts.healthy));
      unhealthy.Set(static_cast<double>(counts.nodes - counts.healthy));
    });
  }
  metrics::Counter& registrations;
  metrics::Counter& passes;
  metrics::Histogram& pass_duration;
  metrics::Counter& probe_failures;
  metrics::Counter& became_healthy;
  metrics::Counter& became_unhealthy;
  metrics::Registry::CollectorHandle collector;
};

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {
  if (options_.workers <= 0) {
    options_.workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  if (options_.metrics != nullptr) metrics_ = std::make_unique<Metrics>(*options_.metrics, this);
}

Manager::~Manager() {
  Stop();
  metrics_.reset();  // after the passes: they count into it
}

void Manager::Add(uint64_t nodeId, uint64_t nodeGroupId, const std::string& ip) {
  const int64_t now = fasttime::UnixNow();
  if (metrics_) metrics_->registrations.Inc();
  absl::MutexLock lock(&mu_);
  std::shared_ptr<Status>& entry = m_[nodeId];
  if (!entry) {
    entry = std::make_shared<Status>();
    entry->Id = nodeId;
  }
  entry->NodeGroupId = nodeGroupId;
  entry->IP = ip;
  entry->UpdatedAt = now;
  entry->IsOk.store(true);
  absl::MutexLock shared_lock(&shared_mu_);
  if (shared_ != nullptr) pending_[nodeId] = {nodeId, nodeGroupId, ip, now};
}

void Manager::Share(std::shared_ptr<SharedRegistrations> shared) {
  absl::MutexLock lock(&shared_mu_);
  shared_ = std::move(shared);
}

bool Manager::PublishPending() {
  absl::MutexLock sync(&sync_mu_);
  std::shared_ptr<SharedRegistrations> shared;
  std::vector<Registration> out;
  {
    absl::MutexLock lock(&shared_mu_);
    shared = shared_;
    out.reserve(pending_.size());
    for (auto& [id, r] : pending_) out.push_back(std::move(r));
    pending_.clear();
  }
  if (shared == nullptr || out.empty()) return true;
  if (base::Error err = shared->Publish(out); !err.ok()) {
    remotelogs::Error("NODE_STATUS", "publish registrations failed: " + err.message());
    // Kept for the next attempt, unless the node registered again since.
    absl::MutexLock lock(&shared_mu_);
    for (Registration& r : out) pending_.try_emplace(r.Id, std::move(r));
    return false;
  }
  return true;
}

void Manager::SyncShared() {
  PublishPending();
  absl::MutexLock sync(&sync_mu_);
  std::shared_ptr<SharedRegistrations> shared;
  {
    absl::MutexLock lock(&shared_mu_);
    shared = shared_;
  }
  if (shared == nullptr) return;
  base::Result<std::vector<Registration>> in = shared->Load(fasttime::UnixNow() - kForgetAfter);
  if (!in.ok()) {
    remotelogs::Error("NODE_STATUS", "load shared registrations failed: " + in.error().message());
    return;
  }
  absl::MutexLock lock(&mu_);
  for (const Registration& r : *in) {
    std::shared_ptr<Status>& entry = m_[r.Id];
    if (!entry) {
      entry = std::make_shared<Status>();
      entry->Id = r.Id;
      entry->IsOk.store(true);  // as a registration here: healthy until judged
    } else if (entry->UpdatedAt >= r.UpdatedAt) {
      continue;
    }
    entry->NodeGroupId = r.NodeGroupId;
    entry->IP = r.IP;
    entry->UpdatedAt = r.UpdatedAt;
  }
}

Verdict Manager::Judge(uint64_t nodeId, uint64_t nodeGroupId) const {
  absl::ReaderMutexLock lock(&mu_);
  auto it = m_.find(nodeId);
  if (it == m_.end()) return Verdict::kUnknown;
  if (it->second->NodeGroupId != nodeGroupId) return Verdict::kOtherGroup;
  if (!it->second->IsOk.load(std::memory_order_relaxed)) return Verdict::kUnhealthy;
  return Verdict::kEligible;
}

bool Manager::Check(uint64_t nodeId, uint64_t nodeGroupId) const {
  return Judge(nodeId, nodeGroupId) == Verdict::kEligible;
}

NodeView Manager::Describe(uint64_t nodeId) const {
  absl::ReaderMutexLock lock(&mu_);
  auto it = m_.find(nodeId);
  if (it == m_.end()) return NodeView{};
  const Status& s = *it->second;
  return NodeView{.known = true,
                  .NodeGroupId = s.NodeGroupId,
                  .IP = s.IP,
                  .IsOk = s.IsOk.load(),
                  .UpdatedAt = s.UpdatedAt,
                  .CheckedAt = s.CheckedAt.load()};
}

std::pair<std::string, bool> Manager::Find(uint64_t nodeId) const {
  absl::ReaderMutexLock lock(&mu_);
  auto it = m_.find(nodeId);
  if (it == m_.end()) return {"", false};
  return {it->second->IP, it->second->IsOk.load()};
}

size_t Manager::Size() const {
  absl::ReaderMutexLock lock(&mu_);
  return m_.size();
}

Manager::Counts Manager::counts() const {
  absl::ReaderMutexLock lock(&mu_);
  Counts counts{.nodes = m_.size()};
  for (const auto& [id, status] : m_) counts.healthy += status->IsOk.load() ? 1 : 0;
  return counts;
}

void Manager::Start() {
  // A node killed while it saved left the save's temporary file beside the
  // cache; nobody else writes it (one node a root), and each kill would add one.
  base::files::RemoveWriteLeftovers(options_.cache_file);
  recover();
  events::OnClose([this] { save(); });
  bool shared = false;
  {
    absl::MutexLock lock(&shared_mu_);
    shared = shared_ != nullptr;
  }
  if (shared) {
    // Registrations go out as they come, not at the next pass, so that the
    // other index nodes' next pass finds them.
    publisher_ = goman::Spawn([this] {
      while (true) {
        {
          absl::MutexLock lock(&shared_mu_);
          shared_mu_.Await(absl::Condition(
              +[](Manager* m) ABSL_EXCLUSIVE_LOCKS_REQUIRED(m->shared_mu_) {
                return m->stopping_ || !m->pending_.empty();
              },
              this));
          if (stopping_) return;
        }
        // A store that refuses is tried again a second later, not at once.
        bool published = false;
        goman::Guard("registry publish", [&] { published = PublishPending(); });
        if (!published && stop_.WaitFor(absl::Seconds(1))) return;
      }
    });
  }
  ticker_ = goman::Spawn([this] {
    // Each pass starts one interval after the previous one started; a pass
    // that overruns is followed at once by the next, never overlapped.
    absl::Time next = absl::Now() + options_.interval;
    while (!stop_.WaitFor(next - absl::Now())) {
      goman::Guard("health pass", [this] { RunTest(); });
      next = std::max(next + options_.interval, absl::Now());
    }
  });
}

void Manager::Stop() {
  stop_.Stop();
  {
    absl::MutexLock lock(&shared_mu_);
    stopping_ = true;
  }
  if (ticker_.joinable()) ticker_.join();
  if (publisher_.joinable()) publisher_.join();
}

void Manager::RunTest() {
  const absl::Time start = absl::Now();
  SyncShared();
  std::vector<std::shared_ptr<Status>> work;
  {
    absl::ReaderMutexLock lock(&mu_);
    work.reserve(m_.size());
    for (const auto& [id, status] : m_) work.push_back(status);
  }
  if (!work.empty()) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
      for (size_t i; (i = next.fetch_add(1)) < work.size();) TestStatus(work[i]);
    };
    const size_t n = std::min(static_cast<size_t>(options_.workers), work.size());
    std::vector<std::thread> threads;
    threads.reserve(n - 1);
    for (size_t i = 1; i < n; ++i) threads.emplace_back(worker);
    worker();
    for (std::thread& t : threads) t.join();
  }
  if (metrics_) {
    metrics_->passes.Inc();
    metrics_->pass_duration.Observe(absl::ToDoubleSeconds(absl::Now() - start));
  }
}

void Manager::TestStatus(const std::shared_ptr<Status>& status) {
  const int64_t now = fasttime::UnixNow();
  int64_t updatedAt;
  std::string ip;
  uint64_t id;
  {
    absl::ReaderMutexLock lock(&mu_);
    updatedAt = status->UpdatedAt;
    ip = status->IP;
    id = status->Id;
  }
  if (updatedAt < now - kForgetAfter) {
    absl::MutexLock lock(&mu_);
    auto it = m_.find(id);
    if (it != m_.end() && it->second == status && status->UpdatedAt == updatedAt) {
      status->IsOk.store(false);
      m_.erase(it);
    }
    return;
  }
  if (updatedAt < now - kMaxSilence) {
    judge(status, updatedAt, false, now);
    return;
  }
  const std::string host = configutils::QuoteIP(ip);
  bool ok = true;
  for (int port : {80, 443}) {
    if (!options_.dialer(host + ":" + std::to_string(port), absl::Seconds(1))) {
      ok = false;
      if (metrics_) metrics_->probe_failures.Inc();
      break;
    }
  }
  judge(status, updatedAt, ok, now);
}

void Manager::judge(const std::shared_ptr<Status>& status, int64_t updatedAt, bool ok,
                    int64_t now) {
  // A verdict applies only to the registration it judged: a node that
  // registered again meanwhile (Add runs under the exclusive lock) is healthy
  // from that registration on, whatever this pass found.
  absl::ReaderMutexLock lock(&mu_);
  if (status->UpdatedAt != updatedAt) return;
  status->CheckedAt.store(now);
  if (status->IsOk.exchange(ok) != ok && metrics_) {
    (ok ? metrics_->became_healthy : metrics_->became_unhealthy).Inc();
  }
}

ParsedCache ParseCache(std::string_view text) {
  ParsedCache parsed;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    parsed.error = e.what();
    return parsed;
  }
  if (doc.is_null()) return parsed;
  if (!doc.is_object()) {
    parsed.error = "cache file does not hold an object";
    return parsed;
  }
  // Lenient: a member of the wrong shape is skipped and the first problem
  // reported; the others still come back.
  auto skip = [&](const std::string& why) {
    if (parsed.error.empty()) parsed.error = why;
  };
  // Named references rather than a structured binding: clang before 16 cannot
  // capture a binding in the lambda below, and the fuzzing tree uses clang 14.
  for (const auto& member : doc.items()) {
    const std::string& name = member.key();
    const nlohmann::json& value = member.value();
    uint64_t key = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), key);
    auto fieldOk = [&](const char* field, bool (nlohmann::json::*is)() const noexcept) {
      return !value.contains(field) || (value.at(field).*is)();
    };
    if (ec != std::errc() || p != name.data() + name.size() || !value.is_object() ||
        !fieldOk("id", &nlohmann::json::is_number_unsigned) ||
        !fieldOk("nodeGroupId", &nlohmann::json::is_number_unsigned) ||
        !fieldOk("ip", &nlohmann::json::is_string) || !fieldOk("isOk", &nlohmann::json::is_boolean) ||
        !fieldOk("updatedAt", &nlohmann::json::is_number_integer)) {
      skip("member '" + name + "' has a wrong type");
      continue;
    }
    auto s = std::make_shared<Status>();
    s->Id = value.value("id", uint64_t{0});
    // An entry filed under another id could never be aged out: the health
    // pass removes entries by their own id.
    if (s->Id != key) {
      skip("member '" + name + "' holds the id " + std::to_string(s->Id));
      continue;
    }
    s->NodeGroupId = value.value("nodeGroupId", uint64_t{0});
    s->IP = value.value("ip", std::string());
    s->IsOk.store(value.value("isOk", false));
    s->UpdatedAt = value.value("updatedAt", int64_t{0});
    parsed.entries.emplace_back(key, std::move(s));
  }
  return parsed;
}

void Manager::recover() {
  std::ifstream in(options_.cache_file, std::ios::binary);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string data = buf.str();
  if (data.empty()) return;

  ParsedCache parsed = ParseCache(data);
  {
    absl::MutexLock lock(&mu_);
    for (auto& [key, status] : parsed.entries) m_[key] = std::move(status);
  }
  if (!parsed.error.empty()) remotelogs::Error(kTag, "recover from file failed: " + parsed.error);
}

void Manager::save() const {
  std::string out = "{";
  {
    absl::ReaderMutexLock lock(&mu_);
    // Members ordered by their name as text, so node 10 precedes node 9.
    std::map<std::string, const Status*> ordered;
    for (const auto& [id, status] : m_) ordered.emplace(std::to_string(id), status.get());
    bool first = true;
    for (const auto& [name, status] : ordered) {
      if (!first) out += ",";
      first = false;
      out += "\"" + name + "\":" + EncodeStatus(*status);
    }
  }
  out += "}";

  // Replaced whole: a crash (or a second shutdown) mid-write must not leave
  // the registry empty or cut short.
  if (base::Error err = base::files::WriteFileAtomic(options_.cache_file, out, 0666); !err.ok()) {
    remotelogs::Error(kTag, "save into file failed: " + err.message());
  }
}

Manager& SharedManager() {
  static Manager* manager = new Manager({
      .cache_file = base::bootstrap::Root() + "/data/node-status.cache",
      .metrics = &metrics::Default(),
  });
  return *manager;
}

}  // namespace tarsk::nodestatus
