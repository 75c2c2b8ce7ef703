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

// Client certificates of a CA with no limit on the length of its paths, as
// an operator's CA may be, made with the openssl program in `dir`: the CA
// (root.pem); ordinary leaves node-1.pem and admin.pem; ca-node-2.pem, a
// leaf for node 2 that is itself a CA; forged-admin.pem, an admin leaf it
// signed, followed by it; issuer.pem, an intermediate CA naming no node,
// and issued-node-3.pem, a leaf for node 3 it signed, followed by it. Each
// key beside its certificate as NAME-key.pem. The error output when it
// fails, else empty.
inline std::string MakeIssuingClientCerts(const std::string& dir) {
  static constexpr const char* kScript = R"sh(
set -euo pipefail
cd "$1"
umask 077
key() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1-key.pem" 2>/dev/null
}
# sign NAME ISSUER BASIC_CONSTRAINTS KEY_USAGE [SUBJECT_ALT_NAME]
sign() {
  key "$1"
  printf '%s\n' "basicConstraints=critical,$3" "keyUsage=critical,$4" \
    "extendedKeyUsage=clientAuth" "subjectKeyIdentifier=hash" \
    "authorityKeyIdentifier=keyid" ${5:+"subjectAltName=$5"} >"$1.ext"
  openssl req -new -key "$1-key.pem" -subj "/CN=$1" |
    openssl x509 -req -CA "$2.pem" -CAkey "$2-key.pem" -set_serial "0x$(openssl rand -hex 16)" \
      -days 30 -sha256 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
key root
openssl req -x509 -new -key root-key.pem -subj "/CN=client root" -days 30 -sha256 -out root.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
sign node-1 root CA:FALSE digitalSignature URI:tarsk://node/1
sign admin root CA:FALSE digitalSignature URI:tarsk://admin
sign ca-node-2 root CA:TRUE digitalSignature,keyCertSign URI:tarsk://node/2
sign forged-admin ca-node-2 CA:FALSE digitalSignature URI:tarsk://admin
sign issuer root CA:TRUE keyCertSign,cRLSign
sign issued-node-3 issuer CA:FALSE digitalSignature URI:tarsk://node/3
cat ca-node-2.pem >>forged-admin.pem
cat issuer.pem >>issued-node-3.pem
)sh";
  std::filesystem::create_directories(dir);
  test_support::ToolRun run =
      test_support::RunTool({"/bin/bash", "-c", kScript, "make-certs", dir}, dir,
                            std::chrono::seconds(60));
  if (run.status == 0) return "";
  return "making certificates failed (" + std::to_string(run.status.value_or(-1)) + "): " + run.err;
}

}  // namespace tarsk::guard

#endif  // TARSK_TESTS_GUARD_CERTS_H_
