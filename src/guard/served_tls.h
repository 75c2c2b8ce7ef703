// What a TLS port serves, kept apart from the operator's files so that a
// rotation never serves a key with a certificate it does not belong to.
//
// gRPC's file-watching certificate provider reads the key and the
// certificate as two files and takes whatever it finds, so a refresh that
// falls between the two renames of a rotation serves a mismatched pair, and
// every new handshake fails until its next refresh. Here the operator's files
// are read again every `interval` and checked; only a usable set is handed
// on, and the key and certificate go together in one in-memory file that is
// replaced whole (never written to disk). What cannot be used is logged, once
// per failure, and the previous set keeps serving.
//
// Thread-safety: Refresh may be called from any thread; the paths are fixed.
#ifndef TARSK_GUARD_SERVED_TLS_H_
#define TARSK_GUARD_SERVED_TLS_H_

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "guard/settings.h"

namespace tarsk::guard {

class ServedTls {
 public:
  struct Options {
    TlsSettings files;  // tls.on()
    // How often the files are read again; zero: only by Refresh.
    absl::Duration interval = absl::ZeroDuration();
    // Where failures and rotations are told; empty: the node log, tag "SERVER".
    std::function<void(const std::string&)> log = nullptr;
  };
  // Reads and checks the files (errors as the settings' checks give them).
  static base::Result<std::unique_ptr<ServedTls>> Start(Options options);
  ~ServedTls();
  ServedTls(const ServedTls&) = delete;
  ServedTls& operator=(const ServedTls&) = delete;

  // The path gRPC reads the key and certificate chain from: one file that
  // holds both.
  const std::string& identity_path() const { return identity_path_; }
  // The path of the client CA bundle; empty without one.
  const std::string& client_ca_path() const { return client_ca_path_; }

  // Reads the operator's files again and serves what changed, when it can be
  // used.
  void Refresh();

 private:
  // A file in memory, read by its path under /proc/self/fd; a new content
  // takes the descriptor's place in one step.
  struct MemFile {
    int fd = -1;
    std::string path;
    int64_t mtime = 0;  // whole seconds
    std::string content;
  };
  explicit ServedTls(Options options);
  base::Error ServeFirst();
  base::Error Serve(MemFile& file, const std::string& name, const std::string& content)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Tell(const std::string& what) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Options options_;
  std::string identity_path_, client_ca_path_;  // set by Start
  absl::Mutex mu_;
  MemFile identity_ ABSL_GUARDED_BY(mu_);
  MemFile client_ca_ ABSL_GUARDED_BY(mu_);
  // The operator's files as served.
  std::string key_ ABSL_GUARDED_BY(mu_);
  std::string cert_ ABSL_GUARDED_BY(mu_);
  std::string told_ ABSL_GUARDED_BY(mu_);  // the failure logged last
  absl::Notification stop_;
  std::thread watcher_;
};

}  // namespace tarsk::guard

#endif  // TARSK_GUARD_SERVED_TLS_H_
