// The control socket's messages: the Command type and its wire form, and the
// splitting of a byte stream into messages.
//
// Wire format: each message is one Command encoded as compact JSON with "code"
// first and "params" second ("params": null when there are none), followed by
// one newline byte. Messages are limited to kMaxSockMessageBytes (newline
// excluded).
//
// Thread-safety: Command is a value; MessageSplitter is used by one thread at
// a time.
#ifndef TARSK_NODES_SOCK_MESSAGE_H_
#define TARSK_NODES_SOCK_MESSAGE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarsk::nodes {

inline constexpr size_t kMaxSockMessageBytes = 1 << 20;

class Conn;

// The only message type, in both directions.
struct Command {
  std::string Code;
  nlohmann::json Params;       // an object, or null
  std::shared_ptr<Conn> conn;  // set on received commands; never encoded

  // The wire form without the newline. Never fails: text that is not valid
  // UTF-8 is replaced.
  std::string Encode() const;

  // Parses one message (without its newline). Fails unless the text is a JSON
  // object whose "code", if present, is text and whose "params", if present,
  // is an object or null; also for a NUL byte or nesting deeper than 32
  // levels.
  static base::Result<Command> Decode(std::string_view line);

  // Writes `reply` to the connection this command came on; does nothing (and
  // succeeds) for a command without a connection.
  base::Error Reply(const Command& reply) const;
  // Reply with code "ok" and no params.
  base::Error ReplyOk() const;
};

// Splits a byte stream into messages at newline bytes. Pure; used by both
// sides of the socket and exposed for tests and fuzzing.
class MessageSplitter {
 public:
  // Appends `bytes` and hands every message completed by them to `on_message`
  // (without its newline), in order. Returns false, and keeps nothing, once
  // an unterminated message has grown past kMaxSockMessageBytes: the stream
  // cannot be resynchronised and must be dropped.
  bool Append(std::string_view bytes, const std::function<void(std::string_view)>& on_message);
  // Bytes of the unterminated message held so far.
  size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no newline
};

// The error that ends the reading of a stream whose message outgrew
// kMaxSockMessageBytes.
base::Error MessageTooLong();

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_SOCK_MESSAGE_H_
