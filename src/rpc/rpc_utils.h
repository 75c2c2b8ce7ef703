// Errors of control-plane calls.
//
// A failed call comes back as a base::Error whose text reads like
// "rpc error: code = Unavailable desc = connection refused" and that still
// carries the numeric gRPC status code (StatusCode below). Callers use
// IsConnError to tell an unreachable control plane, which they only print to
// the console, from a refusal, which they log for the operator.
//
// Thread-safety: stateless; safe from any thread.
#ifndef TARSK_RPC_RPC_UTILS_H_
#define TARSK_RPC_RPC_UTILS_H_

#include <optional>
#include <string_view>

#include "base/error.h"

namespace tarsk::rpc {

// gRPC status codes the callers look at (the numbering is gRPC's).
inline constexpr int kCodeOK = 0;
inline constexpr int kCodeCancelled = 1;
inline constexpr int kCodeDeadlineExceeded = 4;
inline constexpr int kCodePermissionDenied = 7;
inline constexpr int kCodeUnavailable = 14;

// An error for a call that ended with gRPC status `code` (1..16) and `message`;
// ok for code 0.
base::Error StatusError(int code, std::string_view message);

// The status code an error carries, or nothing for errors that did not come
// from a call's status (and for ok).
std::optional<int> StatusCode(const base::Error& err);

// True when the control plane could not be reached or the call was cancelled:
// status UNAVAILABLE or CANCELLED; for errors without a status, when the text
// contains "code = Canceled".
bool IsConnError(const base::Error& err);

}  // namespace tarsk::rpc

#endif  // TARSK_RPC_RPC_UTILS_H_
