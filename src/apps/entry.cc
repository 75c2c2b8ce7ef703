#include "apps/entry.h"

#include "apps/log_writer.h"
#include "apps/process.h"
#include "apps/upgrade_command.h"
#include "base/bootstrap.h"
#include "consts/consts.h"
#include "utils/service.h"

namespace tarsk::apps {

namespace {
void NotImplemented(std::ostream& out) { out << "[ERROR]not implemented yet\n"; }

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
  app.On("daemon", [&out] { NotImplemented(out); });
  app.On("service", [&out, env = std::move(service_env)] { InstallService(out, env); });
  app.On("upgrade", [](AppCmd& self, const std::vector<std::string>& args) {
    UpgradeCommandEnv env;
    env.restart = [&self] { self.RunRestart(); };
    RunUpgradeCommand(args, std::move(env));
  });
  for (const char* word : {"top", "gc", "debug"}) {
    app.On(word, [&out] { NotImplemented(out); });
  }
  return app;
}

int Main(const std::vector<std::string>& args) {
  AppCmd app = NewMainAppCmd(std::cout, utils::SystemServiceEnv());
  app.BeforeDefault(InstallRunLog);
  app.Run(args, [] { RunNodeStandIn(); });
  return 0;
}

}  // namespace tarsk::apps
