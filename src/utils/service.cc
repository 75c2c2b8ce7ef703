#include "utils/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/bootstrap.h"
#include "base/files.h"
#include "base/patterns.h"
#include "consts/consts.h"
#include "exec/exec.h"
#include "exec/run.h"

namespace tarsk::utils {
namespace {

const std::string kName(consts::kProcessName);

// Both files run as root at boot. Their modes are set explicitly, not left to
// the umask or to a file that was already there: nobody but root may write them.
constexpr mode_t kUnitMode = 0644;
constexpr mode_t kInitScriptMode = 0755;

base::Error WriteSystemFile(const std::string& path, std::string_view text, mode_t mode) {
  return base::files::WriteFileAtomic(path, text, mode, /*exact_mode=*/true);
}

// Replaces every match of `pattern` in `text` by `replacement`, taken literally.
std::string ReplaceAllLiteral(const re2::RE2& pattern, const std::string& text,
                              const std::string& replacement) {
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece match;
  size_t pos = 0;
  while (pos < text.size() &&
         pattern.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const size_t begin = static_cast<size_t>(match.data() - text.data());
    out.append(text, pos, begin - pos);
    out.append(replacement);
    pos = begin + match.size();
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

base::Error RunProgram(const std::vector<std::string>& argv, bool wait) {
  if (wait) return exec::Run(argv);
  base::Result<pid_t> pid = exec::Spawn(argv);
  return pid.ok() ? base::Error() : pid.error();
}

ServiceEnv SystemServiceEnv() {
  return ServiceEnv{
      .unit_path = "/etc/systemd/system/" + kName + ".service",
      .init_script_path = "/etc/init.d/" + kName,
      .find_in_path =
          [](std::string_view name) {
            const char* path = std::getenv("PATH");
            return exec::FindInPath(name, path == nullptr ? "" : path);
          },
      .uid = [] { return static_cast<uint32_t>(::getuid()); },
      .launch = [](const std::vector<std::string>& argv) { return RunProgram(argv, false); },
      .run = [](const std::vector<std::string>& argv) { return RunProgram(argv, true); },
  };
}

std::string SystemdUnitText(std::string_view exe, std::string_view bash) {
  const std::string path(exe);
  const std::string start =
      bash.empty() ? path + " daemon" : std::string(bash) + " -c \"" + path + " daemon\"";
  const char* const lines[] = {
      "[Unit]",
      "Description=Tarsk Index Service",
      "Before=shutdown.target",
      "After=network-online.target",
      "",
      "[Service]",
      "Type=simple",
      "Restart=always",
      "RestartSec=1s",
      // A port with thousands of callers needs far more than the 1,024
      // descriptors services start with.
      "LimitNOFILE=1048576",
      // The control socket lives in $TMPDIR. In /tmp any local user could
      // bind its name before the node and so take its commands; /run/tarsk-index
      // is made for the service by systemd, writable by root only, and
      // removed when the service stops (after ExecStop has used the socket).
      "RuntimeDirectory=tarsk-index",
      "Environment=TMPDIR=/run/tarsk-index",
  };
  std::string text;
  for (const char* line : lines) {
    text += line;
    text += '\n';
  }
  text += "ExecStart=" + start + "\n";
  // No ExecReload: nothing of a running node can be reloaded on request (it
  // re-reads its TLS files by itself), and a reload that does nothing but
  // report success would mislead whoever changed a setting.
  text += "ExecStop=" + path + " stop\n";
  text += "\n[Install]\nWantedBy=multi-user.target";
  return text;
}

ServiceManager::ServiceManager(std::string root, ServiceEnv env)
    : root_(std::move(root)), env_(std::move(env)) {}

void ServiceManager::resetRoot(const std::string& exe) {
  if (consts::IsTesting) return;
  if (base::Result<std::string> root = base::bootstrap::RootOfExecutable(exe); root.ok()) {
    root_ = *root;
  }
}

base::Error ServiceManager::Install(const std::string& exe) {
  if (env_.uid() != 0) return base::Error::New("only root users can install the service");
  base::Result<std::string> systemctl = env_.find_in_path("systemctl");
  if (!systemctl.ok()) return installInitService(exe);
  return installSystemdService(*systemctl, exe);
}

base::Error ServiceManager::installSystemdService(const std::string& systemctl,
                                                  const std::string& exe) {
  base::Result<std::string> bash = env_.find_in_path("bash");
  const std::string text = SystemdUnitText(exe, bash.ok() ? *bash : std::string());
  if (base::Error err = WriteSystemFile(env_.unit_path, text, kUnitMode); !err.ok()) return err;

  const std::string unit = kName + ".service";
  // Best effort: the stop fails when the unit does not run yet, and the
  // enable below is the step whose failure the install reports.
  (void)env_.launch({systemctl, "stop", unit});
  (void)env_.launch({systemctl, "daemon-reload"});
  return env_.run({systemctl, "enable", unit});
}

base::Error ServiceManager::installInitService(const std::string& exe) {
  const std::string template_path = root_ + "/scripts/" + kName;
  if (!base::files::Exists(template_path)) {
    return base::Error::New("'scripts/" + kName + "' file not exists");
  }
  base::Result<std::string> content = base::files::ReadFile(template_path);
  if (!content.ok()) return content.error();
  // An empty template would install an init script that does nothing.
  if (content->empty()) return base::Error::New("'scripts/" + kName + "' file is empty");
  // Looked up before anything is written: a script that no init system runs
  // would only look installed. update-rc.d first, since a Debian host may
  // carry a chkconfig that is not its init system's tool.
  base::Result<std::string> update_rc_d = env_.find_in_path("update-rc.d");
  base::Result<std::string> chkconfig = env_.find_in_path("chkconfig");
  if (!update_rc_d.ok() && !chkconfig.ok()) {
    return base::Error::New("none of 'systemctl', 'update-rc.d' or 'chkconfig' is on PATH");
  }
  auto pattern = base::patterns::Compile("INSTALL_DIR=.+");
  if (!pattern.ok()) return pattern.error();
  const std::string script = ReplaceAllLiteral(**pattern, *content, "INSTALL_DIR=" + root_);
  if (base::Error err = WriteSystemFile(env_.init_script_path, script, kInitScriptMode);
      !err.ok()) {
    return err;
  }
  if (!update_rc_d.ok()) return env_.launch({*chkconfig, "--add", kName});
  // Waited for, as the systemd enable is: its output goes nowhere, so the
  // install is the only place its failure can be told.
  if (base::Error err = env_.run({*update_rc_d, kName, "defaults"}); !err.ok()) {
    return base::Error::New("'update-rc.d " + kName + " defaults' failed: " + err.message());
  }
  return base::Error();
}

base::Error InstallSystemService(ServiceManager& manager) {
  base::Result<std::string> exe = base::bootstrap::ExecutablePath();
  if (!exe.ok()) return exe.error();
  manager.resetRoot(*exe);
  return manager.Install(*exe);
}

}  // namespace tarsk::utils
