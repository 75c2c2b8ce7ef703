// Certificates made at test time by scripts/dev-certs.sh (the openssl
// program), as an operator trying TLS would make them.
#ifndef TARSK_TESTS_GUARD_CERTS_H_
#define TARSK_TESTS_GUARD_CERTS_H_

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/child_process.h"

namespace tarsk::guard {

// Makes a CA, a server certificate for 127.0.0.1/::1/localhost, an admin
// certificate and one per node id in `dir`; the script's error output when
// it fails, else empty.
inline std::string MakeCerts(const std::string& dir, const std::vector<std::string>& node_ids) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> argv = {"/bin/bash", TARSK_SOURCE_DIR "/scripts/dev-certs.sh", dir};
  argv.insert(argv.end(), node_ids.begin(), node_ids.end());
  test_support::ToolRun run = test_support::RunTool(argv, dir, std::chrono::seconds(60));
  if (run.status == 0) return "";
  return "dev-certs.sh failed (" + std::to_string(run.status.value_or(-1)) + "): " + run.err;
}

}  // namespace tarsk::guard

#endif  // TARSK_TESTS_GUARD_CERTS_H_
