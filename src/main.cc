#include <string>
#include <vector>

#include "apps/entry.h"
#include "apps/process.h"
#include "base/bootstrap.h"
#include "consts/consts.h"

int main(int argc, char** argv) {
  tarsk::consts::InitFlags(argc, argv);
  tarsk::base::bootstrap::InitRoot(argc > 0 ? argv[0] : "");
  tarsk::apps::StartProcess();
  return tarsk::apps::Main(std::vector<std::string>(argv, argv + argc));
}
