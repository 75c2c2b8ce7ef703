#include "apps/process.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/bootstrap.h"
#include "configs/api_config.h"
#include "consts/consts.h"
#include "events/events.h"
#include "fasttime/fasttime.h"
#include "fsutils/disk.h"
#include "goman/goman.h"
#include "mem/mem.h"
#include "monitor/value_queue.h"
#include "nodes/node.h"
#include "remotelogs/remotelogs.h"
#include "remotelogs/upload.h"

namespace tarsk::apps {
namespace {

// Leaked on purpose: the tasks that wait on it are detached.
goman::StopSignal& ProcessStop() {
  static goman::StopSignal* stop = new goman::StopSignal;
  return *stop;
}

}  // namespace

void StartProcess() {
  configs::SetConfigDir(base::bootstrap::ConfigsDir());
  if (!consts::IsMain) return;
  // Nothing of a second node on the same root may run or touch a file; the
  // node's start reports why it ends.
  if (!nodes::LockRoot(base::bootstrap::Root())) return;
  const sigset_t signals = nodes::TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A fault in a background task costs that task's turn, never the node; the
  // operator hears of it like of any other failure.
  goman::SetFailureReporter([](std::string_view task, std::string_view what) {
    remotelogs::Error("NODE", "task '" + std::string(task) + "' failed: " + std::string(what));
  });
  // The memory ceiling must be in place before any store opens.
  mem::SystemMemoryGB();
  fasttime::StartRefresher();
  fsutils::StartDiskSpeedProbe(ProcessStop());
  remotelogs::StartNodeLogUpload();
  monitor::SubscribeStart();
}

void StopProcess() { ProcessStop().Stop(); }

}  // namespace tarsk::apps
