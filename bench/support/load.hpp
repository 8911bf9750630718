// The machine's load, printed beside a benchmark's figures.
#pragma once

#include <fstream>
#include <string>

namespace quillmere::bench {

// The 1, 5 and 15 minute load averages, "a b c".
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace quillmere::bench
