// The table engine's decoders of stored bytes: integer values as every shard
// reads them back, and field-index keys as field walks split them. Stored
// bytes outlive program versions and disks flip bits, so both must take any
// bytes; what they produce must also survive its own encoding.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "kvstore/raw_table.h"
#include "kvstore/value_encoder.h"

namespace {

using tarsk::kvstore::IntValueEncoder;
using tarsk::kvstore::RawTable;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

template <typename T>
void CheckInt(std::string_view bytes) {
  using Encoder = IntValueEncoder<T>;
  const Encoder encoder;
  // Any bytes decode, to a value whose encoding decodes back to it.
  auto decoded = encoder.Decode(bytes);
  Check(decoded.ok());
  auto encoded = encoder.Encode(*decoded);
  Check(encoded.ok());
  Check(Encoder::DecodeInt(*encoded) == *decoded);
  // Fixed-width encodings have one form per value: stored bytes of the right
  // width come back byte for byte.
  if constexpr (std::is_unsigned_v<T>) {
    if (bytes.size() == sizeof(T)) Check(*encoded == bytes);
  }
  // Every value, not only decoded ones, survives the trip.
  T value{};
  if (!bytes.empty()) std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof(T)));
  Check(Encoder::DecodeInt(Encoder::EncodeInt(value)) == value);
}

bool Within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void CheckFieldKeys(FuzzedDataProvider& in) {
  RawTable table("t");
  table.SetNamespace(in.ConsumeRandomLengthString(64));
  const std::string field_name = in.ConsumeRandomLengthString(64);
  const std::string key = in.ConsumeRandomLengthString(256);
  const std::string value = in.ConsumeRandomLengthString(256);
  const std::string raw = in.ConsumeRemainingBytesAsString();

  // An index key as written splits back into what it was made of.
  const std::string composed = table.ComposeFieldKey(key, field_name, value);
  auto parts = table.DecodeFieldKey(field_name, composed);
  Check(parts.ok() && parts->field_value == value && parts->key == key);

  // Whatever an index key holds, its parts are views inside it.
  for (std::string_view candidate : {std::string_view(raw), std::string_view(composed)}) {
    auto split = table.DecodeFieldKey(field_name, candidate);
    if (split.ok()) Check(Within(split->field_value, candidate) && Within(split->key, candidate));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckInt<uint8_t>(bytes);
  CheckInt<uint16_t>(bytes);
  CheckInt<uint32_t>(bytes);
  CheckInt<uint64_t>(bytes);
  CheckInt<int8_t>(bytes);
  CheckInt<int16_t>(bytes);
  CheckInt<int32_t>(bytes);
  CheckInt<int64_t>(bytes);

  FuzzedDataProvider in(data, size);
  CheckFieldKeys(in);
  return 0;
}
