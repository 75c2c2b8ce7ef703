#include "sharedstore/redis_registrations.h"

#include <charconv>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "nlohmann/json.hpp"
#include "rediscluster/client.h"
#include "remotelogs/remotelogs.h"

namespace tarsk::sharedstore {

namespace {

constexpr std::string_view kTag = "NODE_STATUS_MANAGER";

// KEYS[1]: the registrations. ARGV: node id, registration, its UpdatedAt,
// for each node. A registration replaces the stored one unless that one is
// newer: an index node that could not publish for a while must not put back
// what another has since replaced.
constexpr std::string_view kPublishScript = R"lua(
for i = 1, #ARGV, 3 do
  local stored = redis.call('HGET', KEYS[1], ARGV[i])
  local newer = false
  if stored then
    local ok, value = pcall(cjson.decode, stored)
    newer = ok and type(value) == 'table' and tonumber(value.updatedAt) ~= nil and
            tonumber(value.updatedAt) > tonumber(ARGV[i + 2])
  end
  if not newer then redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1]) end
end
return 1
)lua";

std::optional<uint64_t> ParseId(std::string_view text) {
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

base::Error Check(const base::Result<rediscluster::Reply>& result) {
  if (!result.ok()) return result.error();
  if (result->IsError()) return base::Error::New("redis: " + result->str);
  return {};
}

class RedisRegistrations final : public nodestatus::SharedRegistrations {
 public:
  RedisRegistrations(rediscluster::Client& client, std::shared_ptr<const void> owner,
                     std::string prefix)
      : client_(client), owner_(std::move(owner)), key_(prefix + ":nodes") {}

  base::Error Publish(const std::vector<nodestatus::Registration>& registrations) override {
    if (registrations.empty()) return {};
    rediscluster::Command publish{{"EVAL", std::string(kPublishScript), "1", key_}, 3};
    for (const nodestatus::Registration& r : registrations) {
      publish.args.push_back(std::to_string(r.Id));
      publish.args.push_back(nlohmann::json{{"nodeGroupId", r.NodeGroupId},
                                            {"ip", r.IP},
                                            {"updatedAt", r.UpdatedAt}}
                                 .dump());
      publish.args.push_back(std::to_string(r.UpdatedAt));
    }
    return Check(client_.Run(publish));
  }

  base::Result<std::vector<nodestatus::Registration>> Load(int64_t forget_before) override {
    base::Result<rediscluster::Reply> reply = client_.Run(rediscluster::Command{{"HGETALL", key_}});
    if (base::Error err = Check(reply); !err.ok()) return err;
    std::vector<nodestatus::Registration> out;
    rediscluster::Command forget{{"HDEL", key_}};
    std::map<std::string, std::string> bad;
    for (size_t i = 0; i + 1 < reply->elements.size(); i += 2) {
      const std::string& field = reply->elements[i].str;
      const std::string& value = reply->elements[i + 1].str;
      auto parsed = ParseRegistration(field, value);
      if (auto* fault = std::get_if<BadRegistration>(&parsed)) {
        reportOnce(field, value, fault->field);
        bad.emplace(field, value);
        continue;
      }
      auto& r = std::get<nodestatus::Registration>(parsed);
      if (r.UpdatedAt < forget_before) {
        forget.args.push_back(field);
        continue;
      }
      out.push_back(std::move(r));
    }
    // Only records that are still bad stay remembered: the memory follows the
    // store, and a record that was mended and breaks again is told again.
    reported_ = std::move(bad);
    if (forget.args.size() > 2) (void)client_.Run(forget);  // best effort: the next load retries
    return out;
  }

 private:
  void reportOnce(const std::string& field, const std::string& value, const std::string& fault) {
    auto it = reported_.find(field);
    if (it != reported_.end() && it->second == value) return;
    remotelogs::Error(kTag, "skip shared registration of node '" + field.substr(0, 64) +
                                "' in '" + key_ + "': invalid '" + fault + "'");
  }

  rediscluster::Client& client_;
  const std::shared_ptr<const void> owner_;
  const std::string key_;
  // Bad records already told, by field, with the value that was told.
  std::map<std::string, std::string> reported_;
};

}  // namespace

std::variant<nodestatus::Registration, BadRegistration> ParseRegistration(
    std::string_view id_field, std::string_view value) {
  std::optional<uint64_t> id = ParseId(id_field);
  if (!id.has_value()) return BadRegistration{"id"};
  nlohmann::json doc = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return BadRegistration{"value"};
  nodestatus::Registration r;
  r.Id = *id;
  // A member left out reads as its zero value, as the node has always read
  // it; one of another type makes the record unusable.
  if (auto it = doc.find("nodeGroupId"); it != doc.end()) {
    if (!it->is_number_unsigned()) return BadRegistration{"nodeGroupId"};
    r.NodeGroupId = it->get<uint64_t>();
  }
  if (auto it = doc.find("ip"); it != doc.end()) {
    if (!it->is_string()) return BadRegistration{"ip"};
    r.IP = it->get<std::string>();
  }
  if (auto it = doc.find("updatedAt"); it != doc.end()) {
    if (!it->is_number_integer()) return BadRegistration{"updatedAt"};
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) {
      return BadRegistration{"updatedAt"};
    }
    r.UpdatedAt = it->get<int64_t>();
  }
  return r;
}

std::shared_ptr<nodestatus::SharedRegistrations> NewRedisRegistrations(
    rediscluster::Client& client, std::shared_ptr<const void> owner, std::string prefix) {
  return std::make_shared<RedisRegistrations>(client, std::move(owner), std::move(prefix));
}

}  // namespace tarsk::sharedstore
