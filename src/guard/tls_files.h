// Start-time checks of the TLS files with OpenSSL, so that a file the server
// could not use stops the start instead of failing every handshake later.
// Texts name the file and the reason, never the file's content.
#ifndef TARSK_GUARD_TLS_FILES_H_
#define TARSK_GUARD_TLS_FILES_H_

#include <string>

#include "base/error.h"

namespace tarsk::guard {

// Ok when `file` can be read and holds at least one PEM certificate.
base::Error CheckCertificates(const std::string& file);

// Ok when `file` can be read and holds a PEM private key that needs no
// passphrase.
base::Error CheckPrivateKey(const std::string& file);

// Ok when the key in `key_file` belongs to the first certificate in
// `cert_file` (both already checked on their own).
base::Error CheckKeyMatches(const std::string& cert_file, const std::string& key_file);

}  // namespace tarsk::guard

#endif  // TARSK_GUARD_TLS_FILES_H_
