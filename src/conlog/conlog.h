// Console-only lines: things the operator may want to see on the terminal but
// that must not be uploaded to the control plane (for example failures caused
// by the control plane being unreachable, which could never be delivered).
//
// Thread-safety: safe to call from any thread; each line is written whole.
#ifndef TARSK_CONLOG_CONLOG_H_
#define TARSK_CONLOG_CONLOG_H_

#include <source_location>
#include <string_view>

namespace tarsk::conlog {

// Writes "[" + tag + "]" + message and a line break to the console.
void Println(std::string_view tag, std::string_view message,
             std::source_location where = std::source_location::current());

}  // namespace tarsk::conlog

#endif  // TARSK_CONLOG_CONLOG_H_
