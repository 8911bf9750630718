// wait_for(): the one bounded wait of the tests. A test waits for what it checks, polling a
// condition until it holds or the limit (sized for a loaded machine) is up, and never reads once.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quillmere::test_support {

// Waits until pred holds or the time is up; true when it held.
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                     std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// wait_for() polled every 50 ms, with a limit of 15 s unless one is given.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  return wait_for(pred, limit, std::chrono::milliseconds(50));
}

}  // namespace quillmere::test_support
