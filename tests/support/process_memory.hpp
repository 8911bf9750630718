// This process's resident memory from /proc/self/status, and the peak's reset, for tests and
// benchmarks that bound what a step costs.
//
//   reset_peak_memory();
//   std::size_t before = process_memory("VmRSS:");
//   run();
//   std::size_t grew = process_memory("VmHWM:") - before;
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace quillmere::test_support {

// The value of a line of /proc/self/status ("VmRSS:", "VmHWM:"), in bytes; 0 when missing.
inline std::size_t process_memory(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  std::size_t kb = 0;
  while (in >> k)
    if (k == key) {
      in >> kb;
      break;
    }
  return kb * 1024;
}

// The peak (VmHWM) starts again from the current resident size.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace quillmere::test_support
