#include "fnv/fnv.h"

namespace tarsk::fnv {

namespace {

constexpr uint64_t kOffset = 14695981039346656037ULL;
constexpr uint64_t kPrime = 1099511628211ULL;
constexpr uint32_t kReplacement = 0xFFFD;

// Decodes one code point at text[*i] and advances *i, with the strict rules of
// well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
uint32_t NextCodePoint(std::string_view text, size_t* i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char b0 = s[*i];
  if (b0 < 0x80) {
    ++*i;
    return b0;
  }
  int len;
  uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++*i;
    return kReplacement;
  }
  if (*i + len > n) {
    ++*i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const unsigned char b = s[*i + k];
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      ++*i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  *i += len;
  return cp;
}

}  // namespace

uint64_t HashCodePoints(std::string_view text) {
  uint64_t h = kOffset;
  size_t i = 0;
  while (i < text.size()) {
    // ASCII dominates real hashes; skip the decoder for it.
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = c < 0x80 ? (++i, c) : NextCodePoint(text, &i);
    h ^= cp;
    h *= kPrime;
  }
  return h;
}

}  // namespace tarsk::fnv
