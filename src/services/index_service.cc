/*
 * Each gRPC entry point passes its raw request to ServeAsync, directly or through Serve, which
 * decodes it, puts it to the guard if there is one, and runs the handler. The handler's result
 * goes through Answer, while decode failures and refusals skip it; both paths end in Done, which
 * records metrics and finishes the call. Writes and deletes are acknowledged once handed to the
 * store's asynchronous calls, whereas a read is answered from the store's callback, possibly on
 * another thread. The service holds only pointers to the store, registry and guard, so these must
 * outlive it and any read still in flight.
 */
#include "services/index_service.h"

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <chrono>
#include <string_view>

#include "absl/container/inlined_vector.h"
#include "absl/synchronization/notification.h"
#include "base/logs.h"
#include "base/timeutil.h"
#include "consts/consts.h"
#include "guard/guard.h"
#include "iputils/iputils.h"
#include "metrics/metrics.h"
#include "nodestatus/manager.h"
#include "remotelogs/remotelogs.h"
#include "services/request_inflate.h"
#include "stores/key_store_manager.h"

// Exported by gRPC's core library, declared only in its internal headers.
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);

namespace grpc::internal {
// grpc::ByteBuffer names this class a friend for gRPC's own tests; it is the
// one way to see a request that arrived compressed as it came, which the
// server leaves compressed so that the service inflates it within the
// request size limit.
class GrpcByteBufferPeer {
 public:
  // Borrows the buffer without owning it, so the peer and the pointer it hands out are valid only
  // as long as that buffer.
  explicit GrpcByteBufferPeer(ByteBuffer* buffer) : buffer_(buffer) {}
  grpc_byte_buffer* c_buffer() { return buffer_->c_buffer(); }

 private:
  ByteBuffer* buffer_;
};
}  // namespace grpc::internal

namespace tarsk::services {

namespace {

constexpr std::string_view kTag = "INDEX_SERVICE";

base::Error Invalid(const char* text) { return base::Error::New(text); }

// Per-request trace lines: console log only, and only in debug mode.
void DebugLine(const std::string& line) { base::logs::Println("[INDEX_SERVICE]" + line); }

// Why `bytes` do not decode as a message of `descriptor`: the first string
// field, at any depth, that is not UTF-8; or, when the wire data itself is
// malformed, that.
std::string DecodeFailure(const google::protobuf::Descriptor& descriptor, std::string_view bytes) {
  // Parsing into an UnknownFieldSet needs no schema and does not check strings, so a message
  // rejected for bad UTF-8 can still be walked here field by field.
  google::protobuf::UnknownFieldSet fields;
  if (!fields.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return "bytes do not decode as " + descriptor.full_name();
  }
  for (int i = 0; i < fields.field_count(); ++i) {
    const google::protobuf::UnknownField& field = fields.field(i);
    const google::protobuf::FieldDescriptor* known = descriptor.FindFieldByNumber(field.number());
    // Only length-delimited fields can hold strings or nested messages. Fields the descriptor does
    // not know are skipped because the real parser accepts them too.
    if (known == nullptr || field.type() != google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
      continue;
    }
    const std::string& value = field.length_delimited();
    if (known->type() == google::protobuf::FieldDescriptor::TYPE_STRING &&
        !google::protobuf::internal::IsStructurallyValidUTF8(value.data(),
                                                             static_cast<int>(value.size()))) {
      return "string field '" + known->full_name() + "' holds invalid UTF-8";
    }
    if (known->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
      // A nested message is checked with its own descriptor, so the text names the innermost
      // culprit: a broken element inside writeKeys is reported as that element's type, not as the
      // whole request.
      std::string inner = DecodeFailure(*known->message_type(), value);
      if (!inner.empty()) return inner;
    }
  }
  // Empty means no cause was found, not that the bytes are valid; callers then supply a general
  // text.
  return "";
}

// Whether the request came compressed with gzip. gRPC C++ consumes the
// request's grpc-encoding header in its core and exposes the algorithm only
// through this function, which its core library exports for its own tests;
// its server API offers no other way to answer a compressed request in kind.
bool GzipRequest(grpc::CallbackServerContext* context) {
  return context->c_call() != nullptr &&
         grpc_call_test_only_get_compression_algorithm(context->c_call()) == GRPC_COMPRESS_GZIP;
}

// Only debug lines need the caller's address on the write paths; avoid the
// peer() allocation otherwise.
std::optional<std::string> DebugPeer(grpc::CallbackServerContext* context) {
  // Outside debug mode the handlers get no address, which they accept because they use it only in
  // debug lines. registerNode must not use this, as it may store the address.
  if (!consts::IsDebug.load(std::memory_order_relaxed)) return std::nullopt;
  return parseNodeIP(*context);
}

// The values index kMethodNames and the metric arrays, so a new method goes before kMethods and
// its name at the same position in the name table.
enum Method { kRegisterNode, kWriteKey, kWriteKeys, kReadKey, kDeleteKey, kMethods };
constexpr const char* kMethodNames[kMethods] = {"registerNode", "writeKey", "writeKeys", "readKey",
                                                "deleteKey"};
// The status codes a handler answers with; the gRPC layer's own refusals
// (unknown method, message too large) never reach the service. The guard's
// codes come last: their series exist only on a guarded service.
// RESOURCE_EXHAUSTED is also a request that inflates past the size limit.
enum Code { kOK, kUnknown, kInternal, kResourceExhausted, kPermissionDenied, kCodes };
// Works as a count because the guard's code is last: kPermissionDenied is 4, so a loop below it
// covers codes 0 to 3. A new handler code has to go before it.
constexpr int kHandlerCodes = kPermissionDenied;
constexpr const char* kCodeNames[kCodes] = {"OK", "UNKNOWN", "INTERNAL", "RESOURCE_EXHAUSTED",
                                            "PERMISSION_DENIED"};

// Chooses the metric label for a guard refusal. Any status other than RESOURCE_EXHAUSTED is
// counted as PERMISSION_DENIED, while the caller still receives the guard's status unchanged.
int CodeOf(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ? kResourceExhausted
                                                                      : kPermissionDenied;
}

// The guard's view of a gRPC call.
class ContextView final : public guard::CallView {
 public:
  explicit ContextView(const grpc::ServerContextBase& context) : context_(context) {}
  std::optional<std::string> PeerIP() const override { return parseNodeIP(context_); }
  std::vector<std::string> PeerURIs() const override {
    std::vector<std::string> uris;
    std::shared_ptr<const grpc::AuthContext> auth = context_.auth_context();
    // URIs are reported only for a peer that the transport authenticated; otherwise the guard sees
    // an empty list.
    if (auth == nullptr || !auth->IsPeerAuthenticated()) return uris;
    for (const grpc::string_ref& uri : auth->FindPropertyValues(GRPC_PEER_URI_PROPERTY_NAME)) {
      // string_ref does not own its text, so each URI is copied into a string that can outlive the
      // auth context.
      uris.emplace_back(uri.data(), uri.size());
    }
    return uris;
  }

 private:
  const grpc::ServerContextBase& context_;
};

// The node ids a request names, and registerNode's address, for the guard.
struct Named {
  // Up to four ids fit without a heap allocation, which covers the single-node methods and small
  // batches.
  absl::InlinedVector<uint64_t, 4> ids;
  // Points into the request, so a Named must not outlive the message it was built from. Null for
  // methods other than registerNode.
  const std::string* register_ip = nullptr;
};
Named NamedBy(const index_pb::RegisterNodeRequest& r) { return {{r.nodeid()}, &r.nodeip()}; }
Named NamedBy(const index_pb::WriteKeysRequest& r) {
  Named named;
  named.ids.reserve(static_cast<size_t>(r.requests_size()));
  // Ids are kept in request order with duplicates, one per element, so an empty batch names no
  // node.
  for (const index_pb::WriteKeyRequest& one : r.requests()) named.ids.push_back(one.nodeid());
  return named;
}
// writeKey, readKey (the asker) and deleteKey.
template <typename Req>
Named NamedBy(const Req& r) {
  // The two overloads above win for their own message types because a non-template is preferred on
  // an equal match. The initializer leaves register_ip null.
  return {{r.nodeid()}};
}

}  // namespace

// Every series resolved once, so a call only adds to atomics.
struct IndexService::Metrics {
  // Runs once, when the service is built; afterwards the maps of labels are not searched again,
  // and calls go straight through the stored pointers.
  Metrics(metrics::Registry& registry, bool guarded) {
    for (int m = 0; m < kMethods; ++m) {
      // With a guard the five methods get 5 codes each, 25 series; without one they get 4 each, 20
      // series.
      for (int c = 0; c < (guarded ? kCodes : kHandlerCodes); ++c) {
        requests[m][c] = &registry.GetCounter(
            "tarsk_index_requests_total", "Index service calls by method and status code",
            {{"method", kMethodNames[m]}, {"code", kCodeNames[c]}});
      }
      duration[m] = &registry.GetHistogram(
          "tarsk_index_request_duration_seconds",
          "Time the index service spent on a call, from decoding to the answer",
          metrics::LatencyBuckets(), {{"method", kMethodNames[m]}});
    }
    found = &registry.GetCounter("tarsk_index_reads_total", "readKey answers by outcome",
                                 {{"outcome", "found"}});
    not_found = &registry.GetCounter("tarsk_index_reads_total", "readKey answers by outcome",
                                     {{"outcome", "not_found"}});
    batch = &registry.GetHistogram("tarsk_index_write_batch_size",
                                   "Elements per writeKeys call", metrics::SizeBuckets());
  }
  // The empty initializer matters: without a guard the PERMISSION_DENIED column stays null. Done
  // dereferences its entry unchecked, so that code may be passed only when a guard is set.
  metrics::Counter* requests[kMethods][kCodes] = {};
  metrics::Histogram* duration[kMethods];
  metrics::Counter* found;
  metrics::Counter* not_found;
  metrics::Histogram* batch;
};

namespace {

// A compressed request's bytes as they came, and how they were compressed;
// nothing for an uncompressed one.
struct Compressed {
  Compression compression;
  // Views into the request's own slices, not copies, so they are valid only while the request
  // buffer is.
  absl::InlinedVector<std::string_view, 4> pieces;
};
std::optional<Compressed> CompressedBytes(const grpc::ByteBuffer* request) {
  grpc_byte_buffer* raw =
      grpc::internal::GrpcByteBufferPeer(const_cast<grpc::ByteBuffer*>(request)).c_buffer();
  // Without a raw buffer there is no compression field to read. The caller then takes the
  // uncompressed path, which reports unreadable input itself.
  if (raw == nullptr || raw->type != GRPC_BB_RAW) return std::nullopt;
  Compressed out;
  switch (raw->data.raw.compression) {
    case GRPC_COMPRESS_DEFLATE:
      out.compression = Compression::kDeflate;
      break;
    case GRPC_COMPRESS_GZIP:
      out.compression = Compression::kGzip;
      break;
    default:
      return std::nullopt;
  }
  // Taken by reference on purpose: a small gRPC slice stores its bytes inside the slice struct, so
  // views made from a local copy would dangle after the return.
  const grpc_slice_buffer& slices = raw->data.raw.slice_buffer;
  for (size_t i = 0; i < slices.count; ++i) {
    out.pieces.emplace_back(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(slices.slices[i])),
                            GRPC_SLICE_LENGTH(slices.slices[i]));
  }
  return out;
}

// Decodes `request` into `req`, inflating it first when it came compressed
// (never past `limit` bytes); on failure, the status naming why: INTERNAL, or
// RESOURCE_EXHAUSTED for a request that inflates past the limit.
template <typename Req>
std::optional<grpc::Status> Decode(const grpc::ByteBuffer* request, Req* req, size_t limit) {
  // An empty optional from this function means success and a value is the failure to send, the
  // reverse of what an optional often signals.
  if (std::optional<Compressed> compressed = CompressedBytes(request)) {
    base::Result<std::string> bytes =
        InflateRequest(compressed->pieces, compressed->compression, limit);
    if (!bytes.ok()) {
      // Both outcomes carry the inflater's message; only the status differs, and ServeAsync picks
      // its metric code from that status.
      return grpc::Status(bytes.error().Is(InflatedTooLarge())
                              ? grpc::StatusCode::RESOURCE_EXHAUSTED
                              : grpc::StatusCode::INTERNAL,
                          "decode request failed: " + bytes.error().message());
    }
    if (req->ParseFromString(*bytes)) return std::nullopt;
    // The search for a cause is a second parse of the same bytes, paid for only when the first one
    // failed.
    std::string why = DecodeFailure(*Req::descriptor(), *bytes);
    if (why.empty()) why = "bytes do not decode as " + Req::descriptor()->full_name();
    return grpc::Status(grpc::StatusCode::INTERNAL, "decode request failed: " + why);
  }
  // The reader feeds the parser slice by slice, so a large uncompressed request is decoded without
  // first being joined into one block.
  grpc::ProtoBufferReader reader(const_cast<grpc::ByteBuffer*>(request));
  if (reader.status().ok() && req->ParseFromZeroCopyStream(&reader)) return std::nullopt;
  grpc::Slice whole;
  std::string bytes;
  // Finding the cause needs contiguous bytes. A request in one slice is taken as it is, and one in
  // several is joined first. If neither works, bytes stays empty, DecodeFailure finds nothing in
  // it, and the general text is used.
  if (request->TrySingleSlice(&whole).ok()) {
    bytes.assign(reinterpret_cast<const char*>(whole.begin()), whole.size());
  } else if (request->DumpToSingleSlice(&whole).ok()) {
    bytes.assign(reinterpret_cast<const char*>(whole.begin()), whole.size());
  }
  std::string why = DecodeFailure(*Req::descriptor(), bytes);
  if (why.empty()) why = "bytes do not decode as " + Req::descriptor()->full_name();
  return grpc::Status(grpc::StatusCode::INTERNAL, "decode request failed: " + why);
}

}  // namespace

// Answers a decoded call: the handler's error as UNKNOWN with its text, else
// `resp`, compressed when the request was.
template <typename Resp>
void IndexService::Answer(int method, Clock::time_point start, grpc::CallbackServerContext* context,
                          grpc::ServerUnaryReactor* reactor, const base::Error& err,
                          const Resp& resp, grpc::ByteBuffer* response) {
  // Returns before the response is serialized, so the caller gets the status text alone and
  // nothing the handler put in resp.
  if (!err.ok()) {
    Done(method, start, kUnknown, reactor, grpc::Status(grpc::StatusCode::UNKNOWN, err.message()));
    return;
  }
  bool own = false;
  grpc::Status serialized = grpc::SerializationTraits<Resp>::Serialize(resp, response, &own);
  // The handler has already run here, so a registration or queued write stands even though the
  // caller is told INTERNAL.
  if (!serialized.ok()) {
    Done(method, start, kInternal, reactor, serialized);
    return;
  }
  // Has to be set before Done finishes the call, since finishing sends the response. Refusals and
  // errors do not pass this line.
  if (GzipRequest(context)) context->set_compression_algorithm(GRPC_COMPRESS_GZIP);
  Done(method, start, kOK, reactor, grpc::Status::OK);
}

// Ends a call and must run exactly once for it, because a reactor can be finished only once. The
// code is given separately from the status since it indexes the metric arrays and is not gRPC's
// own number.
void IndexService::Done(int method, Clock::time_point start, int code,
                        grpc::ServerUnaryReactor* reactor, const grpc::Status& status) {
  // Recorded before finishing, so a caller that has its answer finds the call already counted.
  if (metrics_) {
    metrics_->requests[method][code]->Inc();
    metrics_->duration[method]->Observe(
        std::chrono::duration<double>(Clock::now() - start).count());
  }
  // Last on purpose: once finished, gRPC may release the call, so its reactor, context and buffers
  // must not be touched afterwards.
  reactor->Finish(status);
}

// Decodes the request and hands it to `handle` with the function that
// answers it, which may be called later and from any thread.
template <typename Req, typename Resp, typename Handler>
grpc::ServerUnaryReactor* IndexService::ServeAsync(int method, grpc::CallbackServerContext* context,
                                                   const grpc::ByteBuffer* request,
                                                   grpc::ByteBuffer* response, Handler handle) {
  // The clock is read only when there are metrics. The zero time point otherwise is harmless
  // because Done uses start only under the same condition.
  const Clock::time_point start = metrics_ ? Clock::now() : Clock::time_point();
  // The reactor belongs to the context and is returned on every path, even when the call is
  // already finished, because gRPC expects one from each callback method.
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  // Lives on this stack frame, so a handler that answers later must copy what it needs from the
  // request before returning.
  Req req;
  if (std::optional<grpc::Status> failed = Decode(request, &req, max_request_bytes_)) {
    Done(method, start,
         failed->error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ? kResourceExhausted
                                                                       : kInternal,
         reactor, *failed);
    return reactor;
  }
  // Comes after decoding because the guard judges the node ids named in the message, and before
  // the handler so that a refused call changes nothing.
  if (guard_ != nullptr) {
    if (grpc::Status refused = Screen(method, *context, req); !refused.ok()) {
      Done(method, start, CodeOf(refused), reactor, refused);
      return reactor;
    }
  }
  // Pointers are captured by value because this may run after the frame is gone. gRPC keeps the
  // context and buffers alive until the reactor is finished, so the handler must call this once:
  // never calling it leaves the client waiting.
  handle(req, [this, method, start, context, reactor, response](const base::Error& err,
                                                                  const Resp& resp) {
    Answer(method, start, context, reactor, err, resp, response);
  });
  return reactor;
}

template <typename Req>
grpc::Status IndexService::Screen(int method, const grpc::CallbackServerContext& context,
                                  const Req& req) {
  // Held in a local so that the ids stay alive for the whole check; register_ip points on into
  // req.
  const Named named = NamedBy(req);
  return guard_->Check(ContextView(context), {.method = kMethodNames[method],
                                              .node_ids = named.ids,
                                              .register_ip = named.register_ip});
}

// Decodes the request, runs `handle` on it and answers.
template <typename Req, typename Resp, typename Handler>
grpc::ServerUnaryReactor* IndexService::Serve(int method, grpc::CallbackServerContext* context,
                                              const grpc::ByteBuffer* request,
                                              grpc::ByteBuffer* response, Handler handle) {
  // Adapts a synchronous handler to ServeAsync. Capturing by reference is sound because ServeAsync
  // calls this lambda before it returns, and the answer is given inside it, while req and resp
  // still exist.
  return ServeAsync<Req, Resp>(method, context, request, response,
                               [&](const Req& req, const auto& answer) {
                                 Resp resp;
                                 const base::Error err = handle(req, &resp);
                                 answer(err, resp);
                               });
}

std::optional<std::string> parseNodeIP(const grpc::ServerContextBase& context) {
  return iputils::PeerIP(context.peer());
}

// Whether a guard is given also decides which metric series are created, so the guard cannot be
// added later without rebuilding Metrics.
IndexService::IndexService(stores::KeyStoreManager* store, nodestatus::Manager* registry,
                           metrics::Registry* metrics, guard::Guard* guard,
                           size_t max_request_bytes)
    : max_request_bytes_(max_request_bytes),
      store_(store),
      registry_(registry),
      metrics_(metrics != nullptr ? std::make_unique<Metrics>(*metrics, guard != nullptr)
                                  : nullptr),
      guard_(guard) {}

// Defined here, not in the header, because unique_ptr needs the complete Metrics type to delete it
// and the header only declares that type.
IndexService::~IndexService() = default;

base::Error IndexService::RegisterNode(const index_pb::RegisterNodeRequest& request,
                                       const std::optional<std::string>& peer_ip) {
  if (request.nodeid() == 0) return Invalid(kInvalidNodeId);
  std::string ip;
  // A stated address that is empty or not valid is not an error: the caller's own address replaces
  // it. The call is rejected only when that is missing too.
  if (!request.nodeip().empty() && iputils::IsValid(request.nodeip())) {
    // With a guard, the address to store is the one the guard returns, which then goes into both
    // the log line and the registry.
    ip = guard_ != nullptr ? guard_->RegisteredIP(request.nodeip()) : request.nodeip();
  } else if (peer_ip.has_value()) {
    ip = *peer_ip;
  } else {
    return Invalid(kNoPeerIP);
  }
  // Check decides only whether a line is logged; the node is added either way. It has to come
  // before Add, or it would be asking about a registry that already holds this registration.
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
  // Checks run in the order node, expiry, hash and stop at the first failure, so a request wrong
  // in several ways gets just the first text.
  if (request.nodeid() == 0) return Invalid(kInvalidIds);
  if (request.expiresat() == 0) return Invalid(kInvalidExpiresAt);
  if (request.hash().empty()) return Invalid(kInvalidHash);
  // Tested here although DebugLine is for debug mode too, to spare each write the cost of building
  // the string and formatting the time.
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
  // Observed before validation, so rejected and empty batches are counted with their full size.
  if (metrics_) metrics_->batch->Observe(request.requests_size());
  // Elements before an invalid one stay queued.
  for (const index_pb::WriteKeyRequest& one : request.requests()) {
    // Stops at the first bad element: if the third of five has expiresAt 0, the first two are
    // queued, the last two are not looked at, and the caller gets the expiry text. An empty batch
    // succeeds.
    if (base::Error err = writeOne(one, peer_ip); !err.ok()) return err;
  }
  return {};
}

base::Error IndexService::ReadKey(const index_pb::ReadKeyRequest& request,
                                  index_pb::ReadKeyResponse* response,
                                  const std::optional<std::string>& peer_ip) {
  // Turns the asynchronous read into a blocking one. Do not call this on a thread that must
  // deliver the store's answer, as it would wait for itself.
  absl::Notification answered;
  base::Error result;
  ReadKeyAsync(request, peer_ip, [&](base::Error err, index_pb::ReadKeyResponse resp) {
    result = std::move(err);
    *response = std::move(resp);
    // Must follow both assignments: once notified, the waiting thread may return, and the locals
    // captured by reference are gone.
    answered.Notify();
  });
  // Returns at once when the callback already ran inside ReadKeyAsync, as it does for invalid
  // arguments. On an error the caller's response has been replaced by an empty one.
  answered.WaitForNotification();
  return result;
}

void IndexService::ReadKeyAsync(const index_pb::ReadKeyRequest& request,
                                const std::optional<std::string>& peer_ip, ReadKeyCallback done) {
  // Invalid requests are answered through done on the calling thread, before this returns, so a
  // caller must be ready for its callback to run that early.
  if (request.nodeid() == 0) return done(Invalid(kInvalidIds), {});
  if (request.hash().empty()) return done(Invalid(kInvalidHash), {});
  // Built now because the request may no longer exist when the store answers. Staying empty is
  // also the sign that debug mode was off when the read began.
  std::string debug_line;
  if (consts::IsDebug.load(std::memory_order_relaxed)) {
    debug_line = "read node: " + peer_ip.value_or("") +
                 ", nodeId: " + std::to_string(request.nodeid()) + ", hash: " + request.hash();
  }
  // The callback holds this, so the service must stay alive until outstanding reads are answered.
  // It owns the debug text and done, and is mutable because calling done requires non-const
  // access.
  store_->GetKeyAsync(
      request.hash(), request.nodeid(), request.nodegroupid(),
      [this, debug_line = std::move(debug_line), done = std::move(done)](
          uint64_t result, base::Error err) mutable {
        index_pb::ReadKeyResponse response;
        // A store error goes to the caller as an error and is counted as neither found nor not
        // found.
        if (!err.ok()) return done(std::move(err), std::move(response));
        if (!debug_line.empty()) DebugLine(debug_line + ", resultNodeId: " + std::to_string(result));
        // Zero means the store picked no holder. This is an ordinary answer: the response keeps
        // isOk false and carries no error.
        if (result != 0) {
          // The store yields a node id, but the caller needs an address. Registrations run
          // concurrently, so the node's entry may have changed since it was picked; unless it is
          // healthy and has an address now, the answer is not found.
          auto [ip, healthy] = registry_->Find(result);
          if (healthy && !ip.empty()) {
            response.set_isok(true);
            response.set_nodeip(std::move(ip));
          }
        }
        // Uses the final isOk, so a picked node that failed the lookup counts as not found. It
        // must come before the response is moved into done.
        if (metrics_) (response.isok() ? metrics_->found : metrics_->not_found)->Inc();
        done({}, std::move(response));
      });
}

base::Error IndexService::DeleteKey(const index_pb::DeleteKeyRequest& request,
                                    const std::optional<std::string>& peer_ip) {
  // Shares the text used by writes and reads for a missing node, not the one from RegisterNode.
  if (request.nodeid() == 0) return Invalid(kInvalidIds);
  if (request.hash().empty()) return Invalid(kInvalidHash);
  if (consts::IsDebug.load(std::memory_order_relaxed)) {
    DebugLine("delete node: " + peer_ip.value_or("") + ", nodeId: " +
              std::to_string(request.nodeid()) + ", hash: " + request.hash());
  }
  // The entry key combines hash and node, so this removes only the asking node's claim; other
  // holders of the same hash remain readable.
  store_->DeleteKeyAsync(stores::EntryKey(request.hash(), request.nodeid()));
  // Success means the delete was handed to the store, not that it has been carried out.
  return {};
}

grpc::ServerUnaryReactor* IndexService::registerNode(grpc::CallbackServerContext* context,
                                                     const grpc::ByteBuffer* request,
                                                     grpc::ByteBuffer* response) {
  return Serve<index_pb::RegisterNodeRequest, index_pb::RegisterNodeResponse>(
      kRegisterNode, context, request, response, [&](const auto& req, auto*) {
        // Resolves the peer address in every mode, unlike the other methods, because RegisterNode
        // may have to store it as the node's address.
        return RegisterNode(req, parseNodeIP(*context));
      });
}

grpc::ServerUnaryReactor* IndexService::writeKey(grpc::CallbackServerContext* context,
                                                 const grpc::ByteBuffer* request,
                                                 grpc::ByteBuffer* response) {
  // The unnamed second parameter is the response, which this method leaves at its defaults, so
  // success is an empty message.
  return Serve<index_pb::WriteKeyRequest, index_pb::WriteKeyResponse>(
      kWriteKey, context, request, response,
      [&](const auto& req, auto*) { return WriteKey(req, DebugPeer(context)); });
}

grpc::ServerUnaryReactor* IndexService::writeKeys(grpc::CallbackServerContext* context,
                                                  const grpc::ByteBuffer* request,
                                                  grpc::ByteBuffer* response) {
  // The batch is one call to the guard and to the request metrics, however many elements it has;
  // only the batch histogram shows its size.
  return Serve<index_pb::WriteKeysRequest, index_pb::WriteKeysResponse>(
      kWriteKeys, context, request, response,
      [&](const auto& req, auto*) { return WriteKeys(req, DebugPeer(context)); });
}

grpc::ServerUnaryReactor* IndexService::readKey(grpc::CallbackServerContext* context,
                                                const grpc::ByteBuffer* request,
                                                grpc::ByteBuffer* response) {
  // Answered when the store answers, which on a networked store is after
  // this returns: the request thread goes back to gRPC meanwhile.
  return ServeAsync<index_pb::ReadKeyRequest, index_pb::ReadKeyResponse>(
      kReadKey, context, request, response, [&](const auto& req, const auto& answer) {
        // The answer function is copied into the callback that ReadKeyAsync keeps, so it survives
        // this lambda. The peer address is taken here, while the call is certainly still open.
        ReadKeyAsync(req, DebugPeer(context), answer);
      });
}

grpc::ServerUnaryReactor* IndexService::deleteKey(grpc::CallbackServerContext* context,
                                                  const grpc::ByteBuffer* request,
                                                  grpc::ByteBuffer* response) {
  // Goes through the synchronous path, as the writes do, so the call is already finished when the
  // reactor is returned.
  return Serve<index_pb::DeleteKeyRequest, index_pb::DeleteKeyResponse>(
      kDeleteKey, context, request, response,
      [&](const auto& req, auto*) { return DeleteKey(req, DebugPeer(context)); });
}

}  // namespace tarsk::services
