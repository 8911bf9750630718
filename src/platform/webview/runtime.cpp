/*
 * Runs queued functions on detached threads, in two pools that share one implementation but not
 * their queues or limits. A push queues the function and may start a thread; each thread then
 * loops, taking the oldest entry and running it behind a guard that logs exceptions. The mutex
 * covers the queue and both counters.
 */
#include "platform/webview/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.hpp"

namespace quillmere::webview {
namespace {

// An exception escaping a thread's function would terminate the process, so everything is caught
// here.
void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Panic&) {
    // Already recorded by panic().
  } catch (const std::exception& e) {
    base::record_panic(e.what(), __FILE__, __LINE__);
  } catch (...) {
    base::record_panic(std::nullopt, __FILE__, __LINE__);
  }
}

class Pool {
 public:
  Pool(std::string name, int initial, int cap) : name_(std::move(name)), cap_(cap) {
    std::lock_guard lock(m_);
    for (int i = 0; i < initial; ++i) start_thread();
  }

  void push(std::function<void()> fn) {
    std::lock_guard lock(m_);
    q_.push_back(std::move(fn));
    // Compared with the queue length, not zero, because a notified thread counts as idle until it
    // wakes: with one idle and two queued, a second thread starts. At the cap, work waits in the
    // queue.
    if (idle_ < static_cast<int>(q_.size()) && threads_ < cap_) start_thread();
    cv_.notify_one();
  }

 private:
  // Call with m_ held, since it changes threads_.
  void start_thread() {
    int n = threads_++;
    std::thread([this, n] { loop(n); }).detach();
  }

  void loop(int n) {
    base::set_thread_name(name_ + "-" + std::to_string(n));
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(m_);
        ++idle_;
        cv_.wait(lock, [this] { return !q_.empty(); });
        --idle_;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      // Runs without the lock, so fn may itself push.
      run_guarded(fn);
    }
  }

  std::string name_;
  int cap_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  int threads_ = 0;
  int idle_ = 0;
};

// Never destroyed: detached threads may still use them while the process ends.
Pool& workers() {
  static Pool* p = [] {
    // hardware_concurrency() may return 0. Four cores give a cap of 16, twelve give 24.
    int n = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
    return new Pool("worker", 0, std::max(16, n * 2));
  }();
  return *p;
}

Pool& blocking() {
  static Pool* p = new Pool("blocking", 0, 512);
  return *p;
}

}  // namespace

void spawn(std::function<void()> fn) { workers().push(std::move(fn)); }

void spawn_blocking_detached(std::function<void()> fn) { blocking().push(std::move(fn)); }

}  // namespace quillmere::webview
