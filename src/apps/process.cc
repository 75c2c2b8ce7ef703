#include "apps/process.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "consts/consts.h"
#include "events/events.h"
#include "base/bootstrap.h"
#include "configs/api_config.h"
#include "fasttime/fasttime.h"
#include "mem/mem.h"
#include "monitor/value_queue.h"
#include "remotelogs/upload.h"
#include "fsutils/disk.h"
#include "goman/goman.h"
#include "remotelogs/remotelogs.h"

namespace tarsk::apps {
namespace {

// Leaked on purpose: the tasks that wait on it are detached.
goman::StopSignal& ProcessStop() {
  static goman::StopSignal* stop = new goman::StopSignal;
  return *stop;
}

}  // namespace

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  return set;
}

void StartProcess() {
  configs::SetConfigDir(base::bootstrap::ConfigsDir());
  if (!consts::IsMain) return;
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The memory ceiling must be in place before any store opens.
  mem::SystemMemoryGB();
  fasttime::StartRefresher();
  fsutils::StartDiskSpeedProbe(ProcessStop());
  remotelogs::StartNodeLogUpload();
  monitor::SubscribeStart();
}

void StopProcess() { ProcessStop().Stop(); }

void RunNodeStandIn() {
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  remotelogs::Println("NODE", "starting ...");
  int signal = 0;
  sigwait(&signals, &signal);
  events::Notify(events::kTerminated);
  StopProcess();
  std::fflush(nullptr);
  // Detached tasks are still running; static destructors must not run under them.
  ::_exit(0);
}

}  // namespace tarsk::apps
