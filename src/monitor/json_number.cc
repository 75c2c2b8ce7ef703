/*
 * Turns a double into JSON number text, refusing NaN and infinities before the conversion because
 * to_chars would otherwise write them as words that JSON does not accept.
 */
#include "monitor/json_number.h"

#include <charconv>
#include <cmath>

namespace tarsk::monitor {

base::Result<std::string> JSONFloat(double value) {
  if (std::isnan(value)) return base::Error::New("unsupported value: NaN");
  if (std::isinf(value)) {
    return base::Error::New(value > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf");
  }
  char buf[64];
  // Without a format, to_chars gives the shortest round-trip form.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return base::Error::New("unsupported value");
  return std::string(buf, end);
}

}  // namespace tarsk::monitor
