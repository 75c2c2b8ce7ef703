// The walks behind queries: a key walk over a table's records (or raw index
// area), and a field walk over one field's index entries.
#include <string>

#include "kvstore/errors.h"
#include "kvstore/raw_table.h"

namespace tarsk::kvstore {

namespace {

constexpr char kAfterAll = '\xff';

// Applies a visitor's answer: true to go on, false to stop (ok), or the error to end with.
enum class Step { kNext, kStop, kFail };

Step Judge(const base::Result<bool>& answer, int64_t limit, int64_t* accepted, base::Error* err) {
  if (!answer.ok()) {
    const base::Error& e = answer.error();
    if (e.ok()) return Step::kNext;  // an ok error carries no verdict; treat as "go on" uncounted
    if (e.Is(SkipItemError())) return Step::kNext;
    *err = e;
    return Step::kFail;
  }
  if (!*answer) return Step::kStop;
  if (limit > 0 && ++*accepted >= limit) return Step::kStop;
  return Step::kNext;
}

}  // namespace

base::Error RawTable::WalkKeys(RawTx& tx, const WalkOptions& o, WalkVisitor visit) const {
  if (o.limit == 0) return {};
  std::string area = namespace_;
  area.append(o.field_area ? "F$" : "K$");
  std::string start = area;
  start.append(o.prefix);

  // The offset follows the prefix: it names the part of a key after the prefix.
  std::string offset_key;
  if (!o.offset_key.empty()) offset_key = start + std::string(o.offset_key);
  std::string lower;
  std::string upper;
  if (!o.reverse) {
    lower = o.offset_key.empty() ? start : offset_key;
    upper = start + kAfterAll;
  } else {
    lower = start;
    upper = o.offset_key.empty() ? start + kAfterAll : offset_key;
  }

  base::Result<Iterator> it = tx.NewIterator(std::move(lower), std::move(upper));
  if (!it.ok()) return it.error();
  bool skip_first = !o.offset_key.empty();
  int64_t accepted = 0;
  for (bool valid = o.reverse ? it->SeekToLast() : it->SeekToFirst(); valid;
       valid = o.reverse ? it->Prev() : it->Next()) {
    const std::string_view entry_key = it->key();
    if (skip_first) {
      skip_first = false;
      if (entry_key == offset_key) continue;
    }
    std::string_view value;
    if (!o.keys_only) value = it->value();
    base::Error err;
    switch (Judge(visit(entry_key.substr(area.size()), o.keys_only ? nullptr : &value, {}), o.limit,
                  &accepted, &err)) {
      case Step::kNext:
        continue;
      case Step::kStop:
        return {};
      case Step::kFail:
        return err;
    }
  }
  return it->status();
}

base::Error RawTable::WalkFields(RawTx& tx, const WalkOptions& o, WalkVisitor visit) const {
  if (o.limit == 0) return {};
  const bool has_offset = !o.offset_key.empty();
  const bool has_field_offset = !o.field_offset_key.empty();
  std::string start = namespace_;
  start.append("F$").append(o.field_name).append(1, '$').append(o.field_prefix);

  std::string lower;
  std::string upper;
  const auto operator_bound = [&] {
    return o.lte_operand != nullptr ? start + *o.lte_operand : start + kAfterAll;
  };
  if (!o.field_reverse) {
    if (has_field_offset) {
      lower = std::string(o.field_offset_key);
    } else if (has_offset) {
      lower = start + std::string(o.offset_key) + '\0';
    } else {
      lower = start;
    }
    upper = operator_bound();
  } else {
    lower = start;
    if (has_field_offset) {
      upper = std::string(o.field_offset_key);
    } else if (has_offset) {
      upper = start + std::string(o.offset_key);
    } else {
      upper = operator_bound();
    }
  }

  base::Result<Iterator> it = tx.NewIterator(std::move(lower), std::move(upper));
  if (!it.ok()) return it.error();
  bool skip_first = has_offset || has_field_offset;
  int64_t accepted = 0;
  KeyBuffer record_key;
  std::string record;
  // The callback may write through the transaction, which can move the batch
  // memory the iterator's key points into; the field key it gets is a copy.
  std::string field_key;
  for (bool valid = o.reverse ? it->SeekToLast() : it->SeekToFirst(); valid;
       valid = o.reverse ? it->Prev() : it->Next()) {
    const std::string_view entry_key = it->key();
    base::Result<FieldKeyParts> parts = DecodeFieldKey(o.field_name, entry_key);
    if (!parts.ok()) return parts.error();
    if (skip_first) {
      skip_first = false;
      if ((has_field_offset && entry_key == o.field_offset_key) ||
          (has_offset && parts->field_value == o.offset_key)) {
        continue;
      }
    }
    std::string_view value;
    if (!o.keys_only) {
      record_key.Clear();
      AppendFullKey(parts->key, &record_key);
      base::Error err = tx.Get(record_key.view(), &record);
      if (err.Is(NotFoundError())) continue;  // an index entry that outlived its record
      if (!err.ok()) return err;
      value = record;
    }
    field_key.assign(entry_key);
    const std::string_view key(field_key.data() + (parts->key.data() - entry_key.data()),
                               parts->key.size());
    base::Error err;
    switch (
        Judge(visit(key, o.keys_only ? nullptr : &value, field_key), o.limit, &accepted, &err)) {
      case Step::kNext:
        continue;
      case Step::kStop:
        return {};
      case Step::kFail:
        return err;
    }
  }
  return it->status();
}

}  // namespace tarsk::kvstore
