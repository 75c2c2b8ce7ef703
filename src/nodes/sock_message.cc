#include "nodes/sock_message.h"

#include <algorithm>
#include <utility>

#include "nodes/sock_conn.h"

namespace tarsk::nodes {
namespace {

using base::Error;
using base::Result;
using Json = nlohmann::json;

// Commands are flat; this leaves room for any sensible params.
constexpr int kMaxCommandDepth = 32;

// The deepest nesting of arrays and objects in `text`, brackets inside
// strings not counted; malformed text is the parser's to refuse.
int JsonDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string DumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string Command::Encode() const {
  return "{\"code\":" + DumpJson(Json(Code)) +
         ",\"params\":" + (Params.is_object() ? DumpJson(Params) : "null") + "}";
}

Result<Command> Command::Decode(std::string_view line) {
  // The JSON library decodes any depth without recursing, but copying,
  // comparing and encoding a value recurse once per level: a message of a few
  // hundred kilobytes of brackets would overflow the stack of whoever touches
  // its params next. And it takes a NUL byte for the end of the text.
  if (line.find('\0') != std::string_view::npos) {
    return Error::New("invalid command: NUL byte in the message");
  }
  if (JsonDepth(line) > kMaxCommandDepth) {
    return Error::New("invalid command: nested deeper than " + std::to_string(kMaxCommandDepth) +
                      " levels");
  }
  Json value;
  try {
    value = Json::parse(line);
  } catch (const Json::exception& e) {
    return Error::New(std::string("invalid command: ") + e.what());
  }
  if (!value.is_object()) return Error::New("invalid command: not an object");
  Command command;
  if (auto it = value.find("code"); it != value.end()) {
    if (it->is_string()) {
      command.Code = it->get<std::string>();
    } else if (!it->is_null()) {
      return Error::New("invalid command: 'code' is not text");
    }
  }
  if (auto it = value.find("params"); it != value.end()) {
    if (!it->is_object() && !it->is_null()) {
      return Error::New("invalid command: 'params' is not an object");
    }
    command.Params = std::move(*it);
  }
  return command;
}

Error Command::Reply(const Command& reply) const {
  if (conn == nullptr) return Error();
  return conn->Write(reply.Encode() + "\n");
}

Error Command::ReplyOk() const { return Reply(Command{"ok", nullptr, nullptr}); }

bool MessageSplitter::Append(std::string_view bytes,
                             const std::function<void(std::string_view)>& on_message) {
  buffer_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = buffer_.find('\n', scanned_)) != std::string::npos; scanned_ = nl + 1) {
    on_message(std::string_view(buffer_).substr(start, nl - start));
    start = nl + 1;
  }
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  if (buffer_.size() > kMaxSockMessageBytes) {
    buffer_.clear();
    scanned_ = 0;
    return false;
  }
  return true;
}

Error MessageTooLong() {
  return Error::New("message longer than " + std::to_string(kMaxSockMessageBytes) + " bytes");
}

}  // namespace tarsk::nodes
