// Writing a whole buffer to a descriptor.
//
// Thread-safety: stateless; safe to call from any thread, and from a signal
// handler (it calls nothing but write).
#ifndef TARSK_BASE_WRITE_ALL_H_
#define TARSK_BASE_WRITE_ALL_H_

#include <cstddef>
#include <string_view>

namespace tarsk::base {

// Writes all of `data` to `fd`, going on after short writes and interrupted
// ones. Returns 0 once everything is written, or the errno of the write that
// failed. `written`, when given, is set to how many bytes went out either way.
int WriteAll(int fd, std::string_view data, size_t* written = nullptr);

}  // namespace tarsk::base

#endif  // TARSK_BASE_WRITE_ALL_H_
