#include "conlog/conlog.h"

#include <cstdio>
#include <string>

namespace tarsk::conlog {

void Println(std::string_view tag, std::string_view message) {
  // One fputs per line so concurrent writers never interleave inside a line.
  std::string line;
  line.reserve(tag.size() + message.size() + 3);
  line.append("[").append(tag).append("]").append(message).append("\n");
  std::fputs(line.c_str(), stderr);
}

}  // namespace tarsk::conlog
