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
  return options;
}

ServiceControl::ServiceControl(nodes::Sock& sock, std::ostream& out, ServiceControlOptions options)
    : sock_(sock), out_(out), options_(std::move(options)) {}

int64_t ServiceControl::getPID() {
  if (!sock_.IsListening()) return 0;
  base::Result<nodes::Command> reply = sock_.Send({.Code = "pid"});
  if (!reply.ok()) return 0;
  if (!reply->Params.is_object() || !reply->Params.contains("pid")) return 0;
  return base::types::Int64(reply->Params["pid"]);
}

std::string ServiceControl::exe() {
  base::Result<std::string> path = base::bootstrap::ExecutablePath();
  return path.ok() ? *path : base::bootstrap::ProgramName();
}

void ServiceControl::runStart() {
  int64_t pid = getPID();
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

void ServiceControl::runStop() {
  const int64_t pid = getPID();
  if (pid == 0) {
    out_ << options_.product << " not started yet\n";
    return;
  }
  if (base::Result<std::string> systemctl = exec::LookPath("systemctl"); systemctl.ok()) {
    (void)exec::Spawn({*systemctl, "stop", std::string(consts::kProcessName)});
  }
  (void)sock_.SendTimeout({.Code = "stop"}, absl::Seconds(1));
  // The node answers before it closes its stores and ends; "stopped" is said
  // once it has, so that a start right after finds the root free. Closing
  // writes the stores' write buffers out, which takes seconds on a large
  // store, hence the generous limit.
  const absl::Time limit = absl::Now() + options_.stop_limit;
  while (Running(static_cast<pid_t>(pid)) && absl::Now() < limit) {
    absl::SleepFor(absl::Milliseconds(50));
  }
  out_ << options_.product << " stopped ok, pid: " << pid << "\n";
}

void ServiceControl::runRestart() {
  runStop();
  out_.flush();
  absl::SleepFor(absl::Seconds(1));
  runStart();
}

void ServiceControl::runStatus() {
  if (int64_t pid = getPID(); pid != 0) {
    out_ << options_.product << " is running, pid: " << pid << "\n";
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
  add(Relink(options_.bin_link, path));
  const std::string log_path = fs::path(path).parent_path().parent_path().string() + "/logs/run.log";
  add(Relink(options_.log_link, log_path));
  return errors.empty() ? base::Error() : base::Error::New(errors);
}

}  // namespace tarsk::apps
