#include <string>
#include <vector>

#include "apps/entry.h"
#include "consts/consts.h"
#include "fasttime/fasttime.h"
#include "monitor/value_queue.h"

int main(int argc, char** argv) {
  tarsk::consts::InitFlags(argc, argv);
  // Process-level background tasks; the task registry starts them only in the node process.
  tarsk::fasttime::StartRefresher();
  tarsk::monitor::SubscribeStart();
  return tarsk::apps::Main(std::vector<std::string>(argv, argv + argc));
}
