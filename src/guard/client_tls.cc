/*
 * Declares the TLS options of the command-line tools and opens gRPC channels from their values.
 * AddOptions binds each option to a field of tls, which is filled when app parses, so tls must
 * live until then. Dial later reads the files named there; with an empty ca_file it opens a
 * plaintext channel and ignores the other fields.
 */
#include "guard/client_tls.h"

#include "base/files.h"

namespace tarsk::guard {

void AddOptions(CLI::App& app, ClientTls& tls, const std::string& env_prefix) {
  CLI::Option* ca =
      app.add_option("--tls-ca", tls.ca_file,
                     "call over TLS, trusting the PEM CA bundle FILE for the node's certificate")
          ->envname(env_prefix + "TLS_CA")
          ->check(CLI::ExistingFile);
  CLI::Option* cert =
      app.add_option("--cert", tls.cert_file,
                     "with --tls-ca: present the PEM client certificate chain FILE")
          ->envname(env_prefix + "CERT")
          ->check(CLI::ExistingFile);
  CLI::Option* key = app.add_option("--key", tls.key_file, "the PEM private key of --cert")
                         ->envname(env_prefix + "KEY")
                         ->check(CLI::ExistingFile);
  CLI::Option* name =
      app.add_option("--tls-server-name", tls.server_name,
                     "with --tls-ca: check the node's certificate for this name, not the "
                     "target's host");
  // needs() works in one direction, so --cert and --key each name the other, and --key requires
  // --tls-ca by way of --cert.
  cert->needs(key)->needs(ca);
  key->needs(cert);
  name->needs(ca);
}

base::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& target, const ClientTls& tls,
                                                  grpc::ChannelArguments args) {
  if (!tls.on()) return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  grpc::SslCredentialsOptions options;
  // The files are read on each call, so a replaced certificate takes effect with the next Dial.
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
  // Changes only the name checked in the certificate; the connection still goes to target.
  if (!tls.server_name.empty()) args.SetSslTargetNameOverride(tls.server_name);
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(options), args);
}

}  // namespace tarsk::guard
