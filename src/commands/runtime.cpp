/*
 * Posted jobs wait in one queue under one mutex, and detached threads, started on demand up to a
 * limit, take them in order. A thread leaves after an idle spell or once the pool is stopping. The
 * process-wide runtime holds two such pools.
 */
#include "commands/runtime.hpp"

#include <algorithm>
#include <thread>

#include "base/log.hpp"

namespace quillmere::commands {
using namespace quillmere::base;

ThreadPool::ThreadPool(std::string name, std::size_t max_threads,
                       std::chrono::milliseconds idle_retire)
    : name_(std::move(name)),
      max_threads_(std::max<std::size_t>(1, max_threads)),
      idle_retire_(idle_retire) {}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  jobs_.clear();
  cv_.notify_all();
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

void ThreadPool::post(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // Waiting threads must cover the whole queue, not just this job: with one idle and two jobs
  // queued, 1 >= 2 fails and another thread starts.
  if (idle_ >= jobs_.size() || threads_ >= max_threads_) {
    cv_.notify_one();
    return;
  }
  // Counted before unlocking, so the destructor also waits for a thread that has not begun yet.
  ++threads_;
  lock.unlock();
  std::thread([this] { run(); }).detach();
}

std::size_t ThreadPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void ThreadPool::run() {
  set_thread_name(name_);
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_retire_, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_ || !woke) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();  // jobs catch their own failures
    // Destroys the job's captures while the lock is free.
    job = nullptr;
    lock.lock();
  }
  --threads_;
  // Notify under the lock: the pool may be destroyed as soon as the waiter sees zero.
  done_cv_.notify_all();
}

Runtime::Runtime()
    : workers_("command-task", std::max(64u, 8 * std::thread::hardware_concurrency())),
      blocking_("command-blocking", 512) {}

Runtime& runtime() {
  static Runtime* r = new Runtime();
  return *r;
}

}  // namespace quillmere::commands
