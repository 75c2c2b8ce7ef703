/*
 * Joins a client half and a server half at one socket path, giving both the same trusted users and
 * error callback.
 */
#include "nodes/sock.h"

#include <cstdlib>
#include <utility>

namespace tarsk::nodes {

std::string Sock::PathFor(std::string_view name) {
  const char* dir = std::getenv("TMPDIR");
  std::string base = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  return base + "/" + std::string(name) + ".sock";
}

Sock::Sock(std::string_view name, SockOptions options)
    : Sock(AtPathTag{}, PathFor(name), options) {}

// client_ is declared before server_, so it copies `path` before the server's initializer moves
// from it. Swapping the two members would reverse that order.
Sock::Sock(AtPathTag, std::string path, SockOptions options)
    : client_(path, options.trusted_uids), server_(std::move(path), options) {}

std::unique_ptr<Sock> Sock::AtPath(std::string path, SockOptions options) {
  return std::unique_ptr<Sock>(new Sock(AtPathTag{}, std::move(path), options));
}

void Sock::OnError(ErrorFunc callback) {
  client_.OnError(callback);
  server_.OnError(std::move(callback));
}

}  // namespace tarsk::nodes
