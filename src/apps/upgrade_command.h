// The "upgrade" command: installs the newest release (or the archive named by
// --url) through utils::UpgradeManager, reports progress on the console every
// second while it runs, and restarts the node when it succeeded.
//
// Thread-safety: RunUpgradeCommand runs on one thread (it starts and joins its
// own progress reporter); UpgradeProgress is used by one thread.
#ifndef TARSK_APPS_UPGRADE_COMMAND_H_
#define TARSK_APPS_UPGRADE_COMMAND_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils/upgrade_manager.h"

namespace tarsk::apps {

struct UpgradeArgs {
  std::string url;  // "" : ask the release service
  // What is wrong with the words, "" when they parsed; `url` is then unset.
  std::string error;
};

// Parses the words after "upgrade": "--url=URL", "-url=URL", or either
// spelling followed by the address as the next word. Anything else, an empty
// or missing address, or the option given twice is an error ("unexpected
// 'now'", "unknown option '--bogus'", "option '--url' needs a value", "option
// '--url' is given twice").
UpgradeArgs ParseUpgradeArgs(const std::vector<std::string>& args);

// What the progress reporter prints, one tick at a time.
class UpgradeProgress {
 public:
  // Appends this tick's lines to `lines`; returns false once the manager no
  // longer downloads, and the reporter ends. The first tick that downloads
  // announces `version`; a fraction is printed when it is 0 or 1 or has grown
  // by 0.1 since the last one printed, never while it is negative.
  bool Tick(bool downloading, const std::string& version, float progress,
            std::vector<std::string>* lines);

 private:
  bool announced_ = false;
  float last_printed_ = 0;
};

struct UpgradeCommandEnv {
  utils::UpgradeSettings settings;
  // Called after a successful installation to restart the running node.
  std::function<void()> restart;
  // The node's configs directory, whose upgrade.yaml (see upgrade_settings.h)
  // may change `settings`; "" reads none.
  std::string configs_dir;
  // Whether the package manager installed the executable being upgraded
  // (see package_owner.h); unset: it did not.
  std::function<bool(const std::string& exe)> installed_by_package;
  // The pid of a node of `root` that this process's control socket does not
  // reach (one started with another TMPDIR), 0 when there is none; unset:
  // NodeOfRootElsewhere.
  std::function<int64_t(const std::string& root)> node_elsewhere;
};

// The pid of the node holding the lock on `root` (see nodes::RootHolder) when
// it does not answer at this process's control socket, which is where a
// restart would reach it; 0 when no node of `root` runs, or it answers there.
int64_t NodeOfRootElsewhere(const std::string& root);

// Runs the command for the words after "upgrade"; every line goes through the
// console logger. Returns the command's exit status: 2 for a usage error
// ("[ERROR]<what>; usage: tarsk-index upgrade [--url=URL]"), which ends it
// before anything is asked or installed; else 0, whatever the outcome, which
// the lines tell. An executable the package manager installed is not
// upgraded: one line tells the operator to upgrade the package instead.
//
// After an installation it says what it installed ("upgraded to 1.0.2", or
// "upgraded from '<url>'" when nothing tells the version) and restarts the
// node, unless the node of this root runs with another TMPDIR, which a
// restart from here would not reach: it says so instead. With nothing newer
// offered it says "already up to date, version: <this build's>".
int RunUpgradeCommand(const std::vector<std::string>& args, UpgradeCommandEnv env);

}  // namespace tarsk::apps

#endif  // TARSK_APPS_UPGRADE_COMMAND_H_
