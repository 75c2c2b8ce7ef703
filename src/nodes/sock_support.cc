/*
 * Turns deadlines, exceptions and paths into what the socket calls need, and guards the error
 * callback.
 */
#include "nodes/sock_support.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "base/files.h"

namespace tarsk::nodes::sock_support {

int PollMillis(absl::Time deadline) {
  if (deadline == absl::InfiniteFuture()) return -1;
  absl::Duration left = deadline - absl::Now();
  if (left <= absl::ZeroDuration()) return 0;
  // 0.4 ms left gives 1, since 0 would make the caller poll in a busy loop; the cap keeps a far
  // deadline within int.
  return static_cast<int>(std::min<int64_t>(
      absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1))), 1 << 30));
}

std::string ExceptionText(const std::exception& e) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_category& category = system->code().category();
    // Only in these two categories is the code an errno value.
    if (category == std::generic_category() || category == std::system_category()) {
      return base::files::ErrnoText(system->code().value());
    }
  }
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
  return e.what();
}

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // An equal size is refused too, because the terminating zero byte needs room.
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

void ErrorSink::Set(Func callback) {
  absl::MutexLock lock(&mu_);
  callback_ = std::move(callback);
}

void ErrorSink::Report(const base::Error& error) const {
  try {
    // Called from a copy without mu_, so the callback may itself call Set.
    Func callback;
    {
      absl::MutexLock lock(&mu_);
      callback = callback_;
    }
    if (callback) callback(error);
  } catch (...) {
  }
}

}  // namespace tarsk::nodes::sock_support
