#include "kvstore/iterator.h"

#include <utility>

#include "kvstore/engine.h"

namespace tarsk::kvstore {

void Iterator::Rep::SetBounds(std::string lower_bound, std::string upper_bound,
                              const KeyGroups& groups) {
  lower = std::move(lower_bound);
  upper = std::move(upper_bound);
  lower_slice = rocksdb::Slice(lower);
  upper_slice = rocksdb::Slice(upper);
  read_options.iterate_lower_bound = lower.empty() ? nullptr : &lower_slice;
  read_options.iterate_upper_bound = upper.empty() ? nullptr : &upper_slice;
  // Every key between two keys of one group is in that group too, so every
  // seek this iterator makes stays inside it: the group filters cannot hide
  // a key it should see. Any other iterator must see files in plain key order,
  // filters or not (a walk across groups would otherwise skip keys).
  const std::string_view group = groups.GroupOf(lower);
  read_options.total_order_seek = group.empty() || groups.GroupOf(upper) != group;
}

Iterator::Iterator() = default;
Iterator::Iterator(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
Iterator::Iterator(Iterator&&) noexcept = default;
Iterator& Iterator::operator=(Iterator&&) noexcept = default;
Iterator::~Iterator() = default;

// The engine applies the bounds to committed data; an iterator that lays a
// transaction's batch over it does not reliably apply them to the batch, so the
// bounds are checked here as well.
bool Iterator::Valid() const {
  if (rep_ == nullptr || rep_->it == nullptr || !rep_->it->Valid()) return false;
  const rocksdb::Slice key = rep_->it->key();
  if (!rep_->upper.empty() && key.compare(rep_->upper_slice) >= 0) return false;
  if (!rep_->lower.empty() && key.compare(rep_->lower_slice) < 0) return false;
  return true;
}

bool Iterator::SeekToFirst() {
  if (rep_ == nullptr || rep_->it == nullptr) return false;
  if (rep_->lower.empty()) {
    rep_->it->SeekToFirst();
  } else {
    rep_->it->Seek(rep_->lower_slice);
  }
  return Valid();
}

bool Iterator::SeekToLast() {
  if (rep_ == nullptr || rep_->it == nullptr) return false;
  if (rep_->upper.empty()) {
    rep_->it->SeekToLast();
  } else {
    rep_->it->SeekForPrev(rep_->upper_slice);
    if (rep_->it->Valid() && rep_->it->key().compare(rep_->upper_slice) >= 0) rep_->it->Prev();
  }
  return Valid();
}

bool Iterator::Seek(std::string_view target) {
  if (rep_ == nullptr || rep_->it == nullptr) return false;
  rocksdb::Slice t(target.data(), target.size());
  if (!rep_->lower.empty() && t.compare(rep_->lower_slice) < 0) t = rep_->lower_slice;
  rep_->it->Seek(t);
  return Valid();
}

bool Iterator::Next() {
  if (!Valid()) return false;
  rep_->it->Next();
  return Valid();
}

bool Iterator::Prev() {
  if (!Valid()) return false;
  rep_->it->Prev();
  return Valid();
}

std::string_view Iterator::key() const {
  const rocksdb::Slice k = rep_->it->key();
  return std::string_view(k.data(), k.size());
}

std::string_view Iterator::value() const {
  const rocksdb::Slice v = rep_->it->value();
  return std::string_view(v.data(), v.size());
}

base::Error Iterator::status() const {
  if (rep_ == nullptr || rep_->it == nullptr) return {};
  return StatusToError(rep_->it->status());
}

void Iterator::Close() { rep_.reset(); }

}  // namespace tarsk::kvstore
