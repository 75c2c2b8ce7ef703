#include "mem/mem.h"

#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace tarsk::mem {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// -1 until the first successful probe; afterwards never changes.
std::atomic<int64_t> cached_gb{-1};
std::atomic<int64_t> ceiling_bytes{0};

std::optional<uint64_t> ReadMemTotalBytes() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseMemTotalBytes(text);
}

}  // namespace

int64_t MemoryGBFromTotalBytes(uint64_t total_bytes) {
  int64_t gb = static_cast<int64_t>(total_bytes / static_cast<uint64_t>(kGiB));
  return gb < 1 ? 1 : gb;
}

int64_t CeilingBytesForGB(int64_t gb) { return gb * kGiB * 80 / 100; }

std::optional<uint64_t> ParseMemTotalBytes(std::string_view meminfo) {
  constexpr std::string_view kLabel = "MemTotal:";
  size_t pos = 0;
  while (pos < meminfo.size()) {
    size_t end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, kLabel.size()) != kLabel) continue;
    line.remove_prefix(kLabel.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t amount = 0;
    auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), amount);
    if (ec != std::errc() || rest == line.data()) return std::nullopt;
    std::string_view unit(rest, line.data() + line.size() - rest);
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    // The kernel reports kB (meaning KiB); a bare number would be bytes.
    if (unit.empty()) return amount;
    if (unit == "kB") return amount * 1024;
    return std::nullopt;
  }
  return std::nullopt;
}

int64_t SystemMemoryGB() {
  int64_t gb = cached_gb.load(std::memory_order_acquire);
  if (gb > 0) return gb;
  std::optional<uint64_t> total = ReadMemTotalBytes();
  if (!total.has_value()) return 1;
  gb = MemoryGBFromTotalBytes(*total);
  // Racing first callers compute the same figures, so the last store wins harmlessly.
  ceiling_bytes.store(CeilingBytesForGB(gb), std::memory_order_relaxed);
  cached_gb.store(gb, std::memory_order_release);
  return gb;
}

int64_t MemoryCeilingBytes() {
  // Ordered after cached_gb so a reader that sees a probe also sees its ceiling.
  if (cached_gb.load(std::memory_order_acquire) <= 0) return 0;
  return ceiling_bytes.load(std::memory_order_relaxed);
}

}  // namespace tarsk::mem
