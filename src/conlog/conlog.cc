/*
 * Builds the line and passes it on with the caller's source location, not its own.
 */
#include "conlog/conlog.h"

#include "base/logs.h"

#include <string>

namespace tarsk::conlog {

void Println(std::string_view tag, std::string_view message, std::source_location where) {
  base::logs::Emit("[" + std::string(tag) + "]" + std::string(message), where);
}

}  // namespace tarsk::conlog
