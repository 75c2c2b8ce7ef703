#include "guard/served_tls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <exception>

#include "base/files.h"
#include "guard/tls_files.h"
#include "remotelogs/remotelogs.h"

namespace tarsk::guard {

namespace {

base::Error Errno(const std::string& what) {
  return base::Error::New(what + ": " + base::files::ErrnoText(errno));
}

}  // namespace

ServedTls::ServedTls(Options options) : options_(std::move(options)) {}

ServedTls::~ServedTls() {
  stop_.Notify();
  if (watcher_.joinable()) watcher_.join();
  absl::MutexLock lock(&mu_);
  for (MemFile* file : {&identity_, &client_ca_}) {
    if (file->fd >= 0) ::close(file->fd);
  }
}

// The new content in a new memory file, which then takes the old one's
// descriptor number, so the path shows the old content or the new one, never
// a mix. Its modification time is a whole second later than the old one's:
// gRPC compares the times around its reads to know they saw one version.
base::Error ServedTls::Serve(MemFile& file, const std::string& name, const std::string& content) {
  const int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return Errno("memfd_create");
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = Errno("write " + name);
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  const int64_t mtime = std::max<int64_t>(std::time(nullptr), file.mtime + 1);
  const timespec times[2] = {{.tv_sec = mtime, .tv_nsec = 0}, {.tv_sec = mtime, .tv_nsec = 0}};
  if (::futimens(fd, times) != 0) {
    base::Error err = Errno("futimens " + name);
    ::close(fd);
    return err;
  }
  if (file.fd < 0) {
    file.fd = fd;
    file.path = "/proc/self/fd/" + std::to_string(fd);
  } else {
    const int placed = ::dup3(fd, file.fd, O_CLOEXEC);
    ::close(fd);
    if (placed < 0) return Errno("dup3 " + name);
  }
  file.mtime = mtime;
  file.content = content;
  return {};
}

base::Result<std::unique_ptr<ServedTls>> ServedTls::Start(Options options) {
  std::unique_ptr<ServedTls> served(new ServedTls(std::move(options)));
  if (base::Error err = served->ServeFirst(); !err.ok()) return err;
  if (served->options_.interval > absl::ZeroDuration()) {
    ServedTls* self = served.get();
    served->watcher_ = std::thread([self] {
      while (!self->stop_.WaitForNotificationWithTimeout(self->options_.interval)) {
        try {
          self->Refresh();
        } catch (const std::exception& e) {
          // This turn is lost; the next one reads the files again.
          remotelogs::Error("SERVER", std::string("tls: refresh failed: ") + e.what());
        }
      }
    });
  }
  return served;
}

base::Error ServedTls::ServeFirst() {
  const TlsSettings& files = options_.files;
  absl::MutexLock lock(&mu_);
  base::Result<std::string> cert = ReadPem(files.cert_file);
  if (!cert.ok()) return cert.error();
  base::Result<std::string> key = ReadPem(files.key_file);
  if (!key.ok()) return key.error();
  for (const base::Error& err :
       {HasCertificate(*cert, files.cert_file), HasPrivateKey(*key, files.key_file),
        KeyMatches(*cert, *key, files.cert_file, files.key_file)}) {
    if (!err.ok()) return err;
  }
  if (base::Error err = Serve(identity_, "tls-identity", *cert + "\n" + *key); !err.ok()) {
    return err;
  }
  identity_path_ = identity_.path;
  cert_ = std::move(*cert);
  key_ = std::move(*key);
  if (!files.client_certificates()) return {};
  base::Result<std::string> ca = ReadPem(files.client_ca_file);
  if (!ca.ok()) return ca.error();
  if (base::Error err = HasCertificate(*ca, files.client_ca_file); !err.ok()) return err;
  if (base::Error err = Serve(client_ca_, "tls-client-ca", *ca); !err.ok()) return err;
  client_ca_path_ = client_ca_.path;
  return {};
}

void ServedTls::Tell(const std::string& what) {
  if (options_.log) {
    options_.log(what);
  } else {
    remotelogs::Println("SERVER", what);
  }
}

void ServedTls::Refresh() {
  const TlsSettings& files = options_.files;
  absl::MutexLock lock(&mu_);
  // Once per distinct failure, not once per turn; called under the lock above.
  auto fail = [&](const base::Error& err,
                  const char* keeps) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const std::string line = "tls: " + err.message() + "; still serving " + keeps;
    if (line != told_) Tell(line);
    told_ = line;
  };
  base::Result<std::string> cert = ReadPem(files.cert_file);
  base::Result<std::string> key = ReadPem(files.key_file);
  if (!cert.ok() || !key.ok()) return fail((cert.ok() ? key : cert).error(), "the last good pair");
  if (*cert != cert_ || *key != key_) {
    for (const base::Error& err :
         {HasCertificate(*cert, files.cert_file), HasPrivateKey(*key, files.key_file),
          KeyMatches(*cert, *key, files.cert_file, files.key_file),
          KeyFileIsPrivate(files.key_file)}) {
      if (!err.ok()) return fail(err, "the last good pair");
    }
    if (base::Error err = Serve(identity_, "tls-identity", *cert + "\n" + *key); !err.ok()) {
      return fail(err, "the last good pair");
    }
    cert_ = std::move(*cert);
    key_ = std::move(*key);
    Tell("tls: new connections get the certificate and key read again from " + files.cert_file +
         " and " + files.key_file);
  }
  if (files.client_certificates()) {
    base::Result<std::string> ca = ReadPem(files.client_ca_file);
    if (!ca.ok()) return fail(ca.error(), "the last good client CA bundle");
    if (*ca != client_ca_.content) {
      if (base::Error err = HasCertificate(*ca, files.client_ca_file); !err.ok()) {
        return fail(err, "the last good client CA bundle");
      }
      if (base::Error err = Serve(client_ca_, "tls-client-ca", *ca); !err.ok()) {
        return fail(err, "the last good client CA bundle");
      }
      Tell("tls: new connections are checked against the client CA bundle read again from " +
           files.client_ca_file);
    }
  }
  told_.clear();
}

}  // namespace tarsk::guard
