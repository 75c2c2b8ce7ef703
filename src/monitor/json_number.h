// Numbers in the JSON documents sent to the control plane.
//
// Thread-safety: stateless; safe from any thread.
#ifndef TARSK_MONITOR_JSON_NUMBER_H_
#define TARSK_MONITOR_JSON_NUMBER_H_

#include <string>

#include "base/error.h"

namespace tarsk::monitor {

// The shortest decimal text that reads back as exactly `value` ("0.25", "100",
// "1e-07"). JSON has no NaN or infinity: those are an error
// "unsupported value: NaN" / "unsupported value: +Inf" / "unsupported value: -Inf".
base::Result<std::string> JSONFloat(double value);

}  // namespace tarsk::monitor

#endif  // TARSK_MONITOR_JSON_NUMBER_H_
