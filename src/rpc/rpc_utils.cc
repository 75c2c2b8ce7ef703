/*
 * Turns gRPC status codes into errors and back. StatusError attaches one fixed error per code as
 * the cause, StatusCode finds it again with Is, and IsConnError judges by that code, falling back
 * to the text only when there is none.
 */
#include "rpc/rpc_utils.h"

#include <array>
#include <string>

namespace tarsk::rpc {
namespace {

// The position is the gRPC code, so the order must not change: index 14 is "Unavailable".
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

// One sentinel per code, so the code survives any wrapping the callers add.
const std::array<base::Error, 17>& Sentinels() {
  static const auto* sentinels = [] {
    auto* s = new std::array<base::Error, 17>();
    // Starts at 1: entry 0 stays the ok error, as code 0 is no failure.
    for (size_t i = 1; i < s->size(); ++i) {
      (*s)[i] = base::Error::New("code = " + std::string(kCodeNames[i]));
    }
    return s;
  }();
  return *sentinels;
}

}  // namespace

base::Error StatusError(int code, std::string_view message) {
  if (code == kCodeOK) return base::Error();
  // A code outside 0..16 would index past the tables; 42, for example, is reported as Unknown.
  if (code < 0 || code >= static_cast<int>(kCodeNames.size())) code = 2;  // Unknown
  std::string text =
      "rpc error: code = " + std::string(kCodeNames[code]) + " desc = " + std::string(message);
  return base::Error::WithCause(std::move(text), Sentinels()[code]);
}

std::optional<int> StatusCode(const base::Error& err) {
  if (err.ok()) return std::nullopt;
  for (size_t i = 1; i < Sentinels().size(); ++i) {
    if (err.Is(Sentinels()[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

bool IsConnError(const base::Error& err) {
  if (err.ok()) return false;
  if (std::optional<int> code = StatusCode(err)) {
    return *code == kCodeUnavailable || *code == kCodeCancelled;
  }
  return err.message().find("code = Canceled") != std::string::npos;
}

}  // namespace tarsk::rpc
