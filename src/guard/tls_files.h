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

// Ok when the private key `file` is closed to users other than its owner:
// no permission bit for the group or others (mode & 077), except read by
// the group when root owns the file (a key that root keeps and lends to the
// node's group on purpose). Else "<file> is readable by other users (mode
// 0644); chmod 600 it", as sshd and PostgreSQL refuse such a key rather
// than use it.
base::Error KeyFileIsPrivate(const std::string& file);

// The same for files: read, then checked as above; CheckPrivateKey also
// checks the file's permissions (KeyFileIsPrivate).
base::Error CheckCertificates(const std::string& file);
base::Error CheckPrivateKey(const std::string& file);
base::Error CheckKeyMatches(const std::string& cert_file, const std::string& key_file);

}  // namespace tarsk::guard

#endif  // TARSK_GUARD_TLS_FILES_H_
