#include "apps/upgrade_command.h"

#include <thread>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "apps/upgrade_settings.h"
#include "base/bootstrap.h"
#include "base/logs.h"
#include "base/types.h"
#include "consts/consts.h"
#include "goman/goman.h"
#include "nodes/sock.h"
#include "nodes/start_watch.h"

namespace tarsk::apps {
namespace {

constexpr char kComponent[] = "index";
constexpr absl::Duration kReportEvery = absl::Seconds(1);
// How long the node at the control socket is given to tell its pid.
constexpr absl::Duration kAskPidFor = absl::Seconds(2);

constexpr char kUsage[] = "usage: tarsk-index upgrade [--url=URL]";
// The exit status of a usage error, as the command line's other words give it.
constexpr int kUsageStatus = 2;

}  // namespace

int64_t NodeOfRootElsewhere(const std::string& root) {
  const int64_t holder = nodes::RootHolder(root);
  if (holder <= 0) return 0;
  nodes::Sock sock(consts::kProcessName);
  base::Result<nodes::Command> reply =
      sock.SendTimeout(nodes::Command{.Code = "pid"}, kAskPidFor);
  if (reply.ok() && reply->Params.is_object() &&
      base::types::Int64(reply->Params.value("pid", nlohmann::json())) == holder) {
    return 0;
  }
  return holder;
}

UpgradeArgs ParseUpgradeArgs(const std::vector<std::string>& args) {
  UpgradeArgs parsed;
  bool given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string value;
    if (arg == "--url" || arg == "-url") {
      // No address starts with a dash: that is the next option, not a value.
      if (i + 1 < args.size() && !args[i + 1].starts_with("-")) value = args[++i];
    } else if (arg.starts_with("--url=") || arg.starts_with("-url=")) {
      value = arg.substr(arg.find('=') + 1);
    } else {
      parsed.error = (arg.starts_with("-") ? "unknown option '" : "unexpected '") + arg + "'";
      return parsed;
    }
    // An empty address would mean "ask the release service": never by mistake.
    if (value.empty()) {
      parsed.error = "option '--url' needs a value";
    } else if (given) {
      parsed.error = "option '--url' is given twice";
    }
    if (!parsed.error.empty()) return parsed;
    parsed.url = std::move(value);
    given = true;
  }
  return parsed;
}

bool UpgradeProgress::Tick(bool downloading, const std::string& version, float progress,
                           std::vector<std::string>* lines) {
  if (!downloading) return false;
  if (!announced_) {
    announced_ = true;
    lines->push_back("start downloading v" + version + " ...");
  }
  if (progress < 0) return true;
  if (progress == 0 || progress == 1 || progress - last_printed_ >= 0.1f) {
    lines->push_back(base::logs::Sprintf("%.2f%%", static_cast<double>(progress) * 100));
    last_printed_ = progress;
  }
  return true;
}

int RunUpgradeCommand(const std::vector<std::string>& args, UpgradeCommandEnv env) {
  UpgradeArgs parsed = ParseUpgradeArgs(args);
  if (!parsed.error.empty()) {
    base::logs::ConsolePrint("[ERROR]" + parsed.error + "; " + kUsage);
    return kUsageStatus;
  }

  const base::Result<std::string> exe = env.settings.executable_path
                                            ? env.settings.executable_path()
                                            : base::bootstrap::ExecutablePath();
  if (env.installed_by_package && exe.ok() && env.installed_by_package(*exe)) {
    base::logs::ConsolePrint("upgrade refused: " + *exe +
                             " belongs to an installed Debian package; upgrade the package "
                             "instead (apt install ./tarsk-index_<version>_amd64.deb)");
    return 0;
  }
  if (!env.configs_dir.empty()) {
    if (base::Error err = LoadUpgradeSettings(env.configs_dir, &env.settings); !err.ok()) {
      base::logs::ConsolePrint("upgrade failed: " + err.message());
      return 0;
    }
  }

  utils::UpgradeManager manager(kComponent, parsed.url, std::move(env.settings));
  base::logs::ConsolePrint("checking latest version ...");

  absl::Notification finished;
  std::thread reporter = goman::Spawn([&manager, &finished] {
    UpgradeProgress progress;
    // Woken early when Start returns, so the command does not linger a tick.
    while (!finished.WaitForNotificationWithTimeout(kReportEvery)) {
      std::vector<std::string> lines;
      bool more =
          progress.Tick(manager.IsDownloading(), manager.NewVersion(), manager.Progress(), &lines);
      for (const std::string& line : lines) base::logs::ConsolePrint(line);
      if (!more) return;
    }
  });
  base::Error err = manager.Start();
  finished.Notify();
  reporter.join();

  if (err.Is(utils::NoNewerRelease())) {
    base::logs::ConsolePrint("already up to date, version: " + std::string(consts::kVersion));
    return 0;
  }
  if (!err.ok()) {
    base::logs::ConsolePrint("upgrade failed: " + err.message());
    return 0;
  }
  base::logs::ConsolePrint("finished!");
  const std::string version = manager.InstalledVersion();
  base::logs::ConsolePrint(version.empty() ? "upgraded from '" + parsed.url + "'"
                                           : "upgraded to " + version);
  // The restart goes through the control socket in this process's TMPDIR; a
  // node of this root started with another one would go on running the old
  // version, and a start from here would find its root taken.
  const base::Result<std::string> root =
      exe.ok() ? base::bootstrap::RootOfExecutable(*exe) : base::Result<std::string>(exe.error());
  if (root.ok()) {
    const int64_t pid =
        env.node_elsewhere ? env.node_elsewhere(*root) : NodeOfRootElsewhere(*root);
    if (pid > 0) {
      base::logs::ConsolePrint("the node of this root runs with another TMPDIR (pid " +
                               std::to_string(pid) + "): restart it to run the new version");
      return 0;
    }
  }
  base::logs::ConsolePrint("restarting ...");
  if (env.restart) env.restart();
  return 0;
}

}  // namespace tarsk::apps
