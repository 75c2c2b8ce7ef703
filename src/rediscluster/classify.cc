#include "rediscluster/classify.h"

#include <charconv>

#include "rediscluster/client.h"
#include "rediscluster/text.h"

namespace tarsk::rediscluster::internal {

namespace {

bool HasWord(std::string_view text, std::string_view word) {
  return text.starts_with(word) && (text.size() == word.size() || text[word.size()] == ' ');
}

// "MOVED 3999 127.0.0.1:6381" / "ASK ...": the slot and the address, where an
// empty host means the host of the node that answered.
bool ParseRedirect(std::string_view text, std::string_view asked, uint16_t* slot,
                   std::string* address) {
  const size_t first = text.find(' ');
  const size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view slot_text = text.substr(first + 1, second - first - 1);
  int value = -1;
  auto [end, ec] = std::from_chars(slot_text.data(), slot_text.data() + slot_text.size(), value);
  if (ec != std::errc() || end != slot_text.data() + slot_text.size() || value < 0 ||
      value >= kSlots) {
    return false;
  }
  std::string_view target = text.substr(second + 1);
  if (target.empty()) return false;
  *slot = static_cast<uint16_t>(value);
  if (target.front() == ':') {
    *address = Cat({HostOf(asked), target});
  } else if (const size_t colon = target.rfind(':');
             colon != std::string_view::npos && target.front() != '[' &&
             target.substr(0, colon).find(':') != std::string_view::npos) {
    // An IPv6 node, named without brackets: bracketed as the slot map has it,
    // so that both name the same node (and its pool) alike.
    *address = Cat({"[", target.substr(0, colon), "]", target.substr(colon)});
  } else {
    *address = std::string(target);
  }
  return true;
}

}  // namespace

Verdict Classify(const redisReply* reply, std::string_view asked) {
  Verdict v;
  if (reply->type != REDIS_REPLY_ERROR) return v;
  v.text = std::string_view(reply->str, reply->len);
  if (HasWord(v.text, "MOVED") && ParseRedirect(v.text, asked, &v.slot, &v.address)) {
    v.kind = Verdict::Kind::kMoved;
  } else if (HasWord(v.text, "ASK") && ParseRedirect(v.text, asked, &v.slot, &v.address)) {
    v.kind = Verdict::Kind::kAsk;
  } else if (HasWord(v.text, "TRYAGAIN") || HasWord(v.text, "CLUSTERDOWN") ||
             HasWord(v.text, "LOADING")) {
    v.kind = Verdict::Kind::kTransient;
  }
  return v;
}

}  // namespace tarsk::rediscluster::internal
