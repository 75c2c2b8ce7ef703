// What a reply asks of whoever sent its command: the one reading of a
// cluster's redirections and retry signals, shared by the batch runner and
// the shared connections.
#ifndef TARSK_REDISCLUSTER_CLASSIFY_H_
#define TARSK_REDISCLUSTER_CLASSIFY_H_

#include <hiredis/hiredis.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarsk::rediscluster::internal {

struct Verdict {
  enum class Kind {
    kFinal,      // the command's answer (an error the server gave included)
    kMoved,      // the slot is served elsewhere for good: `slot` at `address`
    kAsk,        // this key only, once, at `address` after ASKING
    kTransient,  // the cluster reconfigures (TRYAGAIN, CLUSTERDOWN, LOADING)
  };
  Kind kind = Kind::kFinal;
  uint16_t slot = 0;
  std::string address;
  // The server's error text; empty for a reply that is no error.
  std::string_view text;
};

// `asked`: the node that answered, whose host stands in for an empty one in
// a redirection. A redirection that does not parse is final: sending the
// command again would get it again.
Verdict Classify(const redisReply* reply, std::string_view asked);

}  // namespace tarsk::rediscluster::internal

#endif  // TARSK_REDISCLUSTER_CLASSIFY_H_
