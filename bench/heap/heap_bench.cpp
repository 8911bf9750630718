// Allocator throughput of this process: malloc then free of blocks of one size (the block
// written once, as a program does), a mix of sizes held for a while, and a buffer grown by
// realloc, on one thread and on one thread per core. Built twice: with the wiping heap
// (heap_bench) and without (heap_bench_plain); compare the two runs' lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/load.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping the blocks.
volatile unsigned char sink;

// n malloc/free pairs of `size` bytes, each block written in full.
void one_size(std::size_t size, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    auto* p = static_cast<unsigned char*>(std::malloc(size));
    std::memset(p, static_cast<int>(i), size);
    sink = p[size / 2];
    std::free(p);
  }
}

// Sizes from 16 bytes to 4 KiB, 256 blocks alive at a time, replaced in turn.
void mixed(std::size_t n) {
  std::vector<unsigned char*> live(256, nullptr);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    std::size_t size = 16u << ((x >> 24) % 9);  // 16 .. 4096
    auto& slot = live[i % live.size()];
    std::free(slot);
    slot = static_cast<unsigned char*>(std::malloc(size));
    slot[0] = static_cast<unsigned char>(i);
    slot[size - 1] = static_cast<unsigned char>(i);
  }
  for (auto* p : live) std::free(p);
}

// A buffer grown a byte range at a time to 1 MiB by realloc, n times.
void growing(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char* p = nullptr;
    std::size_t size = 0;
    while (size < (1u << 20)) {
      std::size_t next = size + 4096;
      p = static_cast<unsigned char*>(std::realloc(p, next));
      std::memset(p + size, 1, next - size);
      size = next;
    }
    sink = p[size - 1];
    std::free(p);
  }
}

template <class F>
double timed(unsigned threads, F f) {
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < threads; ++t) ts.emplace_back(f);
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}


}  // namespace

int main() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("heap: %s; load average %s\n",
              QM_WIPING_HEAP ? "wiping (free and realloc wipe the block)" : "C library's alone",
              quillmere::bench::load_average().c_str());
  std::printf("%-34s %14s %14s\n", "", "1 thread", "per core");
  for (std::size_t size : {16u, 64u, 256u, 1024u, 4096u, 65536u, 1048576u}) {
    std::size_t n = std::max<std::size_t>(200, (std::size_t{1} << 28) / (size + 256));
    n = std::min<std::size_t>(n, 4000000);
    double one = timed(1, [&] { one_size(size, n); });
    double all = timed(cores, [&] { one_size(size, n); });
    std::printf("malloc+write+free %8zu B        %10.1f M/s %10.1f M/s\n", size, n / one / 1e6,
                n * cores / all / 1e6);
  }
  const std::size_t nm = 4000000;
  double one = timed(1, [&] { mixed(nm); });
  double all = timed(cores, [&] { mixed(nm); });
  std::printf("%-34s %10.1f M/s %10.1f M/s\n", "mixed 16 B-4 KiB, 256 alive", nm / one / 1e6,
              nm * cores / all / 1e6);
  const std::size_t ng = 40;
  one = timed(1, [&] { growing(ng); });
  all = timed(cores, [&] { growing(ng); });
  std::printf("%-34s %10.1f /s   %10.1f /s\n", "realloc growth to 1 MiB by 4 KiB", ng / one,
              ng * cores / all);
  return 0;
}
