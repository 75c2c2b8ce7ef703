// Reading samples out of a metrics scrape in the text format.
#ifndef TARSK_TESTS_TEST_SUPPORT_METRICS_TEXT_H_
#define TARSK_TESTS_TEST_SUPPORT_METRICS_TEXT_H_

#include <string>
#include <string_view>

namespace tarsk::test_support {

// The value of the sample line "<series> <value>" of `scrape` (series with
// its labels, exactly as printed), or -1 when there is no such line.
inline double Sample(std::string_view scrape, std::string_view series) {
  size_t start = 0;
  while (start < scrape.size()) {
    size_t end = scrape.find('\n', start);
    if (end == std::string_view::npos) end = scrape.size();
    const std::string_view line = scrape.substr(start, end - start);
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::stod(std::string(line.substr(series.size() + 1)));
    }
    start = end + 1;
  }
  return -1;
}

}  // namespace tarsk::test_support

#endif  // TARSK_TESTS_TEST_SUPPORT_METRICS_TEXT_H_
