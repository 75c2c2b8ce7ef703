/*
 * Appends log texts to a run log through a queue. Init opens the file and starts one task; Write
 * echoes a text and queues it; the task takes the texts out one by one and writes them; Close
 * marks the state closed and waits until the task has emptied the queue. The queue and its flags
 * live in a shared state behind one mutex.
 */
#include "apps/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/bootstrap.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "base/write_all.h"
#include "consts/consts.h"
#include "goman/goman.h"

namespace tarsk::apps {
namespace {

// The last two components of a path: "/a/b/c.cc" -> "b/c.cc".
std::string_view LastTwo(std::string_view file) {
  const size_t last = file.find_last_of('/');
  // A slash at position 0 has nothing before it, and last - 1 would wrap around. For "/a/b/c.cc"
  // last is 4 and before is 2, which leaves "b/c.cc".
  if (last == std::string_view::npos || last == 0) return file;
  const size_t before = file.find_last_of('/', last - 1);
  return before == std::string_view::npos ? file : file.substr(before + 1);
}

}  // namespace

LogWriter::LogWriter(std::string root, int64_t limit_bytes)
    : root_(std::move(root)), limit_(limit_bytes) {}

LogWriter::~LogWriter() { Close(); }

void LogWriter::Init() {
  const char* background = std::getenv(std::string(consts::kEnvBackground).c_str());
  // Only the exact value "on" silences the echo; unset or anything else keeps it.
  echo_ = background == nullptr || std::string_view(background) != "on";

  const std::string dir = root_ + "/logs";
  if (!base::files::Exists(dir)) {
    if (base::Error err = base::files::Mkdir(dir); !err.ok()) {
      base::logs::ConsolePrint("[LOG]create log dir failed: " + err.message());
    }
  }
  const std::string path = dir + "/run.log";
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    base::logs::ConsolePrint("[LOG]open log file failed: open " + path + ": " +
                             base::files::ErrnoText(errno));
    return;
  }
  struct stat st;
  // Starts from what earlier runs left in the file, so the limit holds across restarts; 0 if the
  // size cannot be read.
  const int64_t size = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  {
    absl::MutexLock lock(&state_->mu);
    // Set before the task exists, because the task itself clears the flag when it ends and Close
    // waits on it.
    state_->task_running = true;
  }
  if (!goman::New(
          [state = state_, fd = fd_.load(), size, limit = limit_] { run(state, fd, size, limit); })) {
    absl::MutexLock lock(&state_->mu);
    // No task will clear the flag now, and Close would wait forever.
    state_->task_running = false;
  }
}

void LogWriter::Write(std::string_view text, std::source_location where) {
  if (echo_) {
    if (consts::IsTesting) {
      base::logs::ConsolePrint(std::string(text) + " (" + std::string(LastTwo(where.file_name())) +
                               ":" + std::to_string(where.line()) + ")");
    } else {
      base::logs::ConsolePrint(text);
    }
  }
  absl::MutexLock lock(&state_->mu);
  if (!state_->closed && state_->queue.size() < kQueueCapacity) state_->queue.emplace_back(text);
}

void LogWriter::run(std::shared_ptr<State> state, int fd, int64_t size, int64_t limit) {
  std::string text;
  while (true) {
    {
      absl::MutexLock lock(&state->mu);
      state->mu.Await(absl::Condition(
          +[](State* s)
               ABSL_EXCLUSIVE_LOCKS_REQUIRED(s->mu) { return s->closed || !s->queue.empty(); },
          state.get()));
      // Await returned with an empty queue, so the state is closed. Testing the queue rather than
      // `closed` lets texts queued before Close be written first.
      if (state->queue.empty()) {
        state->task_running = false;
        return;
      }
      text = std::move(state->queue.front());
      state->queue.pop_front();
    }
    // The time is that of writing, not of the Write call. The lock is already released, so a slow
    // disk does not hold up callers.
    std::string line = base::timeutil::Format("Y/m/d H:i:s ");
    line += text;
    line += '\n';
    size += static_cast<int64_t>(text.size());
    if (int err = base::WriteAll(fd, line); err != 0) {
      base::logs::ConsolePrint("[LOG]write log failed: " + base::files::ErrnoText(err));
    } else if (size > limit) {
      // O_APPEND puts the next line at the new end, the start of the file.
      if (::ftruncate(fd, 0) == 0) size = 0;
    }
  }
}

void LogWriter::Close() {
  {
    absl::MutexLock lock(&state_->mu);
    state_->closed = true;
    // The task writes to the descriptor until it ends; closing it under the
    // task could let a newly opened file reuse the number and receive lines.
    state_->mu.Await(absl::Condition(
        +[](State* s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s->mu) { return !s->task_running; },
        state_.get()));
  }
  if (const int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
}

void InstallRunLog() {
  auto writer = std::make_shared<LogWriter>(base::bootstrap::Root());
  // Init comes first, so that no text reaches the writer before its echo setting, file and task
  // have been set up.
  writer->Init();
  base::logs::InstallWriter(std::move(writer));
}

}  // namespace tarsk::apps
