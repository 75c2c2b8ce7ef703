/*
 * Turns the registry's entries into JSON text and back, and moves that text to and from disk.
 * Encoding assembles the object by hand and leaves only the IP to the JSON library; decoding
 * parses the whole text first, then checks each member before reading it. Malformed text is
 * reported through the result's error, not thrown, beside the entries that could be kept. No lock
 * is taken here.
 */
#include "nodestatus/cache_file.h"

#include <charconv>
#include <map>
#include <utility>

#include "base/files.h"
#include "nlohmann/json.hpp"

namespace tarsk::nodestatus {
namespace {

// The IP is the one free-form field, so it goes through the library for quoting and escaping. The
// replace handler matters: with the default one, dump() throws on bytes that are not valid UTF-8.
std::string EncodeStatus(const Status& s) {
  std::string out = "{\"id\":" + std::to_string(s.Id) +
                    ",\"nodeGroupId\":" + std::to_string(s.NodeGroupId) +
                    ",\"ip\":" + nlohmann::json(s.IP).dump(-1, ' ', false,
                                                            nlohmann::json::error_handler_t::replace) +
                    ",\"isOk\":" + (s.IsOk.load() ? "true" : "false") +
                    ",\"updatedAt\":" + std::to_string(s.UpdatedAt) + "}";
  return out;
}

}  // namespace

ParsedCache ParseCache(std::string_view text) {
  ParsedCache parsed;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    parsed.error = e.what();
    return parsed;
  }
  if (doc.is_null()) return parsed;
  if (!doc.is_object()) {
    parsed.error = "cache file does not hold an object";
    return parsed;
  }
  // Lenient: a member of the wrong shape is skipped and the first problem
  // reported; the others still come back.
  auto skip = [&](const std::string& why) {
    if (parsed.error.empty()) parsed.error = why;
  };
  // Named references rather than a structured binding: clang before 16 cannot
  // capture a binding in the lambda below, and the fuzzing tree uses clang 14.
  for (const auto& member : doc.items()) {
    const std::string& name = member.key();
    const nlohmann::json& value = member.value();
    uint64_t key = 0;
    // The whole name has to be a decimal uint64: "12x" stops before the end, "-1" and "" give an
    // error, and a value past 64 bits is out of range.
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), key);
    // An absent field passes and takes its default below, but a present one must have the right
    // type, null included. Checking first matters because value() throws when the stored type does
    // not convert.
    auto fieldOk = [&](const char* field, bool (nlohmann::json::*is)() const noexcept) {
      return !value.contains(field) || (value.at(field).*is)();
    };
    if (ec != std::errc() || p != name.data() + name.size() || !value.is_object() ||
        !fieldOk("id", &nlohmann::json::is_number_unsigned) ||
        !fieldOk("nodeGroupId", &nlohmann::json::is_number_unsigned) ||
        !fieldOk("ip", &nlohmann::json::is_string) || !fieldOk("isOk", &nlohmann::json::is_boolean) ||
        !fieldOk("updatedAt", &nlohmann::json::is_number_integer)) {
      skip("member '" + name + "' has a wrong type");
      continue;
    }
    auto s = std::make_shared<Status>();
    // A missing "id" reads as 0, so such a member is kept only under the name "0".
    s->Id = value.value("id", uint64_t{0});
    // An entry filed under another id could never be aged out: the health
    // pass removes entries by their own id.
    if (s->Id != key) {
      skip("member '" + name + "' holds the id " + std::to_string(s->Id));
      continue;
    }
    s->NodeGroupId = value.value("nodeGroupId", uint64_t{0});
    s->IP = value.value("ip", std::string());
    s->IsOk.store(value.value("isOk", false));
    s->UpdatedAt = value.value("updatedAt", int64_t{0});
    parsed.entries.emplace_back(key, std::move(s));
  }
  return parsed;
}

std::string EncodeCache(const std::vector<std::pair<uint64_t, const Status*>>& nodes) {
  // emplace keeps the first of two pairs with the same id, so no member name is written twice.
  std::map<std::string, const Status*> ordered;
  for (const auto& [id, status] : nodes) ordered.emplace(std::to_string(id), status);
  std::string out = "{";
  bool first = true;
  for (const auto& [name, status] : ordered) {
    if (!first) out += ",";
    first = false;
    out += "\"" + name + "\":" + EncodeStatus(*status);
  }
  out += "}";
  return out;
}

std::optional<std::string> ReadCacheFile(const std::string& path) {
  base::Result<std::string> data = base::files::ReadFile(path);
  if (!data.ok() || data->empty()) return std::nullopt;
  return std::move(*data);
}

base::Error WriteCacheFile(const std::string& path, const std::string& text) {
  return base::files::WriteFileAtomic(path, text, 0666);
}

}  // namespace tarsk::nodestatus
