#include "guard/client_verifier.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"

namespace tarsk::guard {

namespace {

constexpr absl::string_view kSchemePrefix = "tarsk://";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// OpenSSL keeps failures in a per-thread queue, and this runs on a thread
// of gRPC's that goes on to other TLS work.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

// Never asks a terminal for a passphrase, whatever the text claims.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Every certificate of `pem`; nothing when some text in it is not one.
std::optional<std::vector<Cert>> Certificates(std::string_view pem) {
  ERR_clear_error();
  std::vector<Cert> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::nullopt;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    out.emplace_back(cert);
  }
  // The end of the text shows as "no start line"; anything else is a
  // certificate that did not read.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    return std::nullopt;
  }
  return out;
}

// The first URI SAN of `cert` that names an identity of this system.
std::optional<std::string> IdentityURI(X509* cert) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return std::nullopt;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    const absl::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                 static_cast<size_t>(ASN1_STRING_length(uri)));
    // Scheme names know no letter case.
    if (absl::StartsWithIgnoreCase(text, kSchemePrefix)) return std::string(text);
  }
  return std::nullopt;
}

class Verifier final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)> /*callback*/,
              grpc::Status* sync_status) override {
    const grpc::string_ref leaf = request->peer_cert();
    const grpc::string_ref chain = request->peer_cert_full_chain();
    base::Error refused = CheckClientChain(std::string_view(leaf.data(), leaf.size()),
                                           std::string_view(chain.data(), chain.size()));
    *sync_status = refused.ok() ? grpc::Status::OK
                                : grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                               "client certificate refused: " + refused.message());
    return true;
  }
  // Verify never leaves work pending.
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest* /*request*/) override {}
};

}  // namespace

base::Error CheckClientChain(std::string_view leaf_pem, std::string_view chain_pem) {
  ClearErrors clear;
  std::optional<std::vector<Cert>> leaf = Certificates(leaf_pem);
  if (!leaf.has_value() || leaf->empty()) {
    return base::Error::New("the client certificate does not read");
  }
  X509* own = (*leaf)[0].get();
  // Any way OpenSSL would take it as an issuer: CA:TRUE, or keyCertSign
  // without basic constraints.
  if (X509_check_ca(own) != 0) return base::Error::New("the client certificate is a CA");
  std::optional<std::vector<Cert>> chain = Certificates(chain_pem);
  if (!chain.has_value()) return base::Error::New("the client's certificate chain does not read");
  for (const Cert& cert : *chain) {
    if (X509_cmp(cert.get(), own) == 0) continue;
    if (std::optional<std::string> uri = IdentityURI(cert.get())) {
      return base::Error::New("a certificate above the client's names " + *uri +
                              ": a client certificate acting as a CA");
    }
  }
  return {};
}

std::shared_ptr<grpc::experimental::CertificateVerifier> ClientChainVerifier() {
  return grpc::experimental::ExternalCertificateVerifier::Create<Verifier>();
}

}  // namespace tarsk::guard
