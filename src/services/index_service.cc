#include "services/index_service.h"

#include "base/logs.h"
#include "base/timeutil.h"
#include "consts/consts.h"
#include "iputils/iputils.h"
#include "nodestatus/manager.h"
#include "remotelogs/remotelogs.h"
#include "stores/key_store_manager.h"

namespace tarsk::services {

namespace {

constexpr std::string_view kTag = "INDEX_SERVICE";

base::Error Invalid(const char* text) { return base::Error::New(text); }

// Per-request trace lines: console log only, and only in debug mode.
void DebugLine(const std::string& line) { base::logs::Println("[INDEX_SERVICE]" + line); }

grpc::ServerUnaryReactor* Finish(grpc::CallbackServerContext* context, const base::Error& err) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(err.ok() ? grpc::Status::OK
                           : grpc::Status(grpc::StatusCode::UNKNOWN, err.message()));
  return reactor;
}

// Only debug lines need the caller's address on the write paths; avoid the
// peer() allocation otherwise.
std::optional<std::string> DebugPeer(grpc::CallbackServerContext* context) {
  if (!consts::IsDebug.load(std::memory_order_relaxed)) return std::nullopt;
  return parseNodeIP(*context);
}

}  // namespace

std::optional<std::string> parseNodeIP(const grpc::ServerContextBase& context) {
  return iputils::PeerIP(context.peer());
}

IndexService::IndexService(stores::KeyStoreManager* store, nodestatus::Manager* registry)
    : store_(store), registry_(registry) {}

base::Error IndexService::RegisterNode(const index_pb::RegisterNodeRequest& request,
                                       const std::optional<std::string>& peer_ip) {
  if (request.nodeid() == 0) return Invalid(kInvalidNodeId);
  std::string ip;
  if (!request.nodeip().empty() && iputils::IsValid(request.nodeip())) {
    ip = request.nodeip();
  } else if (peer_ip.has_value()) {
    ip = *peer_ip;
  } else {
    return Invalid(kNoPeerIP);
  }
  if (!registry_->Check(request.nodeid(), request.nodegroupid())) {
    remotelogs::Println(kTag, "register node id: " + std::to_string(request.nodeid()) +
                                  ", group id: " + std::to_string(request.nodegroupid()) +
                                  ", ip: " + ip);
  }
  registry_->Add(request.nodeid(), request.nodegroupid(), ip);
  return {};
}

base::Error IndexService::writeOne(const index_pb::WriteKeyRequest& request,
                                   const std::optional<std::string>& peer_ip) {
  if (request.nodeid() == 0) return Invalid(kInvalidIds);
  if (request.expiresat() == 0) return Invalid(kInvalidExpiresAt);
  if (request.hash().empty()) return Invalid(kInvalidHash);
  if (consts::IsDebug.load(std::memory_order_relaxed)) {
    DebugLine("write node: " + peer_ip.value_or("") + ", nodeId: " +
              std::to_string(request.nodeid()) + ", hash: " + request.hash() + ", expiresTime: " +
              base::timeutil::FormatTime("Y-m-d H:i:s", static_cast<int64_t>(request.expiresat())));
  }
  // A full queue drops the write; the caller still gets success.
  store_->SetKeyAsync(stores::EntryKey(request.hash(), request.nodeid()), request.expiresat());
  return {};
}

base::Error IndexService::WriteKey(const index_pb::WriteKeyRequest& request,
                                   const std::optional<std::string>& peer_ip) {
  return writeOne(request, peer_ip);
}

base::Error IndexService::WriteKeys(const index_pb::WriteKeysRequest& request,
                                    const std::optional<std::string>& peer_ip) {
  // Elements before an invalid one stay queued.
  for (const index_pb::WriteKeyRequest& one : request.requests()) {
    if (base::Error err = writeOne(one, peer_ip); !err.ok()) return err;
  }
  return {};
}

base::Error IndexService::ReadKey(const index_pb::ReadKeyRequest& request,
                                  index_pb::ReadKeyResponse* response,
                                  const std::optional<std::string>& peer_ip) {
  if (request.nodeid() == 0) return Invalid(kInvalidIds);
  if (request.hash().empty()) return Invalid(kInvalidHash);
  auto [result, err] = store_->GetKey(request.hash(), request.nodeid(), request.nodegroupid());
  if (!err.ok()) return err;
  if (consts::IsDebug.load(std::memory_order_relaxed)) {
    DebugLine("read node: " + peer_ip.value_or("") + ", nodeId: " +
              std::to_string(request.nodeid()) + ", hash: " + request.hash() +
              ", resultNodeId: " + std::to_string(result));
  }
  if (result != 0) {
    auto [ip, healthy] = registry_->Find(result);
    if (healthy && !ip.empty()) {
      response->set_isok(true);
      response->set_nodeip(std::move(ip));
    }
  }
  return {};
}

base::Error IndexService::DeleteKey(const index_pb::DeleteKeyRequest& request,
                                    const std::optional<std::string>& peer_ip) {
  if (request.nodeid() == 0) return Invalid(kInvalidIds);
  if (request.hash().empty()) return Invalid(kInvalidHash);
  if (consts::IsDebug.load(std::memory_order_relaxed)) {
    DebugLine("delete node: " + peer_ip.value_or("") + ", nodeId: " +
              std::to_string(request.nodeid()) + ", hash: " + request.hash());
  }
  store_->DeleteKeyAsync(stores::EntryKey(request.hash(), request.nodeid()));
  return {};
}

grpc::ServerUnaryReactor* IndexService::registerNode(grpc::CallbackServerContext* context,
                                                     const index_pb::RegisterNodeRequest* request,
                                                     index_pb::RegisterNodeResponse*) {
  return Finish(context, RegisterNode(*request, parseNodeIP(*context)));
}

grpc::ServerUnaryReactor* IndexService::writeKey(grpc::CallbackServerContext* context,
                                                 const index_pb::WriteKeyRequest* request,
                                                 index_pb::WriteKeyResponse*) {
  return Finish(context, WriteKey(*request, DebugPeer(context)));
}

grpc::ServerUnaryReactor* IndexService::writeKeys(grpc::CallbackServerContext* context,
                                                  const index_pb::WriteKeysRequest* request,
                                                  index_pb::WriteKeysResponse*) {
  return Finish(context, WriteKeys(*request, DebugPeer(context)));
}

grpc::ServerUnaryReactor* IndexService::readKey(grpc::CallbackServerContext* context,
                                                const index_pb::ReadKeyRequest* request,
                                                index_pb::ReadKeyResponse* response) {
  base::Error err = ReadKey(*request, response, DebugPeer(context));
  if (!err.ok()) response->Clear();
  return Finish(context, err);
}

grpc::ServerUnaryReactor* IndexService::deleteKey(grpc::CallbackServerContext* context,
                                                  const index_pb::DeleteKeyRequest* request,
                                                  index_pb::DeleteKeyResponse*) {
  return Finish(context, DeleteKey(*request, DebugPeer(context)));
}

}  // namespace tarsk::services
