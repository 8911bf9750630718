// The threads command tasks run on: a worker pool for the task bodies and a separate pool for
// their long blocking steps (key generation, the drive's attach, waiting on the main thread).
// Both grow on demand, so blocking-style bodies running at once (mail fetches, sync, uploads)
// never wait for each other's threads, and their idle threads retire after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <type_traits>

namespace quillmere::commands {

class ThreadPool {
 public:
  using Job = std::move_only_function<void()>;

  // name: the thread name in log records; at most max_threads threads run at once.
  ThreadPool(std::string name, std::size_t max_threads,
             std::chrono::milliseconds idle_retire = std::chrono::seconds(30));
  // Waits for the running jobs; queued jobs that have not started are dropped unrun.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(Job job);
  std::size_t threads() const;

 private:
  void run();

  std::string name_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_retire_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  Runtime();
  ThreadPool& workers() { return workers_; }
  ThreadPool& blocking() { return blocking_; }

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
};

// The process-wide runtime, created on first use and never destroyed: tasks still running at
// exit are abandoned with the process.
Runtime& runtime();

// Runs fn on the blocking pool and waits for its result (from a task body). fn's exceptions
// travel back to the caller.
template <class F>
auto run_blocking(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  std::packaged_task<R()> task(std::forward<F>(fn));
  std::future<R> result = task.get_future();
  runtime().blocking().post([t = std::move(task)]() mutable { t(); });
  return result.get();
}

}  // namespace quillmere::commands
