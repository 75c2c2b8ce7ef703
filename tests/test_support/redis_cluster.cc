/*
 * Runs a real Redis Cluster as local server processes and lets tests kill nodes, read the topology
 * and move slots between masters. Start() launches the servers on random ports, has redis-cli join
 * them, and hands out the object once the live nodes agree on the layout. Queries go through
 * Call(), which opens a fresh connection per command and returns the reply as text for the parsing
 * helpers to read. Roles and slot owners are asked of a live node when needed; the object itself
 * keeps the processes and the slot moves in progress. A slot move must be begun before its keys
 * are migrated or it is finished.
 */
#include "test_support/redis_cluster.h"

#include <hiredis/hiredis.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "test_support/wait.h"

namespace tarsk::test_support {

namespace {

constexpr char kServer[] = "/usr/bin/redis-server";
constexpr char kCli[] = "/usr/bin/redis-cli";
// The number of hash slots in a Redis Cluster, numbered 0 to 16383. Converged() takes a layout as
// complete when the ranges of the masters add up to it.
constexpr int kSlots = 16384;

// Whether a listener could bind 127.0.0.1:port now, with the SO_REUSEADDR
// redis-server uses, so that a port in TIME_WAIT still counts as free.
bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Binding is test enough, no listen() needed: on Linux another socket listening on the port
  // makes it fail even with SO_REUSEADDR.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Like SpawnChild, but the server dies with the test process: a test that
// crashes or is killed by ctest's timeout leaves no cluster running.
pid_t SpawnServer(const std::vector<std::string>& argv, const std::string& log) {
  // The argument array is built before the fork because a child of a threaded process must not
  // allocate: another thread may have held the heap lock at that moment.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Read before the fork, so that the child can tell whether its parent is still the one that
  // started it.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The death signal covers a parent that dies after this call; the getppid() check catches one
  // that died between fork and prctl. Linux ties the signal to the thread that forked, so the
  // thread that launches the servers must live as long as the cluster.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(75);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  const int in = ::open("/dev/null", O_RDONLY);
  // Output and errors share one log, which Launch() quotes when a server ends early.
  if (out < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::dup2(in, 0) < 0) {
    ::_exit(76);
  }
  ::execv(args[0], args.data());
  ::_exit(127);
}

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// Appends the leaves of a reply depth first, so nesting is lost but order is kept: [1, [nil, "a"]]
// becomes "1", "", "a". A nil still takes up a place.
void Flatten(const redisReply* r, std::vector<std::string>* out) {
  switch (r->type) {
    case REDIS_REPLY_ARRAY:
      for (size_t i = 0; i < r->elements; ++i) Flatten(r->element[i], out);
      break;
    case REDIS_REPLY_INTEGER:
      out->push_back(std::to_string(r->integer));
      break;
    case REDIS_REPLY_NIL:
      out->push_back("");
      break;
    default:
      // Strings, status lines and errors carry text with a length; copying by length keeps values
      // that contain zero bytes whole.
      out->emplace_back(r->str, r->len);
  }
}

// Splits at newlines and drops blank lines. INFO ends its lines in CRLF, so the carriage return is
// removed, or a value would read "ok\r" and match nothing.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// "name:value" from INFO or CLUSTER INFO text; empty when absent.
std::string Field(const std::string& info, const std::string& name) {
  // The colon is part of the match, so a name that is only the beginning of a longer one is not
  // taken for it. For "cluster_state:ok" the value starts at 13 + 1 = 14.
  for (const std::string& line : Lines(info)) {
    if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
  }
  return "";
}

// One line of CLUSTER NODES.
struct NodeLine {
  // For a replica, master_id is the id of the node it copies; for a master Redis prints "-". Slot
  // ranges include both ends.
  std::string id, address, master_id;
  std::set<std::string> flags;
  std::vector<std::pair<int, int>> slots;

  // Failed, in doubt, or not yet met: not to be counted on.
  bool Usable() const {
    return flags.count("fail") == 0 && flags.count("fail?") == 0 &&
           flags.count("handshake") == 0 && flags.count("noaddr") == 0;
  }
  // With the range {0, 5460}, slot 5460 is served and 5461 is not.
  bool Serves(int slot) const {
    return std::any_of(slots.begin(), slots.end(),
                       [&](const auto& r) { return r.first <= slot && slot <= r.second; });
  }
};

std::vector<NodeLine> ParseNodes(const std::string& text) {
  std::vector<NodeLine> nodes;
  for (const std::string& line : Lines(text)) {
    std::istringstream in(line);
    NodeLine n;
    std::string flags, ping, pong, epoch, state;
    in >> n.id >> n.address >> flags >> n.master_id >> ping >> pong >> epoch >> state;
    // "ip:port@bus[,hostname]"
    n.address = n.address.substr(0, n.address.find('@'));
    std::istringstream f(flags);
    for (std::string flag; std::getline(f, flag, ',');) n.flags.insert(flag);
    for (std::string range; in >> range;) {
      if (range.starts_with("[")) continue;  // a slot being imported or migrated
      const size_t dash = range.find('-');
      const int first = std::stoi(range.substr(0, dash));
      n.slots.emplace_back(first, dash == std::string::npos ? first
                                                            : std::stoi(range.substr(dash + 1)));
    }
    nodes.push_back(std::move(n));
  }
  return nodes;
}

}  // namespace

// Returns null with the reason in `error`, which must not be null, when a step fails. The object
// exists before the first server does, so an early return destroys it and with it the servers
// already running.
std::unique_ptr<RedisCluster> RedisCluster::Start(const Options& options, std::string* error) {
  if (::access(kServer, X_OK) != 0 || ::access(kCli, X_OK) != 0) {
    *error = std::string(kServer) + " or " + kCli + " missing: run scripts/install-deps.sh";
    return nullptr;
  }
  std::unique_ptr<RedisCluster> cluster(new RedisCluster(options));
  if (cluster->scratch_.path().empty()) {
    *error = "no temporary directory";
    return nullptr;
  }
  // Another suite may take a port between our check and the server's bind;
  // a node that could not listen ends, and the whole set starts again.
  std::string reason;
  // A failed Launch() leaves no nodes behind, so the next attempt draws new ports and directories.
  for (int attempt = 0; attempt < 3; ++attempt) {
    reason = cluster->Launch();
    if (reason.empty()) break;
  }
  if (!reason.empty()) {
    *error = reason;
    return nullptr;
  }
  std::vector<std::string> argv = {kCli, "--cluster", "create"};
  for (const Node& n : cluster->nodes_) argv.push_back(n.address());
  // The tool runs with /dev/null as its input and could not answer a prompt, so --cluster-yes
  // accepts the proposed layout up front.
  argv.insert(argv.end(), {"--cluster-replicas", std::to_string(options.replicas_per_master),
                           "--cluster-yes"});
  if (!options.password.empty()) {
    argv.insert(argv.end(), {"-a", options.password, "--no-auth-warning"});
  }
  ToolRun create = RunTool(argv, cluster->scratch_.path(), std::chrono::seconds(60));
  // A run that did not end in time has no status, which also compares unequal to 0 and counts as a
  // failure.
  if (create.status != 0) {
    *error = "redis-cli --cluster create failed: " + create.out + create.err;
    return nullptr;
  }
  // redis-cli may return before news of the layout has reached every node. Replicas are required
  // here, so that a test may kill a master right away.
  if (!WaitUntil([&] { return cluster->Converged(true); }, std::chrono::seconds(30))) {
    *error = "the cluster did not settle within 30 s";
    return nullptr;
  }
  return cluster;
}

std::string RedisCluster::Launch() {
  // Three masters with one replica each make 3 * (1 + 1) = 6 servers.
  const int count = options_.masters * (1 + options_.replicas_per_master);
  // Below the ephemeral range (32768 up), bus ports included, so that no
  // outgoing connection holds one of them.
  std::mt19937 random(std::random_device{}());
  // The bus port is the client port plus 10000, so the highest one used is 32000.
  std::uniform_int_distribution<int> pick(10000, 22000);
  std::set<int> taken;
  nodes_.clear();
  while (static_cast<int>(nodes_.size()) < count) {
    const int port = pick(random);
    // Checks clashes in both directions: with 10500 taken, 20500 is its bus port and is refused
    // through port - 10000; with 20500 taken, 10500 is refused through port + 10000. PortFree()
    // alone would not do, since a server just started may not have bound its ports yet.
    if (taken.count(port) || taken.count(port + 10000) || taken.count(port - 10000) ||
        !PortFree(port) || !PortFree(port + 10000)) {
      continue;
    }
    taken.insert(port);
    Node node;
    node.port = port;
    // A directory per node, because each server writes its own nodes.conf under the same name.
    node.dir = std::make_unique<TempDir>();
    // Without daemonizing, the server stays the forked process, so node.pid remains the right one
    // to signal and reap. The node timeout is in milliseconds; a short one lets the others notice
    // a killed node quickly.
    std::vector<std::string> argv = {kServer,
                                     "--port", std::to_string(port),
                                     "--bind", "127.0.0.1",
                                     "--dir", node.dir->path(),
                                     "--daemonize", "no",
                                     "--logfile", "",
                                     "--cluster-enabled", "yes",
                                     "--cluster-config-file", "nodes.conf",
                                     "--cluster-node-timeout", "1000",
                                     "--save", "",
                                     "--appendonly", "no",
                                     // The default waits 5 s for more replicas
                                     // before the first full sync.
                                     "--repl-diskless-sync-delay", "0"};
    // Any node can become a replica after a failover, so each gets both the password it demands
    // and the one it presents to its master.
    if (!options_.password.empty()) {
      argv.insert(argv.end(),
                  {"--requirepass", options_.password, "--masterauth", options_.password});
    }
    const std::string log = node.dir->File("redis.log");
    node.pid = SpawnServer(argv, log);
    nodes_.push_back(std::move(node));
  }
  std::string failed;
  // The result is not used: the wait also ends early when a server has died, which `failed`
  // records.
  WaitUntil(
      [&] {
        for (Node& n : nodes_) {
          int status = 0;
          if (::waitpid(n.pid, &status, WNOHANG) == n.pid) {
            // The process is reaped and its pid may be reused, so it must not be signalled again.
            n.pid = -1;
            failed = "redis-server on port " + std::to_string(n.port) + " ended: " +
                     ReadFile(n.dir->File("redis.log"));
            return true;
          }
        }
        return std::all_of(nodes_.begin(), nodes_.end(),
                           [&](const Node& n) { return Call(n.address(), {"PING"}).has_value(); });
      },
      std::chrono::seconds(10));
  // Asks once more to tell a timeout from success, as neither sets `failed`.
  if (failed.empty() &&
      !std::all_of(nodes_.begin(), nodes_.end(),
                   [&](const Node& n) { return Call(n.address(), {"PING"}).has_value(); })) {
    failed = "redis-server did not answer within 10 s";
  }
  if (!failed.empty()) {
    // Kill before clearing: the pids are held in nodes_, and clearing it first would lose them.
    for (Node& n : nodes_) Kill(n.address());
    nodes_.clear();
  }
  return failed;
}

// Signals all servers first and reaps them afterwards, so they end side by side. The pid > 0 test
// matters: kill() with -1 would signal every process this user may signal. The node directories
// are released after this body, when their servers are gone.
RedisCluster::~RedisCluster() {
  for (const Node& n : nodes_) {
    if (n.pid > 0) ::kill(n.pid, SIGKILL);
  }
  for (Node& n : nodes_) {
    if (n.pid > 0) ::waitpid(n.pid, nullptr, 0);
  }
}

// Lists killed nodes too, since they keep their entry.
std::vector<std::string> RedisCluster::Nodes() const {
  std::vector<std::string> out;
  for (const Node& n : nodes_) out.push_back(n.address());
  return out;
}

// Topology queries go to this node, so their answers are its view of the cluster. Empty when every
// node was killed.
std::string RedisCluster::FirstLive() const {
  for (const Node& n : nodes_) {
    if (n.pid > 0) return n.address();
  }
  return "";
}

// Uses only the port of `node` and connects to 127.0.0.1. Nothing is returned when the connection,
// the login or the command fails, or the server answers with an error; a nil or an empty array is
// a success with empty text.
std::optional<std::string> RedisCluster::Call(const std::string& node,
                                              const std::vector<std::string>& args,
                                              std::string* error) const {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  // The 10 s for replies exceed the 5000 ms that MigrateKeys() grants MIGRATE, leaving the server
  // time to report its own timeout.
  const timeval connect_limit{1, 0}, io_limit{10, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", PortOf(node), connect_limit);
  // hiredis reports a failed connection in a context that still has to be freed; null means that
  // there was no memory for one.
  if (c == nullptr || c->err != 0) {
    *error = c == nullptr ? "out of memory" : c->errstr;
    if (c != nullptr) redisFree(c);
    return std::nullopt;
  }
  redisSetTimeout(c, io_limit);
  // Arguments are sent with their lengths, so spaces, quotes and zero bytes need no escaping. A
  // null reply is a connection error, described in c->errstr, which must be copied before
  // redisFree().
  auto command = [&](const std::vector<std::string>& argv) -> redisReply* {
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    for (const std::string& a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    return static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data()));
  };
  std::optional<std::string> out;
  redisReply* auth = options_.password.empty() ? nullptr : command({"AUTH", options_.password});
  if (!options_.password.empty() && (auth == nullptr || auth->type == REDIS_REPLY_ERROR)) {
    *error = auth == nullptr ? c->errstr : std::string(auth->str, auth->len);
  } else if (redisReply* r = command(args); r == nullptr) {
    *error = c->errstr;
  } else {
    if (r->type == REDIS_REPLY_ERROR) {
      *error = std::string(r->str, r->len);
    } else {
      std::vector<std::string> parts;
      Flatten(r, &parts);
      std::string text;
      // Puts newlines between parts only: "a", "b" becomes "a\nb", and no parts give empty text.
      for (size_t i = 0; i < parts.size(); ++i) text += (i ? "\n" : "") + parts[i];
      out = std::move(text);
    }
    freeReplyObject(r);
  }
  if (auth != nullptr) freeReplyObject(auth);
  redisFree(c);
  return out;
}

// The options must precede `args`, because redis-cli takes the first word that is not an option as
// the start of the command.
ToolRun RedisCluster::Cli(const std::string& node, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kCli, "-h", "127.0.0.1", "-p", std::to_string(PortOf(node))};
  if (!options_.password.empty()) {
    argv.insert(argv.end(), {"-a", options_.password, "--no-auth-warning"});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv, scratch_.path(), std::chrono::seconds(30));
}

// SIGKILL gives the server no chance to say goodbye, so the other nodes find out by their timeout.
// The wait means the process is gone on return. False for an unknown address or a node already
// killed.
bool RedisCluster::Kill(const std::string& node) {
  for (Node& n : nodes_) {
    if (n.address() == node && n.pid > 0) {
      ::kill(n.pid, SIGKILL);
      ::waitpid(n.pid, nullptr, 0);
      n.pid = -1;
      return true;
    }
  }
  return false;
}

// The addresses come sorted and without duplicates; masters that own no slots are left out. A
// master killed a moment ago can still appear until the node asked marks it as failing.
std::vector<std::string> RedisCluster::Masters() const {
  std::set<std::string> masters;
  const std::string from = FirstLive();
  for (const NodeLine& n : ParseNodes(Call(from, {"CLUSTER", "NODES"}).value_or(""))) {
    if (n.flags.count("master") && n.Usable() && !n.slots.empty()) masters.insert(n.address);
  }
  return {masters.begin(), masters.end()};
}

std::string RedisCluster::MasterOf(int slot) const {
  for (const NodeLine& n : ParseNodes(Call(FirstLive(), {"CLUSTER", "NODES"}).value_or(""))) {
    if (n.flags.count("master") && n.Usable() && n.Serves(slot)) return n.address;
  }
  return "";
}

// Finds the master's id by its address first, as replicas name their master by id. Empty when the
// master is unknown or has no usable replica.
std::string RedisCluster::ReplicaOf(const std::string& master) const {
  const std::vector<NodeLine> nodes =
      ParseNodes(Call(FirstLive(), {"CLUSTER", "NODES"}).value_or(""));
  for (const NodeLine& m : nodes) {
    if (m.address != master) continue;
    for (const NodeLine& r : nodes) {
      if (r.master_id == m.id && r.flags.count("slave") && r.Usable()) return r.address;
    }
  }
  return "";
}

// CLUSTER SETSLOT names nodes by id, not by address. Empty when the node does not answer.
std::string RedisCluster::IdOf(const std::string& node) const {
  return Call(node, {"CLUSTER", "MYID"}).value_or("");
}

// Asks each live node for its own view and requires that all views are complete and equal. Killed
// nodes are skipped, so a cluster can converge again after a failover. A failed query yields empty
// text and so counts as not converged.
bool RedisCluster::Converged(bool with_replicas) const {
  std::optional<std::string> agreed;
  for (const Node& node : nodes_) {
    if (node.pid <= 0) continue;
    const std::string a = node.address();
    if (Field(Call(a, {"CLUSTER", "INFO"}).value_or(""), "cluster_state") != "ok") return false;
    const std::string replication = Call(a, {"INFO", "replication"}).value_or("");
    if (Field(replication, "role") == "slave" &&
        Field(replication, "master_link_status") != "up") {
      return false;
    }
    const std::vector<NodeLine> nodes = ParseNodes(Call(a, {"CLUSTER", "NODES"}).value_or(""));
    // Sorted by address, because nodes may list the cluster in different orders and the views are
    // compared as text.
    std::map<std::string, std::vector<std::pair<int, int>>> owners;
    int covered = 0;
    for (const NodeLine& m : nodes) {
      if (!m.flags.count("master") || !m.Usable() || m.slots.empty()) continue;
      owners[m.address] = m.slots;
      // Both ends count: 0-5460, 5461-10922 and 10923-16383 give 5461 + 5462 + 5461 = 16384.
      for (const auto& [first, last] : m.slots) covered += last - first + 1;
      if (with_replicas) {
        const auto replicas = std::count_if(nodes.begin(), nodes.end(), [&](const NodeLine& r) {
          return r.master_id == m.id && r.Usable();
        });
        if (replicas < options_.replicas_per_master) return false;
      }
    }
    if (covered != kSlots) return false;
    std::ostringstream view;
    for (const auto& [address, slots] : owners) {
      view << address;
      for (const auto& [first, last] : slots) view << ' ' << first << '-' << last;
      view << '\n';
    }
    // Comparing with the view before it is enough, as equality carries along the chain.
    if (agreed && *agreed != view.str()) return false;
    agreed = view.str();
  }
  // Without a live node nothing was agreed, which is not convergence.
  return agreed.has_value();
}

// Replicas are not counted, since a master promoted after a kill may have fewer than configured.
bool RedisCluster::Healthy() const { return Converged(false); }

bool RedisCluster::WaitHealthy(std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return Healthy(); }, limit);
}

// Waits until each live replica has applied what its master has written. With no live replica it
// succeeds at once.
bool RedisCluster::WaitReplicated(std::chrono::milliseconds limit) const {
  return WaitUntil(
      [&] {
        for (const Node& node : nodes_) {
          if (node.pid <= 0) continue;
          const std::string info = Call(node.address(), {"INFO", "replication"}).value_or("");
          if (Field(info, "role") != "slave") continue;
          const std::string master = Field(info, "master_host") + ":" + Field(info, "master_port");
          // The master's offset is read after the replica's, so a pass cannot come from an
          // outdated master figure. With 1400 applied and 1414 written, another round follows.
          const std::string written =
              Field(Call(master, {"INFO", "replication"}).value_or(""), "master_repl_offset");
          const std::string applied = Field(info, "slave_repl_offset");
          if (written.empty() || applied.empty() || std::stoll(applied) < std::stoll(written)) {
            return false;
          }
        }
        return true;
      },
      limit);
}

bool RedisCluster::BeginSlotMove(int slot, const std::string& to) {
  const std::string from = MasterOf(slot);
  // Refuses a slot without a usable owner, one already at the target, and one whose move is still
  // open.
  if (from.empty() || from == to || moves_.count(slot)) return false;
  const std::string from_id = IdOf(from), to_id = IdOf(to);
  if (from_id.empty() || to_id.empty()) return false;
  const std::string s = std::to_string(slot);
  // The importing side first: once the owner redirects with ASK, the target
  // must accept the ASKING client.
  if (!Call(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", from_id})) return false;
  if (!Call(from, {"CLUSTER", "SETSLOT", s, "MIGRATING", to_id})) return false;
  moves_[slot] = Move{from, to};
  return true;
}

// Moves just the given keys, so a test can leave a slot half moved; the old owner then redirects
// clients asking for the moved keys with ASK. Needs an open move from BeginSlotMove().
bool RedisCluster::MigrateKeys(int slot, const std::vector<std::string>& keys) {
  auto it = moves_.find(slot);
  if (it == moves_.end()) return false;
  if (keys.empty()) return true;
  std::vector<std::string> argv = {"MIGRATE", "127.0.0.1", std::to_string(PortOf(it->second.to)),
                                   "", "0", "5000"};
  // AUTH has to come before KEYS, which takes all the arguments after it as key names.
  if (!options_.password.empty()) argv.insert(argv.end(), {"AUTH", options_.password});
  argv.push_back("KEYS");
  argv.insert(argv.end(), keys.begin(), keys.end());
  return Call(it->second.from, argv).has_value();
}

bool RedisCluster::FinishSlotMove(int slot) {
  auto it = moves_.find(slot);
  if (it == moves_.end()) return false;
  // A copy, because the entry is erased below while the final wait still uses the target address.
  const Move move = it->second;
  const std::string s = std::to_string(slot);
  for (;;) {
    // MIGRATE removes keys from the source, so each round gets the ones left: 250 keys take rounds
    // of 100, 100 and 50, then an empty reply ends the loop. No reply at all is a failure, not an
    // empty slot.
    std::optional<std::string> keys = Call(move.from, {"CLUSTER", "GETKEYSINSLOT", s, "100"});
    if (!keys) return false;
    if (keys->empty()) break;
    if (!MigrateKeys(slot, Lines(*keys))) return false;
  }
  const std::string to_id = IdOf(move.to);
  // The new owner first, then the old one, then the other masters, so that no
  // node ever sends a client back to where it came from.
  std::vector<std::string> order = {move.to, move.from};
  for (const std::string& m : Masters()) {
    if (m != move.to && m != move.from) order.push_back(m);
  }
  for (const std::string& node : order) {
    if (!Call(node, {"CLUSTER", "SETSLOT", s, "NODE", to_id})) return false;
  }
  // Erased only after the masters accepted the new owner; an earlier failure keeps the entry, so
  // the call can be repeated.
  moves_.erase(it);
  // Replicas were not told directly and learn of the new owner from the other nodes, so the wait
  // covers every live node.
  return WaitUntil(
      [&] {
        for (const Node& n : nodes_) {
          if (n.pid <= 0) continue;
          bool ok = false;
          for (const NodeLine& line :
               ParseNodes(Call(n.address(), {"CLUSTER", "NODES"}).value_or(""))) {
            if (line.address == move.to && line.Serves(slot)) ok = true;
          }
          if (!ok) return false;
        }
        return true;
      },
      std::chrono::seconds(10));
}

// False can also mean that the slot did move but some live node had not seen it within the 10 s.
bool RedisCluster::MoveSlot(int slot, const std::string& to) {
  return BeginSlotMove(slot, to) && FinishSlotMove(slot);
}

}  // namespace tarsk::test_support
