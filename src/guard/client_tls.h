// The calling side of a TLS index port, for the tools and the tests: channel
// credentials from PEM files, as the tools' --tls-ca, --cert, --key and
// --tls-server-name options give them (AddOptions).
#ifndef TARSK_GUARD_CLIENT_TLS_H_
#define TARSK_GUARD_CLIENT_TLS_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "CLI/CLI.hpp"
#include "base/error.h"

namespace tarsk::guard {

struct ClientTls {
  // PEM CA bundle that signed the server's certificate; empty: plaintext.
  std::string ca_file;
  // The caller's own certificate chain and key, for a port that asks for
  // client certificates; both or neither.
  std::string cert_file;
  std::string key_file;
  // The name the server's certificate is checked against instead of the
  // target's host; empty: the host.
  std::string server_name;
  bool on() const { return !ca_file.empty(); }
};

// The options above on `app`, with the environment variables <env_prefix>TLS_CA,
// <env_prefix>CERT and <env_prefix>KEY; combinations that make no sense (a
// certificate without its key, a client certificate or server name without
// --tls-ca) and files that are not there are usage errors.
void AddOptions(CLI::App& app, ClientTls& tls, const std::string& env_prefix);

// A channel to `target` ("host:port") with `args`, over TLS when tls.on().
// Errors name a file that cannot be read.
base::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& target, const ClientTls& tls,
                                                  grpc::ChannelArguments args = {});

}  // namespace tarsk::guard

#endif  // TARSK_GUARD_CLIENT_TLS_H_
