// Small text helpers of the cluster client's parts.
#ifndef TARSK_REDISCLUSTER_TEXT_H_
#define TARSK_REDISCLUSTER_TEXT_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::rediscluster::internal {

// absl::StrCat takes no std::string_view with Debian's Abseil.
inline std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

inline std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

// The host of "host:port" (or "[v6]:port"), brackets kept.
inline std::string HostOf(std::string_view address) {
  const size_t colon = address.rfind(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(0, colon));
}

}  // namespace tarsk::rediscluster::internal

#endif  // TARSK_REDISCLUSTER_TEXT_H_
