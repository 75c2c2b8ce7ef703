// Names of stores, databases, tables and fields.
#ifndef TARSK_KVSTORE_NAMES_H_
#define TARSK_KVSTORE_NAMES_H_

#include <string_view>

namespace tarsk::kvstore {

// True for one or more ASCII letters, digits, '_', '.' or '-'. Because '$' can
// never occur in a name, it separates the parts of every key namespace.
constexpr bool IsValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tarsk::kvstore

#endif  // TARSK_KVSTORE_NAMES_H_
