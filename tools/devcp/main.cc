// tarsk-devcp: the development control plane (see devcp/control_plane.h).
//
//   TARSK_DEVCP_SECRET=... tarsk-devcp --node-id NODE --config-id 1
//       --config-port 8001 [--port 0] [--out received.jsonl]
//
// Prints "listening 127.0.0.1:PORT" once serving, then one JSON line per
// received document, value or log record, on stdout and appended to --out.
// Runs until SIGINT or SIGTERM.
#include <grpc/support/log.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "devcp/control_plane.h"

namespace {

constexpr const char* kSecretEnv = "TARSK_DEVCP_SECRET";

}  // namespace

int main(int argc, char** argv) {
  tarsk::devcp::Options options;
  options.config.Id = 1;
  options.config.IsOn = true;
  std::string out_path;

  CLI::App app{"Development control plane for tarsk-index"};
  app.name("tarsk-devcp");
  tarsk::toolcli::AddVersion(app, "tarsk-devcp");
  app.add_option("--port", options.port, "TCP port on 127.0.0.1 (0 picks a free one)")
      ->check(tarsk::toolcli::Port())
      ->capture_default_str();
  app.add_option("--node-id", options.node_id, "the node id accepted in calls")->required();
  // No default and no echo: the value is only ever used as the token key.
  app.add_option(
         "--secret", options.secret,
         std::string("the node's secret (prefer the environment variable ") + kSecretEnv + ")")
      ->envname(kSecretEnv)
      ->required();
  app.add_option("--config-id", options.config.Id, "\"id\" of the served configuration")
      ->capture_default_str();
  app.add_option("--config-port", options.config.Port, "\"port\" of the served configuration")
      ->check(tarsk::toolcli::Port())
      ->capture_default_str();
  app.add_option("--config-is-on", options.config.IsOn, "\"isOn\" of the served configuration")
      ->capture_default_str();
  app.add_option("--config-ip", options.config.IP, "an \"ip\" of the served configuration");
  app.add_option("--out", out_path, "also append every JSON line to this file");
  app.add_flag("--empty-config", options.empty_config,
               "serve an empty configJSON, as a control plane without this node's record would");
  if (auto status = tarsk::toolcli::Parse(app, argc, argv)) return *status;
  // A refused port is reported in one line below, not in the library's dump.
  gpr_set_log_function([](gpr_log_func_args*) {});

  FILE* out = nullptr;
  if (!out_path.empty()) {
    out = std::fopen(out_path.c_str(), "a");
    if (out == nullptr) {
      std::perror(("open " + out_path).c_str());
      return 1;
    }
  }

  // Signals are taken by sigwait below; block them before any server thread
  // exists so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto sink = [out](const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    if (out != nullptr) {
      std::fprintf(out, "%s\n", line.c_str());
      std::fflush(out);
    }
  };
  auto plane = tarsk::devcp::ControlPlane::Start(std::move(options), sink);
  if (!plane.ok()) {
    std::fprintf(stderr, "tarsk-devcp: %s\n", plane.error().message().c_str());
    return 1;
  }
  std::fprintf(stdout, "listening 127.0.0.1:%d\n", (*plane)->port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  (*plane)->Shutdown();
  if (out != nullptr) std::fclose(out);
  return 0;
}
