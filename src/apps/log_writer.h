// The run log of the node process: every text of the console log is appended
// to <root>/logs/run.log behind the local time ("Y/m/d H:i:s "), and echoed to
// the console unless the node runs in the background (TarskBackground=on).
//
// Texts pass through a queue of kQueueCapacity; when it is full a text is
// dropped from the file (the echo has happened already), so logging never
// waits for the disk. One writer task, started through the task registry and
// so only in the node process, is the only writer of the file; lines keep the
// order in which they entered the queue. Once the counted size passes the
// limit the file is emptied and written from the start again; only the texts
// are counted, not the time prefixes and newlines.
//
// Thread-safety: Write() may be called from any thread, also after Close().
// Init() is called by the owner, once; Close() from any thread, any number of
// times.
#ifndef TARSK_APPS_LOG_WRITER_H_
#define TARSK_APPS_LOG_WRITER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/logs.h"

namespace tarsk::apps {

class LogWriter : public base::logs::Writer {
 public:
  static constexpr size_t kQueueCapacity = 1024;
  static constexpr int64_t kDefaultLimit = 134217728;  // 128 MiB

  // `root`: the directory that holds logs/. `limit_bytes`: the counted size
  // past which the file is emptied.
  explicit LogWriter(std::string root, int64_t limit_bytes = kDefaultLimit);
  ~LogWriter() override;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Creates logs/ if needed, opens run.log for appending and starts the writer
  // task. Failures are reported on the console; the writer still echoes and
  // drops. Reads TarskBackground once, here.
  void Init();

  void Write(std::string_view text,
             std::source_location where = std::source_location::current()) override;

  // Ends the writer task after it has written what was queued, then closes the
  // file. Later texts are still echoed but no longer queued.
  void Close() override;

 private:
  // Shared with the writer task, which may still be returning from its last
  // unlock when Close() has seen it finish.
  struct State {
    absl::Mutex mu;
    std::deque<std::string> queue ABSL_GUARDED_BY(mu);
    bool closed ABSL_GUARDED_BY(mu) = false;
    bool task_running ABSL_GUARDED_BY(mu) = false;
  };
  static void run(std::shared_ptr<State> state, int fd, int64_t size, int64_t limit);

  const std::string root_;
  const int64_t limit_;
  bool echo_ = true;
  // The run log; the writer task writes to it until it ends. Taken by the
  // first Close, so a second Close (the process may end from two threads)
  // never closes a number the system has handed out again.
  std::atomic<int> fd_{-1};
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Creates and initialises a LogWriter for the root directory and installs it
// as the writer of the console log, closing the one installed before.
void InstallRunLog();

}  // namespace tarsk::apps

#endif  // TARSK_APPS_LOG_WRITER_H_
