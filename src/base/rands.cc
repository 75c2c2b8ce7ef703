#include "base/rands.h"

#include <atomic>
#include <random>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace tarsk::base::rands {
namespace {

struct TestSource {
  absl::Mutex mu;
  std::function<uint64_t()> source ABSL_GUARDED_BY(mu);
};

// Leaked on purpose: threads may still draw numbers while statics are destroyed.
TestSource& GetTestSource() {
  static TestSource* s = new TestSource;
  return *s;
}

// Checked before taking the lock so that normal runs never touch the mutex.
std::atomic<bool> g_has_test_source{false};

uint64_t NextBits() {
  if (g_has_test_source.load(std::memory_order_acquire)) {
    TestSource& s = GetTestSource();
    absl::MutexLock lock(&s.mu);
    if (s.source) return s.source();
  }
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(),
                       device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator();
}

}  // namespace

int64_t Int(int64_t a, int64_t b) {
  const int64_t min = a < b ? a : b;
  const int64_t max = a < b ? b : a;
  // Unsigned arithmetic: the span of two int64 values always fits in uint64.
  const uint64_t count = static_cast<uint64_t>(max) - static_cast<uint64_t>(min) + 1;
  if (count == 0) return min;
  const uint64_t r = NextBits() & static_cast<uint64_t>(INT64_MAX);
  return static_cast<int64_t>(static_cast<uint64_t>(min) + r % count);
}

void SetSourceForTesting(std::function<uint64_t()> source) {
  TestSource& s = GetTestSource();
  absl::MutexLock lock(&s.mu);
  g_has_test_source.store(static_cast<bool>(source), std::memory_order_release);
  s.source = std::move(source);
}

}  // namespace tarsk::base::rands
