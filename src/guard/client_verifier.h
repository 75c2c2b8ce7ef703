// Client certificates that act as CAs, refused at the TLS handshake.
//
// OpenSSL takes any chain that ends at a CA of the client CA bundle. A
// client certificate that the operator's CA issued as a CA (basicConstraints
// CA:TRUE) can then sign certificates of its own naming any identity, the
// admin one included, and the identity rule, which reads the leaf's URI SANs
// alone, would believe them; only a CA limited to paths of length 0 prevents
// it on its own. This check runs after gRPC has verified the chain, on the
// certificates the client sent.
#ifndef TARSK_GUARD_CLIENT_VERIFIER_H_
#define TARSK_GUARD_CLIENT_VERIFIER_H_

#include <grpcpp/security/tls_certificate_verifier.h>

#include <memory>
#include <string_view>

#include "base/error.h"

namespace tarsk::guard {

// Ok when a client's chain may be trusted: `leaf_pem` is its certificate,
// `chain_pem` what it sent with it (PEM, in the order sent; the leaf may be
// among them). Refused, with the reason: a leaf that may sign certificates
// (a CA), a certificate above the leaf with a URI SAN of this system
// ("tarsk://...", a client identity acting as a CA), and PEM text that does
// not read as certificates.
base::Error CheckClientChain(std::string_view leaf_pem, std::string_view chain_pem);

// For TlsServerCredentialsOptions::set_certificate_verifier when client
// certificates are required: CheckClientChain on every handshake, a refusal
// failing it (the caller sees UNAVAILABLE). Synchronous, no state.
std::shared_ptr<grpc::experimental::CertificateVerifier> ClientChainVerifier();

}  // namespace tarsk::guard

#endif  // TARSK_GUARD_CLIENT_VERIFIER_H_
