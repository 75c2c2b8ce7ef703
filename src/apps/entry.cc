#include "apps/entry.h"

#include "consts/consts.h"

namespace tarsk::apps {

namespace {
void NotImplemented(std::ostream& out) { out << "[ERROR]not implemented yet\n"; }
}  // namespace

AppCmd NewMainAppCmd(std::ostream& out) {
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
  for (const char* word : {"daemon", "service", "top", "gc", "debug", "upgrade"}) {
    app.On(word, [&out] { NotImplemented(out); });
  }
  return app;
}

int Main(const std::vector<std::string>& args) {
  AppCmd app = NewMainAppCmd(std::cout);
  app.Run(args, [] { NotImplemented(std::cout); });
  return 0;
}

}  // namespace tarsk::apps
