/*
 * Tells whether PEM files hold what a TLS server needs, by parsing them with OpenSSL and throwing
 * the result away. HasCertificate, HasPrivateKey and KeyMatches work on text already in memory;
 * the Check functions read the files through ReadPem and pass the text on to them. Nothing is kept
 * between calls, so each check sees the file as it is at that moment.
 */
#include "guard/tls_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/files.h"

namespace tarsk::guard {

namespace {

// These deleters let unique_ptr own OpenSSL's objects, so each early return frees them.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A key protected by a passphrase is refused rather than asked for one.
int NoPassphrase(char*, int, int, void*) { return 0; }

// The BIO reads straight from the bytes of `text` without copying them, so `text` must outlive it.
Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The first certificate of `text`, or null. Other PEM blocks are skipped.
Cert FirstCertificate(const std::string& text) {
  Bio bio = MemoryBio(text);
  return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
}

// Null alike for text without a key, a damaged key and one under a passphrase. Without the
// callback OpenSSL would ask for the passphrase on the terminal and hold up the start.
Key PrivateKey(const std::string& text) {
  Bio bio = MemoryBio(text);
  return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
}

// OpenSSL keeps failures in a per-thread queue; what these checks leave
// there must not show up in a later TLS call of the same thread.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

}  // namespace

// The error from ReadFile is expected to begin with its verb, so that "cannot " in front makes a
// sentence.
base::Result<std::string> ReadPem(const std::string& file) {
  base::Result<std::string> text = base::files::ReadFile(file);
  if (!text.ok()) return base::Error::New("cannot " + text.error().message());
  return text;
}

base::Error HasCertificate(const std::string& pem, const std::string& file) {
  // Declared first and therefore destroyed last, after the parsed objects are freed. It needs a
  // name: an unnamed temporary would clear the queue before the parsing.
  ClearErrors clear;
  if (!FirstCertificate(pem)) return base::Error::New(file + " holds no PEM certificate");
  return {};
}

base::Error HasPrivateKey(const std::string& pem, const std::string& file) {
  ClearErrors clear;
  if (!PrivateKey(pem)) {
    return base::Error::New(file + " holds no PEM private key that needs no passphrase");
  }
  return {};
}

base::Error KeyMatches(const std::string& cert_pem, const std::string& key_pem,
                       const std::string& cert_file, const std::string& key_file) {
  ClearErrors clear;
  Cert cert = FirstCertificate(cert_pem);
  Key key = PrivateKey(key_pem);
  // A certificate or key that does not parse ends up in the same message as a mismatch, so callers
  // should check each one first. OpenSSL compares the public half of the key with the one in the
  // certificate and returns 1 when they agree.
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) {
    return base::Error::New("the key in " + key_file + " does not match the certificate in " +
                            cert_file);
  }
  return {};
}

base::Error CheckCertificates(const std::string& file) {
  base::Result<std::string> pem = ReadPem(file);
  return pem.ok() ? HasCertificate(*pem, file) : pem.error();
}

base::Error KeyFileIsPrivate(const std::string& file) {
  struct stat st {};
  // stat follows symbolic links, so the owner and mode are those of the file that holds the key.
  if (::stat(file.c_str(), &st) != 0) {
    return base::Error::New("cannot read " + file + ": " + base::files::ErrnoText(errno));
  }
  const mode_t open_bits = st.st_mode & 077;
  // Mode 0600 leaves no bits and passes. Mode 0640 leaves 040, which passes only when root owns
  // the file; 0644 leaves 044 and is refused for any owner.
  if (open_bits == 0 || (st.st_uid == 0 && open_bits == S_IRGRP)) return {};
  char mode[8];
  // The mask drops the file type bits, leaving at most four octal digits, which fit the buffer
  // with their NUL.
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return base::Error::New(file + " is readable by other users (mode " + mode +
                          "); chmod 600 it");
}

base::Error CheckPrivateKey(const std::string& file) {
  base::Result<std::string> pem = ReadPem(file);
  if (!pem.ok()) return pem.error();
  // Content comes before permissions, so a file that is no key at all is not answered with advice
  // to chmod it.
  if (base::Error err = HasPrivateKey(*pem, file); !err.ok()) return err;
  return KeyFileIsPrivate(file);
}

base::Error CheckKeyMatches(const std::string& cert_file, const std::string& key_file) {
  base::Result<std::string> cert = ReadPem(cert_file);
  if (!cert.ok()) return cert.error();
  base::Result<std::string> key = ReadPem(key_file);
  if (!key.ok()) return key.error();
  return KeyMatches(*cert, *key, cert_file, key_file);
}

}  // namespace tarsk::guard
