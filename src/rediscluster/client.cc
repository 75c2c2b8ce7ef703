#include "rediscluster/client.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>

#include "absl/time/clock.h"
#include "goman/goman.h"
#include "iputils/iputils.h"

namespace tarsk::rediscluster {

namespace {

using base::Error;
using base::Result;

// absl::StrCat takes no std::string_view with Debian's Abseil.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}
constexpr std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ c) & 0xff]);
  }
  return crc;
}

// "host:port" or "[v6]:port", the form every address of this client has.
Result<iputils::HostPort> ParseAddress(std::string_view address) {
  std::optional<iputils::HostPort> hp = iputils::SplitHostPort(address);
  if (!hp.has_value()) return Error::New("not host:port");
  return std::move(*hp);
}

std::string HostOf(std::string_view address) {
  const size_t colon = address.rfind(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(0, colon));
}

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RawReply = std::unique_ptr<redisReply, ReplyFree>;

// hiredis 0.14 writes with write(2), so a write to a peer that went away
// raises SIGPIPE, whose default action ends the process. The signal is
// blocked on every thread that talks to the cluster, once for the thread's
// life (a mask change per command cost several system calls each): a failed
// write then shows up as an error value only. A SIGPIPE aimed at such a
// thread stays pending and blocked, which is harmless; the process's
// disposition is left as it is.
void BlockSigpipe() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  blocked = true;
}

// The reason a connection failed. A socket timeout surfaces from hiredis as
// EAGAIN's text, which reads like a bug rather than a slow node.
std::string ContextError(const redisContext* c) {
  if (c == nullptr) return "out of memory";
  if (c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0) {
    return "timed out";
  }
  if (c->err == REDIS_ERR_EOF) return "connection closed by the server";
  return c->errstr[0] != '\0' ? std::string(c->errstr) : "connection error";
}

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
      break;
  }
  return out;
}

// A command's arguments as hiredis takes them; valid while `args` lives.
struct Argv {
  explicit Argv(const std::vector<std::string>& args) {
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
  }
  int count() const { return static_cast<int>(argv.size()); }

  std::vector<const char*> argv;
  std::vector<size_t> lens;
};

void Append(redisContext* c, const std::vector<std::string>& args) {
  Argv a(args);
  redisAppendCommandArgv(c, a.count(), a.argv.data(), a.lens.data());
}

// Writes everything appended so far. False when the connection failed.
bool Flush(redisContext* c) {
  int done = 0;
  while (!done) {
    if (redisBufferWrite(c, &done) != REDIS_OK) return false;
  }
  return true;
}

Result<RawReply> ReadReply(redisContext* c) {
  void* raw = nullptr;
  if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
    return Error::New(ContextError(c));
  }
  return RawReply(static_cast<redisReply*>(raw));
}

// One command and its reply on a connection of our own (no pipeline).
Result<RawReply> Call(redisContext* c, const std::vector<std::string>& args) {
  Append(c, args);
  if (!Flush(c)) return Error::New(ContextError(c));
  return ReadReply(c);
}

bool HasWord(std::string_view text, std::string_view word) {
  return text.starts_with(word) && (text.size() == word.size() || text[word.size()] == ' ');
}

// An error a cluster gives while it reconfigures: worth a retry later.
bool IsTransient(std::string_view text) {
  return HasWord(text, "TRYAGAIN") || HasWord(text, "CLUSTERDOWN") || HasWord(text, "LOADING");
}

// "MOVED 3999 127.0.0.1:6381" / "ASK ...": the slot and the address, where an
// empty host means the host of the node that answered.
bool ParseRedirect(std::string_view text, std::string_view asked, uint16_t* slot,
                   std::string* address) {
  const size_t first = text.find(' ');
  const size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view slot_text = text.substr(first + 1, second - first - 1);
  int value = -1;
  auto [end, ec] = std::from_chars(slot_text.data(), slot_text.data() + slot_text.size(), value);
  if (ec != std::errc() || end != slot_text.data() + slot_text.size() || value < 0 ||
      value >= kSlots) {
    return false;
  }
  std::string_view target = text.substr(second + 1);
  if (target.empty()) return false;
  *slot = static_cast<uint16_t>(value);
  if (target.front() == ':') {
    *address = Cat({HostOf(asked), target});
  } else if (const size_t colon = target.rfind(':');
             colon != std::string_view::npos && target.front() != '[' &&
             target.substr(0, colon).find(':') != std::string_view::npos) {
    // An IPv6 node, named without brackets: bracketed as the slot map has it,
    // so that both name the same node (and its pool) alike.
    *address = Cat({"[", target.substr(0, colon), "]", target.substr(colon)});
  } else {
    *address = std::string(target);
  }
  return true;
}

absl::Duration Backoff(int round) {
  return std::min(absl::Milliseconds(50) * (1 << std::min(round, 5)), absl::Milliseconds(500));
}

}  // namespace

uint16_t SlotOf(std::string_view key) {
  const size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) & (kSlots - 1);
}

const base::Error& UnavailableError() {
  static const base::Error kError = base::Error::New("cluster unavailable");
  return kError;
}

std::string Reply::DebugString() const {
  switch (type) {
    case Type::kNil:
      return "nil";
    case Type::kStatus:
      return str;
    case Type::kError:
      return "(error) " + str;
    case Type::kInteger:
      return std::to_string(integer);
    case Type::kString:
      return "\"" + str + "\"";
    case Type::kArray: {
      std::vector<std::string> parts;
      for (const Reply& e : elements) parts.push_back(e.DebugString());
      return "[" + Join(parts, ", ") + "]";
    }
  }
  return "?";
}

// Immutable once published: a reader holds a snapshot for as long as it needs
// it while MOVED and reloads publish new maps.
struct Client::SlotMap {
  // Counts full loads; a MOVED patch keeps it, so that a reload asked for
  // after the patch is not mistaken for one already done.
  uint64_t generation = 0;
  std::vector<std::string> masters;
  std::array<int16_t, kSlots> owner;  // index into masters; -1: unassigned
  // Replicas as last loaded, for fallbacks when reloading.
  std::vector<std::string> replicas;

  SlotMap() { owner.fill(-1); }

  int16_t IndexOf(const std::string& address) {
    for (size_t i = 0; i < masters.size(); ++i) {
      if (masters[i] == address) return static_cast<int16_t>(i);
    }
    masters.push_back(address);
    return static_cast<int16_t>(masters.size() - 1);
  }

  // Key-less commands and unassigned slots go to some master; a wrong one
  // answers MOVED or CLUSTERDOWN, which is handled like any other.
  std::string Route(uint16_t slot) const {
    if (owner[slot] >= 0) return masters[owner[slot]];
    for (int16_t o : owner) {
      if (o >= 0) return masters[o];
    }
    return "";
  }
};

struct Client::Pool {
  explicit Pool(std::string addr, int limit) : address(std::move(addr)), max_open(limit) {}

  const std::string address;
  const int max_open;
  absl::Mutex mu;
  std::vector<Context> idle ABSL_GUARDED_BY(mu);
  int open ABSL_GUARDED_BY(mu) = 0;  // idle and lent together

  bool CanLend() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return !idle.empty() || open < max_open;
  }
};

// A connection lent from a pool; it goes back when the lease ends unless it
// failed, in which case it is closed: after an error hiredis' buffers may
// hold half a reply.
struct Client::Conn {
  std::shared_ptr<Pool> pool;
  Context ctx;
  bool broken = false;

  Conn() = default;
  Conn(Conn&&) = default;
  Conn& operator=(Conn&& other) {
    if (this != &other) {
      Release();
      pool = std::move(other.pool);
      ctx = std::move(other.ctx);
      broken = other.broken;
    }
    return *this;
  }
  ~Conn() { Release(); }

  void Release() {
    if (pool == nullptr || ctx == nullptr) return;
    Context drop;  // closed once the lock is let go
    {
      absl::MutexLock lock(&pool->mu);
      if (broken || ctx->err != 0) {
        --pool->open;
        drop = std::move(ctx);
      } else {
        pool->idle.push_back(std::move(ctx));
      }
    }
    pool.reset();
  }
};

namespace {

Result<Context> OpenContext(const std::string& address, const Options& options) {
  Result<iputils::HostPort> hp = ParseAddress(address);
  if (!hp.ok()) return hp.error();
  const timeval tv = absl::ToTimeval(options.timeout);
  Context c(redisConnectWithTimeout(hp->host.c_str(), hp->port, tv));
  if (c == nullptr || c->err != 0) return Error::New(ContextError(c.get()));
  if (redisSetTimeout(c.get(), tv) != REDIS_OK) return Error::New(ContextError(c.get()));
  if (!options.password.empty()) {
    Result<RawReply> auth = Call(c.get(), {"AUTH", options.password});
    if (!auth.ok()) return Error::Wrap("AUTH: ", auth.error());
    if ((*auth)->type == REDIS_REPLY_ERROR) {
      return Error::New(Cat({"AUTH: ", std::string_view((*auth)->str, (*auth)->len)}));
    }
  }
  return c;
}

// The master answered a step of StartTracking with an error.
const Error& TrackingRefused() {
  static const Error* const kError = new Error(Error::New("tracking refused"));
  return *kError;
}

// Has the master report changes to keys read through `reads` on a new
// connection, which it returns, subscribed to the reports.
Result<Context> StartTracking(const std::string& address, const Options& options,
                              redisContext* reads) {
  // The reporting connection first: tracking must name where to report.
  Result<Context> tracker = OpenContext(address, options);
  if (!tracker.ok()) return tracker.error();
  Result<RawReply> id = Call(tracker->get(), {"CLIENT", "ID"});
  if (!id.ok()) return id.error();
  if ((*id)->type != REDIS_REPLY_INTEGER) return Error::WithCause("CLIENT ID", TrackingRefused());
  Result<RawReply> subscribed = Call(tracker->get(), {"SUBSCRIBE", "__redis__:invalidate"});
  if (!subscribed.ok()) return subscribed.error();
  if ((*subscribed)->type != REDIS_REPLY_ARRAY) {
    return Error::WithCause("SUBSCRIBE", TrackingRefused());
  }
  Result<RawReply> on = Call(
      reads, {"CLIENT", "TRACKING", "ON", "REDIRECT", std::to_string((*id)->integer), "OPTIN"});
  if (!on.ok()) return on.error();
  if ((*on)->type != REDIS_REPLY_STATUS) {
    return Error::WithCause("CLIENT TRACKING", TrackingRefused());
  }
  return tracker;
}

}  // namespace

struct Client::Pending {
  explicit Pending(size_t i) : index(i) {}

  size_t index;       // into the commands of the Run
  int attempts = 0;
  std::string ask;    // when set: ASKING, then the command, at this node
  std::string last;   // why the last attempt did not count
};

Client::Client(Options options) : options_(std::move(options)) {}

Client::~Client() {
  std::vector<std::shared_ptr<Shared>> open;
  {
    absl::MutexLock lock(&send_mu_);
    closing_ = true;
    for (auto& [address, shared] : shared_) open.push_back(shared);
  }
  // Answers still owed fail now (Slow refuses while closing); the readers
  // see their sockets shut and end.
  for (const std::shared_ptr<Shared>& shared : open) Break(*shared);
  absl::MutexLock lock(&send_mu_);
  send_mu_.Await(absl::Condition(
      +[](int* threads) { return *threads == 0; }, &threads_));
}

Result<std::unique_ptr<Client>> Client::Connect(const Options& options) {
  if (options.seeds.empty()) return Error::New("redis cluster: no seed addresses");
  Options fixed = options;
  fixed.connections_per_node = std::max(1, options.connections_per_node);
  fixed.max_attempts = std::max(1, options.max_attempts);
  if (fixed.timeout <= absl::ZeroDuration()) fixed.timeout = Options().timeout;
  std::unique_ptr<Client> client(new Client(std::move(fixed)));
  Error err = client->Refresh();
  if (!err.ok()) return err;
  return client;
}

std::shared_ptr<const Client::SlotMap> Client::Map() const {
  absl::ReaderMutexLock lock(&map_mu_);
  return map_;
}

Result<Client::Conn> Client::Lend(const std::string& address) {
  std::shared_ptr<Pool> pool;
  {
    absl::MutexLock lock(&pools_mu_);
    std::shared_ptr<Pool>& slot = pools_[address];
    if (slot == nullptr) slot = std::make_shared<Pool>(address, options_.connections_per_node);
    pool = slot;
  }
  Conn conn;
  {
    absl::MutexLock lock(&pool->mu);
    pool->mu.Await(absl::Condition(pool.get(), &Pool::CanLend));
    if (!pool->idle.empty()) {
      conn.ctx = std::move(pool->idle.back());
      pool->idle.pop_back();
      conn.pool = std::move(pool);
      return conn;
    }
    ++pool->open;
  }
  Result<Context> opened = OpenContext(address, options_);
  if (!opened.ok()) {
    absl::MutexLock lock(&pool->mu);
    --pool->open;
    return Error::Wrap(address + ": ", opened.error());
  }
  conn.ctx = std::move(opened).value();
  conn.pool = std::move(pool);
  return conn;
}

Error Client::Refresh() {
  absl::MutexLock lock(&refresh_mu_);
  return LoadMap();
}

Error Client::RefreshAfter(uint64_t seen_generation) {
  absl::MutexLock lock(&refresh_mu_);
  {
    absl::ReaderMutexLock map_lock(&map_mu_);
    if (map_ != nullptr && map_->generation != seen_generation) return Error();
  }
  return LoadMap();
}

Error Client::LoadMap() {
  std::shared_ptr<const SlotMap> current = Map();
  // Known nodes first: seeds may be gone long after the start.
  std::vector<std::string> candidates;
  std::set<std::string> seen;
  auto add = [&](const std::string& a) {
    if (seen.insert(a).second) candidates.push_back(a);
  };
  if (current != nullptr) {
    for (const std::string& a : current->masters) add(a);
    for (const std::string& a : current->replicas) add(a);
  }
  for (const std::string& a : options_.seeds) add(a);

  std::vector<std::string> failures;
  BlockSigpipe();
  for (const std::string& address : candidates) {
    Result<Conn> conn = Lend(address);
    if (!conn.ok()) {
      failures.push_back(conn.error().message());
      continue;
    }
    Result<RawReply> reply = Call(conn->ctx.get(), {"CLUSTER", "SLOTS"});
    if (!reply.ok()) {
      conn->broken = true;
      failures.push_back(Cat({address, ": ", reply.error().message()}));
      continue;
    }
    const redisReply* r = reply->get();
    if (r->type == REDIS_REPLY_ERROR) {
      failures.push_back(Cat({address, ": ", std::string_view(r->str, r->len)}));
      continue;
    }
    auto map = std::make_shared<SlotMap>();
    map->generation = current == nullptr ? 1 : current->generation + 1;
    std::set<std::string> replicas;
    // Entries: [first, last, [ip, port, id, ...] of the master, then replicas].
    // An empty ip means the node we asked; "?" an endpoint it does not know.
    auto node_address = [&](const redisReply* node) -> std::string {
      if (node->type != REDIS_REPLY_ARRAY || node->elements < 2 ||
          node->element[0]->type != REDIS_REPLY_STRING ||
          node->element[1]->type != REDIS_REPLY_INTEGER) {
        return "";
      }
      std::string ip(node->element[0]->str, node->element[0]->len);
      if (ip == "?") return "";
      if (ip.empty()) ip = HostOf(address);
      if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
      return Cat({ip, ":", std::to_string(node->element[1]->integer)});
    };
    bool any = false;
    if (r->type == REDIS_REPLY_ARRAY) {
      for (size_t i = 0; i < r->elements; ++i) {
        const redisReply* e = r->element[i];
        if (e->type != REDIS_REPLY_ARRAY || e->elements < 3 ||
            e->element[0]->type != REDIS_REPLY_INTEGER ||
            e->element[1]->type != REDIS_REPLY_INTEGER) {
          continue;
        }
        const long long first = e->element[0]->integer, last = e->element[1]->integer;
        const std::string master = node_address(e->element[2]);
        if (master.empty() || first < 0 || last >= kSlots || first > last) continue;
        const int16_t index = map->IndexOf(master);
        for (long long s = first; s <= last; ++s) map->owner[s] = index;
        any = true;
        for (size_t j = 3; j < e->elements; ++j) {
          std::string replica = node_address(e->element[j]);
          if (!replica.empty()) replicas.insert(std::move(replica));
        }
      }
    }
    if (!any) {
      failures.push_back(Cat({address, ": no slots assigned"}));
      continue;
    }
    map->replicas.assign(replicas.begin(), replicas.end());

    std::set<std::string> keep(map->masters.begin(), map->masters.end());
    keep.insert(replicas.begin(), replicas.end());
    keep.insert(options_.seeds.begin(), options_.seeds.end());
    {
      absl::MutexLock map_lock(&map_mu_);
      map_ = std::move(map);
    }
    // Pools of nodes that left the cluster would otherwise linger; a lease
    // still out keeps its pool alive until it ends.
    std::vector<std::shared_ptr<Pool>> dropped;
    {
      absl::MutexLock pools_lock(&pools_mu_);
      for (auto it = pools_.begin(); it != pools_.end();) {
        if (keep.count(it->first) == 0) {
          dropped.push_back(std::move(it->second));
          it = pools_.erase(it);
        } else {
          ++it;
        }
      }
    }
    return Error();
  }
  return Error::WithCause(
      Cat({current == nullptr ? "no seed answered: " : "no node answered: ",
                   Join(failures, "; ")}),
      UnavailableError());
}

void Client::ApplyMoved(uint16_t slot, const std::string& address) {
  {
    absl::MutexLock lock(&map_mu_);
    if (map_ != nullptr && map_->owner[slot] >= 0 &&
        map_->masters[map_->owner[slot]] == address) {
      return;
    }
    auto map = map_ == nullptr ? std::make_shared<SlotMap>() : std::make_shared<SlotMap>(*map_);
    map->owner[slot] = map->IndexOf(address);
    map_ = std::move(map);
  }
  // Keys of the slot are read from their new master from now on, and its
  // old one may not report their changes any more.
  if (options_.reset) options_.reset();
}

std::vector<std::string> Client::Masters() const {
  std::shared_ptr<const SlotMap> map = Map();
  std::set<std::string> masters;
  if (map != nullptr) {
    for (int16_t o : map->owner) {
      if (o >= 0) masters.insert(map->masters[o]);
    }
  }
  return {masters.begin(), masters.end()};
}

std::string Client::MasterOf(uint16_t slot) const {
  std::shared_ptr<const SlotMap> map = Map();
  if (map == nullptr || slot >= kSlots || map->owner[slot] < 0) return "";
  return map->masters[map->owner[slot]];
}

base::Result<Reply> Client::Run(const Command& command) {
  return std::move(Run(std::span<const Command>(&command, 1)).front());
}

std::vector<base::Result<Reply>> Client::Run(std::span<const Command> commands) {
  std::vector<Result<Reply>> results(commands.size(), Result<Reply>(Reply{}));
  std::vector<Pending> pending;
  pending.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].args.empty()) {
      results[i] = Error::New("redis cluster: empty command");
    } else {
      pending.emplace_back(i);
    }
  }
  int backoffs = 0;
  while (!pending.empty()) {
    std::shared_ptr<const SlotMap> map = Map();
    std::vector<Pending> again;
    bool reload = false, wait = false;
    {
      // Requests to each node are written before any reply is read, so a
      // batch costs about one round trip however many masters it spans.
      // Leases are taken in address order: two batches that both span the
      // same full pools then cannot each hold what the other waits for.
      struct Group {
        std::vector<Pending*> items;
        Result<Conn> conn = Error();
        size_t next = 0;  // first item whose reply is not read yet
      };
      std::map<std::string, Group> groups;
      for (Pending& p : pending) {
        ++p.attempts;
        const Command& c = commands[p.index];
        std::string target = p.ask;
        if (target.empty()) {
          const uint16_t slot = c.key_arg < c.args.size() ? SlotOf(c.args[c.key_arg]) : 0;
          target = map->Route(slot);
        }
        if (target.empty()) {
          p.last = "no master known";
          reload = wait = true;
          again.push_back(std::move(p));
          continue;
        }
        groups[target].items.push_back(&p);
      }
      BlockSigpipe();
      for (auto& [address, group] : groups) {
        group.conn = Lend(address);
        if (!group.conn.ok()) continue;
        redisContext* ctx = group.conn->ctx.get();
        for (Pending* p : group.items) {
          if (!p->ask.empty()) Append(ctx, {"ASKING"});
          Append(ctx, commands[p->index].args);
        }
        if (!Flush(ctx)) {
          group.conn->broken = true;
          group.conn = Error::New(Cat({address, ": ", ContextError(ctx)}));
        }
      }
      for (auto& [address, group] : groups) {
        if (group.conn.ok()) {
          redisContext* ctx = group.conn->ctx.get();
          for (; group.next < group.items.size(); ++group.next) {
            Pending& p = *group.items[group.next];
            const bool asking = !p.ask.empty();
            p.ask.clear();
            if (asking) {
              // Its own answer tells nothing the command's answer will not.
              if (!ReadReply(ctx).ok()) break;
            }
            Result<RawReply> reply = ReadReply(ctx);
            if (!reply.ok()) break;
            const redisReply* r = reply->get();
            const std::string_view text =
                r->type == REDIS_REPLY_ERROR ? std::string_view(r->str, r->len) : "";
            uint16_t slot = 0;
            std::string to;
            if (HasWord(text, "MOVED") && ParseRedirect(text, address, &slot, &to)) {
              ApplyMoved(slot, to);
              reload = true;
            } else if (HasWord(text, "ASK") && ParseRedirect(text, address, &slot, &to)) {
              p.ask = to;
            } else if (IsTransient(text)) {
              reload = wait = true;
            } else {
              results[p.index] = Convert(r);
              continue;
            }
            p.last = Cat({address, ": ", text});
            again.push_back(std::move(p));
          }
          if (group.next == group.items.size()) continue;
          group.conn->broken = true;
          group.conn = Error::New(Cat({address, ": ", ContextError(ctx)}));
        }
        // Without a connection none of the rest has an answer; whether the
        // server ran them is unknown, and they are sent again like the rest.
        for (; group.next < group.items.size(); ++group.next) {
          Pending& p = *group.items[group.next];
          p.ask.clear();
          p.last = group.conn.error().message();
          again.push_back(std::move(p));
        }
        reload = wait = true;
      }
    }
    pending.clear();
    for (Pending& p : again) {
      if (p.attempts < options_.max_attempts) {
        pending.push_back(std::move(p));
        continue;
      }
      const Command& c = commands[p.index];
      results[p.index] = Error::WithCause(Cat({c.args[0], ": no answer after ",
                                               std::to_string(p.attempts), " attempts; last: ",
                                               p.last}),
                                          UnavailableError());
    }
    if (pending.empty()) break;
    // Each node's answers arrive in the order sent, but the groups are
    // visited one after another, so `again` is sorted back into the order
    // given: commands of one slot keep their order in the next round.
    std::sort(pending.begin(), pending.end(),
              [](const Pending& a, const Pending& b) { return a.index < b.index; });
    if (reload) RefreshAfter(map->generation);
    if (wait) absl::SleepFor(Backoff(backoffs++));
  }
  return results;
}

namespace {

// The command in the protocol's own form, as hiredis writes it.
std::string Format(const std::vector<std::string>& args) {
  Argv a(args);
  char* formatted = nullptr;
  const int len = redisFormatCommandArgv(&formatted, a.count(), a.argv.data(), a.lens.data());
  if (len < 0) return "";
  std::string out(formatted, static_cast<size_t>(len));
  redisFreeCommand(formatted);
  return out;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or the send timeout (EAGAIN)
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

// The replies arriving on a connection's socket, parsed one at a time.
class ReplyStream {
 public:
  enum class Next {
    kReply,  // one reply, in *out
    kQuiet,  // the socket's receive timeout passed with no whole reply
    kEnd,    // closed, failed, or sent what is not the protocol
  };

  ReplyStream(int fd, size_t buffer_bytes)
      : fd_(fd), reader_(redisReaderCreate()), buffer_(buffer_bytes) {}

  Next Read(RawReply* out) {
    if (reader_ == nullptr) return Next::kEnd;
    while (true) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) return Next::kEnd;
      if (raw != nullptr) {
        out->reset(static_cast<redisReply*>(raw));
        return Next::kReply;
      }
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::kQuiet;
      if (n <= 0 || redisReaderFeed(reader_.get(), buffer_.data(), static_cast<size_t>(n)) !=
                        REDIS_OK) {
        return Next::kEnd;
      }
    }
  }

 private:
  const int fd_;
  std::unique_ptr<redisReader, ReaderFree> reader_;
  std::vector<char> buffer_;
};

// After a failed connect, Send leaves a master to Run for this long.
constexpr absl::Duration kReconnectPause = absl::Milliseconds(200);

// Threads that run through Run what Send's shared connections could not answer.
constexpr int kSlowWorkers = 4;

}  // namespace

// One master's connection shared by every Send to it. Whoever finds no
// write under way writes everything queued until the queue is empty, so
// commands queued meanwhile go out together; the reader thread matches the
// answers to `waiting` in order.
struct Client::Shared {
  struct Waiting {
    Command command;
    Callback done;
    absl::Time sent;
    // A tracked read is preceded by CLIENT CACHING YES, whose answer comes
    // first: still owed while `caching`, and `tracked` once it said OK.
    bool caching = false;
    bool tracked = false;
  };

  explicit Shared(std::string addr) : address(std::move(addr)) {}

  const std::string address;
  Context ctx;  // null while connecting or after a failed connect
  // Where the master reports changes to keys read through ctx; null
  // without tracking.
  Context tracker;
  // Set under the client's send_mu_.
  bool connecting = false;
  absl::Time retry_after;

  absl::Mutex mu;
  std::deque<Waiting> waiting ABSL_GUARDED_BY(mu);
  std::string out ABSL_GUARDED_BY(mu);
  bool writing ABSL_GUARDED_BY(mu) = false;
  bool broken ABSL_GUARDED_BY(mu) = false;
};

std::shared_ptr<Client::Shared> Client::SharedFor(const std::string& address) {
  {
    absl::MutexLock lock(&send_mu_);
    if (closing_) return nullptr;
    std::shared_ptr<Shared>& entry = shared_[address];
    if (entry != nullptr) {
      if (entry->connecting) return nullptr;
      if (entry->ctx == nullptr) {
        if (absl::Now() < entry->retry_after) return nullptr;
      } else {
        absl::MutexLock shared_lock(&entry->mu);
        if (!entry->broken) return entry;
      }
    }
    entry = std::make_shared<Shared>(address);
    entry->connecting = true;
  }
  // Connected without the lock: Sends to other masters go on meanwhile, and
  // those to this one go to Run.
  auto shared = std::make_shared<Shared>(address);
  Error err = Open(*shared);
  absl::MutexLock lock(&send_mu_);
  std::shared_ptr<Shared>& entry = shared_[address];
  if (!err.ok() || closing_) {
    entry->connecting = false;
    entry->retry_after = absl::Now() + kReconnectPause;
    return nullptr;
  }
  entry = shared;
  ++threads_;
  goman::Spawn([this, shared] { Read(shared); }).detach();
  if (shared->tracker != nullptr) {
    ++threads_;
    goman::Spawn([this, shared] { Track(shared); }).detach();
  }
  return shared;
}

Error Client::Open(Shared& shared) {
  Result<Context> ctx = OpenContext(shared.address, options_);
  if (!ctx.ok()) return ctx.error();
  if (options_.invalidated) {
    Result<Context> tracker = StartTracking(shared.address, options_, ctx->get());
    // A master that refuses tracking (an older server, a user without the
    // right to it) still serves Send, untracked: its answers are not cached.
    // Any other failure is one of the connection, tried again later.
    if (tracker.ok()) {
      shared.tracker = std::move(tracker).value();
    } else if (!tracker.error().Is(TrackingRefused())) {
      return tracker.error();
    }
  }
  shared.ctx = std::move(ctx).value();
  return Error();
}

void Client::Send(Command command, Callback done) {
  if (command.args.empty()) {
    done(Error::New("redis cluster: empty command"));
    return;
  }
  std::shared_ptr<const SlotMap> map = Map();
  const uint16_t slot =
      command.key_arg < command.args.size() ? SlotOf(command.args[command.key_arg]) : 0;
  const std::string address = map == nullptr ? "" : map->Route(slot);
  std::shared_ptr<Shared> shared = address.empty() ? nullptr : SharedFor(address);
  if (shared == nullptr) {
    Slow(std::move(command), std::move(done));
    return;
  }
  // Only keys meant for a cache are tracked (OPTIN): the master keeps a
  // record of each until it changes.
  const bool track = command.track && shared->tracker != nullptr;
  const std::string wire =
      track ? Format({"CLIENT", "CACHING", "YES"}) + Format(command.args) : Format(command.args);
  bool queued = false;
  {
    absl::MutexLock lock(&shared->mu);
    // A connection broken a moment ago leaves the command to Run.
    if (!shared->broken && !wire.empty()) {
      shared->waiting.push_back({std::move(command), std::move(done), absl::Now(), track});
      shared->out += wire;
      if (shared->writing) return;
      shared->writing = true;
      queued = true;
    }
  }
  if (!queued) {
    Slow(std::move(command), std::move(done));
    return;
  }
  BlockSigpipe();
  const int fd = shared->ctx->fd;
  while (true) {
    std::string chunk;
    {
      absl::MutexLock lock(&shared->mu);
      if (shared->out.empty() || shared->broken) {
        shared->writing = false;
        return;
      }
      chunk.swap(shared->out);
    }
    if (!WriteAll(fd, chunk)) {
      Break(*shared);
      return;
    }
  }
}

void Client::Break(Shared& shared) {
  std::deque<Shared::Waiting> owed;
  bool lost_tracking = false;
  {
    absl::MutexLock lock(&shared.mu);
    if (!shared.broken && shared.ctx != nullptr) ::shutdown(shared.ctx->fd, SHUT_RDWR);
    if (!shared.broken && shared.tracker != nullptr) {
      ::shutdown(shared.tracker->fd, SHUT_RDWR);
      lost_tracking = true;
    }
    shared.broken = true;
    shared.writing = false;
    shared.out.clear();
    owed.swap(shared.waiting);
  }
  // No new read goes through this connection any more, so from here on
  // nothing it tracked is reported.
  if (lost_tracking && options_.reset) options_.reset();
  // Whether the server ran them is unknown: Run sends them again.
  for (Shared::Waiting& w : owed) Slow(std::move(w.command), std::move(w.done));
}

void Client::Read(std::shared_ptr<Shared> shared) {
  BlockSigpipe();
  ReplyStream stream(shared->ctx->fd, 64 * 1024);
  while (true) {
    RawReply reply;
    const ReplyStream::Next next = stream.Read(&reply);
    if (next == ReplyStream::Next::kEnd) break;
    if (next == ReplyStream::Next::kQuiet) {
      // The receive timeout: idle, or an answer overdue.
      bool idle = false, failed = false;
      {
        absl::MutexLock lock(&shared->mu);
        idle = shared->waiting.empty();
        failed = shared->broken ||
                 (!idle && absl::Now() - shared->waiting.front().sent >= options_.timeout);
      }
      // A master that no longer owns a slot (demoted, or gone from the
      // cluster while still up) would keep this thread and its socket for
      // good; a Send racing with this is handed to Run by Break.
      if (idle && !failed) {
        const std::vector<std::string> masters = Masters();
        failed = !std::binary_search(masters.begin(), masters.end(), shared->address);
      }
      if (failed) break;
      continue;
    }
    std::optional<Shared::Waiting> w;
    bool caching = false;
    {
      absl::MutexLock lock(&shared->mu);
      if (!shared->waiting.empty() && shared->waiting.front().caching) {
        Shared::Waiting& front = shared->waiting.front();
        front.caching = false;
        front.tracked = reply->type == REDIS_REPLY_STATUS;
        caching = true;
      } else if (!shared->waiting.empty()) {
        w.emplace(std::move(shared->waiting.front()));
        shared->waiting.pop_front();
      }
    }
    if (caching) continue;
    if (!w.has_value()) break;  // an answer nobody asked for: out of step
    const std::string_view text = reply->type == REDIS_REPLY_ERROR
                                      ? std::string_view(reply->str, reply->len)
                                      : std::string_view();
    uint16_t slot = 0;
    std::string to;
    if (HasWord(text, "MOVED") && ParseRedirect(text, shared->address, &slot, &to)) {
      ApplyMoved(slot, to);
      Slow(std::move(w->command), std::move(w->done));
    } else if (HasWord(text, "ASK") || IsTransient(text)) {
      Slow(std::move(w->command), std::move(w->done));
    } else {
      Reply converted = Convert(reply.get());
      converted.tracked = w->tracked;
      w->done(std::move(converted));
    }
  }
  Break(*shared);
  absl::MutexLock lock(&send_mu_);
  // The next Send to this master connects anew; keeping the entry would keep
  // the dead socket open, forever if the address never comes back.
  auto entry = shared_.find(shared->address);
  if (entry != shared_.end() && entry->second == shared) shared_.erase(entry);
  --threads_;
}

void Client::Track(std::shared_ptr<Shared> shared) {
  BlockSigpipe();
  const int fd = shared->tracker->fd;
  ReplyStream stream(fd, 16 * 1024);
  std::vector<std::string> keys;
  absl::Time heard = absl::Now();
  bool pinged = false;
  while (true) {
    RawReply message;
    const ReplyStream::Next next = stream.Read(&message);
    if (next == ReplyStream::Next::kEnd) break;
    if (next == ReplyStream::Next::kQuiet) {
      {
        absl::MutexLock lock(&shared->mu);
        if (shared->broken) break;
      }
      // A master that is gone without closing the connection (its host
      // down, the network cut) reports nothing, and cached reads send
      // nothing that would notice: a quiet connection is asked for a
      // PONG, and one that stays silent is given up within about three
      // timeouts, which empties the cache.
      const absl::Time now = absl::Now();
      if (now - heard < options_.timeout) continue;
      if (!pinged) {
        pinged = WriteAll(fd, "*1\r\n$4\r\nPING\r\n");
        if (!pinged) break;
      } else if (now - heard >= 2 * options_.timeout) {
        break;
      }
      continue;
    }
    heard = absl::Now();
    pinged = false;
    // ["message", "__redis__:invalidate", [key, ...]], or nil in place of
    // the keys when the whole database went (FLUSHALL).
    const redisReply* m = message.get();
    if (m->type != REDIS_REPLY_ARRAY || m->elements != 3 ||
        m->element[0]->type != REDIS_REPLY_STRING ||
        std::string_view(m->element[0]->str, m->element[0]->len) != "message") {
      continue;
    }
    const redisReply* payload = m->element[2];
    if (payload->type != REDIS_REPLY_ARRAY) {
      if (options_.reset) options_.reset();
      continue;
    }
    keys.clear();
    for (size_t i = 0; i < payload->elements; ++i) {
      const redisReply* k = payload->element[i];
      if (k->type == REDIS_REPLY_STRING) keys.emplace_back(k->str, k->len);
    }
    options_.invalidated(keys);
  }
  Break(*shared);
  absl::MutexLock lock(&send_mu_);
  --threads_;
}

void Client::Slow(Command command, Callback done) {
  {
    absl::MutexLock lock(&send_mu_);
    if (!closing_) {
      slow_.emplace_back(std::move(command), std::move(done));
      // A few workers, so that commands bound for a healthy master do not
      // all wait behind a batch that waits out a dead one.
      if (slow_workers_ >= kSlowWorkers) return;
      ++slow_workers_;
      ++threads_;
      goman::Spawn([this] {
        while (true) {
          std::vector<std::pair<Command, Callback>> batch;
          {
            absl::MutexLock lock(&send_mu_);
            if (slow_.empty()) {
              --slow_workers_;
              --threads_;
              return;
            }
            batch.swap(slow_);
          }
          std::vector<Command> commands;
          commands.reserve(batch.size());
          for (auto& [c, d] : batch) commands.push_back(std::move(c));
          std::vector<Result<Reply>> results = Run(commands);
          for (size_t i = 0; i < batch.size(); ++i) batch[i].second(std::move(results[i]));
        }
      }).detach();
      return;
    }
  }
  done(Error::WithCause("redis cluster: client closed", UnavailableError()));
}

}  // namespace tarsk::rediscluster
