/*
 * Builds the program's dispatcher and runs it for one command line. NewMainAppCmd fills an AppCmd
 * with the help text, the service actions and the program's own words; Main hands it the
 * arguments, with starting the node as the default action. The words info, explain, top and gc ask
 * the running node over its control socket, while debug and the default action run the node in
 * this process. Two process-wide values link the parts: CommandLine(), which Main must fill before
 * dispatching, and ExitStatus(), which info, explain and upgrade set and Main returns.
 */
#include "apps/entry.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "apps/log_writer.h"
#include "apps/package_owner.h"
#include "apps/process.h"
#include "apps/service_control.h"
#include "apps/upgrade_command.h"
#include "base/bootstrap.h"
#include "consts/consts.h"
#include "nodes/node.h"
#include "nodes/node_info.h"
#include "nodes/sock.h"
#include "nodes/sock_locate.h"
#include "services/explain.h"
#include "utils/service.h"

namespace tarsk::apps {

namespace {

// The command line of this process, for directives that look past the word.
std::vector<std::string>& CommandLine() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static auto* args = new std::vector<std::string>();
  return *args;
}


// The exit status of the process: 0 for the words whose status is fixed, set
// by the newer words that report failure through it.
int& ExitStatus() {
  static int status = 0;
  return status;
}

// `info [--json]`: what the running node tells of itself.
void RunInfo(std::ostream& out, const std::vector<std::string>& args) {
  // `args` holds only the words after "info". They are read left to right, and the first help or
  // unknown word ends the command before the node is contacted.
  bool json = false;
  for (const std::string& arg : args) {
    if (arg == "--json" || arg == "-json") {
      json = true;
    } else if (arg == "-h" || arg == "--help" || arg == "help") {
      out << "usage: tarsk-index info [--json]\n"
             "  what the running node tells of itself: state, uptime, root, configuration\n"
             "  (never the secret), ports, store size, registered edge nodes\n";
      return;
    } else {
      out << "[ERROR]unknown option '" << arg << "'; usage: tarsk-index info [--json]\n";
      // 2 stands for a wrong command line, 1 (below) for a node that gave no usable answer;
      // RunExplain uses the same two.
      ExitStatus() = 2;
      return;
    }
  }
  std::unique_ptr<nodes::Sock> sock =
      nodes::CommandSock(consts::kProcessName, base::bootstrap::Root());
  base::Result<nodes::Command> reply =
      sock->SendTimeout(nodes::Command{"nodeInfo", nullptr, nullptr}, absl::Seconds(10));
  if (!reply.ok()) {
    out << "[ERROR]" << consts::kProduct << " not started yet (" << reply.error().message()
        << ")\n";
    ExitStatus() = 1;
    return;
  }
  out << (json ? reply->Params.dump(2) + "\n" : nodes::FormatNodeInfo(reply->Params));
}

// `explain HASH --node-id N [--group G] [--json]`: why a readKey with these
// arguments answers what it answers.
void RunExplain(std::ostream& out, const std::vector<std::string>& args) {
  const char* usage = "usage: tarsk-index explain HASH --node-id N [--group G] [--json]";
  std::string hash;
  // Optional so that a missing node id can be told from node 0; the group simply defaults to 0.
  std::optional<uint64_t> node_id;
  uint64_t group = 0;
  bool json = false;
  auto number = [](const std::string& text) -> std::optional<uint64_t> {
    // stoull alone would accept leading blanks and a sign, turn "-1" into a huge number and stop
    // quietly inside "12x"; only plain digits pass here.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    try {
      // Digits can still overflow: 18446744073709551616, one past the largest uint64_t, makes
      // stoull throw.
      return std::stoull(text);
    } catch (...) {
      return std::nullopt;
    }
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    // An option whose value is missing or not a number matches no branch and ends in the error
    // below, as does a second bare word. For {abc, --node-id, 7}, i = 0 sets the hash and i = 1
    // the node id, stepping i to 2 so that the 7 is not read again as a word.
    if (arg == "-h" || arg == "--help" || arg == "help") {
      out << usage << "\n  what the node would answer a readKey of HASH by node N of group G "
                      "(default 0), and why:\n  every stored holder with its expiry, what the "
                      "registry knows of it and the verdict\n";
      return;
    } else if (arg == "--json") {
      json = true;
    } else if ((arg == "--node-id" || arg == "-n") && has_value && number(args[i + 1])) {
      node_id = number(args[++i]);
    } else if ((arg == "--group" || arg == "-g") && has_value && number(args[i + 1])) {
      group = *number(args[++i]);
    } else if (!arg.starts_with("-") && hash.empty()) {
      hash = arg;
    } else {
      out << "[ERROR]unexpected '" << arg << "'; " << usage << "\n";
      ExitStatus() = 2;
      return;
    }
  }
  // The hash is tested first, so with both missing the message names HASH.
  if (hash.empty() || !node_id) {
    out << "[ERROR]" << (hash.empty() ? "HASH" : "--node-id") << " is required; " << usage << "\n";
    ExitStatus() = 2;
    return;
  }
  std::unique_ptr<nodes::Sock> sock =
      nodes::CommandSock(consts::kProcessName, base::bootstrap::Root());
  base::Result<nodes::Command> reply = sock->SendTimeout(
      nodes::Command{"explain", {{"hash", hash}, {"nodeId", *node_id}, {"group", group}}, nullptr},
      absl::Seconds(10));
  if (!reply.ok()) {
    out << "[ERROR]" << consts::kProduct << " not started yet (" << reply.error().message()
        << ")\n";
    ExitStatus() = 1;
    return;
  }
  // A reply can arrive and still not be an explanation: one with another code is reported by its
  // "error" text, or as "unexpected reply" if it has none.
  if (reply->Code != "explain") {
    out << "[ERROR]" << reply->Params.value("error", std::string("unexpected reply")) << "\n";
    ExitStatus() = 1;
    return;
  }
  out << (json ? reply->Params.dump(2) + "\n" : services::FormatExplanation(reply->Params));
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

// The callbacks keep a reference to `out`, so it must outlive the returned dispatcher.
AppCmd NewMainAppCmd(std::ostream& out, utils::ServiceEnv service_env) {
  AppCmd app(out);
  // Usage and Option only feed the help text; a word runs because of the table below or the
  // dispatcher's built-in rows.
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
  // The dispatcher's own control-socket endpoint, for the built-in words;
  // found when one of them runs, since finding it dials the node.
  struct Control {
    std::ostream& out;
    // Declared before `control`, which is built on it, so that it is destroyed after it.
    std::unique_ptr<nodes::Sock> sock;
    std::unique_ptr<ServiceControl> control;
    ServiceControl& get() {
      if (control == nullptr) {
        sock = nodes::CommandSock(consts::kProcessName, base::bootstrap::Root());
        control = std::make_unique<ServiceControl>(*sock, out, DefaultServiceControlOptions());
      }
      return *control;
    }
  };
  // Shared because the four actions use one endpoint and outlive this function. std::function also
  // needs copyable callbacks, and a Control held by value, with its unique_ptrs, would not be
  // copyable.
  auto control = std::make_shared<Control>(Control{.out = out});
  app.Service({
      .start = [control] { control->get().runStart(); },
      .stop = [control] { control->get().runStop(); },
      .restart = [control] { control->get().runRestart(); },
      .status = [control] { control->get().runStatus(); },
  });
  using Args = const std::vector<std::string>&;
  // The program's command words after the built-in ones, looked up in this
  // order: the word and what it runs, given the dispatcher and the words
  // after it.
  const std::pair<const char*, std::function<void(AppCmd&, Args)>> words[] = {
      {"daemon",
       [](AppCmd&, Args) {
         // Searches the whole command line as filled in by Main; without Main it is empty and
         // verbose stays false.
         const std::vector<std::string>& args = CommandLine();
         const bool verbose = std::find(args.begin(), args.end(), "debug") != args.end();
         nodes::Node().Daemon(verbose);
       }},
      {"service",
       [&out, env = std::move(service_env)](AppCmd&, Args) { InstallService(out, env); }},
      // top and gc use an endpoint of their own.
      {"top",
       [&out](AppCmd&, Args) {
         std::unique_ptr<nodes::Sock> fresh =
             nodes::CommandSock(consts::kProcessName, base::bootstrap::Root());
         // On success runTop replaces this process with top and does not come back.
         ServiceControl(*fresh, out, DefaultServiceControlOptions()).runTop();
       }},
      {"gc",
       [&out](AppCmd&, Args) {
         std::unique_ptr<nodes::Sock> fresh =
             nodes::CommandSock(consts::kProcessName, base::bootstrap::Root());
         ServiceControl(*fresh, out, DefaultServiceControlOptions()).runGC();
       }},
      {"debug",
       [](AppCmd&, Args) {
         consts::IsDebug = true;
         nodes::Node().Start();
         nodes::ExitProcess(0);
       }},
      {"info", [&out](AppCmd&, Args args) { RunInfo(out, args); }},
      {"explain", [&out](AppCmd&, Args args) { RunExplain(out, args); }},
      {"upgrade",
       [](AppCmd& self, Args args) {
         UpgradeCommandEnv env;
         // `self` is the dispatcher that is running; the local `app` must not be captured here, as
         // it is returned by value.
         env.restart = [&self] { self.RunRestart(); };
         env.configs_dir = base::bootstrap::ConfigsDir();
         env.installed_by_package = InstalledByPackage;
         ExitStatus() = RunUpgradeCommand(args, std::move(env));
       }},
  };
  for (const auto& [word, run] : words) app.On(word, run);
  return app;
}

int Main(const std::vector<std::string>& args) {
  CommandLine() = args;
  AppCmd app = NewMainAppCmd(std::cout, utils::SystemServiceEnv());
  // Runs only when there is no command word, so a command such as info or stop does not open the
  // run log here.
  app.BeforeDefault(InstallRunLog);
  app.Run(args, [] {
    nodes::Node().Start();
    // Start returns only when start-up failed; that, too, ends with status 0.
    nodes::ExitProcess(0);
  });
  std::cout.flush();
  return ExitStatus();
}

}  // namespace tarsk::apps
