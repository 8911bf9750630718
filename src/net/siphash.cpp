// SipHash-1-3: one compression round per 8-byte word, three finalisation rounds.
#include "net/uploads.hpp"

namespace quillmere::net {

namespace {
// b must stay within 1 to 63, since shifting a 64-bit value by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}
}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* data,
                        std::size_t n) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    // Bytes are assembled lowest first, so the hash doesn't depend on the host's byte order or on
    // data's alignment.
    for (int j = 0; j < 8; ++j) m |= std::uint64_t{data[i + j]} << (8 * j);
    v3 ^= m;
    round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The final word holds n's low byte on top and the leftover bytes below: for n = 11, whole is 8,
  // the top byte is 0x0b and data[8..10] fill the low 24 bits. It is mixed in even when nothing is
  // left over.
  std::uint64_t last = std::uint64_t{n & 0xff} << 56;
  for (std::size_t j = 0; j < n % 8; ++j) last |= std::uint64_t{data[whole + j]} << (8 * j);
  v3 ^= last;
  round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace quillmere::net
