#include "conlog/conlog.h"

#include "base/logs.h"

#include <string>

namespace tarsk::conlog {

void Println(std::string_view tag, std::string_view message) {
  base::logs::Println("[" + std::string(tag) + "]" + std::string(message));
}

}  // namespace tarsk::conlog
