#include <string>
#include <vector>

#include "apps/entry.h"
#include "consts/consts.h"

int main(int argc, char** argv) {
  tarsk::consts::InitFlags(argc, argv);
  return tarsk::apps::Main(std::vector<std::string>(argv, argv + argc));
}
