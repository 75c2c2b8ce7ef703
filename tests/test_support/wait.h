// Bounded polling for tests: never a bare sleep, never an unbounded wait.
#ifndef TARSK_TESTS_TEST_SUPPORT_WAIT_H_
#define TARSK_TESTS_TEST_SUPPORT_WAIT_H_

#include <chrono>
#include <functional>
#include <thread>

namespace tarsk::test_support {

// Polls `done` every few milliseconds until it holds or `limit` passes.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tarsk::test_support

#endif  // TARSK_TESTS_TEST_SUPPORT_WAIT_H_
