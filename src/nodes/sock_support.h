// Small helpers the control socket's client, server and handler threads share.
// Internal to the socket; not part of its contract.
#ifndef TARSK_NODES_SOCK_SUPPORT_H_
#define TARSK_NODES_SOCK_SUPPORT_H_

#include <sys/un.h>

#include <exception>
#include <functional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/error.h"

namespace tarsk::nodes::sock_support {

// Milliseconds until `deadline` for poll(2), rounded up so a wait never ends
// early; -1 for absl::InfiniteFuture().
int PollMillis(absl::Time deadline);

// The text of a caught exception: the errno text of a system error, "out of
// memory" for a failed allocation, what() otherwise.
std::string ExceptionText(const std::exception& e);

// Fills `addr`; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un* addr);

// The OnError callback of a client or server. Thread-safe.
class ErrorSink {
 public:
  using Func = std::function<void(const base::Error&)>;

  void Set(Func callback);
  // Hands `error` to the callback, if any. Never throws, whatever the
  // callback does: reporting is the last resort of every failure path.
  void Report(const base::Error& error) const;

 private:
  mutable absl::Mutex mu_;
  Func callback_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarsk::nodes::sock_support

#endif  // TARSK_NODES_SOCK_SUPPORT_H_
