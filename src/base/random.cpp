/*
 * Fills buffers with bytes from getrandom; the sized vector and the hexadecimal identifier are
 * both built on that one fill loop.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "base/helpers.hpp"
#include "base/log.hpp"

namespace quillmere::base {

void random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // One call may give fewer bytes than asked, so the loop asks again for the rest.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      panic("the system's random source failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  random_fill(v);
  return v;
}

std::string random_hex_id() {
  std::uint8_t b[16];
  random_fill(b);
  return hex_encode(std::span<const std::uint8_t>(b, 16));
}

}  // namespace quillmere::base
