// Key layout of records and field-index entries.
#include "kvstore/errors.h"
#include "kvstore/raw_table.h"

namespace tarsk::kvstore {

namespace {
constexpr std::string_view kRecordArea = "K$";
constexpr std::string_view kFieldArea = "F$";
constexpr std::string_view kValueEnd("\0\0", 2);  // between a field value and its record key
}  // namespace

std::string RawTable::FullKey(std::string_view key) const {
  std::string out;
  out.reserve(namespace_.size() + kRecordArea.size() + key.size());
  out.append(namespace_).append(kRecordArea).append(key);
  return out;
}

void RawTable::AppendFullKey(std::string_view key, KeyBuffer* out) const {
  out->Append(namespace_).Append(kRecordArea).Append(key);
}

std::string RawTable::FieldKey(std::string_view field_name) const {
  std::string out;
  out.reserve(namespace_.size() + kFieldArea.size() + field_name.size());
  out.append(namespace_).append(kFieldArea).append(field_name);
  return out;
}

std::string RawTable::ComposeFieldKey(std::string_view key, std::string_view field_name,
                                      std::string_view field_value) const {
  std::string out;
  out.reserve(namespace_.size() + kFieldArea.size() + field_name.size() + 1 + field_value.size() +
              kValueEnd.size() + key.size() + 2);
  out.append(namespace_).append(kFieldArea).append(field_name).append(1, '$');
  out.append(field_value).append(kValueEnd).append(key);
  const size_t length = field_value.size();
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  return out;
}

base::Result<FieldKeyParts> RawTable::DecodeFieldKey(std::string_view field_name,
                                                     std::string_view field_key) const {
  static const base::Error* const kInvalid = new base::Error(base::Error::New("invalid field key"));
  const size_t n = namespace_.size() + kFieldArea.size() + field_name.size();
  // "$", two zero bytes and the length, around a value and a key that may be empty.
  if (field_key.size() < n + 5) return *kInvalid;
  const size_t tail = field_key.size() - 2;
  const size_t value_length = (static_cast<size_t>(static_cast<uint8_t>(field_key[tail])) << 8) |
                              static_cast<uint8_t>(field_key[tail + 1]);
  const size_t value_start = n + 1;
  const size_t key_start = value_start + value_length + kValueEnd.size();
  // A length that claims more than the key holds must not send us past its end.
  if (key_start > tail) return *kInvalid;
  return FieldKeyParts{field_key.substr(value_start, value_length),
                       field_key.substr(key_start, tail - key_start)};
}

}  // namespace tarsk::kvstore
