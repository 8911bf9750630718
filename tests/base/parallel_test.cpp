// The batch pool: every item exactly once, on more than one thread, batch after batch, with
// callers taking turns, and a pool that ends while idle.
#include "base/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace quillmere::base {
namespace {

TEST(Parallel, EveryItemOnceInEveryBatchWhateverTheCount) {
  for (unsigned threads : {0u, 1u, 2u, 4u}) {
    Parallel pool(threads);
    EXPECT_EQ(pool.threads(), threads < 2 ? 1u : threads);
    for (std::size_t count : {0u, 1u, 3u, 1000u}) {
      std::vector<std::atomic<int>> seen(count);
      pool.run(count, [&](std::size_t i) { seen[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(seen[i].load(), 1) << "item " << i << " of " << count << ", threads " << threads;
    }
  }
}

// The workers take part: with items that wait until a second thread has joined in, the batch
// can only end if more than the caller ran it (bounded: a pool whose workers never come fails
// the wait instead of hanging).
TEST(Parallel, TheWorkersShareTheBatch) {
  Parallel pool(3);
  std::mutex mu;
  std::set<std::thread::id> ran_on;
  std::atomic<bool> timed_out{false};
  pool.run(64, [&](std::size_t) {
    {
      std::lock_guard lock(mu);
      ran_on.insert(std::this_thread::get_id());
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (ran_on.size() > 1) return;
      }
      if (std::chrono::steady_clock::now() > until) {
        timed_out = true;
        return;
      }
      std::this_thread::yield();
    }
  });
  EXPECT_FALSE(timed_out.load());
  EXPECT_GT(ran_on.size(), 1u);
}

// Two callers at once: batches do not mix, and each caller's items are all done when its run()
// returns.
TEST(Parallel, CallersTakeTurns) {
  Parallel pool(4);
  // Items in flight per caller: one caller's items never run while the other's are.
  std::atomic<int> in_flight[3] = {0, 0, 0};
  std::atomic<bool> mixed{false};
  auto caller = [&](int id, std::vector<int>& done) {
    const int other = 3 - id;
    for (int round = 0; round < 50; ++round) {
      std::vector<std::atomic<int>> seen(32);
      pool.run(seen.size(), [&](std::size_t i) {
        in_flight[id].fetch_add(1);
        if (in_flight[other].load() != 0) mixed = true;
        seen[i].fetch_add(1);
        in_flight[id].fetch_sub(1);
      });
      for (auto& s : seen) done.push_back(s.load());
    }
  };
  std::vector<int> a, b;
  std::thread t([&] { caller(1, a); });
  caller(2, b);
  t.join();
  EXPECT_FALSE(mixed.load());
  for (const auto* d : {&a, &b}) {
    ASSERT_EQ(d->size(), 50u * 32u);
    for (int v : *d) ASSERT_EQ(v, 1);
  }
}

}  // namespace
}  // namespace quillmere::base
