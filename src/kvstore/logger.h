// The log sink of the storage engine: the engine's errors reach the node log
// (tag "KV"), its chatter does not.
//
// Thread-safety: stateless; any thread may log at any time.
#ifndef TARSK_KVSTORE_LOGGER_H_
#define TARSK_KVSTORE_LOGGER_H_

#include <cstdarg>

#include "absl/base/attributes.h"

namespace tarsk::kvstore {

class Logger {
 public:
  // Dropped.
  void Infof(const char* format, ...) ABSL_PRINTF_ATTRIBUTE(2, 3);
  // Formatted and sent to remotelogs::Error under "KV".
  void Errorf(const char* format, ...) ABSL_PRINTF_ATTRIBUTE(2, 3);
  // Like Errorf; returns normally: an engine's fatal message must not end the node.
  void Fatalf(const char* format, ...) ABSL_PRINTF_ATTRIBUTE(2, 3);

  void VErrorf(const char* format, va_list args);
};

}  // namespace tarsk::kvstore

#endif  // TARSK_KVSTORE_LOGGER_H_
