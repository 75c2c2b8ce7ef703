// One connection of the control socket, and the message reader both sides
// run on it.
//
// Thread-safety: a Conn may be written, read and closed from different
// threads at once; see each method.
#ifndef TARSK_NODES_SOCK_CONN_H_
#define TARSK_NODES_SOCK_CONN_H_

#include <functional>
#include <memory>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "nodes/sock_message.h"

namespace tarsk::nodes {

// One connection. The descriptor is closed when the last owner releases it, so
// Close may race with a reader or writer on another thread without the
// descriptor number being reused under them.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }

  // Writes all of `bytes`; concurrent writes do not interleave. On a
  // non-blocking descriptor, waits for the peer to make room, but gives up
  // with "write: reply not taken within 5s" when all of it is not sent by then.
  base::Error Write(std::string_view bytes);

  // Ends both directions: blocked and later reads return end of stream.
  // Idempotent.
  void Close();

 private:
  const int fd_;
  absl::Mutex write_mu_;
};

// Reads messages from `conn` until a read fails, end of stream, `deadline`
// passes (absl::InfiniteFuture(): never) or a message exceeds
// kMaxSockMessageBytes. Each complete message is decoded and handed to
// `deliver` with `conn` attached, in order; decoding errors go to `on_error`
// (may be empty) and the message is skipped. Unterminated bytes at the end are
// discarded. Exposed for tests.
void ReadCommands(const std::shared_ptr<Conn>& conn, absl::Time deadline,
                  const std::function<void(Command)>& deliver,
                  const std::function<void(const base::Error&)>& on_error);

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_SOCK_CONN_H_
