#include "nodes/node.h"

#include <execinfo.h>
#include <grpc/support/log.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/time/clock.h"
#include "acceptor/acceptor.h"
#include "base/bootstrap.h"
#include "base/files.h"
#include "base/logs.h"
#include "base/types.h"
#include "base/write_all.h"
#include "configs/api_config.h"
#include "configs/index_node_config.h"
#include "consts/consts.h"
#include "events/events.h"
#include "fsutils/disk.h"
#include "metrics/metrics.h"
#include "fsutils/locker.h"
#include "goman/goman.h"
#include "guard/settings.h"
#include "nodes/node_commands.h"
#include "nodes/node_info.h"
#include "nodes/node_status_executor.h"
#include "nodes/server.h"
#include "nodes/start_watch.h"
#include "nodes/sock.h"
#include "settingsfile/settings_file.h"
#include "sharedstore/redis_shards.h"
#include "stores/shard.h"
#include "stores/settings.h"
#include "nodestatus/manager.h"
#include "remotelogs/remotelogs.h"
#include "rpc/rpc_client.h"
#include "rpc/shared_rpc.h"

namespace tarsk::nodes {

namespace {

constexpr std::string_view kTag = "NODE";

// Crash output of a background node; -1 when there is none.
int g_panic_fd = -1;

// The index server once it serves; its health answers change at shutdown.
std::atomic<Server*> g_server{nullptr};

// Why this process may not be a node, when LockRoot refused it.
struct RootRefusal {
  std::string root;
  std::string error;  // a lock that could not be taken at all
};
std::optional<RootRefusal>& Refusal() {
  static auto* refusal = new std::optional<RootRefusal>();
  return *refusal;
}

// The refusal of a second node: the control socket's message when the other
// node answers there, else one naming the root, since nodes started with
// different temporary directories do not see each other's sockets.
std::string RefusalMessage(const RootRefusal& refusal, Sock& sock) {
  if (!refusal.error.empty()) {
    return "error: cannot lock root '" + refusal.root + "': " + refusal.error;
  }
  if (sock.IsListening()) {
    auto reply = sock.SendTimeout(Command{"pid", nullptr, nullptr}, absl::Seconds(5));
    if (reply.ok() && reply->Params.is_object() && reply->Params.contains("pid")) {
      return "error: the process is already running, pid: " +
             std::to_string(base::types::Int(reply->Params["pid"]));
    }
  }
  std::string message = "error: another node runs on root '" + refusal.root + "'";
  if (int64_t holder = fsutils::FlockHolder(refusal.root); holder > 0) {
    message += ", pid: " + std::to_string(holder);
  }
  return message;
}

// Writes the crash report to standard error and, when there is one, the
// crash file: "panic: " + cause, then the stack of the failing thread.
// Async-signal-safe apart from backtrace's first call, which is made at
// installation so its library is already loaded.
void WriteCrashReport(const char* cause) {
  void* frames[64];
  const int depth = backtrace(frames, 64);
  for (int fd : {STDERR_FILENO, g_panic_fd}) {
    if (fd < 0) continue;
    // A failed write has nowhere to be reported: the other descriptor and
    // the stack are still tried.
    base::WriteAll(fd, "panic: ");
    base::WriteAll(fd, cause);
    base::WriteAll(fd, "\n\n");
    backtrace_symbols_fd(frames, depth, fd);
  }
}

void OnFatalSignal(int sig) {
  const char* name = sigdescr_np(sig);
  WriteCrashReport(name != nullptr ? name : "fatal signal");
  // The handler was installed with SA_RESETHAND: the default action now ends
  // the process as the signal meant to.
  raise(sig);
}

void OnTerminate() {
  std::string cause = "unhandled exception";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      cause = e.what();
    } catch (...) {
      cause = "unhandled exception of unknown type";
    }
  }
  WriteCrashReport(cause.c_str());
  signal(SIGABRT, SIG_DFL);
  std::abort();
}

// Spawns the executable with no arguments and standard streams on the null
// device; its pid, or the failure.
base::Result<pid_t> SpawnNode(const std::string& exe) {
  pid_t pid = fork();
  if (pid < 0) return base::Error::New(std::string("fork: ") + base::files::ErrnoText(errno));
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
    }
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// How a child ended, as an error; ok for exit status 0.
base::Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = sigabbrev_np(WTERMSIG(status)) ? sigabbrev_np(WTERMSIG(status)) : "unknown";
    return base::Error::New("signal: SIG" + name);
  }
  return base::Error::New("child ended abnormally");
}

// gRPC's own log lines: in debug runs one line each behind "[SERVER]grpc: ";
// otherwise none. Its errors reach the node as call and bind failures, which
// the node reports in its own words; the library's multi-line dumps only bury
// them.
void GrpcLog(gpr_log_func_args* args) {
  if (!consts::IsDebug.load(std::memory_order_relaxed) || args->message == nullptr) return;
  std::string_view message(args->message);
  message = message.substr(0, message.find('\n'));
  base::logs::Println("[SERVER]grpc: " + std::string(message.substr(0, 300)));
}

}  // namespace

bool LockRoot(const std::string& root) {
  static auto* held = new std::unique_ptr<fsutils::DirLock>();
  base::Result<std::unique_ptr<fsutils::DirLock>> lock = fsutils::DirLock::TryLock(root);
  if (!lock.ok()) {
    Refusal() = RootRefusal{root, lock.error().message()};
    return false;
  }
  if (*lock == nullptr) {
    Refusal() = RootRefusal{root, ""};
    return false;
  }
  *held = std::move(*lock);
  return true;
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  return set;
}

void ExitProcess(int status) {
  fsutils::AbandonDiskProbe();
  // The run log is written by a task of its own: let it write out what was
  // logged up to here, above all the line that says why the node ends.
  if (std::shared_ptr<base::logs::Writer> writer = base::logs::CurrentWriter()) writer->Close();
  std::fflush(nullptr);
  ::_exit(status);
}

bool Shutdown::Run(std::string_view event, absl::Duration before, absl::Duration after,
                   std::string_view note) {
  if (started_.exchange(true)) return false;
  SetNodeState(NodeState::kStopping);
  // Balancers and health checkers hear of it before the stores close.
  if (Server* server = g_server.load()) server->SetServing(false);
  if (!note.empty()) base::logs::Println(std::string(note));
  absl::SleepFor(before);
  // What callers were told was taken reaches the store before it closes.
  if (Server* server = g_server.load()) server->Drain();
  events::Notify(event);
  absl::SleepFor(after);
  exit_(0);
  return true;
}

Shutdown& ProcessShutdown() {
  static Shutdown* shutdown = new Shutdown();
  return *shutdown;
}

Node::Node() : sock_(std::make_shared<Sock>(consts::kProcessName)) {}

Node::~Node() = default;

void Node::Start() {
  SetNodeState(NodeState::kStarting);
  remotelogs::Println(kTag, "starting ...");
  if (Refusal().has_value()) {
    remotelogs::Error(kTag, RefusalMessage(*Refusal(), *sock_));
    return;
  }

  // Host names of the control plane are resolved by gRPC's own resolver,
  // which reads /etc/hosts and /etc/resolv.conf itself; the system's
  // name-service library can block a whole thread pool on a slow module.
  setenv("GRPC_DNS_RESOLVER", "ares", 1);
  gpr_set_log_function(GrpcLog);

  handlePanic();
  listenSignals();
  // Service managers start processes with 1,024 open files; a port with
  // thousands of callers needs far more (its connection bound is lowered to
  // what the limit leaves).
  acceptor::RaiseOpenFilesLimit();

  if (base::Error err = ListenSock(sock_, this, NodeCommandHandler()); !err.ok()) {
    remotelogs::Error(kTag, err.message());
    return;
  }
  // A start that fails from here on takes its socket file along: a file nobody
  // answers at makes every command report a refused connection. (Close only
  // asks the listener to stop; it has nothing to fail.)
  absl::Cleanup close_sock = [this] { (void)sock_->Close(); };

  if (base::Error err = loadConfig(); !err.ok()) {
    remotelogs::Error(kTag, "load config failed: " + err.message());
    return;
  }
  if (std::optional<std::string> exposed = configs::SecretFileExposed(
          configs::ConfigDir() + "/" + std::string(configs::kAPIConfigFile))) {
    remotelogs::Warning(kTag, *exposed);
  }
  // The value sender waits for the configuration: its first call needs it.
  events::Notify(events::kStart);
  const base::Error metrics_settings = startMetrics();

  // Reporter and registry checker are started directly, not through the task
  // registry.
  auto* executor = new NodeStatusExecutor();  // lives as long as the process
  std::thread([executor] { executor->Listen(); }).detach();

  // The report made at start said active: a start that ends here tells the
  // control plane why not.
  const auto fail = [executor](const std::string& failure) {
    remotelogs::Error(kTag, failure);
    executor->ReportFailure(failure, absl::Seconds(5));
  };
  if (!metrics_settings.ok()) {
    fail("metrics settings: " + metrics_settings.message());
    return;
  }
  base::Result<stores::StoreSettings> store_settings =
      stores::LoadSettings(base::bootstrap::ConfigsDir());
  if (!store_settings.ok()) {
    // Where the entries live is not a matter of defaults: a node meant to
    // share a store must not answer from its own disk. Nor is a key given
    // twice or unknown: the file asks for something the defaults would not
    // give.
    if (store_settings.error().Is(stores::BackendSettingsError()) ||
        store_settings.error().Is(settingsfile::KeyError())) {
      fail("store settings: " + store_settings.error().message());
      return;
    }
    // Only how the store tidies itself depends on the rest of the file.
    remotelogs::Error(kTag, "store settings: " + store_settings.error().message() +
                                "; using the defaults");
    store_settings = stores::StoreSettings{};
  }
  // Who may use the index port: a setting that cannot be honoured ends the
  // start, never opens the port wider than meant.
  base::Result<guard::Settings> security =
      guard::LoadSettings(base::bootstrap::ConfigsDir(), base::bootstrap::Root());
  if (!security.ok()) {
    fail("security settings: " + security.error().message());
    return;
  }
  stores::ShardFactory shard_factory;
  if (store_settings->backend == stores::kRedisClusterBackend) {
    auto shared = sharedstore::RedisShards::Connect(store_settings->redis, &metrics::Default());
    if (!shared.ok()) {
      fail("key store: redis-cluster: " + shared.error().message());
      return;
    }
    shard_factory = (*shared)->Factory();
    // Edge nodes registered through any index node are known to all.
    nodestatus::SharedManager().Share((*shared)->Registrations());
  }
  nodestatus::SharedManager().Start();
  SetInfoRegistry(&nodestatus::SharedManager());

  const configs::IndexNodeConfig config = configs::CurrentIndexNodeConfig().value_or(
      configs::IndexNodeConfig{});
  auto* server = new Server({
      .data_dir = base::bootstrap::Root() + "/data/",
      .port = config.Port,
      .registry = &nodestatus::SharedManager(),
      .metrics = &metrics::Default(),
      .queue_capacity_bytes = store_settings->queue.max_bytes,
      .drain_bound = store_settings->queue.drain_bound,
      .shard_options = store_settings->shards,
      .shard_factory = std::move(shard_factory),
      .security = std::move(*security),
  });
  // Known before it starts: a stop that comes while it starts drains what
  // it took.
  g_server.store(server);
  if (base::Error err = server->Start(); !err.ok()) {
    if (err.Is(ServerStopping())) {
      // The stop under way ends the process once it has drained the store.
      while (true) pause();
    }
    g_server.store(nullptr);
    fail("listening server failed: " + err.message());
    return;
  }
  SetInfoStore(server->store());
  SetInfoIndexPort(server->port());
  SetInfoAcceptor(server->acceptor());
  SetNodeState(NodeState::kServing);
  server->Wait();
  while (true) pause();
}

base::Error Node::startMetrics() {
  static const metrics::Registry::CollectorHandle process =
      metrics::AddProcessMetrics(metrics::Default());
  base::Result<metrics::Settings> settings = metrics::LoadSettings(base::bootstrap::ConfigsDir());
  if (!settings.ok()) {
    // A key given twice or unknown: the file does not plainly say what the
    // operator meant, and serving on the default address would hide that.
    if (settings.error().Is(settingsfile::KeyError())) return settings.error();
    // A bad value costs the metrics, never the node.
    remotelogs::Error(kTag, "metrics: " + settings.error().message() + "; serving them on " +
                                metrics::Settings::kDefaultListen);
    settings = metrics::Settings{};
  }
  if (settings->off()) {
    SetInfoMetricsAddress("off");
    return {};
  }
  auto endpoint = metrics::Endpoint::Listen(settings->listen, metrics::Default());
  if (!endpoint.ok()) {
    remotelogs::Error(kTag, "metrics: " + endpoint.error().message() +
                                "; the node runs on without its metrics endpoint");
    SetInfoMetricsAddress("unavailable (" + endpoint.error().message() + ")");
    return {};
  }
  remotelogs::Println(kTag, "metrics on http://" + (*endpoint)->address() + "/metrics");
  SetInfoMetricsAddress((*endpoint)->address());
  static auto* kept = new std::unique_ptr<metrics::Endpoint>();
  *kept = std::move(*endpoint);
  return {};
}

base::Error Node::loadConfig() {
  base::Result<rpc::RPCClient*> client = rpc::SharedRPC();
  if (!client.ok()) return client.error();
  base::Result<configs::IndexNodeConfig> config = rpc::FindCurrentIndexNodeConfig(**client);
  if (!config.ok()) return config.error();
  configs::SetCurrentIndexNodeConfig(*config);
  return {};
}

void Node::handlePanic() {
  const char* background = std::getenv(std::string(consts::kEnvBackground).c_str());
  if (background == nullptr || std::string_view(background) != "on") return;

  const std::string path = base::bootstrap::Root() + "/logs/panic.log";
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      const std::string content = text.str();
      if (size_t at = content.find("panic:"); at != std::string::npos) {
        remotelogs::Error(kTag, kPanicReportPrefix + content.substr(at));
      }
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    base::logs::Println("NODE", "open 'panic.log' failed: open " + path + ": " +
                                    base::files::ErrnoText(errno));
    return;
  }
  g_panic_fd = fd;
  void* warm[1];
  backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler

  std::set_terminate(OnTerminate);
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    if (sigaction(sig, &action, nullptr) != 0) {
      base::logs::Println("NODE", std::string("write to 'panic.log' failed: ") +
                                      base::files::ErrnoText(errno));
      return;
    }
  }
}

void Node::listenSignals() {
  // The signals are blocked in every thread since process start, so only this
  // task receives them.
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  goman::New([signals] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    const char* name = sigabbrev_np(sig);
    ProcessShutdown().Run(events::kTerminated, absl::Milliseconds(100), absl::ZeroDuration(),
                          "[NODE]stopping on SIG" + std::string(name != nullptr ? name : "?"));
  });
}

void Node::Daemon(bool verbose) {
  const std::string root = base::bootstrap::Root();
  while (true) {
    // A node of this root started with another TMPDIR answers at a socket
    // this process does not see; its lock on the root still tells.
    if (sock_->IsListening() || RootHolder(root) > 0) {
      absl::SleepFor(absl::Seconds(5));
      continue;
    }
    if (verbose) base::logs::Println("[DAEMON]starting ...");
    base::Result<std::string> exe = base::bootstrap::ExecutablePath();
    const uint64_t log_offset = RunLogSize(root);
    base::Result<pid_t> child = exe.ok() ? SpawnNode(*exe) : base::Result<pid_t>(exe.error());
    base::Error err = child.error();
    if (child.ok()) {
      int status = 0;
      bool waited = false;
      auto ended = [&] {
        waited = waited || ::waitpid(*child, &status, WNOHANG) == *child;
        return waited;
      };
      if (WatchStart(*sock_, *child, ended, absl::InfiniteDuration()) == StartOutcome::kEnded) {
        // It never served: say why, whatever the verbosity.
        std::string reason = EndReason(root, log_offset);
        if (reason.empty()) reason = "see " + root + "/logs/run.log";
        base::logs::Println("[DAEMON]node ended at start: " + reason);
      }
      while (!waited && ::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
      }
      err = ExitError(status);
    }
    if (!err.ok()) {
      if (verbose) base::logs::Println("[DAEMON]", err.message());
      absl::SleepFor(absl::Seconds(1));
    } else {
      absl::SleepFor(absl::Seconds(5));
    }
  }
}

}  // namespace tarsk::nodes
