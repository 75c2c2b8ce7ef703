// Ordered iteration over raw engine keys, within optional bounds.
#ifndef TARSK_KVSTORE_ITERATOR_H_
#define TARSK_KVSTORE_ITERATOR_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarsk::kvstore {

// Bounds of an iterator; an empty bound means unbounded on that side.
struct IteratorOptions {
  std::string LowerBound;  // inclusive
  std::string UpperBound;  // exclusive
};

// An engine iterator. It keeps its store's engine open while it exists, so
// close (or destroy) it before closing the store, and before the transaction
// it came from ends. Keys and values are valid until the next move.
//
// Thread-safety: not thread-safe; one task uses it.
class Iterator {
 public:
  struct Rep;  // engine-side state, defined by the component's implementation

  Iterator();
  explicit Iterator(std::unique_ptr<Rep> rep);
  Iterator(Iterator&&) noexcept;
  Iterator& operator=(Iterator&&) noexcept;
  ~Iterator();

  // Each move returns Valid() afterwards. Moves stay inside the bounds.
  bool SeekToFirst();
  bool SeekToLast();
  bool Seek(std::string_view target);  // first key >= target
  bool Next();
  bool Prev();

  bool Valid() const;
  // Preconditions: Valid().
  std::string_view key() const;
  std::string_view value() const;

  // The engine error that ended the iteration, or ok.
  base::Error status() const;

  // Releases the engine iterator; afterwards Valid() is false. Idempotent.
  void Close();

 private:
  std::unique_ptr<Rep> rep_;
};

}  // namespace tarsk::kvstore

#endif  // TARSK_KVSTORE_ITERATOR_H_
