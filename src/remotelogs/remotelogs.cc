#include "remotelogs/remotelogs.h"

#include <cstdio>
#include <string>

namespace tarsk::remotelogs {

void Println(std::string_view tag, std::string_view message) {
  std::string line = "[" + std::string(tag) + "]" + std::string(message) + "\n";
  std::fputs(line.c_str(), stderr);
}

void Error(std::string_view tag, std::string_view message) { Println(tag, message); }

}  // namespace tarsk::remotelogs
