#include "apps/service_control.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "absl/time/clock.h"
#include "base/bootstrap.h"
#include "base/files.h"
#include "base/types.h"
#include "consts/consts.h"
#include "exec/exec.h"
#include "exec/run.h"
#include "nodes/sock.h"
#include "nodes/start_watch.h"
#include "apps/package_owner.h"
#include "apps/supervisor.h"

namespace tarsk::apps {

namespace {

namespace fs = std::filesystem;

// Whether process `pid` still runs: it exists and has not ended (a process
// that ended stays listed, as a zombie, until its parent collects it).
bool Running(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  base::Result<std::string> stat = base::files::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  // "pid (name) S ...": the state follows the name's closing parenthesis.
  const size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

base::Error Relink(const std::string& link, const std::string& target) {
  std::error_code ec;
  if (fs::weakly_canonical(link, ec) == fs::path(target) && !ec) return {};
  fs::remove(link, ec);
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return base::Error::New("symlink " + target + " " + link + ": " + base::files::ErrnoText(errno));
  }
  return {};
}

}  // namespace

ServiceControlOptions DefaultServiceControlOptions() {
  ServiceControlOptions options;
  options.root = base::bootstrap::Root();
  options.product = std::string(consts::kProduct);
  if (const char* prefix = std::getenv("TARSK_LINK_PREFIX"); prefix != nullptr && *prefix) {
    options.bin_link = std::string(prefix) + options.bin_link;
    options.log_link = std::string(prefix) + options.log_link;
    options.make_link_dirs = true;
  }
  options.unit_of = ServiceUnitOf;
  options.systemctl = [](const std::vector<std::string>& args) -> base::Error {
    if (!fs::is_directory("/run/systemd/system")) {
      return base::Error::New("systemd does not run this machine");
    }
    base::Result<std::string> systemctl = exec::LookPath("systemctl");
    if (!systemctl.ok()) return systemctl.error();
    std::vector<std::string> argv = {*systemctl};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string stderr_text;
    if (base::Error err = exec::Run(argv, &stderr_text); !err.ok()) {
      while (!stderr_text.empty() && stderr_text.back() == '\n') stderr_text.pop_back();
      return base::Error::New(err.message() + (stderr_text.empty() ? "" : ": " + stderr_text));
    }
    return {};
  };
  options.installed_by_package = InstalledByPackage;
  return options;
}

ServiceControl::ServiceControl(nodes::Sock& sock, std::ostream& out, ServiceControlOptions options)
    : sock_(sock), out_(out), options_(std::move(options)) {}

ServiceControl::Probe ServiceControl::probe() {
  Probe probe;
  base::Result<std::shared_ptr<nodes::Conn>> conn = sock_.Dial();
  if (!conn.ok()) {
    if (conn.error().Is(nodes::SocketAccessDenied()) ||
        conn.error().Is(nodes::ListenerNotTrusted())) {
      probe.why = conn.error();
    }
    return probe;
  }
  (*conn)->Close();
  base::Result<nodes::Command> reply = sock_.Send({.Code = "pid"});
  if (!reply.ok() || !reply->Params.is_object() || !reply->Params.contains("pid")) return probe;
  probe.pid = base::types::Int64(reply->Params["pid"]);
  return probe;
}

int64_t ServiceControl::getPID() { return probe().pid; }

std::string ServiceControl::supervisingUnit(int64_t pid) const {
  if (!options_.unit_of || !options_.systemctl) return "";
  const std::string unit = options_.unit_of(static_cast<pid_t>(pid));
  if (unit != std::string(consts::kProcessName) + ".service") return "";
  // This process is that unit's own stop or reload command: systemd is
  // already doing what it was asked; a job of ours would replace its job.
  if (options_.unit_of(::getpid()) == unit) return "";
  return unit;
}

bool ServiceControl::waitEnded(int64_t pid) const {
  const absl::Time limit = absl::Now() + options_.stop_limit;
  while (Running(static_cast<pid_t>(pid))) {
    if (absl::Now() >= limit) return false;
    absl::SleepFor(absl::Milliseconds(50));
  }
  return true;
}

std::string ServiceControl::exe() {
  base::Result<std::string> path = base::bootstrap::ExecutablePath();
  return path.ok() ? *path : base::bootstrap::ProgramName();
}

void ServiceControl::runStart() {
  const Probe found = probe();
  if (!found.why.ok()) {
    // A node started now could not listen there either.
    out_ << options_.product << " start failed: " << found.why.message() << "\n";
    return;
  }
  int64_t pid = found.pid;
  // A node started with another TMPDIR answers at a socket this process does
  // not see; the lock on the root still tells.
  if (pid == 0) pid = nodes::RootHolder(options_.root);
  if (pid > 0) {
    out_ << options_.product << " already started, pid: " << pid << "\n";
    return;
  }
  setenv(std::string(consts::kEnvBackground).c_str(), "on", 1);
  const uint64_t log_offset = nodes::RunLogSize(options_.root);
  base::Result<pid_t> child = exec::Spawn({exe()}, {.new_session = true});
  if (!child.ok()) {
    out_ << options_.product << "  start failed: " << child.error().message() << "\n";
    return;
  }
  (void)createSymLinks();
  // Success is told only once the node serves; a node that ends first (port
  // in use, control plane unreachable, ...) is reported with its reason.
  int status = 0;
  const pid_t node = *child;
  const nodes::StartOutcome outcome = nodes::WatchStart(
      sock_, node, [&] { return ::waitpid(node, &status, WNOHANG) == node; }, options_.wait_limit);
  if (outcome == nodes::StartOutcome::kEnded) {
    std::string reason = nodes::EndReason(options_.root, log_offset);
    if (reason.empty()) reason = "see " + options_.root + "/logs/run.log";
    out_ << options_.product << " start failed: the node ended at start: " << reason << "\n";
    return;
  }
  out_ << options_.product << " started ok, pid: " << node << "\n";
  if (outcome == nodes::StartOutcome::kStillStarting) {
    out_ << "(still starting after " << absl::FormatDuration(options_.wait_limit)
         << "; " << options_.root << "/logs/run.log tells how it goes)\n";
  }
}

ServiceControl::Stopped ServiceControl::runStop() {
  const Probe found = probe();
  const int64_t pid = found.pid;
  if (pid == 0) {
    out_ << options_.product << " not started yet"
         << (found.why.ok() ? "" : ": " + found.why.message()) << "\n";
    return Stopped::kNoNode;
  }
  if (const std::string unit = supervisingUnit(pid); !unit.empty()) {
    // Its unit would start it again; systemd stops it, running the unit's
    // own stop command, and returns once it has.
    if (base::Error err = options_.systemctl({"stop", unit}); !err.ok()) {
      out_ << options_.product << " stop failed: systemctl stop " << unit << ": "
           << err.message() << "\n";
      return Stopped::kFailed;
    }
  } else {
    (void)sock_.SendTimeout({.Code = "stop"}, absl::Seconds(1));
  }
  // The node answers before it closes its stores and ends; "stopped" is said
  // once it has, so that a start right after finds the root free. Closing
  // writes the stores' write buffers out, which takes seconds on a large
  // store, hence the generous limit.
  if (!waitEnded(pid)) {
    out_ << options_.product << " stop failed: pid " << pid << " still runs after "
         << absl::FormatDuration(options_.stop_limit) << "; see " << options_.root
         << "/logs/run.log\n";
    return Stopped::kFailed;
  }
  out_ << options_.product << " stopped ok, pid: " << pid << "\n";
  return Stopped::kStopped;
}

void ServiceControl::runRestart() {
  const int64_t pid = getPID();
  if (const std::string unit = pid > 0 ? supervisingUnit(pid) : ""; !unit.empty()) {
    // A node its unit runs is restarted by systemd, not replaced by a copy
    // that nothing supervises.
    if (base::Error err = options_.systemctl({"restart", unit}); !err.ok()) {
      out_ << options_.product << " restart failed: systemctl restart " << unit << ": "
           << err.message() << "\n";
      return;
    }
    out_ << options_.product << " stopped ok, pid: " << pid << "\n";
    const absl::Time limit = absl::Now() + options_.wait_limit;
    int64_t now = 0;
    while ((now = getPID()) == 0 || now == pid) {
      if (absl::Now() >= limit) {
        out_ << options_.product << " restarted by systemd; not serving after "
             << absl::FormatDuration(options_.wait_limit) << " (systemctl status " << unit
             << ")\n";
        return;
      }
      absl::SleepFor(absl::Milliseconds(100));
    }
    out_ << options_.product << " started ok, pid: " << now << "\n";
    return;
  }
  // The old node still holds the root: a new one would end at once.
  if (runStop() == Stopped::kFailed) return;
  out_.flush();
  absl::SleepFor(absl::Seconds(1));
  runStart();
}

void ServiceControl::runStatus() {
  const Probe found = probe();
  if (found.pid != 0) {
    out_ << options_.product << " is running, pid: " << found.pid << "\n";
  } else if (found.why.Is(nodes::SocketAccessDenied())) {
    out_ << options_.product << " status unknown: " << found.why.message()
         << " (run it as root or as the node's user)\n";
  } else if (!found.why.ok()) {
    out_ << options_.product << " not started yet: " << found.why.message() << "\n";
  } else {
    out_ << options_.product << " not started yet\n";
  }
}

void ServiceControl::runTop() {
  base::Result<nodes::Command> reply = sock_.Send({.Code = "pid"});
  if (!reply.ok()) {
    out_ << "[ERROR]not started yet\n";
    return;
  }
  const nlohmann::json pid_value =
      reply->Params.is_object() && reply->Params.contains("pid") ? reply->Params["pid"] : nullptr;
  const int64_t pid = base::types::Int64(pid_value);
  if (pid <= 0) {
    out_ << "[ERROR]invalid pid '" << pid << "'\n";
    return;
  }
  base::Result<std::string> top = exec::LookPath("top");
  if (!top.ok()) {
    out_ << "[ERROR]could not found 'top' command in this system\n";
    return;
  }
  out_.flush();
  const std::string pid_text = std::to_string(pid);
  execle(top->c_str(), top->c_str(), "-p", pid_text.c_str(), static_cast<char*>(nullptr), environ);
  out_ << "[ERROR]start failed: " << base::files::ErrnoText(errno) << "\n";
}

void ServiceControl::runGC() {
  base::Result<nodes::Command> reply = sock_.Send({.Code = "gc"});
  if (!reply.ok()) {
    out_ << "[ERROR]" << reply.error().message() << "\n";
    return;
  }
  auto number = [&](const char* key) {
    return reply->Params.is_object() && reply->Params.contains(key)
               ? base::types::Float64(reply->Params[key])
               : 0.0;
  };
  char line[128];
  std::snprintf(line, sizeof(line), "ok, cost: %.4fms, pause: %.4fms", number("costMS"),
                number("pauseMS"));
  out_ << line;
  out_.flush();
}

std::optional<std::string> ServiceControl::OthersBinLink(const std::string& exe) const {
  const fs::path link(options_.bin_link);
  std::error_code ec;
  if (!fs::is_symlink(link, ec) && !fs::exists(link, ec)) return std::nullopt;
  if (fs::weakly_canonical(link, ec) == fs::path(exe) && !ec) return std::nullopt;
  if (options_.installed_by_package && options_.installed_by_package(options_.bin_link)) {
    return "it belongs to an installed package";
  }
  // A link to a root that is gone is nobody's: it is taken over.
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || !fs::exists(link, ec)) return std::nullopt;
  return "it points at " + target.string() + ", the executable of another root";
}

base::Error ServiceControl::createSymLinks() {
  const std::string path = exe();
  if (path.empty()) return {};
  std::string errors;
  auto add = [&](const base::Error& err) {
    if (err.ok()) return;
    if (!errors.empty()) errors += "\n";
    errors += err.message();
  };
  if (options_.make_link_dirs) {
    std::error_code ec;
    fs::create_directories(fs::path(options_.bin_link).parent_path(), ec);
    fs::create_directories(fs::path(options_.log_link).parent_path(), ec);
  }
  if (std::optional<std::string> other = OthersBinLink(path)) {
    out_ << "left " << options_.bin_link << " alone: " << *other << "\n";
  } else {
    add(Relink(options_.bin_link, path));
  }
  const std::string log_path = fs::path(path).parent_path().parent_path().string() + "/logs/run.log";
  add(Relink(options_.log_link, log_path));
  return errors.empty() ? base::Error() : base::Error::New(errors);
}

}  // namespace tarsk::apps
