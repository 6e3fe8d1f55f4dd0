// Waiting for a condition in tests: asks again every `step` until it holds or
// `limit` has passed (real time), and asks once more at the end.
#pragma once

#include <chrono>
#include <thread>

namespace brisel::test {

template <typename Pred>
bool eventually(Pred condition,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(10),
                std::chrono::steady_clock::duration step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace brisel::test
