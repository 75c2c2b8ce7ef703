#include "sharedstore/redis_shards.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "absl/hash/hash.h"
#include "absl/strings/escaping.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "fasttime/fasttime.h"
#include "nodestatus/manager.h"
#include "openssl/evp.h"
#include "rediscluster/client.h"
#include "sharedstore/redis_registrations.h"

namespace tarsk::sharedstore {

namespace {

// KEYS[1]: the holders of one hash. ARGV: node id, expiry, now (seconds).
// Expired members go in the same step, so a set never grows with holders
// that stopped renewing; the key outlives its last holder by a second. An
// expiry too far out for EXPIREAT leaves the key without a time limit.
constexpr std::string_view kWriteScript = R"lua(
redis.call('ZADD', KEYS[1], ARGV[2], ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', '(' .. ARGV[3])
local last = redis.call('ZRANGE', KEYS[1], -1, -1, 'WITHSCORES')
if #last == 0 then return 0 end
local at = math.floor(tonumber(last[2])) + 1
if at < 100000000000 then
  redis.call('EXPIREAT', KEYS[1], at)
else
  redis.call('PERSIST', KEYS[1])
end
return 1
)lua";

// How long queued operations wait for the cluster to get over a lost master
// (a replica is promoted a few node timeouts after the master went).
constexpr absl::Duration kFailoverPatience = absl::Seconds(15);

// Reads share one connection per master and hold no request thread (see
// rediscluster::Client::Send); the pool serves the queued operations'
// batches, the registry and the reads that Send hands back to Run.
constexpr int kConnectionsPerMaster = 32;

std::optional<uint64_t> ParseId(const std::string& text) {
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

uint64_t ParseScore(const std::string& text) {
  const double score = std::strtod(text.c_str(), nullptr);
  if (!(score > 0)) return 0;
  if (score >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(score);
}

// The write script's digest, the name EVALSHA runs it by.
const std::string& WriteScriptDigest() {
  static const std::string digest = [] {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(kWriteScript.data(), kWriteScript.size(), md, &len, EVP_sha1(), nullptr);
    return absl::BytesToHexString(absl::string_view(reinterpret_cast<const char*>(md), len));
  }();
  return digest;
}

// A master without the script (a promoted replica, a restart, SCRIPT FLUSH)
// answers this instead of running it.
bool IsNoScript(const base::Result<rediscluster::Reply>& result) {
  return result.ok() && result->IsError() && result->str.rfind("NOSCRIPT", 0) == 0;
}

// The command's failure: no answer, or an error the server answered.
base::Error Check(const base::Result<rediscluster::Reply>& result) {
  if (!result.ok()) return result.error();
  if (result->IsError()) return base::Error::New("redis: " + result->str);
  return {};
}

// A read's holders from ZRANGE ... WITHSCORES, in ascending node id order
// (the set keeps them by expiry), the order every store answers in.
void ParseHolders(const rediscluster::Reply& reply, stores::HolderList* out) {
  out->clear();
  out->reserve(reply.elements.size() / 2);
  for (size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    std::optional<uint64_t> id = ParseId(reply.elements[i].str);
    if (!id.has_value()) continue;
    out->push_back({*id, ParseScore(reply.elements[i + 1].str)});
  }
  std::sort(out->begin(), out->end(),
            [](const stores::Holder& a, const stores::Holder& b) { return a.nodeId < b.nodeId; });
}

class RedisShard final : public stores::Shard {
 public:
  RedisShard(std::shared_ptr<RedisShards> owner, int index)
      : owner_(std::move(owner)), index_(index) {}

  base::Error Open() override { return {}; }

  base::Error SetKey(std::string_view key, uint64_t expiresAt) override {
    std::vector<rediscluster::Command> write{WriteCommand(key, expiresAt, Now())};
    base::Error err = Check(RunWrites(write).front());
    Forget(key);
    return err;
  }

  base::Error DeleteKey(std::string_view key) override {
    base::Error err = Check(owner_->client().Run(DeleteCommand(key)));
    Forget(key);
    return err;
  }

  void Apply(std::span<const stores::KeyOp* const> ops,
             const std::function<void(const stores::KeyOp&, const base::Error&)>& on_error)
      override {
    std::vector<rediscluster::Command> commands;
    std::vector<const stores::KeyOp*> sent;
    commands.reserve(ops.size());
    const uint64_t now = Now();
    for (const stores::KeyOp* op : ops) {
      if (op->key.size() < 8) continue;  // no caller builds such keys
      commands.push_back(op->isDeleted ? DeleteCommand(op->key)
                                       : WriteCommand(op->key, op->expiresAt, now));
      sent.push_back(op);
    }
    if (commands.empty()) return;
    std::vector<base::Result<rediscluster::Reply>> results = RunWrites(commands);
    // While a failover is under way no master holds the dead one's slots: the
    // client gives up after a few attempts, well before the cluster has
    // promoted a replica. Operations are queued anyway, so their worker waits
    // for the cluster rather than lose them; later operations on the same
    // entries wait behind them, so their order holds.
    absl::Duration backoff = absl::Milliseconds(100);
    const absl::Time deadline = absl::Now() + kFailoverPatience;
    while (true) {
      std::vector<size_t> again;
      for (size_t i = 0; i < results.size(); ++i) {
        if (!results[i].ok() && results[i].error().Is(rediscluster::UnavailableError())) {
          again.push_back(i);
        }
      }
      if (again.empty() || absl::Now() + backoff > deadline || IsClosed()) break;
      absl::SleepFor(backoff);
      backoff = std::min(backoff * 2, absl::Seconds(1));
      std::vector<rediscluster::Command> retry;
      retry.reserve(again.size());
      for (size_t i : again) retry.push_back(commands[i]);
      std::vector<base::Result<rediscluster::Reply>> retried = RunWrites(retry);
      for (size_t k = 0; k < again.size(); ++k) {
        results[again[k]] = std::move(retried[k]);
        commands[again[k]] = std::move(retry[k]);
      }
    }
    // The masters report these changes too, but a read on this node right
    // after its own write must not wait for that report.
    for (const stores::KeyOp* op : sent) Forget(op->key);
    for (size_t i = 0; i < sent.size(); ++i) {
      if (base::Error err = Check(results[i]); !err.ok()) on_error(*sent[i], err);
    }
  }

  // Expiry is judged above the shards by the reader's clock, and nothing
  // here drops holders by this node's clock: `now` plays no part.
  base::Error ReadHolders(std::string_view hash, uint64_t now,
                          stores::HolderList* out) const override {
    base::Error err;
    if (ReadHoldersAtHand(hash, now, out, &err)) return err;
    // Run's connections are not tracked, so what it reads is not cached.
    base::Result<rediscluster::Reply> reply = owner_->client().Run(ReadCommand(hash));
    if (base::Error failed = Check(reply); !failed.ok()) return failed;
    ParseHolders(*reply, out);
    return {};
  }

  bool ReadHoldersAtHand(std::string_view hash, uint64_t, stores::HolderList* out,
                         base::Error* err) const override {
    ReadCache* cache = owner_->cache();
    if (cache == nullptr || !cache->Lookup(hash, out)) return false;
    *err = {};
    return true;
  }

  void ReadHoldersAsync(std::string_view hash, uint64_t, HoldersCallback done) const override {
    ReadCache* cache = owner_->cache();
    uint64_t generation = 0;
    bool track = false;
    if (cache != nullptr) {
      generation = cache->Generation(hash);
      track = cache->Admits(hash);
    }
    rediscluster::Command read = ReadCommand(hash);
    read.track = track;
    owner_->client().Send(
        std::move(read),
        // The cache, not its owner: a callback the client still holds must
        // not keep the client alive.
        [cache = owner_->shared_cache(), hash = std::string(hash), generation,
         done = std::move(done)](base::Result<rediscluster::Reply> reply) mutable {
          if (base::Error err = Check(reply); !err.ok()) {
            done({}, std::move(err));
            return;
          }
          stores::HolderList holders;
          ParseHolders(*reply, &holders);
          if (cache != nullptr && reply->tracked) cache->Fill(hash, holders, generation);
          done(holders, {});
        });
  }

  base::Error PurgeExpiredKeys(int, stores::PurgeCounts* counts) override {
    if (counts != nullptr) *counts = stores::PurgeCounts{0, 0, true};
    return {};
  }

  base::Error Compact() override { return {}; }
  base::Error Close() override {
    closed_.store(true, std::memory_order_release);
    return {};
  }
  bool IsClosed() const override { return closed_.load(std::memory_order_acquire); }

  stores::StoreStats Stats() const override {
    stores::StoreStats stats;
    // The cache serves every shard; the manager adds the shards' figures up.
    if (ReadCache* cache = owner_->cache(); cache != nullptr && index_ == 0) {
      stats.holderCacheHits = cache->Hits();
      stats.holderCacheMisses = cache->Misses();
      stats.holderCacheBytes = cache->Bytes();
    }
    return stats;
  }

 private:
  static uint64_t Now() { return static_cast<uint64_t>(fasttime::UnixNow()); }

  // Every stored holder of the hash, expired ones included (writes trim
  // those, and Redis drops the set after its last holder), so that what a
  // read caches does not depend on the clock it was read by; expiry is
  // judged against the clock of each answer.
  rediscluster::Command ReadCommand(std::string_view hash) const {
    return rediscluster::Command{{"ZRANGE", owner_->KeyOf(hash), "0", "-1", "WITHSCORES"}};
  }

  void Forget(std::string_view key) const {
    if (ReadCache* cache = owner_->cache(); cache != nullptr) cache->Forget(stores::HashOf(key));
  }

  // Runs `commands` in order; writes name the script by its digest. Where a
  // master answers NOSCRIPT, that write did not run but the commands after
  // it did, so everything from the first such answer (or from an earlier
  // command that got no answer) on runs again, in order, with the script's
  // text (which loads it there). Every command sets or removes one member,
  // so those run twice end as if run once, and each entry's operations keep
  // their order. Rewritten commands stay in `commands`.
  std::vector<base::Result<rediscluster::Reply>> RunWrites(
      std::vector<rediscluster::Command>& commands) const {
    std::vector<base::Result<rediscluster::Reply>> results = owner_->client().Run(commands);
    const auto first = std::find_if(results.begin(), results.end(), IsNoScript);
    if (first == results.end()) return results;
    // An unanswered command before it is retried later; a later operation
    // on its entry, run again here, would overtake that retry.
    const auto start =
        std::find_if(results.begin(), first, [](const auto& r) { return !r.ok(); });
    const size_t from = static_cast<size_t>(start - results.begin());
    for (size_t i = from; i < commands.size(); ++i) {
      std::vector<std::string>& args = commands[i].args;
      if (args[0] == "EVALSHA") {
        args[0] = "EVAL";
        args[1] = std::string(kWriteScript);
      }
    }
    std::vector<base::Result<rediscluster::Reply>> again = owner_->client().Run(
        std::span<const rediscluster::Command>(commands).subspan(from));
    std::move(again.begin(), again.end(), results.begin() + static_cast<ptrdiff_t>(from));
    return results;
  }

  rediscluster::Command WriteCommand(std::string_view key, uint64_t expiresAt, uint64_t now) const {
    return rediscluster::Command{
        {"EVALSHA", WriteScriptDigest(), "1", owner_->KeyOf(stores::HashOf(key)),
         std::to_string(stores::NodeIdOf(key)), std::to_string(expiresAt), std::to_string(now)},
        3};
  }

  rediscluster::Command DeleteCommand(std::string_view key) const {
    return rediscluster::Command{
        {"ZREM", owner_->KeyOf(stores::HashOf(key)),
         std::to_string(stores::NodeIdOf(key))}};
  }

  const std::shared_ptr<RedisShards> owner_;
  const int index_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<nodestatus::SharedRegistrations> RedisShards::Registrations() {
  return NewRedisRegistrations(*client_, shared_from_this(), prefix_);
}

base::Result<std::shared_ptr<RedisShards>> RedisShards::Connect(
    const stores::RedisSettings& settings, metrics::Registry* metrics) {
  rediscluster::Options options;
  options.seeds = settings.addrs;
  options.metrics = metrics;
  options.user = settings.user;
  if (!settings.password_file.empty()) {
    base::Result<std::string> password = stores::ReadPasswordFile(settings.password_file);
    if (!password.ok()) return password.error();
    options.password = std::move(*password);
  }
  options.timeout = absl::Seconds(settings.timeout_seconds);
  options.connections_per_node = kConnectionsPerMaster;
  std::shared_ptr<ReadCache> cache;
  if (settings.holder_cache_mib > 0) {
    cache = std::make_shared<ReadCache>(settings.prefix, settings.holder_cache_mib << 20);
    ReadCache::Attach(cache, options);
  }
  base::Result<std::unique_ptr<rediscluster::Client>> client =
      rediscluster::Client::Connect(options);
  if (!client.ok()) return client.error();
  return std::make_shared<RedisShards>(std::shared_ptr<rediscluster::Client>(std::move(*client)),
                                       settings.prefix, std::move(cache));
}

RedisShards::RedisShards(std::shared_ptr<rediscluster::Client> client, std::string prefix,
                         std::shared_ptr<ReadCache> cache)
    : cache_(std::move(cache)), client_(std::move(client)), prefix_(std::move(prefix)) {}

ReadCache::ReadCache(std::string prefix, size_t budget_bytes)
    : key_head_(std::move(prefix) + ":{"),
      tag_is_hash_(key_head_.find_first_of("{}") == key_head_.size() - 1) {
  stripes_.reserve(kStripes);
  for (size_t i = 0; i < kStripes; ++i) {
    stripes_.push_back(std::make_unique<stores::HolderCache>(budget_bytes / kStripes));
  }
}

uint16_t ReadCache::SlotOf(std::string_view hash) const {
  if (tag_is_hash_) {
    // The tag holds no '}', so the slot is that of all of it.
    const std::string_view tag = hash.substr(0, hash.find('}'));
    if (!tag.empty()) return rediscluster::SlotOf(tag);
  }
  std::string key = key_head_;
  key.append(hash).push_back('}');
  return rediscluster::SlotOf(key);
}

stores::HolderCache& ReadCache::StripeOf(std::string_view hash) const {
  // By slot, so that a slot is forgotten with its stripe. The slot's bits
  // have nothing to do with the hashing of each stripe's own tables.
  return *stripes_[SlotOf(hash) % kStripes];
}

bool ReadCache::Lookup(std::string_view hash, stores::HolderList* out) {
  // Expiry is judged by the reader and nothing here drops records by a
  // clock, so the cache's rule for a clock going back never applies.
  return StripeOf(hash).Lookup(hash, 0, out);
}

uint64_t ReadCache::Generation(std::string_view hash) const {
  return StripeOf(hash).Generation();
}

bool ReadCache::Admits(std::string_view hash) { return StripeOf(hash).Admits(hash); }

void ReadCache::Fill(std::string_view hash, std::span<const stores::Holder> holders,
                     uint64_t generation) {
  // The first holder's write may go to a master that does not track this
  // read: its slot may have moved, or be migrating, since (see
  // rediscluster::Options::moved).
  if (holders.empty()) return;
  StripeOf(hash).Fill(hash, holders, generation);
}

void ReadCache::Forget(std::string_view hash) {
  const std::string_view one[] = {hash};
  StripeOf(hash).Forget(one);
}

void ReadCache::Clear() {
  for (const auto& stripe : stripes_) stripe->Clear();
}

void ReadCache::ForgetSlots(std::span<const uint16_t> slots) {
  std::array<bool, kStripes> hit{};
  for (uint16_t slot : slots) hit[slot % kStripes] = true;
  for (size_t i = 0; i < kStripes; ++i) {
    if (hit[i]) stripes_[i]->Clear();
  }
}

void ReadCache::Attach(std::shared_ptr<ReadCache> cache, rediscluster::Options& options) {
  options.invalidated = [cache](std::span<const std::string> keys) {
    for (const std::string& key : keys) {
      // Keys of other prefixes, or of the registrations, are not cached.
      std::string_view k = key;
      if (!k.starts_with(cache->key_head_) || !k.ends_with('}')) continue;
      cache->Forget(k.substr(cache->key_head_.size(), k.size() - cache->key_head_.size() - 1));
    }
  };
  options.reset = [cache] { cache->Clear(); };
  options.moved = [cache](std::span<const uint16_t> slots) { cache->ForgetSlots(slots); };
}

namespace {

// A figure of the whole cache: the sum of its stripes'.
uint64_t SumOver(const std::vector<std::unique_ptr<stores::HolderCache>>& stripes,
                 uint64_t (stores::HolderCache::*figure)() const) {
  uint64_t n = 0;
  for (const auto& stripe : stripes) n += ((*stripe).*figure)();
  return n;
}

}  // namespace

uint64_t ReadCache::Hits() const { return SumOver(stripes_, &stores::HolderCache::Hits); }
uint64_t ReadCache::Misses() const { return SumOver(stripes_, &stores::HolderCache::Misses); }
size_t ReadCache::Bytes() const { return SumOver(stripes_, &stores::HolderCache::Bytes); }

std::string RedisShards::KeyOf(std::string_view hash) const {
  std::string key;
  key.reserve(prefix_.size() + hash.size() + 3);
  key.append(prefix_).append(":{").append(hash).push_back('}');
  return key;
}

stores::ShardFactory RedisShards::Factory() {
  return [self = shared_from_this()](int index) -> std::unique_ptr<stores::Shard> {
    return std::make_unique<RedisShard>(self, index);
  };
}

}  // namespace tarsk::sharedstore
