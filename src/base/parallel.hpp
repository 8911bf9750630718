// A fixed set of threads that run the items of one batch at a time, the calling thread taking
// its share:
//
//   base::Parallel pool(base::Parallel::cores());
//   pool.run(items.size(), [&](std::size_t i) { out[i] = work(items[i]); });
//
// Thread rules: run() blocks until every item of the batch has been done; one run() at a time
// per pool (a second caller waits for the first). fn must not throw and must be safe to call for
// different items at once. The threads start with the pool and end with it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere::base {

class Parallel {
 public:
  // The threads this process may run at once: the cores it may run on (at least 1).
  static unsigned cores();

  // threads counts the caller: threads - 1 threads are started (none for 0 or 1).
  explicit Parallel(unsigned threads);
  ~Parallel();
  Parallel(const Parallel&) = delete;
  Parallel& operator=(const Parallel&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // fn(0) .. fn(count - 1), spread over the threads, in no fixed order.
  void run(std::size_t count, const std::function<void(std::size_t)>& fn);

 private:
  void work();
  void take_items();

  std::mutex run_mu_;  // one batch at a time
  std::mutex mu_;
  std::condition_variable start_cv_;
  std::condition_variable done_cv_;
  const std::function<void(std::size_t)>* fn_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::size_t finished_ = 0;
  std::size_t busy_ = 0;  // workers inside the current batch
  unsigned long batch_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace quillmere::base
