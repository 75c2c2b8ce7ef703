// The registrations of edge nodes that index nodes share through the cluster:
// one Redis hash "<prefix>:nodes", field the node id in decimal, value its
// group, IP and registration time as JSON ({"nodeGroupId", "ip",
// "updatedAt"}).
//
// Every index node on the cluster reads every record at each health pass, so
// one record that cannot be read (written by hand, by another version, or
// damaged) must cost that record only: it is skipped, and said once in the
// log with the node id and the field, until its value changes.
//
// Thread-safety: as nodestatus::SharedRegistrations (one call at a time).
#ifndef TARSK_SHAREDSTORE_REDIS_REGISTRATIONS_H_
#define TARSK_SHAREDSTORE_REDIS_REGISTRATIONS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "nodestatus/manager.h"

namespace tarsk::rediscluster {
class Client;
}

namespace tarsk::sharedstore {

// One stored record read back: the registration, or why it cannot be used
// (the JSON field at fault, "id" for the hash field, "value" for a value that
// is not a JSON object).
struct BadRegistration {
  std::string field;
};
std::variant<nodestatus::Registration, BadRegistration> ParseRegistration(
    std::string_view id_field, std::string_view value);

// `client` must outlive what is returned; `owner` (may be null) is kept alive
// with it.
std::shared_ptr<nodestatus::SharedRegistrations> NewRedisRegistrations(
    rediscluster::Client& client, std::shared_ptr<const void> owner, std::string prefix);

}  // namespace tarsk::sharedstore

#endif  // TARSK_SHAREDSTORE_REDIS_REGISTRATIONS_H_
