// An in-process development control plane for tests, recording what it receives.
#ifndef TARSK_TESTS_TEST_SUPPORT_CONTROL_PLANE_H_
#define TARSK_TESTS_TEST_SUPPORT_CONTROL_PLANE_H_

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "configs/api_config.h"
#include "devcp/control_plane.h"

namespace tarsk::test_support {

class LocalControlPlane {
 public:
  static constexpr const char* kNodeId = "node-7";
  static constexpr const char* kSecret = "dev-secret";

  explicit LocalControlPlane(configs::IndexNodeConfig config = {}) {
    devcp::Options options;
    options.node_id = kNodeId;
    options.secret = kSecret;
    options.config = config;
    auto plane = devcp::ControlPlane::Start(options, [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(nlohmann::ordered_json::parse(line));
    });
    if (!plane.ok()) throw std::runtime_error(plane.error().message());
    plane_ = std::move(*plane);
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(plane_->port()); }

  // A client configuration for this control plane; `secret` overrides the right one.
  configs::APIConfig ClientConfig(std::string secret = kSecret) const {
    configs::APIConfig config;
    config.RPCEndpoints = {Endpoint()};
    config.NodeId = kNodeId;
    config.Secret = std::move(secret);
    return config;
  }

  // The lines received so far whose "kind" is `kind` (all when empty).
  std::vector<nlohmann::ordered_json> Lines(const std::string& kind = "") const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : lines_) {
      if (kind.empty() || line["kind"] == kind) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::ordered_json> lines_;
  std::unique_ptr<devcp::ControlPlane> plane_;
};

}  // namespace tarsk::test_support

#endif  // TARSK_TESTS_TEST_SUPPORT_CONTROL_PLANE_H_
