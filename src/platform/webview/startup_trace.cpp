/*
 * Prints start-up timings to stderr when tracing is switched on by the environment. Steps are
 * stamped in microseconds on the monotonic clock; a caller takes the begin time first and passes
 * it back when the step ends. Page timings come with a pair of clock readings that ties wall time
 * to that clock.
 */
#include "platform/webview/startup_trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace quillmere::webview {

bool startup_trace_on() {
  // Read once, at the first call; later changes to the environment have no effect. An empty value
  // counts as off.
  static const bool on = [] {
    const char* v = std::getenv("QM_STARTUP_TRACE");
    return v != nullptr && *v != '\0';
  }();
  return on;
}

std::int64_t trace_now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 2 s and 5999 ns give 2000005.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void trace_step(std::string_view step, std::int64_t begin_us) {
  if (!startup_trace_on()) return;
  std::fprintf(stderr, "startup-trace %.*s %lld %lld\n", static_cast<int>(step.size()), step.data(),
               static_cast<long long>(begin_us), static_cast<long long>(trace_now_us()));
  std::fflush(stderr);
}

void trace_mark(std::string_view step) {
  if (startup_trace_on()) trace_step(step, trace_now_us());
}

void trace_page(std::string_view json) {
  if (!startup_trace_on()) return;
  // The page reads its wall clock; this pair lets a reader place it on the monotonic clock.
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const long long wall_us = static_cast<long long>(wall.tv_sec) * 1000000 + wall.tv_nsec / 1000;
  std::fprintf(stderr, "startup-trace-clock %lld %lld\nstartup-trace-page %.*s\n",
               static_cast<long long>(trace_now_us()), wall_us, static_cast<int>(json.size()),
               json.data());
  std::fflush(stderr);
}

}  // namespace quillmere::webview
