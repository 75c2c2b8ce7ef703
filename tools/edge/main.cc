// tarsk-edge: single calls to an index node, as an edge node would make them,
// and a stand-in for an edge node's health ports. For smoke tests, demos and
// operators; every call prints one readable line and exits non-zero when the
// node refused it or could not be reached. With --tls-ca it calls over TLS,
// presenting --cert and --key to a node that asks for client certificates.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "CLI/CLI.hpp"
#include "base/timeutil.h"
#include "cli/cli.h"
#include "configutils/configutils.h"
#include "guard/client_tls.h"
#include "iputils/iputils.h"
#include "service_index.grpc.pb.h"

namespace {

// Ten years: longer holds make no sense, and the sum with the clock must fit.
constexpr int64_t kMaxTTL = 10LL * 365 * 86400;

int Report(const grpc::Status& status, const std::string& ok_text) {
  if (status.ok()) {
    std::cout << ok_text << "\n";
    return 0;
  }
  std::cout << "error: code " << status.error_code() << ": " << status.error_message() << "\n";
  return 1;
}

// "2026-12-15 10:00:00 (1797328800)", local time.
std::string Expiry(uint64_t unix_seconds) {
  if (unix_seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::to_string(unix_seconds);
  }
  return tarsk::base::timeutil::FormatTime("Y-m-d H:i:s", static_cast<int64_t>(unix_seconds)) +
         " (" + std::to_string(unix_seconds) + ")";
}

// A plain unsigned decimal: CLI11 would also take "-1" for an unsigned option.
CLI::Validator Unsigned() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return "not an unsigned decimal number: " + text;
        }
        return "";
      },
      "UINT");
}

// Keeps TCP ports 80 and 443 of `ip` accepting (and closing) connections, as a
// live edge node's would, until SIGINT or SIGTERM.
int ServeHealth(const std::string& ip) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::vector<int> listeners;
  for (int port : {80, 443}) {
    sockaddr_storage addr;
    socklen_t len;
    tarsk::iputils::ToSockAddr(ip, port, &addr, &len);  // checked by the option
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 64) != 0) {
      std::cerr << "tarsk-edge: cannot listen on " << tarsk::configutils::QuoteIP(ip) << ":"
                << port << ": " << tarsk::iputils::BindFailure(ip, port) << "\n";
      return 1;
    }
    listeners.push_back(fd);
  }
  std::cout << "answering health checks on " << ip << " ports 80 and 443; Ctrl-C stops" << std::endl;
  std::vector<std::thread> acceptors;
  for (int fd : listeners) {
    acceptors.emplace_back([fd] {
      while (true) {
        int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
          close(conn);
        } else if (errno != EINTR && errno != ECONNABORTED) {
          return;  // the listener was shut down
        }
      }
    });
  }
  int sig = 0;
  sigwait(&signals, &sig);
  for (int fd : listeners) shutdown(fd, SHUT_RDWR);
  for (auto& t : acceptors) t.join();
  for (int fd : listeners) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tarsk-edge: call an index node the way an edge node does"};
  app.name("tarsk-edge");
  tarsk::toolcli::AddVersion(app, "tarsk-edge");
  app.require_subcommand(1);
  std::string target = "127.0.0.1:8100";
  int timeout_ms = 5000;
  app.add_option("-t,--target", target, "index node address host:port")
      ->envname("TARSK_EDGE_TARGET")
      ->check(tarsk::toolcli::HostPort())
      ->capture_default_str();
  app.add_option("--timeout-ms", timeout_ms, "deadline of the call")
      ->check(CLI::Range(1, 3600 * 1000))
      ->capture_default_str();
  tarsk::guard::ClientTls tls;
  tarsk::guard::AddOptions(app, tls, "TARSK_EDGE_");

  uint64_t node_id = 0, group = 0, expires_at = 0;
  int64_t ttl = 3600;
  std::string hash, ip;
  const CLI::Validator address(
      [](std::string& text) -> std::string {
        return tarsk::iputils::IsValid(text) ? "" : "not an IP address: " + text;
      },
      "IP");

  // Node ids and groups are sent as given, 0 included, so that the node's own
  // checks can be tried; only what is not a number at all is refused here.
  auto* reg = app.add_subcommand("register", "register (or refresh) an edge node");
  reg->add_option("-n,--node-id", node_id, "edge node id")->required()->check(Unsigned());
  reg->add_option("-g,--group", group, "node group id")->check(Unsigned())->capture_default_str();
  reg->add_option("--ip", ip, "address to be reached at (default: the caller's address)")
      ->check(address);

  auto* write = app.add_subcommand("write", "record that a node holds an object");
  write->add_option("-n,--node-id", node_id, "edge node id")->required()->check(Unsigned());
  write->add_option("-k,--hash", hash, "object hash")->required();
  CLI::Option* expires_opt =
      write->add_option("--expires-at", expires_at, "Unix time until which it is held")
          ->check(Unsigned());
  write->add_option("--ttl", ttl, "seconds from now, when --expires-at is not given")
      ->check(CLI::Range(int64_t{1}, kMaxTTL))
      ->capture_default_str();

  auto* read = app.add_subcommand("read", "ask which other node of the group holds an object");
  read->add_option("-n,--node-id", node_id, "asking edge node id")->required()->check(Unsigned());
  read->add_option("-g,--group", group, "asking node's group id")
      ->check(Unsigned())
      ->capture_default_str();
  read->add_option("-k,--hash", hash, "object hash")->required();

  auto* del = app.add_subcommand("delete", "record that a node no longer holds an object");
  del->add_option("-n,--node-id", node_id, "edge node id")->required()->check(Unsigned());
  del->add_option("-k,--hash", hash, "object hash")->required();

  auto* health = app.add_subcommand(
      "serve-health", "keep ports 80 and 443 of an address open, as a live edge node does");
  health->add_option("--ip", ip, "the address, e.g. 127.0.0.2")->required()->check(address);

  if (auto status = tarsk::toolcli::Parse(app, argc, argv)) return *status;
  if (*health) return ServeHealth(ip);

  // An IPv6 host bracketed again, as gRPC expects it.
  const tarsk::iputils::HostPort hp = *tarsk::iputils::SplitHostPort(target);
  const std::string dial = tarsk::configutils::QuoteIP(hp.host) + ":" + std::to_string(hp.port);
  auto channel = tarsk::guard::Dial(dial, tls);
  if (!channel.ok()) {
    std::cerr << "tarsk-edge: " << channel.error().message() << "\n";
    return 1;
  }
  auto stub = index_pb::IndexService::NewStub(*channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms));

  if (*reg) {
    index_pb::RegisterNodeRequest req;
    req.set_nodeid(node_id);
    req.set_nodegroupid(group);
    req.set_nodeip(ip);
    index_pb::RegisterNodeResponse resp;
    return Report(stub->registerNode(&ctx, req, &resp), "registered node " +
                                                           std::to_string(node_id) + " in group " +
                                                           std::to_string(group));
  }
  if (*write) {
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    if (expires_opt->count() == 0) expires_at = now + static_cast<uint64_t>(ttl);
    index_pb::WriteKeyRequest req;
    req.set_nodeid(node_id);
    req.set_hash(hash);
    req.set_expiresat(expires_at);
    index_pb::WriteKeyResponse resp;
    std::string text = "written: node " + std::to_string(node_id) + " holds '" + hash +
                       "' until " + Expiry(expires_at);
    // The node takes it, but no read will return a holder that has expired.
    if (expires_at != 0 && expires_at <= now) text += ", which has already passed";
    return Report(stub->writeKey(&ctx, req, &resp), text);
  }
  if (*read) {
    index_pb::ReadKeyRequest req;
    req.set_nodeid(node_id);
    req.set_nodegroupid(group);
    req.set_hash(hash);
    index_pb::ReadKeyResponse resp;
    grpc::Status status = stub->readKey(&ctx, req, &resp);
    if (!status.ok()) return Report(status, "");
    return Report(status, resp.isok() ? "found: " + resp.nodeip() : "not found");
  }
  if (*del) {
    index_pb::DeleteKeyRequest req;
    req.set_nodeid(node_id);
    req.set_hash(hash);
    index_pb::DeleteKeyResponse resp;
    return Report(stub->deleteKey(&ctx, req, &resp),
                  "deleted: node " + std::to_string(node_id) + " no longer holds '" + hash + "'");
  }
  return 0;
}
