#include "guard/client_tls.h"

#include "base/files.h"

namespace tarsk::guard {

std::string UsageError(const ClientTls& tls) {
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    return tls.cert_file.empty() ? "--key needs --cert" : "--cert needs --key";
  }
  if (!tls.on()) {
    if (!tls.cert_file.empty()) return "--cert and --key need --tls-ca";
    if (!tls.server_name.empty()) return "--tls-server-name needs --tls-ca";
  }
  return "";
}

base::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& target, const ClientTls& tls,
                                                  grpc::ChannelArguments args) {
  if (!tls.on()) return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  grpc::SslCredentialsOptions options;
  base::Result<std::string> roots = base::files::ReadFile(tls.ca_file);
  if (!roots.ok()) return roots.error();
  options.pem_root_certs = std::move(*roots);
  if (!tls.cert_file.empty()) {
    base::Result<std::string> chain = base::files::ReadFile(tls.cert_file);
    if (!chain.ok()) return chain.error();
    base::Result<std::string> key = base::files::ReadFile(tls.key_file);
    if (!key.ok()) return key.error();
    options.pem_cert_chain = std::move(*chain);
    options.pem_private_key = std::move(*key);
  }
  if (!tls.server_name.empty()) args.SetSslTargetNameOverride(tls.server_name);
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(options), args);
}

}  // namespace tarsk::guard
