#include "rediscluster/tracking.h"

#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace tarsk::rediscluster::internal {

using base::Error;
using base::Result;

const Error& TrackingRefused() {
  static const Error* const kError = new Error(Error::New("tracking refused"));
  return *kError;
}

Result<Context> StartTracking(const std::string& address, const Options& options,
                              redisContext* reads) {
  // The reporting connection first: tracking must name where to report.
  Result<Context> tracker = Dial(address, options);
  if (!tracker.ok()) return tracker.error();
  Result<RawReply> id = Call(tracker->get(), {"CLIENT", "ID"});
  if (!id.ok()) return id.error();
  if ((*id)->type != REDIS_REPLY_INTEGER) return Error::WithCause("CLIENT ID", TrackingRefused());
  Result<RawReply> subscribed = Call(tracker->get(), {"SUBSCRIBE", "__redis__:invalidate"});
  if (!subscribed.ok()) return subscribed.error();
  if ((*subscribed)->type != REDIS_REPLY_ARRAY) {
    return Error::WithCause("SUBSCRIBE", TrackingRefused());
  }
  Result<RawReply> on = Call(
      reads, {"CLIENT", "TRACKING", "ON", "REDIRECT", std::to_string((*id)->integer), "OPTIN"});
  if (!on.ok()) return on.error();
  if ((*on)->type != REDIS_REPLY_STATUS) {
    return Error::WithCause("CLIENT TRACKING", TrackingRefused());
  }
  return tracker;
}

void ReadReports(redisContext* tracker, const Options& options, ClientMetrics& metrics,
                 absl::FunctionRef<bool()> given_up) {
  BlockSigpipe();
  const int fd = tracker->fd;
  ReplyStream stream(fd, 16 * 1024);
  std::vector<std::string> keys;
  absl::Time heard = absl::Now();
  bool pinged = false;
  while (true) {
    RawReply message;
    const ReplyStream::Next next = stream.Read(&message, absl::Now() + options.timeout);
    if (next == ReplyStream::Next::kEnd) break;
    if (next == ReplyStream::Next::kQuiet) {
      if (given_up()) break;
      // A master that is gone without closing the connection (its host
      // down, the network cut) reports nothing, and cached reads send
      // nothing that would notice: a quiet connection is asked for a
      // PONG, and one that stays silent is given up within about three
      // timeouts, which empties the cache.
      const absl::Time now = absl::Now();
      if (now - heard < options.timeout) continue;
      if (!pinged) {
        pinged = WriteAll(fd, "*1\r\n$4\r\nPING\r\n");
        if (!pinged) break;
      } else if (now - heard >= 2 * options.timeout) {
        break;
      }
      continue;
    }
    heard = absl::Now();
    pinged = false;
    // ["message", "__redis__:invalidate", [key, ...]], or nil in place of
    // the keys when the whole database went (FLUSHALL).
    const redisReply* m = message.get();
    if (m->type != REDIS_REPLY_ARRAY || m->elements != 3 ||
        m->element[0]->type != REDIS_REPLY_STRING ||
        std::string_view(m->element[0]->str, m->element[0]->len) != "message") {
      continue;
    }
    const redisReply* payload = m->element[2];
    if (payload->type != REDIS_REPLY_ARRAY) {
      metrics.ResetCache(ClientMetrics::Reset::kFlushed);
      if (options.reset) options.reset();
      continue;
    }
    keys.clear();
    for (size_t i = 0; i < payload->elements; ++i) {
      const redisReply* k = payload->element[i];
      if (k->type == REDIS_REPLY_STRING) keys.emplace_back(k->str, k->len);
    }
    metrics.Reported(keys.size());
    options.invalidated(keys);
  }
}

}  // namespace tarsk::rediscluster::internal
