// Where a command process finds the control socket of the node of a root.
//
// A node listens at $TMPDIR/tarsk-index.sock (/tmp when TMPDIR is unset).
// The packaged service gives its node a runtime directory of its own,
// /run/tarsk-index, as TMPDIR, so that no other user can take the socket's
// path first; an operator's shell knows nothing of that TMPDIR. A command run
// without TMPDIR therefore also looks there, and takes the socket it finds
// only when the node answering it is the node of this command's root.
//
// Thread-safety: stateless.
#ifndef TARSK_NODES_SOCK_LOCATE_H_
#define TARSK_NODES_SOCK_LOCATE_H_

#include <memory>
#include <string>
#include <string_view>

#include "nodes/sock.h"

namespace tarsk::nodes {

// The runtime directory the packaged unit gives the node (its TMPDIR).
inline constexpr std::string_view kServiceRuntimeDir = "/run/tarsk-index";

// The endpoint of the node of `root` named `name`, for a command process:
// Sock::PathFor(name), unless TMPDIR is unset or empty, nothing listens
// there, and a node whose executable lies under `root` listens in
// `runtime_dir`. Its client believes a listener run by root, by this
// process's user or by the owner of `root`.
std::unique_ptr<Sock> CommandSock(std::string_view name, const std::string& root,
                                  std::string_view runtime_dir = kServiceRuntimeDir);

}  // namespace tarsk::nodes

#endif  // TARSK_NODES_SOCK_LOCATE_H_
