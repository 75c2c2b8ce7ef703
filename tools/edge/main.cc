// tarsk-edge: single calls to an index node, as an edge node would make them.
// For smoke tests and operators; every call prints one readable line.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "CLI/CLI.hpp"
#include "cli/cli.h"
#include "service_index.grpc.pb.h"

namespace {

int Report(const grpc::Status& status, const std::string& ok_text) {
  if (status.ok()) {
    std::cout << ok_text << "\n";
    return 0;
  }
  std::cout << "error: code " << status.error_code() << ": " << status.error_message() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tarsk-edge: call an index node the way an edge node does"};
  app.name("tarsk-edge");
  tarsk::toolcli::AddVersion(app, "tarsk-edge");
  app.require_subcommand(1);
  std::string target = "127.0.0.1:8100";
  int timeout_ms = 5000;
  app.add_option("-t,--target", target, "index node address host:port")->capture_default_str();
  app.add_option("--timeout-ms", timeout_ms, "deadline of the call")->capture_default_str();

  uint64_t node_id = 0, group = 0, expires_at = 0;
  int64_t ttl = 3600;
  std::string hash, ip;

  auto* reg = app.add_subcommand("register", "register (or refresh) an edge node");
  reg->add_option("-n,--node-id", node_id, "edge node id")->required();
  reg->add_option("-g,--group", group, "node group id")->capture_default_str();
  reg->add_option("--ip", ip, "address to be reached at (default: the caller's address)");

  auto* write = app.add_subcommand("write", "record that a node holds an object");
  write->add_option("-n,--node-id", node_id, "edge node id")->required();
  write->add_option("-k,--hash", hash, "object hash")->required();
  // Any value is sent as given, 0 included, so the node's own checks can be tried.
  CLI::Option* expires_opt =
      write->add_option("--expires-at", expires_at, "Unix time until which it is held");
  write->add_option("--ttl", ttl, "seconds from now, when --expires-at is not given")
      ->capture_default_str();

  auto* read = app.add_subcommand("read", "ask which other node of the group holds an object");
  read->add_option("-n,--node-id", node_id, "asking edge node id")->required();
  read->add_option("-g,--group", group, "asking node's group id")->capture_default_str();
  read->add_option("-k,--hash", hash, "object hash")->required();

  auto* del = app.add_subcommand("delete", "record that a node no longer holds an object");
  del->add_option("-n,--node-id", node_id, "edge node id")->required();
  del->add_option("-k,--hash", hash, "object hash")->required();

  if (auto status = tarsk::toolcli::Parse(app, argc, argv)) return *status;

  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = index_pb::IndexService::NewStub(channel);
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
    if (expires_opt->count() == 0) expires_at = static_cast<uint64_t>(std::time(nullptr) + ttl);
    index_pb::WriteKeyRequest req;
    req.set_nodeid(node_id);
    req.set_hash(hash);
    req.set_expiresat(expires_at);
    index_pb::WriteKeyResponse resp;
    return Report(stub->writeKey(&ctx, req, &resp),
                  "written: node " + std::to_string(node_id) + " holds '" + hash + "' until " +
                      std::to_string(expires_at));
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
