/*
 * Writes samples as JSON text and keeps them in a bounded queue that one sender drains. Add builds
 * the text and appends it under mu_; Loop blocks in Take and makes one RPC for each item it gets.
 * mu_ guards both the items and the closed flag, so a waiting Take sees Close and ends Loop.
 * SubscribeStart ties the shared queue to the process events that launch and stop the sender.
 */
#include "monitor/value_queue.h"

#include <atomic>

#include "absl/time/clock.h"
#include "conlog/conlog.h"
#include "consts/consts.h"
#include "events/events.h"
#include "goman/goman.h"
#include "monitor/json_number.h"
#include "pb/service_node_value.pb.h"
#include "remotelogs/remotelogs.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_utils.h"

namespace tarsk::monitor {
namespace {

constexpr std::string_view kTagQueue = "MONITOR_QUEUE";
constexpr std::string_view kTagMonitor = "MONITOR";

}  // namespace

base::Result<std::string> SampleJSON(const Sample& sample) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, number] : sample) {
    if (!first) out += ",";
    first = false;
    // Keys are fixed identifiers of this program; no escaping needed.
    out += "\"" + key + "\":";
    if (const auto* i = std::get_if<int64_t>(&number)) {
      out += std::to_string(*i);
    } else if (const auto* u = std::get_if<uint64_t>(&number)) {
      out += std::to_string(*u);
    } else {
      base::Result<std::string> text = JSONFloat(std::get<double>(number));
      // One bad number fails the whole object, so a partial text is never returned.
      if (!text.ok()) return text.error();
      out += *text;
    }
  }
  out += "}";
  return out;
}

ValueQueue::ValueQueue(size_t capacity) : capacity_(capacity) {}

void ValueQueue::Add(std::string_view item, const Sample& value) {
  base::Result<std::string> json = SampleJSON(value);
  if (!json.ok()) {
    remotelogs::Error(kTagQueue, "marshal value error: " + json.error().message());
    return;
  }
  // The text is built and the clock read before locking, so producers hold mu_ only for the checks
  // and the push.
  ItemValue sample{std::string(item), std::move(*json), absl::ToUnixSeconds(absl::Now())};
  absl::MutexLock lock(&mu_);
  if (closed_ || items_.size() >= capacity_) return;
  items_.push_back(std::move(sample));
}

std::optional<ItemValue> ValueQueue::Take() {
  absl::MutexLock lock(&mu_);
  // Await gives up mu_ while waiting and holds it again on return. The mutex re-evaluates the
  // condition itself, so neither Add nor Close has to signal.
  mu_.Await(absl::Condition(
      +[](ValueQueue* q)
           ABSL_EXCLUSIVE_LOCKS_REQUIRED(q->mu_) { return q->closed_ || !q->items_.empty(); },
      this));
  // Tested before the items: samples still queued at Close stay unsent, and front() below runs
  // only on a non-empty deque.
  if (closed_) return std::nullopt;
  ItemValue item = std::move(items_.front());
  items_.pop_front();
  return item;
}

std::optional<ItemValue> ValueQueue::TryTake() {
  absl::MutexLock lock(&mu_);
  if (items_.empty()) return std::nullopt;
  ItemValue item = std::move(items_.front());
  items_.pop_front();
  return item;
}

base::Error ValueQueue::Loop(const rpc::ClientProvider& client) {
  base::Result<rpc::RPCClient*> rpc_client = client();
  if (!rpc_client.ok()) return rpc_client.error();
  while (std::optional<ItemValue> item = Take()) {
    pb::CreateNodeValueRequest request;
    request.set_item(item->Item);
    request.set_valuejson(item->ValueJSON);
    request.set_createdat(item->CreatedAt);
    pb::RPCSuccess reply;
    auto context = (*rpc_client)->Context();
    base::Error err = (*rpc_client)->NodeValueRPC().CreateNodeValue(context.get(), request, &reply);
    if (err.ok()) continue;
    if (rpc::IsConnError(err)) {
      conlog::Println(kTagMonitor, err.message());
    } else {
      remotelogs::Error(kTagMonitor, err.message());
    }
  }
  return base::Error();
}

void ValueQueue::Start(const rpc::ClientProvider& client) {
  if (base::Error err = Loop(client); !err.ok()) remotelogs::Error(kTagQueue, err.message());
}

void ValueQueue::Close() {
  absl::MutexLock lock(&mu_);
  closed_ = true;
}

size_t ValueQueue::Size() const {
  absl::MutexLock lock(&mu_);
  return items_.size();
}

ValueQueue& SharedValueQueue() {
  // Allocated once and never freed, so threads still running at process exit can use it.
  static ValueQueue* queue = new ValueQueue();
  return *queue;
}

void SubscribeStart() {
  if (!consts::IsMain) return;
  events::OnKey(events::kStart, std::nullopt, [] {
    // One sender per process however often "start" is raised.
    static std::atomic<bool> started{false};
    // exchange returns the earlier value, so of several concurrent events exactly one sees false
    // and goes on.
    if (started.exchange(true)) return;
    goman::New([] { SharedValueQueue().Start(rpc::SharedRPC); });
  });
  events::OnClose([] { SharedValueQueue().Close(); });
}

}  // namespace tarsk::monitor
