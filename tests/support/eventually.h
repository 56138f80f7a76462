#pragma once

#include <chrono>
#include <thread>

namespace tovi::fs::test {

// Polls until `holds()` is true, for what another thread or process brings about. The limit is
// real time, and generous: it is reached only when the test fails.
template <typename Predicate>
[[nodiscard]] bool Eventually(Predicate holds,
                              std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tovi::fs::test
