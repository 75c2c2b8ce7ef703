#include "configutils/configutils.h"

namespace tarsk::configutils {

std::string QuoteIP(std::string_view ip) {
  if (!ip.empty() && ip.find(':') != std::string_view::npos && ip[0] != '[') {
    return "[" + std::string(ip) + "]";
  }
  return std::string(ip);
}

}  // namespace tarsk::configutils
