#include "apps/entry.h"

#include <algorithm>
#include <memory>

#include "apps/log_writer.h"
#include "apps/process.h"
#include "apps/service_control.h"
#include "apps/upgrade_command.h"
#include "base/bootstrap.h"
#include "consts/consts.h"
#include "nodes/node.h"
#include "nodes/sock.h"
#include "utils/service.h"

namespace tarsk::apps {

namespace {

// The command line of this process, for directives that look past the word.
std::vector<std::string>& CommandLine() {
  static auto* args = new std::vector<std::string>();
  return *args;
}


void InstallService(std::ostream& out, const utils::ServiceEnv& env) {
  utils::ServiceManager manager(base::bootstrap::Root(), env);
  if (base::Error err = utils::InstallSystemService(manager); !err.ok()) {
    out << "[ERROR]install failed: " << err.message() << "\n";
  } else {
    out << "done\n";
  }
}
}  // namespace

AppCmd NewMainAppCmd(std::ostream& out, utils::ServiceEnv service_env) {
  AppCmd app(out);
  app.Product(std::string(consts::kProduct))
      .Version(std::string(consts::kVersion))
      .Usage("tarsk-index [-v|start|stop|restart|status]")
      .Usage("tarsk-index [top|gc|debug]")
      .Option("-h", "show this help")
      .Option("-v", "show version")
      .Option("start", "start the service")
      .Option("stop", "stop the service")
      .Option("restart", "restart the service")
      .Option("service", "register service into systemd")
      .Option("daemon", "start the service with daemon")
      .Option("upgrade [--url=URL]", "upgrade from official site or an url");
  // The dispatcher's own control-socket endpoint, for the built-in words.
  auto sock = std::make_shared<nodes::Sock>(consts::kProcessName);
  auto control = std::make_shared<ServiceControl>(*sock, out, DefaultServiceControlOptions());
  app.Service({
      .start = [sock, control] { control->runStart(); },
      .stop = [sock, control] { control->runStop(); },
      .restart = [sock, control] { control->runRestart(); },
      .status = [sock, control] { control->runStatus(); },
  });
  app.On("daemon", [] {
    const std::vector<std::string>& args = CommandLine();
    const bool verbose = std::find(args.begin(), args.end(), "debug") != args.end();
    nodes::Node().Daemon(verbose);
  });
  app.On("service", [&out, env = std::move(service_env)] { InstallService(out, env); });
  // top and gc use an endpoint of their own.
  app.On("top", [&out] {
    nodes::Sock fresh(consts::kProcessName);
    ServiceControl(fresh, out, DefaultServiceControlOptions()).runTop();
  });
  app.On("gc", [&out] {
    nodes::Sock fresh(consts::kProcessName);
    ServiceControl(fresh, out, DefaultServiceControlOptions()).runGC();
  });
  app.On("debug", [] {
    consts::IsDebug = true;
    nodes::Node().Start();
    nodes::ExitProcess(0);
  });
  app.On("upgrade", [](AppCmd& self, const std::vector<std::string>& args) {
    UpgradeCommandEnv env;
    env.restart = [&self] { self.RunRestart(); };
    RunUpgradeCommand(args, std::move(env));
  });
  return app;
}

int Main(const std::vector<std::string>& args) {
  CommandLine() = args;
  AppCmd app = NewMainAppCmd(std::cout, utils::SystemServiceEnv());
  app.BeforeDefault(InstallRunLog);
  app.Run(args, [] {
    nodes::Node().Start();
    // Start returns only when start-up failed; that, too, ends with status 0.
    nodes::ExitProcess(0);
  });
  std::cout.flush();
  return 0;
}

}  // namespace tarsk::apps
