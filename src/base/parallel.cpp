#include "base/parallel.hpp"

#include <sched.h>

namespace quillmere::base {

// The cores this process may run on (a process pinned to some of the machine's gets that many).
unsigned Parallel::cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

Parallel::Parallel(unsigned threads) {
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

Parallel::~Parallel() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  start_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

// Items are handed out one at a time under the lock: an item (a message to open, a block to
// hash) costs far more than taking it.
void Parallel::take_items() {
  std::unique_lock l(mu_);
  while (next_ < count_) {
    std::size_t i = next_++;
    l.unlock();
    (*fn_)(i);
    l.lock();
    ++finished_;
  }
  if (finished_ == count_) done_cv_.notify_all();
}

void Parallel::work() {
  unsigned long seen = 0;
  std::unique_lock l(mu_);
  for (;;) {
    start_cv_.wait(l, [&] { return stopping_ || batch_ != seen; });
    if (stopping_) return;
    seen = batch_;
    ++busy_;
    l.unlock();
    take_items();
    l.lock();
    --busy_;
    done_cv_.notify_all();
  }
}

void Parallel::run(std::size_t count, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  std::lock_guard one(run_mu_);
  {
    std::unique_lock l(mu_);
    fn_ = &fn;
    count_ = count;
    next_ = 0;
    finished_ = 0;
    ++batch_;
  }
  if (count > 1) start_cv_.notify_all();
  take_items();
  std::unique_lock l(mu_);
  // Every item done, and no worker still between its last item and leaving the batch (it
  // would otherwise read fn_ and count_ of the next batch as this one's).
  done_cv_.wait(l, [&] { return finished_ == count_ && busy_ == 0; });
  fn_ = nullptr;
  count_ = 0;
  next_ = 0;
}

}  // namespace quillmere::base
