// The wiping heap: a block that anyone gives back (free, a moving realloc, a C++ delete inside
// a library) holds none of its bytes when the allocator hands it out again. The C library's
// per-thread cache hands the block just freed to the next request of its size, so the test gets
// the same block back and reads what was left in it (past the cache's own two link words).
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kLinkWords = 2 * sizeof(void*);

// The bytes of the block at p past the allocator's link words that still hold fill.
std::size_t left_over(const void* p, std::size_t n, char fill) {
  std::size_t count = 0;
  for (std::size_t i = kLinkWords; i < n; ++i) count += static_cast<const char*>(p)[i] == fill;
  return count;
}

// Frees through a call the compiler cannot see through, as a library would.
void (*volatile library_free)(void*) = std::free;

TEST(WipingHeap, BlocksGivenBackHoldNothingWhenHandedOutAgain) {
  struct Case {
    const char* how;
    std::size_t size;
  };
  for (const Case& c : {Case{"free", 200}, Case{"realloc that moves", 64},
                        Case{"delete of a library's vector", 300}}) {
    SCOPED_TRACE(c.how);
    const std::string how = c.how;
    std::uintptr_t block = 0;  // where the block was (it is freed before it is compared)
    std::unique_ptr<char, decltype(&std::free)> grown(nullptr, std::free);
    if (how == "delete of a library's vector") {
      auto* v = new std::vector<char>(c.size, 'S');
      block = reinterpret_cast<std::uintptr_t>(v->data());
      delete v;
    } else {
      void* p = std::malloc(c.size);
      ASSERT_NE(p, nullptr);
      std::memset(p, 'S', c.size);
      block = reinterpret_cast<std::uintptr_t>(p);
      if (how == "free") {
        library_free(p);
      } else {
        grown.reset(static_cast<char*>(std::realloc(p, 1 << 20)));
        ASSERT_NE(grown.get(), nullptr);
        ASSERT_NE(reinterpret_cast<std::uintptr_t>(grown.get()), block);
        EXPECT_EQ(left_over(grown.get(), c.size, 'S'), c.size - kLinkWords);  // moved intact
      }
    }
    void* again = std::malloc(c.size);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(again), block) << "the allocator did not hand the same block out again";
    EXPECT_EQ(left_over(again, malloc_usable_size(again), 'S'), 0u);
    std::free(again);
  }
}

TEST(WipingHeap, ABufferGrownALittleAtATimeMovesAFewTimesAndKeepsItsBytes) {
  char* p = nullptr;
  std::size_t size = 0, moves = 0;
  while (size < (1u << 20)) {
    char* q = static_cast<char*>(std::realloc(p, size + 4096));
    ASSERT_NE(q, nullptr);
    moves += q != p;
    std::memset(q + size, static_cast<int>('a' + (size / 4096) % 26), 4096);
    p = q;
    size += 4096;
  }
  for (std::size_t at = 0; at < size; at += 4096)
    ASSERT_EQ(p[at + 4095], static_cast<char>('a' + (at / 4096) % 26)) << at;
  // Moved whole at every step, a buffer grown to 1 MiB by 4 KiB would be copied 256 times.
  EXPECT_LT(moves, 24u);
  // Shrunk by more than half, it gives the rest back and keeps what it keeps.
  p = static_cast<char*>(std::realloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[4095], 'a');
  std::free(p);
}

TEST(WipingHeap, ReallocKeepsTheBytesItKeeps) {
  char* p = static_cast<char*>(std::malloc(4096));
  ASSERT_NE(p, nullptr);
  std::memset(p, 'K', 4096);
  p = static_cast<char*>(std::realloc(p, 100));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 100), std::string(100, 'K'));
  p = static_cast<char*>(std::realloc(p, 64 << 20));  // a block with a mapping of its own
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 100), std::string(100, 'K'));
  p = static_cast<char*>(reallocarray(p, 2, 100));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 100), std::string(100, 'K'));
  volatile std::size_t huge = SIZE_MAX;
  EXPECT_EQ(reallocarray(p, huge, 2), nullptr);  // overflow: refused, p untouched
  EXPECT_EQ(p[0], 'K');
  std::free(p);
}

}  // namespace
