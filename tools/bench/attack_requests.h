// The requests a hostile caller sends to the index port: writeKey calls far
// larger than any edge sends, in the clear or as gzip bombs (a little
// compressed data that inflates to a huge message), so that what the node
// holds while it takes them in can be measured.
//
// Thread-safety: stateless; safe to call from any thread.
#ifndef TARSK_TOOLS_BENCH_ATTACK_REQUESTS_H_
#define TARSK_TOOLS_BENCH_ATTACK_REQUESTS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarsk::bench {

// The wire path of the call both kinds make.
inline constexpr const char* kWriteKeyPath = "/index.IndexService/writeKey";

// A serialized index.WriteKeyRequest of exactly `bytes` bytes (at least 16)
// for node 1 (128 for the few sizes only a two-byte node id makes exact),
// expiring at `expires_at`: the rest is its hash, all 'a'.
std::string HugeWriteKeyRequest(size_t bytes, uint64_t expires_at);

// HugeWriteKeyRequest(bytes, expires_at) compressed with gzip, as the whole
// gRPC message (compressed flag set, prefix included) of a call sent with
// grpc-encoding gzip: about a thousandth of `bytes` in size.
base::Result<std::string> GzipBombMessage(size_t bytes, uint64_t expires_at);

}  // namespace tarsk::bench

#endif  // TARSK_TOOLS_BENCH_ATTACK_REQUESTS_H_
