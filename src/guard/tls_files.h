// Checks of TLS files with OpenSSL, so that a file the server could not use
// stops the start, or is not served once it runs, instead of failing every
// handshake. Texts name the file and the reason, never the file's content.
#ifndef TARSK_GUARD_TLS_FILES_H_
#define TARSK_GUARD_TLS_FILES_H_

#include <string>

#include "base/error.h"

namespace tarsk::guard {

// The content of `file`, or "cannot read <file>: <reason>".
base::Result<std::string> ReadPem(const std::string& file);

// Ok when `pem`, the content of `file`, holds at least one certificate.
base::Error HasCertificate(const std::string& pem, const std::string& file);

// Ok when `pem`, the content of `file`, holds a private key that needs no
// passphrase.
base::Error HasPrivateKey(const std::string& pem, const std::string& file);

// Ok when the key in `key_pem` belongs to the first certificate in
// `cert_pem` (both already checked on their own).
base::Error KeyMatches(const std::string& cert_pem, const std::string& key_pem,
                       const std::string& cert_file, const std::string& key_file);

// The same for files: read, then checked as above.
base::Error CheckCertificates(const std::string& file);
base::Error CheckPrivateKey(const std::string& file);
base::Error CheckKeyMatches(const std::string& cert_file, const std::string& key_file);

}  // namespace tarsk::guard

#endif  // TARSK_GUARD_TLS_FILES_H_
