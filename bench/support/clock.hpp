// The clocks the desktop benchmarks time with: the monotonic clock for spans, the wall clock
// (ms since the epoch, the page's own clock too) to place a moment a page logged.
#pragma once

#include <time.h>

#include <cstdint>

namespace quillmere::bench {

inline std::int64_t mono_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline double wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace quillmere::bench
