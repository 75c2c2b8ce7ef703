// Process-level start-up of the executable, run by main() after the flags and
// the root directory are known and before the command dispatcher.
#ifndef TARSK_APPS_PROCESS_H_
#define TARSK_APPS_PROCESS_H_

#include <signal.h>

namespace tarsk::apps {

// In the node process (consts::IsMain) only: takes the root lock (see
// nodes::LockRoot; when another node holds it nothing else happens), blocks the termination signals in
// the calling thread, and so in every thread started after it, so that the
// node's signal waiter receives them; then starts the process-level background
// tasks through the task registry (memory probe, clock cache, disk speed
// probe, log upload, monitor value sender). Call once, from the
// main thread, before any other thread starts. Does nothing in command
// processes.
void StartProcess();

// Asks the tasks started by StartProcess to end. They end on their own time;
// the process may exit without waiting for them.
void StopProcess();

}  // namespace tarsk::apps

#endif  // TARSK_APPS_PROCESS_H_
