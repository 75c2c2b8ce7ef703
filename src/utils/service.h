// The installer of the system service: a systemd unit when systemctl is on
// PATH, otherwise the init script made from <root>/scripts/tarsk-index and
// registered with update-rc.d (Debian and its derivatives) or chkconfig.
//
// Everything the installer touches outside the process (target paths, the
// PATH search, the user id, running programs) comes in a ServiceEnv, so that
// tests point it at a temporary directory.
//
// Thread-safety: a ServiceManager is used by one thread.
#ifndef TARSK_UTILS_SERVICE_H_
#define TARSK_UTILS_SERVICE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarsk::utils {

struct ServiceEnv {
  std::string unit_path;         // the systemd unit to write
  std::string init_script_path;  // the init script to write without systemd
  // A program along PATH only (no fallback directories).
  std::function<base::Result<std::string>(std::string_view name)> find_in_path;
  // The real user id of the process.
  std::function<uint32_t()> uid;
  // Starts argv (argv[0] a path) without waiting; fails only when it cannot start.
  std::function<base::Error(const std::vector<std::string>& argv)> launch;
  // Runs argv and waits; fails when it cannot start or ends other than with status 0.
  std::function<base::Error(const std::vector<std::string>& argv)> run;
};

// The real system: /etc/systemd/system/tarsk-index.service, /etc/init.d/tarsk-index,
// $PATH, getuid() and child processes with their standard streams on /dev/null.
ServiceEnv SystemServiceEnv();

// Starts `argv` with its standard streams on /dev/null; waits for it when `wait`.
base::Error RunProgram(const std::vector<std::string>& argv, bool wait);

// The unit for the executable `exe`, 17 lines without a final line feed. With
// `bash` not empty the daemon is started through `bash -c "..."`. The service
// runs with TMPDIR=/run/tarsk-index, a runtime directory systemd makes for it,
// so its control socket is /run/tarsk-index/tarsk-index.sock. It offers no
// reload. The packaged deploy/systemd/tarsk-index.service is this text for
// /opt/tarsk-index/bin/tarsk-index and /usr/bin/bash.
std::string SystemdUnitText(std::string_view exe, std::string_view bash);

class ServiceManager {
 public:
  // `root`: the directory whose scripts/ holds the init-script template.
  ServiceManager(std::string root, ServiceEnv env);

  const std::string& root() const { return root_; }

  // Takes the root from the executable at `exe` (normal builds only; a
  // development build keeps its root).
  void resetRoot(const std::string& exe);

  // Installs the service for the executable `exe`. Only user id 0 may.
  // systemd: the unit is written, "systemctl stop" and "daemon-reload" are
  // started without waiting, and "systemctl enable" is waited for (the service
  // is enabled, not started). Without systemctl: the init script is written
  // and registered, with "update-rc.d tarsk-index defaults" (waited for) when
  // update-rc.d is on PATH, else with "chkconfig --add tarsk-index" (started
  // without waiting). With neither on PATH nothing is written and the error
  // names the three programs looked for.
  base::Error Install(const std::string& exe);

 private:
  base::Error installSystemdService(const std::string& systemctl, const std::string& exe);
  base::Error installInitService(const std::string& exe);

  std::string root_;
  ServiceEnv env_;
};

// The "service" command: installs the running executable with the root taken
// from its location.
base::Error InstallSystemService(ServiceManager& manager);

}  // namespace tarsk::utils

#endif  // TARSK_UTILS_SERVICE_H_
