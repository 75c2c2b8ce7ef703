// The client side of one HTTP/2 connection that carries gRPC calls one after
// another, without a socket: the owner writes what Output() holds and feeds
// in what it reads. It answers what the server asks of every client (its
// SETTINGS acknowledged, its PINGs returned, received data credited back),
// keeps to the server's flow-control windows, and tells whether the current
// call was answered. It decodes no header block: a call counts as answered
// once a gRPC message has begun to arrive on its stream, since an error
// carries none.
//
// Thread-safety: none; one owner at a time.
#ifndef TARSK_TOOLS_BENCH_H2_SESSION_H_
#define TARSK_TOOLS_BENCH_H2_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarsk::bench::h2 {

// The bytes a request takes on the wire: its HEADERS frame and its message
// cut into DATA frames of at most kMaxFramePayload.
uint64_t RequestWireBytes(size_t header_block_bytes, size_t message_bytes);

class Session {
 public:
  // Output() starts with the connection preface and an empty SETTINGS frame.
  Session();

  // Starts a call on the next stream: its HEADERS frame now, then `message`
  // (a whole gRPC message, prefix included; shared, so that one large body
  // serves every connection) in DATA frames as the server's windows allow,
  // the last one ending the stream. Precondition: !InCall().
  void StartCall(std::string_view header_block, std::shared_ptr<const std::string> message);

  // Whether a call was started and the server has not ended its stream.
  bool InCall() const { return call_.stream != 0 && !call_.ended; }

  struct Call {
    uint32_t stream = 0;   // 0: none started yet
    bool answered = false;  // a gRPC message began to arrive
    bool ended = false;     // the server ended the stream (END_STREAM or RST_STREAM)
    bool reset = false;     // ... by RST_STREAM
    bool sent = false;      // every byte of the request is in Output() or was written
  };
  // The current call, or the last one once it ended.
  const Call& call() const { return call_; }

  // Whether the server said it will take no more streams (GOAWAY).
  bool goaway() const { return goaway_; }

  // The bytes to write next, and how many of them were written.
  std::string_view Output() const { return std::string_view(out_).substr(out_pos_); }
  void Consumed(size_t n);

  // Takes bytes read from the connection, in pieces of any size. An error
  // when they break HTTP/2 in a way that ends the connection.
  base::Error Feed(std::string_view bytes);

  // Bytes put in Output() so far that belong to no request: the preface and
  // the answers to the server's frames.
  uint64_t control_bytes() const { return queued_ - request_queued_; }

 private:
  base::Error Handle(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
  // Queues DATA frames of the current request while the windows allow and
  // the output is short.
  void Pump();
  void Append(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
  void EndCall(bool reset);

  std::string out_;
  size_t out_pos_ = 0;
  std::string in_;
  uint64_t queued_ = 0;
  uint64_t request_queued_ = 0;

  uint32_t next_stream_ = 1;
  Call call_;
  std::shared_ptr<const std::string> message_;
  size_t message_sent_ = 0;

  // What the server lets this side send: on the connection, on the current
  // stream, and what a new stream starts with.
  int64_t conn_window_ = 0;
  int64_t stream_window_ = 0;
  int64_t peer_initial_window_ = 0;
  // What this side received and has not yet credited back.
  int64_t conn_unacked_ = 0;
  int64_t stream_unacked_ = 0;
  uint64_t stream_received_ = 0;
  bool goaway_ = false;
};

}  // namespace tarsk::bench::h2

#endif  // TARSK_TOOLS_BENCH_H2_SESSION_H_
