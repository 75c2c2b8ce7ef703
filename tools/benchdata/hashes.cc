/*
 * Stretches a number into repeatable hex text by stepping a multiply and xor-shift mixer, sixteen
 * digits a round.
 */
#include "benchdata/hashes.h"

namespace tarsk::benchdata {

std::string HashOf(int64_t i, int len) {
  uint64_t x = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  std::string out;
  out.reserve(static_cast<size_t>(len > 0 ? len : 0));
  static const char kHex[] = "0123456789abcdef";
  while (static_cast<int>(out.size()) < len) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    for (int k = 0; k < 16 && static_cast<int>(out.size()) < len; ++k) {
      // Lowest four bits first; a shorter length gives a prefix of a longer one.
      out.push_back(kHex[(x >> (k * 4)) & 0xF]);
    }
  }
  return out;
}

}  // namespace tarsk::benchdata
