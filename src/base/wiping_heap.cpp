// The process's heap wipes every block it takes back. Secrets pass through buffers we do not
// own (the OpenPGP library's packet and stream buffers, its key structures, the parsers and
// serialisers of other libraries) and those are freed with free() like anything else; with
// free() and realloc() defined here, no block goes back to the allocator with its bytes in it,
// whoever freed it. Linked into the executables (not into a library): a definition in the
// executable takes the place of the C library's for every caller in the process.
//
// Blocks the C library maps on their own (large ones) go back to the system whole, and the
// system hands out only zeroed pages: those are not wiped, so that freeing a large buffer that
// was never written through does not first touch every page of it.
#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* p);
void* __libc_realloc(void* p, std::size_t size);
}

namespace {

// The C library keeps a block's size just before it, with the bit 0x2 set for a block that
// has a mapping of its own.
bool own_mapping(const void* p) { return (static_cast<const std::size_t*>(p)[-1] & 0x2) != 0; }

void wipe_block(void* p) {
  if (own_mapping(p)) return;
  explicit_bzero(p, malloc_usable_size(p));
}

// The C library's own thresholds move: once a mapped block is freed, blocks of that size come
// from the heap and the heap keeps twice that much at its top instead of giving it back. Here
// every free of a heap block wipes it and every growth is a move, so a buffer grown past the
// fixed default of 128 KiB would be mapped, faulted in page by page and unmapped again at each
// move. Blocks up to 32 MiB (the largest the C library allows) come from the heap, and up to
// 64 MiB of free space at the heap's top stays there for the next one.
__attribute__((constructor)) void set_thresholds() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace

extern "C" {

void free(void* p) {
  if (p == nullptr) return;
  wipe_block(p);
  __libc_free(p);
}

// Growth moves the bytes to a new block and wipes the old one; shrinking wipes the part let go.
// A block that grows moves to one with room to grow into (twice its size), and growth into that
// room keeps the block where it is: a buffer grown a little at a time (a parser's output, a
// string built piece by piece) is then moved a few times instead of copied and wiped whole at
// every step. (The C library grows a block in place where it can, but when it cannot it frees
// the old block itself, unwiped; so every growth here is a move.) What lies in a block past the size asked for is wiped with the block.
void* realloc(void* p, std::size_t size) {
  if (p == nullptr) return __libc_malloc(size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  std::size_t have = malloc_usable_size(p);
  if (size <= have && size > have / 2) return p;  // grows into its room, or gives back too little
  const std::size_t roomy = have < SIZE_MAX / 4 ? std::max(size, have * 2) : size;
  if (own_mapping(p)) {  // remapped or copied out whole: no copy to wipe
    if (size <= have) return __libc_realloc(p, size);
    if (void* q = __libc_realloc(p, roomy)) return q;
    return __libc_realloc(p, size);
  }
  if (size <= have) {
    explicit_bzero(static_cast<char*>(p) + size, have - size);
    return __libc_realloc(p, size);  // shrinks in place
  }
  void* q = __libc_malloc(roomy);
  if (q == nullptr) q = __libc_malloc(size);
  if (q == nullptr) return nullptr;
  memcpy(q, p, have);
  free(p);
  return q;
}

void* reallocarray(void* p, std::size_t count, std::size_t size) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, total);
}

}  // extern "C"
