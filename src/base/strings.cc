/*
 * Orders dotted version texts without turning components into numbers, so a long component cannot
 * overflow. VersionCompare splits both texts at the dots and returns the first difference that
 * ComparePadded finds; if there is none, the component counts decide.
 */
#include "base/strings.h"

#include <algorithm>
#include <vector>

namespace tarsk::base::strings {
namespace {

// Empty parts are kept: "1..2" gives "1", "" and "2".
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Compares as if the shorter text had been left-padded with '0' characters.
int ComparePadded(std::string_view a, std::string_view b) {
  const size_t width = std::max(a.size(), b.size());
  for (size_t i = 0; i < width; ++i) {
    // For "9" against "10" the width is 2, so '0' meets '1' first and the result is -1.
    const unsigned char ca = i < width - a.size() ? '0' : a[i - (width - a.size())];
    const unsigned char cb = i < width - b.size() ? '0' : b[i - (width - b.size())];
    if (ca != cb) return ca > cb ? 1 : -1;
  }
  return 0;
}

}  // namespace

int VersionCompare(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;

  const std::vector<std::string_view> pa = SplitDots(a);
  const std::vector<std::string_view> pb = SplitDots(b);
  for (size_t i = 0; i < pa.size(); ++i) {
    if (i >= pb.size()) return 1;
    if (pa[i].empty() && pb[i].empty()) continue;
    if (int c = ComparePadded(pa[i], pb[i]); c != 0) return c;
  }
  return pa.size() == pb.size() ? 0 : -1;
}

}  // namespace tarsk::base::strings
