#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "apps/entry.h"
#include "apps/process.h"
#include "base/bootstrap.h"
#include "consts/consts.h"

int main(int argc, char** argv) {
  // Abseil as the system ships it checks every mutex acquisition against a
  // process-wide lock graph (a debug aid left on in its build), which
  // serialises the request threads on one more lock. The tests keep it; the
  // node runs without it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  tarsk::consts::InitFlags(argc, argv);
  tarsk::base::bootstrap::InitRoot(argc > 0 ? argv[0] : "");
  tarsk::apps::StartProcess();
  return tarsk::apps::Main(std::vector<std::string>(argv, argv + argc));
}
