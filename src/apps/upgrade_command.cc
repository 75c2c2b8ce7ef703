#include "apps/upgrade_command.h"

#include <CLI/CLI.hpp>
#include <thread>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "apps/upgrade_settings.h"
#include "base/bootstrap.h"
#include "base/logs.h"
#include "goman/goman.h"

namespace tarsk::apps {
namespace {

constexpr char kComponent[] = "index";
constexpr absl::Duration kReportEvery = absl::Seconds(1);

// The option is also spelled with a single dash, which the parser does not
// know for names longer than one letter.
std::string DoubleDash(const std::string& word) {
  if (word == "-url" || word.starts_with("-url=")) return "-" + word;
  return word;
}

}  // namespace

UpgradeArgs ParseUpgradeArgs(const std::vector<std::string>& args) {
  UpgradeArgs parsed;
  CLI::App parser("upgrade", "upgrade");
  parser.set_help_flag();
  parser.add_option("--url", parsed.url, "new version download url");
  // The parser takes the words last first.
  std::vector<std::string> reversed;
  for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(DoubleDash(*it));
  try {
    parser.parse(reversed);
  } catch (const CLI::ParseError& e) {
    parsed.error = e.what();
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

void RunUpgradeCommand(const std::vector<std::string>& args, UpgradeCommandEnv env) {
  UpgradeArgs parsed = ParseUpgradeArgs(args);
  if (!parsed.error.empty()) base::logs::ConsolePrint("[ERROR]" + parsed.error);

  if (env.installed_by_package) {
    const base::Result<std::string> exe = env.settings.executable_path
                                              ? env.settings.executable_path()
                                              : base::bootstrap::ExecutablePath();
    if (exe.ok() && env.installed_by_package(*exe)) {
      base::logs::ConsolePrint("upgrade refused: " + *exe +
                               " belongs to an installed Debian package; upgrade the package "
                               "instead (apt install ./tarsk-index_<version>_amd64.deb)");
      return;
    }
  }
  if (!env.configs_dir.empty()) {
    if (base::Error err = LoadUpgradeSettings(env.configs_dir, &env.settings); !err.ok()) {
      base::logs::ConsolePrint("upgrade failed: " + err.message());
      return;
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

  if (!err.ok()) {
    base::logs::ConsolePrint("upgrade failed: " + err.message());
    return;
  }
  base::logs::ConsolePrint("finished!");
  base::logs::ConsolePrint("restarting ...");
  if (env.restart) env.restart();
}

}  // namespace tarsk::apps
